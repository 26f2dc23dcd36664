/*
 * Keeps archived WAL segments as rows of wal_segments and answers which times can be restored,
 * which segments a replay needs and which may be pruned. Ingesting runs inside WithNameLock, one
 * transaction under an advisory lock on the segment's name; the listings, counts and pruning go to
 * the pool without that lock. Lookups by time and counts by name descend the digit tallies of
 * wal_segment_tallies instead of reading the archive. RestoreWindow loads base backups and
 * segments, then walks the LSN chain from each qualifying backup in memory. LSNs are unsigned here
 * but BIGINT in the table, so SQL compares them through PLM_UNSIGNED.
 */
#include "internal/pitr/wal_segment_store.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/collect.hpp"
#include "internal/platform/pg/lock.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::pitr {

namespace pg = platform::pg;
using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

// The order is a contract with scanSegment, which reads by position: a column added or moved here
// has to be added or moved there too. The same list serves SELECT and RETURNING.
constexpr std::string_view kColumns =
    "id, tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, size_bytes, archived_at, storage_key, "
    "created_at, sha256, xact_scanned, last_xact_at";

// A BIGINT holding an unsigned LSN, in an order that compares as the
// unsigned value (the sign bit flipped).
#define PLM_UNSIGNED(col) "(" col " # (-9223372036854775807 - 1))"

// Turns a row selected with kColumns into a record. The table's integer types are signed, so the
// LSNs and the timeline are read as signed values and cast back to the same bits: a stored -1 in
// an LSN column becomes 0xFFFFFFFFFFFFFFFF.
Result<WALSegmentRecord> scanSegment(const pg::Row& row) {
  WALSegmentRecord s;
  int64_t start = 0, end = 0;
  int32_t timeline = 0;
  PLM_TRY(row.scan(s.ID, s.TenantID, s.DatabaseID, s.SegmentName, start, end, timeline, s.SizeBytes, s.ArchivedAt,
                   s.StorageKey, s.CreatedAt, s.SHA256, s.XactScanned, s.LastXactAt));
  s.LSNStart = static_cast<uint64_t>(start);
  s.LSNEnd = static_cast<uint64_t>(end);
  s.Timeline = static_cast<uint32_t>(timeline);
  return s;
}

// The segments of `sql`; `what` names the statement in its error,
// `scanWhat` the row.
Result<std::vector<WALSegmentRecord>> collect(pg::Pool& pool, const Context& ctx, std::string_view sql,
                                              std::span<const pg::Param> params, std::string_view what,
                                              std::string_view scanWhat) {
  return pg::collect_rows<WALSegmentRecord>(pool, ctx, sql, params, scanSegment, what, scanWhat);
}

// The inverse of the cast in scanSegment. An LSN of 0x8000000000000000 becomes the lowest BIGINT
// and would sort below 0 in a plain comparison; PLM_UNSIGNED maps it to 0 and maps 0 to the lowest
// BIGINT, which restores the order. Ordered comparisons of a parameter made here therefore need
// the macro on both sides.
int64_t bits(uint64_t lsn) { return static_cast<int64_t>(lsn); }

// The lowest name among the segments in which a replay to the target $3
// can stop (RestorableUntil at or after it): those never read by their
// archive time, those read by their newest transaction end. The tallies of
// wal_segment_tallies lead there: from the root, the lowest two digits
// whose segments hold such a moment, eleven times, then the few names under
// the prefix found. (A plain min over the segments archived after the
// target would read every one of them.)
#define PLM_COVERING_NAME                                                                                       \
  "(WITH RECURSIVE d(prefix) AS (SELECT ''::text UNION ALL SELECT d.prefix || (SELECT min(t.digits) "           \
  "FROM wal_segment_tallies t WHERE t.tenant_id = $1 AND t.database_id = $2 AND t.parent = d.prefix "           \
  "AND t.restorable_until >= $3) FROM d WHERE char_length(d.prefix) < 22) "                                     \
  "SELECT min(s.segment_name) FROM d JOIN wal_segments s ON s.tenant_id = $1 AND s.database_id = $2 "           \
  "AND char_length(s.segment_name) = 24 AND s.segment_name >= d.prefix AND s.segment_name <= d.prefix || 'FF' " \
  "AND ((NOT s.xact_scanned AND s.archived_at >= $3) OR (s.xact_scanned AND s.last_xact_at >= $3)) "            \
  "WHERE char_length(d.prefix) = 22)"

// The segment of PLM_COVERING_NAME for `target`; none. Only that one row
// is read.
Result<std::optional<WALSegmentRecord>> coveringSegment(pg::Pool& pool, const Context& ctx, TimePoint target,
                                                        const UUID& tenant, const UUID& database) {
  // The macro refers to $1, $2 and $3 by number, so tenant, database and target must be bound in
  // this order.
  const std::string sql = strf(
      "SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND segment_name = " PLM_COVERING_NAME,
      kColumns);
  auto rows = pool.query(ctx, sql, tenant, database, target);
  if (!rows.ok()) return rows.error();
  // Where no tally reaches the target, the recursion's next prefix is NULL and the descent stops
  // short of 22 digits. The minimum is then NULL, the name equals nothing, and no row comes back.
  if (rows->size() == 0) return std::optional<WALSegmentRecord>();
  PLM_ASSIGN_OR_RETURN(WALSegmentRecord c, scanSegment(rows->row(0)));
  return std::optional<WALSegmentRecord>(std::move(c));
}

// The count of the WAL segments named after the name `p` (24 hex digits),
// from the tallies of its prefixes (wal_segment_tallies): those under a
// greater two-digit step after each of its eleven even-length prefixes,
// and those that share its first 22 digits (up to `last`, those digits
// and "FF"), from the index of names. The read is bounded by the digits of
// a name, not by the archive.
#define PLM_NAMED_AFTER(p, last)                                                                 \
  "((SELECT COALESCE(sum(t.segments), 0)::bigint FROM generate_series(0, 10) AS k "              \
  "JOIN wal_segment_tallies t ON t.tenant_id = $1 AND t.database_id = $2 AND t.parent = left(" p \
  ", 2 * k) "                                                                                    \
  "AND t.digits > substr(" p                                                                     \
  ", 2 * k + 1, 2)) + (SELECT count(*) FROM wal_segments WHERE tenant_id = $1 "                  \
  "AND database_id = $2 AND char_length(segment_name) = 24 AND segment_name > " p " AND segment_name <= " last "))"

// Upper case is required: the digits 0-9 and A-F in fixed width order names as the numbers they
// spell, which the tallies and the ranges of names rely on. A lower-case name is refused.
bool isSegmentName(std::string_view name) {
  return name.size() == 24 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The last name that shares the first 22 digits of `name`.
std::string lastOfGroup(std::string_view name) { return std::string(name.substr(0, 22)) + "FF"; }

// A greater name first differs from `name` in exactly one of its twelve digit pairs, so it is
// counted once: by a tally if that is among the first eleven pairs, by the range of names if it is
// the last. After a name ending in 0205, one ending in 0300 comes from a tally and one ending in
// 0206 from the range. The name itself is not counted and need not exist.
Result<int64_t> countNamedAfter(pg::Pool& pool, const Context& ctx, const UUID& tenant, const UUID& database,
                                std::string_view name) {
  // The tree orders hex digits only; any other name (none comes through
  // the archive's upload) is counted row by row.
  if (!isSegmentName(name)) {
    return pool.query_value<int64_t>(ctx,
                                     "SELECT count(*) FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 "
                                     "AND char_length(segment_name) = 24 AND segment_name > $3",
                                     tenant, database, name);
  }
  return pool.query_value<int64_t>(ctx, "SELECT " PLM_NAMED_AFTER("$3", "$4"), tenant, database, name,
                                   lastOfGroup(name));
}

}  // namespace

namespace {

// Follows the segments in chain order from the LSN `from` and notes how far they connect. Extended
// tells that at least one segment carried the chain on; Latest is the latest moment a replay along
// it can stop at, and stays empty if no such segment has one.
chainReach walkChain(const std::vector<const WALSegmentRecord*>& order, uint64_t from) {
  walChain chain(from);
  chainReach out;
  for (const WALSegmentRecord* s : order) {
    const walChain::Step step = chain.offer(*s);
    // Nothing behind a gap can be replayed, so the walk ends here. A segment that neither extends
    // the chain nor leaves a gap is passed over, and its times do not count.
    if (step == walChain::Step::Gap) break;
    if (step != walChain::Step::Extend) continue;
    out.Extended = true;
    // The maximum is kept rather than the last value, since a later segment may have an earlier
    // moment or none.
    if (const auto until = s->RestorableUntil(); until && (!out.Latest || *until > *out.Latest)) out.Latest = until;
  }
  out.Reach = chain.reach();
  return out;
}

}  // namespace

// Sorts on each call. ComputePITRRestoreWindow calls walkChain directly so that one ordering
// serves all its backups.
chainReach ChainReach(std::span<const WALSegmentRecord> segments, uint64_t from) {
  return walkChain(chainOrder(segments), from);
}

// The in-memory counterpart of the LSN condition in ListSegmentsFromLSN: zero means no filter, and
// a segment that ends exactly at `from` is dropped. The remaining segments keep their order.
std::vector<WALSegmentRecord> filterWALSegmentsFromLSN(std::vector<WALSegmentRecord> segments, uint64_t from) {
  if (from == 0) return segments;
  std::erase_if(segments, [from](const WALSegmentRecord& s) { return s.LSNEnd <= from; });
  return segments;
}

// Start is the completion of the earliest backup whose chain holds a target, End the latest moment
// of any such chain, so the two may come from different backups. With a backup completed at 10:00
// whose chain ends at 10:30 and another completed at 12:00 whose chain ends at 13:00, the result
// is 10:00 to 13:00. Otherwise Reason tells why there is no window; missing backups are reported
// before missing segments.
PITRRestoreWindow ComputePITRRestoreWindow(std::span<const Basebackup> basebackups,
                                           std::span<const WALSegmentRecord> segments) {
  std::vector<const Basebackup*> qualifying;
  for (const Basebackup& b : basebackups) {
    if (b.qualifies()) qualifying.push_back(&b);
  }
  if (qualifying.empty()) {
    return {.Reason = basebackups.empty() ? "no basebackup" : "no uploaded basebackup with LSN metadata"};
  }
  if (segments.empty()) return {.Reason = "no WAL segments"};
  // Ascending completion makes the first backup that passes the loop the one that sets Start. The
  // comparison dereferences CompletedAt, so qualifies() must admit only backups that have one.
  std::sort(qualifying.begin(), qualifying.end(),
            [](const Basebackup* a, const Basebackup* b) { return *a->CompletedAt < *b->CompletedAt; });
  const std::vector<const WALSegmentRecord*> order = chainOrder(segments);
  std::optional<TimePoint> start, end;
  bool continued = false;
  for (const Basebackup* b : qualifying) {
    const chainReach reach = walkChain(order, b->LSNEnd);
    // Remembered even if this backup is skipped below, because it decides between the two reasons:
    // WAL did follow a backup but held no usable transaction, or it never connected to one.
    continued = continued || reach.Extended;
    const std::optional<TimePoint>& latest = reach.Latest;
    // A chain holds a target only where a transaction ends after the base
    // backup: a replay stops at nothing else.
    if (!latest || *latest < *b->CompletedAt) continue;
    if (!start) start = *b->CompletedAt;
    // A later backup does not have to reach further, so End moves only forward.
    if (!end || *latest > *end) end = *latest;
  }
  if (!start) {
    if (continued) return {.Reason = "no transaction in archived WAL after basebackup"};
    return {.Reason = "WAL gap between basebackup and archived segments"};
  }
  return {.Start = *start, .End = *end};
}

// Reads on the connection that holds the lock, and so sees what the same transaction has written.
// There is no condition on the name's length, unlike in the listings, so names that are not 24
// characters long are found as well.
Result<std::optional<WALSegmentRecord>> WALSegmentStore::nameLock::Find() const {
  const std::string sql = strf(
      "SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND "
      "segment_name = $3",
      kColumns);
  auto rows = conn_.query(ctx_, sql, tenant_, database_, name_);
  if (!rows.ok()) return errorf("get wal_segment: %w", rows.error());
  if (rows->size() == 0) return std::optional<WALSegmentRecord>();
  auto s = scanSegment(rows->row(0));
  if (!s.ok()) return errorf("get wal_segment: %w", s.error());
  return std::optional<WALSegmentRecord>(std::move(*s));
}

// The first write of a name wins. On a conflict the insert returns no row, and the stored row is
// returned with its own size, key and checksum, not the values passed in; a caller that cares must
// compare them.
Result<WALSegmentRecord> WALSegmentStore::nameLock::IngestSegment(uint64_t lsnStart, uint64_t lsnEnd, uint32_t timeline,
                                                                  int64_t size, std::string_view storageKey,
                                                                  std::string_view sha256,
                                                                  const WALXactReading& xact) const {
  // The subquery reads the clock once, so archived_at and created_at are equal. clock_timestamp()
  // is used because now() is the start of the transaction, which WithNameLock opens before it
  // waits for the lock.
  const std::string sql = strf(
      "INSERT INTO wal_segments (id, tenant_id, database_id, segment_name, lsn_start, lsn_end, timeline, "
      "size_bytes, storage_key, sha256, xact_scanned, last_xact_at, archived_at, created_at) "
      "SELECT gen_random_uuid(), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, now, now "
      "FROM (SELECT clock_timestamp() AS now) AS t ON CONFLICT (tenant_id, database_id, segment_name) DO NOTHING "
      "RETURNING %s",
      kColumns);
  // A time from a segment that was not scanned is dropped, which keeps two cases apart in the row:
  // not scanned, where the archive time counts, and scanned without any transaction end, where
  // last_xact_at is NULL.
  const std::optional<TimePoint> last = xact.Scanned ? xact.LastXactAt : std::nullopt;
  auto rows = conn_.query(ctx_, sql, tenant_, database_, name_, bits(lsnStart), bits(lsnEnd),
                          static_cast<int32_t>(timeline), size, storageKey, sha256, xact.Scanned, last);
  if (!rows.ok()) return errorf("ingest wal_segment: %w", rows.error());
  if (rows->size() > 0) {
    auto s = scanSegment(rows->row(0));
    if (!s.ok()) return errorf("ingest wal_segment: %w", s.error());
    return *std::move(s);
  }
  auto existing = Find();
  if (!existing.ok()) return errorf("ingest wal_segment: %w", existing.error());
  // The name lock does not hold back PruneSegments, which deletes without taking it, so the row
  // that caused the conflict can be gone by the time it is read.
  if (!*existing) return Error("ingest wal_segment: the indexed row vanished");
  return **std::move(existing);
}

// Succeeds without effect if no row has the name, so the segment has to be ingested first, which
// can happen under the same lock.
Status WALSegmentStore::nameLock::RecordSealer(const ArchiveSealer& sealer) const {
  auto n = conn_.exec_params(ctx_,
                             "UPDATE wal_segments SET kms_provider = $4, kms_endpoint = $5 "
                             "WHERE tenant_id = $1 AND database_id = $2 AND segment_name = $3",
                             tenant_, database_, name_, sealer.Provider, sealer.Endpoint);
  if (!n.ok()) return errorf("record wal_segment sealer: %w", n.error());
  return Status();
}

Result<ArchiveSealer> WALSegmentStore::Sealer(const Context& ctx, const UUID& tenant, const UUID& database,
                                              std::string_view name) const {
  auto rows = pool_.query(ctx,
                          "SELECT kms_provider, kms_endpoint FROM wal_segments "
                          "WHERE tenant_id = $1 AND database_id = $2 AND segment_name = $3",
                          tenant, database, name);
  if (!rows.ok()) return errorf("get wal_segment sealer: %w", rows.error());
  ArchiveSealer out;
  // An unknown segment yields an empty sealer and no error.
  if (rows->size() == 0) return out;
  if (Status st = rows->row(0).scan(out.Provider, out.Endpoint); !st.ok()) {
    return errorf("get wal_segment sealer: %w", st.error());
  }
  return out;
}

// Runs `fn` in one transaction that holds the lock on this name. The order matters: the lock
// belongs to the transaction, so it is taken after the begin and released when the transaction
// ends, which makes the writes of `fn` visible before the next holder proceeds.
Status WALSegmentStore::WithNameLock(const Context& ctx, const UUID& tenant, const UUID& database,
                                     std::string_view name, const std::function<Status(const nameLock&)>& fn) const {
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("lock wal_segment: %w", conn.error());
  auto tx = pg::Tx::begin(conn->conn(), ctx);
  if (!tx.ok()) return errorf("lock wal_segment: %w", tx.error());
  // Tenant and database are part of the key, so equal segment names of different databases do not
  // wait for each other. If two keys share a hash, their holders merely take turns.
  const std::string lockName = strf("wal_segments:%s:%s:%s", tenant.str(), database.str(), name);
  if (auto locked = tx->conn().query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", lockName);
      !locked.ok()) {
    return errorf("lock wal_segment: %w", locked.error());
  }
  const nameLock lock(tx->conn(), ctx, tenant, database, name);
  // An error from `fn` returns before the commit. Within `fn`, use the nameLock it is given:
  // calling the store's own IngestSegment for the same name would take a second connection and
  // wait for the lock held here.
  PLM_TRY(fn(lock));
  return tx->commit(ctx);
}

Result<WALSegmentRecord> WALSegmentStore::IngestSegment(const Context& ctx, const UUID& tenant, const UUID& database,
                                                        std::string_view name, uint64_t lsnStart, uint64_t lsnEnd,
                                                        uint32_t timeline, int64_t size, std::string_view storageKey,
                                                        std::string_view sha256, const WALXactReading& xact) const {
  // Filled by the callback. WithNameLock returns success only after the callback did, so the
  // dereference at the end finds a value.
  std::optional<WALSegmentRecord> stored;
  PLM_TRY(WithNameLock(ctx, tenant, database, name, [&](const nameLock& lock) -> Status {
    PLM_ASSIGN_OR_RETURN(WALSegmentRecord s,
                         lock.IngestSegment(lsnStart, lsnEnd, timeline, size, storageKey, sha256, xact));
    stored = std::move(s);
    return Status();
  }));
  return *std::move(stored);
}

Result<std::vector<WALSegmentRecord>> WALSegmentStore::ListSegments(const Context& ctx, const UUID& tenant,
                                                                    const UUID& database) const {
  // Zero switches the LSN condition off.
  return ListSegmentsFromLSN(ctx, 0, tenant, database);
}

Result<std::vector<WALSegmentRecord>> WALSegmentStore::ListSegmentsFromLSN(const Context& ctx, uint64_t from,
                                                                           const UUID& tenant,
                                                                           const UUID& database) const {
  // The test for zero compares $3 as stored, since equality needs no sign flip; the ordering does.
  // Names of 24 characters sort by timeline first and then by position, so ORDER BY segment_name
  // gives the order of the WAL within a timeline.
  const std::string sql = strf(
      "SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND char_length(segment_name) = 24 "
      "AND ($3::bigint = 0 OR " PLM_UNSIGNED("lsn_end") " > " PLM_UNSIGNED("$3::bigint") ") ORDER BY segment_name",
      kColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(bits(from))};
  return collect(pool_, ctx, sql, params, "list wal_segments", "scan wal_segment");
}

Result<std::vector<WALSegmentRecord>> WALSegmentStore::ListSegmentsArchivedSince(const Context& ctx, TimePoint since,
                                                                                 const UUID& tenant,
                                                                                 const UUID& database) const {
  // The bound is inclusive: a segment archived exactly at `since` is listed.
  const std::string sql = strf(
      "SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND char_length(segment_name) = 24 "
      "AND archived_at >= $3 ORDER BY segment_name",
      kColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(since)};
  return collect(pool_, ctx, sql, params, "list wal_segments", "scan wal_segment");
}

Result<std::vector<WALSegmentRecord>> WALSegmentStore::ListSegmentsBetweenLSN(const Context& ctx, uint64_t from,
                                                                              uint64_t target, const UUID& tenant,
                                                                              const UUID& database) const {
  // A segment that ends above `from` starts above `from` less 16 MiB,
  // unless it spans 16 MiB or more; those few are found by their own
  // index. The conditions are written as the indexes state them.
  const uint64_t low = from >= kWALSegmentSize ? from - kWALSegmentSize + 1 : 0;
  // The first half takes starts at or above `low`, the second starts below it, so UNION ALL lists
  // no segment twice. The difference is computed as numeric because two flipped LSNs can lie
  // further apart than a BIGINT holds. The final ORDER BY applies to both halves together.
  const std::string sql = strf(
      "SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND char_length(segment_name) = 24 "
      "AND " PLM_UNSIGNED("lsn_start") " >= " PLM_UNSIGNED("$3::bigint") " AND " PLM_UNSIGNED(
          "lsn_start") " <= " PLM_UNSIGNED("$4::bigint") " AND " PLM_UNSIGNED("lsn_end") " > " PLM_UNSIGNED("$5::bigint") " "
      "UNION ALL SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 "
      "AND char_length(segment_name) = 24 AND " PLM_UNSIGNED("lsn_end") "::numeric - " PLM_UNSIGNED(
          "lsn_start") "::numeric >= 16777216 "
      "AND " PLM_UNSIGNED("lsn_start") " < " PLM_UNSIGNED("$3::bigint") " AND " PLM_UNSIGNED(
          "lsn_start") " <= " PLM_UNSIGNED("$4::bigint") " AND " PLM_UNSIGNED("lsn_end") " > " PLM_UNSIGNED(
          "$5::bigint") " ORDER BY segment_name",
      kColumns, kColumns);
  // The order is $3 = low, $4 = target, $5 = from; both halves of the union use the same numbers.
  // A segment that starts exactly at the target is included.
  const std::array<pg::Param, 5> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(bits(low)),
                                        pg::to_param(bits(target)), pg::to_param(bits(from))};
  return collect(pool_, ctx, sql, params, "list wal_segments", "scan wal_segment");
}

// Both fields stay empty if no segment reaches the target. Next is simply the following name,
// which may lie behind a gap or on another timeline. The two statements run separately, so Next
// may be a segment that was archived after Covering was read.
Result<SegmentForTime> WALSegmentStore::FindSegmentForTime(const Context& ctx, TimePoint target, const UUID& tenant,
                                                           const UUID& database) const {
  SegmentForTime out;
  auto c = coveringSegment(pool_, ctx, target, tenant, database);
  if (!c.ok()) return errorf("find wal segment (covering): %w", c.error());
  if (!*c) return out;
  out.Covering = std::move(**c);
  const std::string next = strf(
      "SELECT %s FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND char_length(segment_name) = 24 "
      "AND segment_name > $3 ORDER BY segment_name LIMIT 1",
      kColumns);
  auto nrows = pool_.query(ctx, next, tenant, database, out.Covering->SegmentName);
  if (!nrows.ok()) return errorf("find wal segment (next): %w", nrows.error());
  if (nrows->size() == 0) return out;
  auto n = scanSegment(nrows->row(0));
  if (!n.ok()) return errorf("find wal segment (next): %w", n.error());
  out.Next = std::move(*n);
  return out;
}

Result<WALSegmentStore::CoveringAndAfter> WALSegmentStore::FindCoveringAndCountAfter(const Context& ctx,
                                                                                     TimePoint target,
                                                                                     const UUID& tenant,
                                                                                     const UUID& database) const {
  // The segment's row, then the segments named after it, which a replay
  // to the target never reads.
  auto c = coveringSegment(pool_, ctx, target, tenant, database);
  if (!c.ok()) return errorf("find wal segment and count after target: %w", c.error());
  CoveringAndAfter out;
  // Without a covering segment there is no name to count from, and After keeps its initial value.
  if (!*c) return out;
  out.Covering = std::move(**c);
  auto n = CountSegmentsNamedAfter(ctx, tenant, database, out.Covering->SegmentName);
  if (!n.ok()) return errorf("find wal segment and count after target: %w", n.error());
  out.After = *n;
  return out;
}

Result<int64_t> WALSegmentStore::CountSegmentsNamedAfter(const Context& ctx, const UUID& tenant, const UUID& database,
                                                         std::string_view name) const {
  auto n = countNamedAfter(pool_, ctx, tenant, database, name);
  if (!n.ok()) return errorf("count wal_segments named after %q: %w", name, n.error());
  return n;
}

// False means not proven, not that a gap exists: any archive outside the plain layout gets false,
// and the caller needs another way to decide. The proof compares the number of names in a range
// with the number of positions it spans, and so reads no list of segments.
Result<bool> WALSegmentStore::ProvesUnbrokenRun(const Context& ctx, const UUID& tenant, const UUID& database,
                                                uint64_t from, const WALSegmentRecord& last) const {
  auto named = ParseWALName(last.SegmentName);
  // The name must agree with the record's own timeline and LSNs, since positions are derived from
  // them below. Digits 17 to 22 are zero where a name numbers 16 MiB segments, 256 to each 4 GiB:
  // the last eight digits then run from 00000000 to 000000FF. With `from` at or past the end there
  // is no run to prove.
  if (!isSegmentName(last.SegmentName) || !named.ok() || named->Timeline != last.Timeline ||
      named->LSNStart != last.LSNStart || named->LSNEnd != last.LSNEnd || last.SegmentName.substr(16, 6) != "000000" ||
      from >= last.LSNEnd) {
    return false;
  }
  // The first segment that ends above `from` is the one holding from + 1.
  const uint64_t first = (from + 1) / kWALSegmentSize, end = last.LSNStart / kWALSegmentSize;
  // Three groups of eight digits and the terminating zero. Position 0x103 on timeline 1 becomes
  // 000000010000000100000003: the bits above the low eight are the middle group.
  char name[25];
  std::snprintf(name, sizeof name, "%08X%08X%08X", static_cast<unsigned>(last.Timeline),
                static_cast<unsigned>(first >> 8), static_cast<unsigned>(first & 0xFF));
  const std::string firstName = name;
  // In one statement, so that one snapshot answers: every segment of the
  // database (the root's children), the plain ones among them, those of
  // the timeline (its node, a child of its first six digits), and the
  // names from the first to the last.
  auto rows = pool_.query(
      ctx,
      "SELECT COALESCE(sum(segments) FILTER (WHERE parent = ''), 0)::bigint, "
      "COALESCE(sum(standard) FILTER (WHERE parent = ''), 0)::bigint, "
      "COALESCE(sum(segments) FILTER (WHERE parent = left($3, 6) AND digits = substr($3, 7, 2)), 0)::bigint, "
      "(SELECT count(*) FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND segment_name = $4) "
      "+ " PLM_NAMED_AFTER("$4", "$5") " - " PLM_NAMED_AFTER("$6", "$7") " FROM wal_segment_tallies "
      "WHERE tenant_id = $1 AND database_id = $2 AND (parent = '' OR parent = left($3, 6))",
      tenant, database, last.SegmentName.substr(0, 8), firstName, lastOfGroup(firstName), last.SegmentName,
      lastOfGroup(last.SegmentName));
  if (!rows.ok()) return errorf("prove wal run: %w", rows.error());
  // `between` is one if the first name exists, plus the names after the first, less the names
  // after the last. With segments 3 to 7 stored and a run from 3 to 5, that is 1 + 4 - 2 = 3, the
  // number of positions. If segment 4 were missing it would be 2.
  int64_t n = 0, plain = 0, onTimeline = 0, between = 0;
  if (rows->size() != 1) return false;
  if (Status st = rows->row(0).scan(n, plain, onTimeline, between); !st.ok()) {
    return errorf("prove wal run: %w", st.error());
  }
  // Where every segment is a plain one of the one timeline, every name from
  // the first to the last stands for one position between them: as many
  // names as positions means each position once.
  if (n == 0 || n != plain || n != onTimeline) return false;
  // The sign is tested before the cast, which would turn a negative count into a huge one.
  return between >= 0 && static_cast<uint64_t>(between) == end - first + 1;
}

Result<int64_t> WALSegmentStore::CountSegmentsAfter(const Context& ctx, TimePoint target, const UUID& tenant,
                                                    const UUID& database) const {
  auto found = FindCoveringAndCountAfter(ctx, target, tenant, database);
  if (!found.ok()) return errorf("count wal_segments after target: %w", found.error());
  return found->After;
}

// Lists without deleting. A segment stays as long as some uploaded backup with an end LSN starts
// at or below the segment's end: with the lowest such backup starting at 0x5000028, a segment
// ending at 0x4FFFFFF is a candidate and one ending at 0x5FFFFFF is not. Without such a backup,
// age alone decides.
Result<std::vector<WALSegmentRecord>> WALSegmentStore::PruneCandidates(const Context& ctx, TimePoint cutoff,
                                                                       const UUID& tenant, const UUID& database) const {
  const std::string sql = strf(
      "SELECT %s FROM wal_segments w WHERE w.tenant_id = $1 AND w.database_id = $2 AND w.archived_at < $3 "
      "AND NOT EXISTS (SELECT 1 FROM pitr_basebackups b WHERE b.tenant_id = $1 AND b.database_id = $2 "
      "AND b.status = 'uploaded' AND b.lsn_end <> 0 AND " PLM_UNSIGNED("w.lsn_end") " >= " PLM_UNSIGNED(
          "b.lsn_start") ") ORDER BY w.segment_name",
      kColumns);
  const std::array<pg::Param, 3> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(cutoff)};
  return collect(pool_, ctx, sql, params, "list wal_segments to prune", "scan wal_segment");
}

// Tenant, database and cutoff are checked again, but the condition on base backups is not, so the
// ids should come from PruneCandidates. The result holds the rows actually deleted, which may be
// fewer than the ids given, in no particular order.
Result<std::vector<WALSegmentRecord>> WALSegmentStore::PruneSegments(const Context& ctx, TimePoint cutoff,
                                                                     const UUID& tenant, const UUID& database,
                                                                     std::span<const UUID> ids) const {
  if (ids.empty()) return std::vector<WALSegmentRecord>();
  // Builds a PostgreSQL array literal such as {a,b}; UUID texts need no quoting in it.
  std::string list = "{";
  for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + ids[i].str();
  list += "}";
  const std::string sql = strf(
      "DELETE FROM wal_segments WHERE tenant_id = $1 AND database_id = $2 AND archived_at < $3 "
      "AND id = ANY($4::uuid[]) RETURNING %s",
      kColumns);
  const std::array<pg::Param, 4> params{pg::to_param(tenant), pg::to_param(database), pg::to_param(cutoff),
                                        pg::to_param(list)};
  return collect(pool_, ctx, sql, params, "prune wal_segments", "scan pruned wal_segment");
}

// Loads what ComputePITRRestoreWindow needs and leaves the decision to it. Backups that are not
// uploaded are filtered out in SQL, so a database that has only those gets the reason "no
// basebackup".
Result<PITRRestoreWindow> WALSegmentStore::RestoreWindow(const Context& ctx, const UUID& tenant,
                                                         const UUID& database) const {
  const std::string bbSQL = strf(
      "SELECT %s FROM pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 AND status = 'uploaded' "
      "ORDER BY completed_at ASC NULLS LAST, created_at ASC",
      kBasebackupColumns);
  auto rows = pool_.query(ctx, bbSQL, tenant, database);
  if (!rows.ok()) return errorf("list uploaded pitr_basebackups: %w", rows.error());
  std::vector<Basebackup> bbs;
  std::optional<uint64_t> lowestEnd;
  for (int i = 0; i < rows->size(); ++i) {
    auto b = scanBasebackup(rows->row(i));
    if (!b.ok()) return errorf("scan pitr_basebackup: %w", b.error());
    // The lowest end is the one that counts, because the segments read must serve every qualifying
    // backup: with ends at 0x3000100 and 0x9000100, reading from the higher would cut the first
    // chain short.
    if (b->qualifies() && (!lowestEnd || b->LSNEnd < *lowestEnd)) lowestEnd = b->LSNEnd;
    bbs.push_back(std::move(*b));
  }
  // Without a qualifying backup the segments cannot matter; the call only picks the reason, which
  // it settles before it looks at the empty list.
  if (!lowestEnd) return ComputePITRRestoreWindow(bbs, {});
  // Segments that end at or below every base backup's end never extend a
  // chain; they are not read.
  PLM_ASSIGN_OR_RETURN(std::vector<WALSegmentRecord> segs, ListSegmentsFromLSN(ctx, *lowestEnd, tenant, database));
  // An empty list has two causes. If the database has segments, they all end at or below the
  // lowest backup end, which is a gap; if it has none, the computation below reports "no WAL
  // segments".
  if (segs.empty()) {
    auto any = pool_.query_value<bool>(ctx,
                                       "SELECT EXISTS (SELECT 1 FROM wal_segments WHERE tenant_id = $1 AND "
                                       "database_id = $2 AND char_length(segment_name) = 24)",
                                       tenant, database);
    if (!any.ok()) return errorf("list wal_segments: %w", any.error());
    if (*any) return PITRRestoreWindow{.Reason = "WAL gap between basebackup and archived segments"};
  }
  return ComputePITRRestoreWindow(bbs, segs);
}

}  // namespace pellomar::pitr
