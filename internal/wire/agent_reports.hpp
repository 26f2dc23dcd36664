// What agents send the console when they claim a job and when they report
// on the point-in-time jobs: the claim's token, the request for a fresh
// base backup, the completions of the base backups of either engine and
// the report of a restore to a point in time. One codec each: the agent
// writes with writeJSON, the console reads with the parser.
//
// Writers keep the key order agents have always sent and leave out what
// the comments mark as omitted. The parsers are as strict as the console
// has always been with these bodies: what is not JSON is the parser's
// error, what is not an object "<what>: not an object", a member of
// another type an error naming it; an absent or null member reads as
// empty (0, or no value for an optional). Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

// The body of every claim: the token that ties a repeated claim to the job
// handed out for it.
struct claimRequest {
  std::string claim_token;
};
void writeJSON(platform::json::Writer& w, const claimRequest& c);
// A body of only blanks is a claim without a token, as older agents sent.
Result<claimRequest> parseClaimRequest(std::string_view body, size_t limit);

// The request for a fresh base backup of a database (either engine).
struct basebackupCreate {
  std::string database_id;
};
void writeJSON(platform::json::Writer& w, const basebackupCreate& c);
Result<basebackupCreate> parseBasebackupCreate(std::string_view body, size_t limit);

// An agent's own request for a restore of a MySQL/MariaDB database to a
// point in time.
struct mysqlRestoreRequest {
  std::string target_time;  // RFC 3339
  std::string database_id;
  bool dry_run = false;
};
void writeJSON(platform::json::Writer& w, const mysqlRestoreRequest& r);
Result<mysqlRestoreRequest> parseMySQLRestoreRequest(std::string_view body, size_t limit);

// The completion of a PostgreSQL base backup.
struct basebackupReport {
  std::string job_id;
  std::string status;
  std::optional<bool> success;  // omitted when unset; older agents sent it
  int64_t size_bytes = 0;
  int64_t bytes_uploaded = 0;  // omitted when 0
  std::string checksum;        // omitted when empty
  std::string lsn_start;       // omitted when empty
  std::string lsn_end;         // omitted when empty
  std::string error;           // omitted when empty
};
void writeJSON(platform::json::Writer& w, const basebackupReport& r);
Result<basebackupReport> parseBasebackupReport(std::string_view body, size_t limit);

// The completion of a MySQL/MariaDB base dump.
struct mysqlBasebackupReport {
  std::string job_id;
  std::string status;
  int64_t size_bytes = 0;
  std::string checksum;       // omitted when empty
  std::string gtid_executed;  // omitted when empty
  std::string binlog_file;    // omitted when empty
  int64_t binlog_pos = 0;     // omitted when not above 0
  std::string error;          // omitted when empty
};
void writeJSON(platform::json::Writer& w, const mysqlBasebackupReport& r);
Result<mysqlBasebackupReport> parseMySQLBasebackupReport(std::string_view body, size_t limit);

// The report of a restore to a point in time (either engine).
struct restoreReport {
  std::string job_id;
  std::string status;
  bool success = false;
  std::string error;
};
void writeJSON(platform::json::Writer& w, const restoreReport& r);
Result<restoreReport> parseRestoreReport(std::string_view body, size_t limit);

// The report of a table restore to a point in time.
struct tablePITRReport {
  bool success = false;
  std::string error;
  std::optional<int64_t> table_count;  // omitted when unset; within 32 bits
  std::optional<int64_t> total_rows;   // omitted when unset
  // The summary's JSON text as sent, any value; omitted when empty. The
  // reader keeps an explicit null as "null".
  std::string audit_summary;
};
void writeJSON(platform::json::Writer& w, const tablePITRReport& r);
Result<tablePITRReport> parseTablePITRReport(std::string_view body, size_t limit);

// The body writeJSON gives for `v`; it fails only on a text that is not
// UTF-8.
template <class T>
Result<std::string> encodeBody(const T& v) {
  platform::json::Writer w;
  writeJSON(w, v);
  return w.finish();
}

}  // namespace pellomar::wire
