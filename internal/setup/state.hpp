// The progress of an installation: the single row (id 1) of setup_state.
//
// Each step stamps its own column with the database's NOW() once its work
// has succeeded; nothing ever clears a mark. The command-line mode and the
// wizard both read and write the row, so a repeated run skips what is done.
//
// Functions take a pool the caller owns and are safe from several threads.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::setup {

struct State {
  std::optional<TimePoint> CompletedAt;
  std::optional<TimePoint> AdminCreatedAt;
  std::optional<TimePoint> StorageVerifiedAt;

  bool IsComplete() const { return CompletedAt.has_value(); }
  bool HasAdmin() const { return AdminCreatedAt.has_value(); }
  bool HasStorage() const { return StorageVerifiedAt.has_value(); }
};

// Reads row 1; any failure, a missing row too, is "load setup state: %w".
Result<State> LoadState(const Context& ctx, platform::pg::Pool& pool);

// {"CompletedAt":…,"AdminCreatedAt":…,"StorageVerifiedAt":…}: null for an
// absent mark, otherwise RFC 3339 with up to nine fraction digits.
std::string StateJSON(const State& s);

// The marks of the steps (row 1 set to NOW()).
Status markAdminCreated(const Context& ctx, platform::pg::Pool& pool);
Status markStorageVerified(const Context& ctx, platform::pg::Pool& pool);
Status markCompleted(const Context& ctx, platform::pg::Pool& pool);

}  // namespace pellomar::setup
