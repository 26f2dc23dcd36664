// Restores of a backup into a new, named database beside its source: the
// job record (`Job`, one row of `restore_to_db_jobs`) and its store.
//
// The store holds the pool only; any number of requests use one at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::restoretodb {

using platform::base::Context;
using platform::base::TimePoint;
using platform::id::UUID;

// One job, the columns in table order; NULL columns as absent fields.
struct Job {
  UUID ID;
  UUID TenantID;
  std::optional<UUID> DatabaseID;
  std::string DatabaseName;
  std::string Engine;
  std::string TargetName;
  std::optional<UUID> BackupID;
  std::string Status;  // "pending", "running", "success", "failed", "timed_out", "cancelled"
  std::string ErrorMessage;
  std::optional<int64_t> TableCount;
  std::optional<int64_t> TotalRows;
  TimePoint CreatedAt{};
  std::optional<TimePoint> ClaimedAt;
  std::optional<TimePoint> CompletedAt;
  TimePoint UpdatedAt{};
};

class Store {
 public:
  explicit Store(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's job of that id; pg::ErrNoRows when the tenant has none,
  // other errors as the driver gives them.
  Result<Job> Get(const Context& ctx, const UUID& tenant, const UUID& job) const;

 private:
  mutable platform::pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::restoretodb
