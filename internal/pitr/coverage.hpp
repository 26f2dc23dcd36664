// How well a database's archived log covers the recent past: the WAL
// segments (PostgreSQL) or binlog files (MySQL, MariaDB) archived within a
// window of days, the gaps between neighbours, how far the newest archived
// position lies behind now, the newest base backup, the oldest moment a
// restore can start from, and the last successful drill.
//
// ComputeCoverage reads no tables: its caller loads the lists. Pure, with
// no state; safe from any thread. The lists it is given stay unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mysqlpitr/records.hpp"
#include "internal/pitr/basebackup.hpp"
#include "internal/pitr/lsn.hpp"

namespace pellomar::pitr {

// One archived segment or binlog file in log order. LSNs are PostgreSQL's,
// FileSeq MySQL's; 0 stands for "not written".
struct CoverageSegment {
  std::string Name;
  TimePoint ArchivedAt{};
  uint64_t LSNStart = 0, LSNEnd = 0;
  int64_t FileSeq = 0;
};

// Missing log between two neighbours: their names and what is missing.
struct CoverageGap {
  std::string AfterSegment, BeforeSegment, Description;
};

struct CoverageBasebackup {
  TimePoint CompletedAt{};
  uint64_t LSNEnd = 0;
};

struct CoverageDrill {
  TimePoint CompletedAt{};
};

struct CoverageResult {
  std::string Engine;
  int RetentionDays = 0;
  bool HasArchive = false;
  std::vector<CoverageSegment> Segments;  // empty: written as null
  std::vector<CoverageGap> Gaps;          // empty: written as null
  std::string LatestPosition;
  std::optional<TimePoint> LatestArchivedAt;
  std::optional<TimePoint> OldestSafePoint;
  int64_t RPOSeconds = -1;  // -1: no archive, or its newest time lies ahead of now
  std::optional<CoverageBasebackup> Basebackup;
  std::optional<CoverageDrill> LastDrill;
};

// The window is `retentionDays` (below 1: 7) back from `now` (the zero
// time: the current time); a segment archived exactly at the cut-off is
// inside. "mysql" and "mariadb" take the binlog files, every other engine
// the WAL segments and base backups. The oldest safe point is the
// completion of the oldest qualifying base backup whose end LSN some
// archived segment continues, walked by the chain rule of lsn.hpp.
CoverageResult ComputeCoverage(std::string_view engine, int retentionDays, TimePoint now,
                               std::span<const WALSegmentRecord> walSegments,
                               std::span<const mysqlpitr::MySQLBinlogSegmentRecord> binlogFiles,
                               std::span<const Basebackup> basebackups, std::optional<TimePoint> lastDrill);

// The start of the window ComputeCoverage uses for `now` and `days`
// (already defaulted): the same clock time, that many days earlier.
TimePoint coverageCutoff(TimePoint now, int days);

}  // namespace pellomar::pitr
