// WALSegmentStore: the index of the WAL files agents archived through the
// console (`wal_segments`, one row per file; the bytes live on the tenant's
// storage target under the row's storage key), and the restore window that
// the index and the uploaded base backups allow.
//
// Rows with 24-character names are WAL segments; 40-character names are
// base-backup history files, which carry the range of the segment they name
// and are seen only by the clean-up (PruneCandidates, PruneSegments). LSNs
// are unsigned and stored in BIGINT with the same bits, so every LSN order
// in SQL is taken with the sign bit flipped on both sides.
//
// Lists reach the caller as the server sends them (one row at a time),
// never as a second copy of the whole answer.
//
// The store holds the pool only; any number of requests use one at once.
// Uploads of one name are serialised by WithNameLock.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/pitr/basebackup.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/pitr/wal_xact_scan.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::pitr {

using platform::base::Context;
using platform::id::UUID;

// The span of time a database can be restored to; zero times and a reason
// when there is none.
struct PITRRestoreWindow {
  TimePoint Start{};
  TimePoint End{};
  std::string Reason;
  bool IsZero() const { return Start == TimePoint{} || End == TimePoint{}; }
};

// The window from the uploaded base backups and the segments: each
// qualifying base backup's unbroken chain is walked; the window runs from
// the completion of the oldest base backup whose chain holds a target (a
// RestorableUntil at or after the completion) to the latest RestorableUntil
// of any chain. Reasons: "no basebackup", "no uploaded basebackup with LSN
// metadata", "no WAL segments", "WAL gap between basebackup and archived
// segments", "no transaction in archived WAL after basebackup".
PITRRestoreWindow ComputePITRRestoreWindow(std::span<const Basebackup> basebackups,
                                           std::span<const WALSegmentRecord> segments);

// How far the unbroken chain of segments from a base backup's end LSN
// goes: whether any segment continues it, the latest target it holds (its
// latest RestorableUntil; none without a transaction) and the last LSN it
// covers. A replay to that target, or after it, finds no later transaction
// end to stop before and has to run to the end of the chain.
struct chainReach {
  bool Extended = false;
  std::optional<TimePoint> Latest;
  uint64_t Reach = 0;
};
chainReach ChainReach(std::span<const WALSegmentRecord> segments, uint64_t from);

// The entries that end above `from` (all of them for 0), order kept.
std::vector<WALSegmentRecord> filterWALSegmentsFromLSN(std::vector<WALSegmentRecord> segments, uint64_t from);

struct SegmentForTime {
  std::optional<WALSegmentRecord> Covering;
  std::optional<WALSegmentRecord> Next;
};

class WALSegmentStore {
 public:
  explicit WALSegmentStore(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // The statements of one upload of a name, on the transaction that holds
  // the name's lock.
  class nameLock {
   public:
    // The indexed row of the name, or none. "get wal_segment: %w".
    Result<std::optional<WALSegmentRecord>> Find() const;
    // Records the file unless the name is indexed already, and returns the
    // stored row either way (so the first archive time stays). "ingest
    // wal_segment: %w".
    Result<WALSegmentRecord> IngestSegment(uint64_t lsnStart, uint64_t lsnEnd, uint32_t timeline, int64_t size,
                                           std::string_view storageKey, std::string_view sha256,
                                           const WALXactReading& xact = {}) const;
    // Records the provider that sealed the name's file. "record
    // wal_segment sealer: %w".
    Status RecordSealer(const ArchiveSealer& sealer) const;

   private:
    friend class WALSegmentStore;
    nameLock(platform::pg::Conn& c, const Context& ctx, const UUID& t, const UUID& d, std::string_view n)
        : conn_(c), ctx_(ctx), tenant_(t), database_(d), name_(n) {}
    platform::pg::Conn& conn_;
    const Context& ctx_;
    const UUID& tenant_;
    const UUID& database_;
    std::string_view name_;
  };

  // Runs `fn` in one transaction that holds the advisory lock of (tenant,
  // database, name), committed when `fn` succeeds, rolled back otherwise.
  // "lock wal_segment: %w" when the lock cannot be had.
  Status WithNameLock(const Context& ctx, const UUID& tenant, const UUID& database, std::string_view name,
                      const std::function<Status(const nameLock&)>& fn) const;

  // The provider that sealed the indexed file of that name; none for a
  // name not indexed. "get wal_segment sealer: %w".
  Result<ArchiveSealer> Sealer(const Context& ctx, const UUID& tenant, const UUID& database,
                               std::string_view name) const;

  // IngestSegment under the name's lock (see nameLock).
  Result<WALSegmentRecord> IngestSegment(const Context& ctx, const UUID& tenant, const UUID& database,
                                         std::string_view name, uint64_t lsnStart, uint64_t lsnEnd, uint32_t timeline,
                                         int64_t size, std::string_view storageKey, std::string_view sha256 = "",
                                         const WALXactReading& xact = {}) const;

  // Segments by name. "list wal_segments: %w", "scan wal_segment: %w".
  Result<std::vector<WALSegmentRecord>> ListSegments(const Context& ctx, const UUID& tenant,
                                                     const UUID& database) const;
  // The segments that end above `from` (all for 0), by name; filtered in
  // the statement.
  Result<std::vector<WALSegmentRecord>> ListSegmentsFromLSN(const Context& ctx, uint64_t from, const UUID& tenant,
                                                            const UUID& database) const;
  // The segments that can carry a chain from `from` towards `target` (both
  // LSNs): those that end above `from` and start at or below `target`, by
  // name. A chain walked from `from` (walChain in chainOrder) meets them
  // before any other segment that can extend it, so over them it reaches
  // `target` exactly when it does over all segments. Read through index
  // ranges, so the read is the size of that stretch of the archive.
  // "list wal_segments: %w", "scan wal_segment: %w".
  Result<std::vector<WALSegmentRecord>> ListSegmentsBetweenLSN(const Context& ctx, uint64_t from, uint64_t target,
                                                               const UUID& tenant, const UUID& database) const;
  // The segments archived at or after `since`, by name; filtered in the
  // statement, so the read stays the window's size however long the
  // archive grows. "list wal_segments: %w", "scan wal_segment: %w".
  Result<std::vector<WALSegmentRecord>> ListSegmentsArchivedSince(const Context& ctx, TimePoint since,
                                                                  const UUID& tenant, const UUID& database) const;
  // The first segment (by name) in which a replay to `target` can stop
  // (RestorableUntil at or after it), and the one after it. "find wal
  // segment (covering): %w", "find wal segment (next): %w".
  Result<SegmentForTime> FindSegmentForTime(const Context& ctx, TimePoint target, const UUID& tenant,
                                            const UUID& database) const;
  // The covering segment of FindSegmentForTime and the count of the
  // segments named after it, which a replay to `target` never reads.
  // "find wal segment and count after target: %w".
  struct CoveringAndAfter {
    std::optional<WALSegmentRecord> Covering;
    int64_t After = 0;
  };
  Result<CoveringAndAfter> FindCoveringAndCountAfter(const Context& ctx, TimePoint target, const UUID& tenant,
                                                     const UUID& database) const;
  // The count of the WAL segments named after `name`, read from the
  // tallies of its prefixes (wal_segment_tallies) for a name of 24 hex
  // digits, so that its cost does not grow with the archive. "count
  // wal_segments named after %q: %w".
  Result<int64_t> CountSegmentsNamedAfter(const Context& ctx, const UUID& tenant, const UUID& database,
                                          std::string_view name) const;
  // Whether the tallies alone prove that the segments ending above `from`
  // and starting at or below `last`'s end are exactly the 16 MiB segments
  // of `last`'s timeline from the one that holds from + 1 to `last`, each
  // once, with the LSNs their names state: then a chain walked from `from`
  // extends through every one of them to `last`. It proves so only where
  // every segment of the database is such a segment of that one timeline;
  // false says nothing about the chain. "prove wal run: %w".
  Result<bool> ProvesUnbrokenRun(const Context& ctx, const UUID& tenant, const UUID& database, uint64_t from,
                                 const WALSegmentRecord& last) const;
  // The count of FindCoveringAndCountAfter alone. "count wal_segments
  // after target: %w".
  Result<int64_t> CountSegmentsAfter(const Context& ctx, TimePoint target, const UUID& tenant,
                                     const UUID& database) const;
  // The rows (history files included) archived strictly before `cutoff`
  // that no uploaded base backup still needs: only those ending below the
  // start LSN of every uploaded base backup with LSN metadata. "list
  // wal_segments to prune: %w", "scan wal_segment: %w".
  Result<std::vector<WALSegmentRecord>> PruneCandidates(const Context& ctx, TimePoint cutoff, const UUID& tenant,
                                                        const UUID& database) const;
  // Deletes exactly the rows of `ids` of the tenant's database archived
  // strictly before `cutoff`; the deleted rows. "prune wal_segments: %w",
  // "scan pruned wal_segment: %w".
  Result<std::vector<WALSegmentRecord>> PruneSegments(const Context& ctx, TimePoint cutoff, const UUID& tenant,
                                                      const UUID& database, std::span<const UUID> ids) const;
  // The database's window (ComputePITRRestoreWindow), reading only the
  // segments above the smallest end LSN of a qualifying base backup.
  // "list uploaded pitr_basebackups: %w", "scan pitr_basebackup: %w".
  Result<PITRRestoreWindow> RestoreWindow(const Context& ctx, const UUID& tenant, const UUID& database) const;

 private:
  mutable platform::pg::Pool pool_;
};

inline WALSegmentStore NewWALSegmentStore(platform::pg::Pool pool) { return WALSegmentStore(std::move(pool)); }

}  // namespace pellomar::pitr
