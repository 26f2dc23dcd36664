// The console's answers to the claims of point-in-time recovery jobs: the
// base backups that anchor an archive (a physical one of a PostgreSQL
// database, a logical dump of a MySQL/MariaDB one) and the restores to a
// point in time of either. One codec each, which the console and the
// agent share; each carries the claim head, the job controls every claim
// answer may bring.
//
// Writers keep the console's key order and leave out what the comments
// mark as omitted. The readers are lenient, as agents have always read
// these answers: a member of another type reads as empty (false for a
// flag); what is not a JSON object is "answer is not an object", what is
// not JSON the parser's error. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

// The job controls of a claimed job. Unlike the strictly read jobControl
// of the other claim answers, these answers leave the controls out when
// the console has none, and agents read them leniently.
struct claimHead {
  std::optional<bool> cancel;  // omitted when the console has no controls
  std::optional<bool> paused;  // omitted when the console has no controls
  std::string priority;        // omitted when empty
};

// 200 of the PostgreSQL base backup claim; 204 means nothing to do.
struct basebackupClaim {
  bool allow_existing_pgdata = false;
  std::string database_id;
  std::string job_id;
  std::string physical_engine;
  claimHead head;
};
void writeJSON(platform::json::Writer& w, const basebackupClaim& c);
Result<basebackupClaim> parseBasebackupClaim(std::string_view bytes);

// 200 of the MySQL/MariaDB base dump claim; 204 means nothing to do.
struct mysqlBasebackupClaim {
  std::string database_id;
  std::string job_id;
  std::string logical_engine;
  std::string schema_name;
  claimHead head;
};
void writeJSON(platform::json::Writer& w, const mysqlBasebackupClaim& c);
Result<mysqlBasebackupClaim> parseMySQLBasebackupClaim(std::string_view bytes);

// 200 of the PostgreSQL restore claim; 204 means nothing to do.
struct pitrRestoreClaim {
  bool allow_existing_pgdata = false;
  std::string archive_end_lsn;  // omitted when empty
  bool auto_start = false;
  std::string basebackup_download_url;
  std::string basebackup_engine;
  std::string basebackup_job_id;
  std::string basebackup_lsn_end;
  std::string database_id;  // null when empty
  std::string database_name;
  bool dry_run = false;
  std::string job_id;
  std::string lsn_end;
  std::string lsn_start;
  bool monitor_progress = false;
  std::string recovery_target_action;
  std::string recovery_target_time;  // RFC 3339
  std::string wal_segment;
  claimHead head;
};
void writeJSON(platform::json::Writer& w, const pitrRestoreClaim& c);
Result<pitrRestoreClaim> parsePITRRestoreClaim(std::string_view bytes);

// 200 of the MySQL/MariaDB restore claim; 204 means nothing to do.
struct mysqlRestoreClaim {
  std::string base_gtid_executed;
  std::string basebackup_download_url;
  std::string basebackup_id;  // null when empty
  std::string database_id;    // null when empty
  std::string database_name;
  bool dry_run = false;
  std::string job_id;
  std::string target_time;  // RFC 3339
  claimHead head;
};
void writeJSON(platform::json::Writer& w, const mysqlRestoreClaim& c);
Result<mysqlRestoreClaim> parseMySQLRestoreClaim(std::string_view bytes);

}  // namespace pellomar::wire
