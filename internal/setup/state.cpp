/*
 * Reads and stamps the installation's progress row and renders it as JSON. LoadState turns the
 * row's three nullable timestamps into a State, which StateJSON writes out; the mark functions
 * differ only in their SQL and share exec_mark. Nothing is cached here, so a State loaded before a
 * mark does not show it.
 */
#include "internal/setup/state.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::setup {

namespace pg = platform::pg;

Result<State> LoadState(const Context& ctx, pg::Pool& pool) {
  auto rows = pool.query(ctx,
                         "SELECT completed_at, admin_created_at, storage_verified_at "
                         "FROM setup_state WHERE id = 1");
  if (!rows.ok()) return errorf("load setup state: %w", rows.error());
  auto row = rows->one();
  if (!row.ok()) return errorf("load setup state: %w", row.error());
  State s;
  // The arguments are matched by position, so their order must stay that of the SELECT columns.
  if (auto st = row->scan(s.CompletedAt, s.AdminCreatedAt, s.StorageVerifiedAt); !st.ok()) {
    return errorf("load setup state: %w", st.error());
  }
  return s;
}

std::string StateJSON(const State& s) {
  platform::json::Writer w;
  auto field = [&](std::string_view key, const std::optional<TimePoint>& t) {
    w.key(key);
    if (t) {
      w.string(platform::text::format_rfc3339_nano(*t));
    } else {
      w.null();
    }
  };
  w.begin_object();
  field("CompletedAt", s.CompletedAt);
  field("AdminCreatedAt", s.AdminCreatedAt);
  field("StorageVerifiedAt", s.StorageVerifiedAt);
  w.end_object();
  return w.take();
}

namespace {

Status exec_mark(const Context& ctx, pg::Pool& pool, std::string_view sql) {
  auto r = pool.exec_params(ctx, sql);
  if (!r.ok()) return r.error();
  // An UPDATE that matches no row is no SQL error, so the count is checked; otherwise a mark could
  // be lost unnoticed.
  if (*r != 1) return errorf("setup_state row 1 is missing");
  return Status();
}

}  // namespace

Status markAdminCreated(const Context& ctx, pg::Pool& pool) {
  // A second call overwrites the earlier time, since the condition does not look for an existing
  // mark.
  return exec_mark(ctx, pool, "UPDATE setup_state SET admin_created_at = NOW() WHERE id = 1");
}
Status markStorageVerified(const Context& ctx, pg::Pool& pool) {
  return exec_mark(ctx, pool, "UPDATE setup_state SET storage_verified_at = NOW() WHERE id = 1");
}
Status markCompleted(const Context& ctx, pg::Pool& pool) {
  return exec_mark(ctx, pool, "UPDATE setup_state SET completed_at = NOW() WHERE id = 1");
}

}  // namespace pellomar::setup
