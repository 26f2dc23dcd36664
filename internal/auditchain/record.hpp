// Recording audit entries and reading them back for pages and downloads.
//
// writeAuditLog is what the console's handlers and sign-in flows record
// through. An audit record describes an action that has already taken
// effect, so it is written under its own short deadline (kAuditWriteTimeout)
// and not under the request's context: a client that disconnects must not
// erase the record of what it did. auditAdmin does the same and only logs a
// failure, which never fails the user's action.
//
// BackfillAuditHashChain fills missing chain hashes of every tenant once at
// start-up. listAuditEntriesWhere reads a tenant's entries with optional
// filters; streamAuditEntriesWhere reads the same rows through a cursor for
// downloads of any size.
//
// All functions are safe to call from several threads; they share nothing
// but the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auditchain/chain.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::auditchain {

inline constexpr Duration kAuditWriteTimeout = base::seconds(10);

// One audit row as pages and downloads read it.
struct auditLogEntry {
  int64_t ID = 0;
  TimePoint CreatedAt{};
  std::string Action;
  std::optional<UUID> Actor;
  std::string ActorEmail;  // the actor's current e-mail; empty when none
  std::string IPAddress;
  std::string Details;  // raw JSON text
  std::string PrevHash;
  std::string EntryHash;
};

// Encodes `details` (a JSON object; "{}" when it cannot be encoded) and
// appends it to the tenant's chain with `actor` (none: an entry of the
// console itself), the client address `ip` (empty: NULL) and the
// database's time.
Status writeAuditLog(pg::Pool& pool, std::string_view action, const nlohmann::json& details, std::string_view ip,
                     const UUID& tenant, const std::optional<UUID>& actor);

// writeAuditLog inside the caller's transaction on `conn` (see AppendIn):
// the entry commits with the change it records, or neither does. An entry
// that cannot be written is rolled back to a savepoint, so the failure is
// returned and the transaction goes on without it, as a failed audit write
// never undoes the change it would have recorded.
Status writeAuditLogIn(const Context& ctx, pg::Conn& conn, std::string_view action, const nlohmann::json& details,
                       std::string_view ip, const UUID& tenant, const std::optional<UUID>& actor);

// writeAuditLog for a signed-in user's action; a failure is logged as
// "audit write failed (tenant=%s action=%s): %v" and otherwise ignored.
void auditAdmin(pg::Pool& pool, const UUID& tenant, const UUID& actor, std::string_view action,
                const nlohmann::json& details, std::string_view ip);

// Backfill for every tenant ("SELECT id FROM tenants"); logs
// "[audit] hash chain backfill: %d rows for tenant %s" for each tenant that
// had rows filled. The first error is returned at once.
Status BackfillAuditHashChain(const Context& ctx, pg::Pool& pool);

// The tenant's entries, optionally of one action and in a time window:
// `from` inclusive, `before` exclusive (a whole-day filter passes the next
// day's midnight). after_id, limit and offset apply only when positive
// (after_id: entries with a greater id). Ascending by id, or newest first
// (created_at, then id).
struct AuditQuery {
  std::string action;
  int64_t after_id = 0;
  std::optional<TimePoint> from;
  std::optional<TimePoint> before;
  int64_t limit = 0;
  int64_t offset = 0;
  bool ascending = false;
};
Result<std::vector<auditLogEntry>> listAuditEntriesWhere(const Context& ctx, pg::Pool& pool, const UUID& tenant,
                                                         const AuditQuery& q);

// The rows listAuditEntriesWhere would return, handed to `fn` one by one in
// that order. They are read through a cursor in batches of
// kAuditStreamBatch inside one read-only, repeatable-read transaction, so
// memory holds one batch however long the log is, and the rows are one
// snapshot however long the reader takes. `fn` returns false to stop; the
// rest is not read and the result is OK.
inline constexpr int kAuditStreamBatch = 1000;
using AuditEntryFn = std::function<bool(const auditLogEntry&)>;
Status streamAuditEntriesWhere(const Context& ctx, pg::Pool& pool, const UUID& tenant, const AuditQuery& q,
                               const AuditEntryFn& fn);

}  // namespace pellomar::auditchain
