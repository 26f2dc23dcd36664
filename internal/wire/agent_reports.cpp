/*
 * Turns the agents' job messages into JSON objects and back, with one writer and one parser per
 * struct. Apart from a blank claim, a parser first has fields::decodeObject refuse what is over
 * the limit, not JSON or not an object, then fills a default-constructed struct, and the first
 * failing read ends it with that error. Writers emit one complete object into the caller's Writer.
 * No state is shared between calls: the two sides agree only through the key strings, so a renamed
 * key must change in both.
 */
#include "internal/wire/agent_reports.hpp"

#include "internal/platform/text/utf8.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

void writeJSON(pjson::Writer& w, const claimRequest& c) {
  w.begin_object();
  w.field("claim_token", c.claim_token);
  w.end_object();
}

Result<claimRequest> parseClaimRequest(std::string_view body, size_t limit) {
  claimRequest out;
  // Must come before decodeObject, which would refuse an empty text as not being JSON. It also
  // precedes the limit, so blanks alone are accepted at any length.
  if (platform::text::trim_space(body).empty()) return out;
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "claim"));
  PLM_TRY(fields::readString(doc, "claim_token", out.claim_token));
  return out;
}

void writeJSON(pjson::Writer& w, const basebackupCreate& c) {
  w.begin_object();
  w.field("database_id", c.database_id);
  w.end_object();
}

Result<basebackupCreate> parseBasebackupCreate(std::string_view body, size_t limit) {
  // There is no shortcut for blanks as in the claim: an empty body is an error here.
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "basebackup request"));
  basebackupCreate out;
  PLM_TRY(fields::readString(doc, "database_id", out.database_id));
  return out;
}

void writeJSON(pjson::Writer& w, const basebackupReport& r) {
  w.begin_object();
  w.field("job_id", r.job_id);
  w.field("status", r.status);
  // Tests whether a value is present, not what it is: an explicit false is still written.
  if (r.success) w.field("success", *r.success);
  w.key("size_bytes");
  w.int64(r.size_bytes);
  // Leaving out 0 loses nothing, since the parser reads an absent count as 0.
  if (r.bytes_uploaded != 0) {
    w.key("bytes_uploaded");
    w.int64(r.bytes_uploaded);
  }
  if (!r.checksum.empty()) w.field("checksum", r.checksum);
  if (!r.lsn_start.empty()) w.field("lsn_start", r.lsn_start);
  if (!r.lsn_end.empty()) w.field("lsn_end", r.lsn_end);
  if (!r.error.empty()) w.field("error", r.error);
  w.end_object();
}

Result<basebackupReport> parseBasebackupReport(std::string_view body, size_t limit) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "basebackup report"));
  basebackupReport out;
  // Stays unset when absent, so a report that never said keeps apart from one that said false, and
  // writing it again adds no member.
  PLM_TRY(fields::readOptionalBool(doc, "success", out.success));
  PLM_TRY(fields::readInt(doc, "size_bytes", out.size_bytes));
  PLM_TRY(fields::readInt(doc, "bytes_uploaded", out.bytes_uploaded));
  PLM_TRY(fields::readStrings(doc, {{"job_id", &out.job_id},
                                    {"status", &out.status},
                                    {"checksum", &out.checksum},
                                    {"error", &out.error},
                                    {"lsn_start", &out.lsn_start},
                                    {"lsn_end", &out.lsn_end}}));
  return out;
}

void writeJSON(pjson::Writer& w, const mysqlBasebackupReport& r) {
  w.begin_object();
  w.field("job_id", r.job_id);
  w.field("status", r.status);
  w.key("size_bytes");
  w.int64(r.size_bytes);
  if (!r.checksum.empty()) w.field("checksum", r.checksum);
  if (!r.gtid_executed.empty()) w.field("gtid_executed", r.gtid_executed);
  if (!r.binlog_file.empty()) w.field("binlog_file", r.binlog_file);
  // Unlike bytes_uploaded, a negative value is dropped as well: -1 is left out and reads back as
  // 0.
  if (r.binlog_pos > 0) {
    w.key("binlog_pos");
    w.int64(r.binlog_pos);
  }
  if (!r.error.empty()) w.field("error", r.error);
  w.end_object();
}

Result<mysqlBasebackupReport> parseMySQLBasebackupReport(std::string_view body, size_t limit) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "base dump report"));
  mysqlBasebackupReport out;
  PLM_TRY(fields::readStrings(doc, {{"job_id", &out.job_id}, {"status", &out.status}}));
  PLM_TRY(fields::readInt(doc, "size_bytes", out.size_bytes));
  PLM_TRY(fields::readStrings(
      doc, {{"checksum", &out.checksum}, {"gtid_executed", &out.gtid_executed}, {"binlog_file", &out.binlog_file}}));
  PLM_TRY(fields::readInt(doc, "binlog_pos", out.binlog_pos));
  PLM_TRY(fields::readString(doc, "error", out.error));
  return out;
}

void writeJSON(pjson::Writer& w, const restoreReport& r) {
  w.begin_object();
  w.field("job_id", r.job_id);
  w.field("status", r.status);
  // All four members are always written, so a report without an error carries "error":"" where the
  // base backup reports leave the key out.
  w.field("success", r.success);
  w.field("error", r.error);
  w.end_object();
}

Result<restoreReport> parseRestoreReport(std::string_view body, size_t limit) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "restore report"));
  restoreReport out;
  PLM_TRY(fields::readStrings(doc, {{"job_id", &out.job_id}, {"status", &out.status}}));
  // An absent member reads as false, so a report that does not mention success counts as not
  // successful.
  PLM_TRY(fields::readBool(doc, "success", out.success));
  PLM_TRY(fields::readString(doc, "error", out.error));
  return out;
}

void writeJSON(pjson::Writer& w, const tablePITRReport& r) {
  w.begin_object();
  w.field("success", r.success);
  w.field("error", r.error);
  // Presence decides here too: a count of 0 that was set is written as 0.
  if (r.table_count) w.field("table_count", *r.table_count);
  if (r.total_rows) w.field("total_rows", *r.total_rows);
  if (!r.audit_summary.empty()) {
    w.key("audit_summary");
    // Goes into the output unquoted, so the text must itself be one complete JSON value:
    // {"tables":[]} becomes a nested object, not a string.
    w.raw(r.audit_summary);
  }
  w.end_object();
}

Result<tablePITRReport> parseTablePITRReport(std::string_view body, size_t limit) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "table restore report"));
  tablePITRReport out;
  PLM_TRY(fields::readBool(doc, "success", out.success));
  PLM_TRY(fields::readString(doc, "error", out.error));
  PLM_TRY(fields::readOptionalInt(doc, "table_count", out.table_count));
  PLM_TRY(fields::readOptionalInt(doc, "total_rows", out.total_rows));
  // The count is stored in a 32-bit column: one that does not fit is no
  // count.
  if (out.table_count && (*out.table_count < INT32_MIN || *out.table_count > INT32_MAX)) {
    // Reached by 2147483648 and -2147483649, while 2147483647 and -2147483648 pass. The member is
    // 64 bits wide so that such values arrive whole and can be compared. total_rows has no such
    // bound.
    return errorf("table restore report: table_count %d out of range", *out.table_count);
  }
  // Takes a value of any type. dump() serialises the parsed value again, so spacing in the body is
  // not kept; an absent member leaves the text empty, which the writer omits.
  if (const auto it = doc.find("audit_summary"); it != doc.end()) out.audit_summary = it->dump();
  return out;
}

void writeJSON(pjson::Writer& w, const mysqlRestoreRequest& r) {
  w.begin_object();
  w.field("target_time", r.target_time);
  w.field("database_id", r.database_id);
  w.field("dry_run", r.dry_run);
  w.end_object();
}

Result<mysqlRestoreRequest> parseMySQLRestoreRequest(std::string_view body, size_t limit) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(body, limit, "mysql restore request"));
  mysqlRestoreRequest out;
  // Only the type is checked: a target_time that is a string but no valid time passes, and the
  // caller has to judge it.
  PLM_TRY(fields::readStrings(doc, {{"target_time", &out.target_time}, {"database_id", &out.database_id}}));
  // Absent means false, that is, a real run; 1 and "true" are errors and are not taken for true.
  PLM_TRY(fields::readBool(doc, "dry_run", out.dry_run));
  return out;
}

}  // namespace pellomar::wire
