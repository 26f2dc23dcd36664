/*
 * Writes and reads the four claim answers of point-in-time recovery. Each reader parses the text
 * with claimObject, wraps the document in a lenientObject and fills the record from it, so past
 * the object check no member can make it fail. The writers place the shared claim head in two
 * pieces among the record's own keys, cancel early and paused with priority later. Text written
 * from a parsed claim therefore matches the text it came from, if that came from these writers.
 */
#include "internal/wire/pitr_claims.hpp"

#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

namespace {

// A claim answer's members as agents read them: of the right type or not
// at all.
class lenientObject {
 public:
  // Keeps a reference, not a copy: the document must outlive this object. The parsers below hold
  // it in a local declared first.
  explicit lenientObject(const Json& j) : j_(j) {}
  // A null is not a string, so it reads as empty just like an absent key; this is what undoes
  // fieldOrNull.
  std::string text(const char* key) const {
    const auto it = j_.find(key);
    return it != j_.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  bool flag(const char* key) const {
    const auto it = j_.find(key);
    return it != j_.end() && it->is_boolean() && it->get<bool>();
  }
  // Keeps three states where flag has two: an explicit false stays distinct from a key that is
  // absent or of another type. Without that, a claim sent without controls would be written back
  // with them.
  std::optional<bool> optionalFlag(const char* key) const {
    const auto it = j_.find(key);
    if (it == j_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  }

 private:
  const Json& j_;
};

Result<Json> claimObject(std::string_view bytes) {
  // The limit is the text's own length, so this call sets no bound of its own on the size; a
  // caller that needs one has to apply it before.
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(bytes, bytes.size()));
  if (!doc.is_object()) return Error("answer is not an object");
  return doc;
}

// A priority that is not a string becomes empty, which writePausedAndPriority then leaves out.
claimHead readClaimHead(const lenientObject& o) {
  return claimHead{
      .cancel = o.optionalFlag("cancel"), .paused = o.optionalFlag("paused"), .priority = o.text("priority")};
}

// The key is always written, with null standing for empty, unlike archive_end_lsn, whose key
// disappears.
void fieldOrNull(pjson::Writer& w, const char* key, const std::string& v) {
  w.key(key);
  if (v.empty()) {
    w.null();
  } else {
    w.string(v);
  }
}

// The head's members that sort after `key`'s place: cancel before the
// record's own "d..." keys, paused and priority before its "p..."/"r..."
// ones, as every claim answer orders its keys.
void writeCancel(pjson::Writer& w, const claimHead& h) {
  // Tests whether a value is present, not whether it is true: a cancel of false is still written
  // as "cancel":false.
  if (h.cancel) w.field("cancel", *h.cancel);
}
void writePausedAndPriority(pjson::Writer& w, const claimHead& h) {
  if (h.paused) w.field("paused", *h.paused);
  if (!h.priority.empty()) w.field("priority", h.priority);
}

}  // namespace

void writeJSON(pjson::Writer& w, const basebackupClaim& c) {
  w.begin_object();
  w.field("allow_existing_pgdata", c.allow_existing_pgdata);
  writeCancel(w, c.head);
  w.field("database_id", c.database_id);
  w.field("job_id", c.job_id);
  // The order is not purely alphabetical here: priority goes out ahead of physical_engine. The
  // tests compare whole texts, so moving this call changes the expected output.
  writePausedAndPriority(w, c.head);
  w.field("physical_engine", c.physical_engine);
  w.end_object();
}

Result<basebackupClaim> parseBasebackupClaim(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, claimObject(bytes));
  const lenientObject o(doc);
  // Designated initializers must follow the order in which the struct declares its members, so
  // head comes last although its keys sit in the middle of the JSON. A member added to the struct
  // needs its line at the same place here, and a key in the writer.
  return basebackupClaim{.allow_existing_pgdata = o.flag("allow_existing_pgdata"),
                         .database_id = o.text("database_id"),
                         .job_id = o.text("job_id"),
                         .physical_engine = o.text("physical_engine"),
                         .head = readClaimHead(o)};
}

void writeJSON(pjson::Writer& w, const mysqlBasebackupClaim& c) {
  w.begin_object();
  writeCancel(w, c.head);
  w.field("database_id", c.database_id);
  w.field("job_id", c.job_id);
  w.field("logical_engine", c.logical_engine);
  // Here the pair falls after logical_engine and before schema_name, the only key of this record
  // that sorts after it.
  writePausedAndPriority(w, c.head);
  w.field("schema_name", c.schema_name);
  w.end_object();
}

Result<mysqlBasebackupClaim> parseMySQLBasebackupClaim(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, claimObject(bytes));
  const lenientObject o(doc);
  return mysqlBasebackupClaim{.database_id = o.text("database_id"),
                              .job_id = o.text("job_id"),
                              .logical_engine = o.text("logical_engine"),
                              .schema_name = o.text("schema_name"),
                              .head = readClaimHead(o)};
}

void writeJSON(pjson::Writer& w, const pitrRestoreClaim& c) {
  w.begin_object();
  w.field("allow_existing_pgdata", c.allow_existing_pgdata);
  // Left out when empty, while basebackup_lsn_end below is written even as "". The reader gives an
  // empty string in both cases.
  if (!c.archive_end_lsn.empty()) w.field("archive_end_lsn", c.archive_end_lsn);
  w.field("auto_start", c.auto_start);
  w.field("basebackup_download_url", c.basebackup_download_url);
  w.field("basebackup_engine", c.basebackup_engine);
  w.field("basebackup_job_id", c.basebackup_job_id);
  w.field("basebackup_lsn_end", c.basebackup_lsn_end);
  writeCancel(w, c.head);
  // An empty id goes out as null, whereas the empty database_name next to it goes out as "".
  fieldOrNull(w, "database_id", c.database_id);
  w.field("database_name", c.database_name);
  w.field("dry_run", c.dry_run);
  w.field("job_id", c.job_id);
  w.field("lsn_end", c.lsn_end);
  w.field("lsn_start", c.lsn_start);
  w.field("monitor_progress", c.monitor_progress);
  writePausedAndPriority(w, c.head);
  w.field("recovery_target_action", c.recovery_target_action);
  w.field("recovery_target_time", c.recovery_target_time);
  w.field("wal_segment", c.wal_segment);
  w.end_object();
}

Result<pitrRestoreClaim> parsePITRRestoreClaim(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, claimObject(bytes));
  const lenientObject o(doc);
  // No member is required: an empty object gives a claim of empty strings, false flags and a head
  // without controls. Whoever uses the claim has to check the ids it needs.
  return pitrRestoreClaim{.allow_existing_pgdata = o.flag("allow_existing_pgdata"),
                          .archive_end_lsn = o.text("archive_end_lsn"),
                          .auto_start = o.flag("auto_start"),
                          .basebackup_download_url = o.text("basebackup_download_url"),
                          .basebackup_engine = o.text("basebackup_engine"),
                          .basebackup_job_id = o.text("basebackup_job_id"),
                          .basebackup_lsn_end = o.text("basebackup_lsn_end"),
                          .database_id = o.text("database_id"),
                          .database_name = o.text("database_name"),
                          .dry_run = o.flag("dry_run"),
                          .job_id = o.text("job_id"),
                          .lsn_end = o.text("lsn_end"),
                          .lsn_start = o.text("lsn_start"),
                          .monitor_progress = o.flag("monitor_progress"),
                          .recovery_target_action = o.text("recovery_target_action"),
                          .recovery_target_time = o.text("recovery_target_time"),
                          .wal_segment = o.text("wal_segment"),
                          .head = readClaimHead(o)};
}

void writeJSON(pjson::Writer& w, const mysqlRestoreClaim& c) {
  w.begin_object();
  w.field("base_gtid_executed", c.base_gtid_executed);
  w.field("basebackup_download_url", c.basebackup_download_url);
  fieldOrNull(w, "basebackup_id", c.basebackup_id);
  // cancel sorts between the two nullable ids, so it separates them when the console has controls.
  writeCancel(w, c.head);
  fieldOrNull(w, "database_id", c.database_id);
  w.field("database_name", c.database_name);
  w.field("dry_run", c.dry_run);
  w.field("job_id", c.job_id);
  writePausedAndPriority(w, c.head);
  w.field("target_time", c.target_time);
  w.end_object();
}

Result<mysqlRestoreClaim> parseMySQLRestoreClaim(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, claimObject(bytes));
  const lenientObject o(doc);
  // A null basebackup_id or database_id arrives as an empty string, so a caller cannot tell null,
  // "" and an absent key apart.
  return mysqlRestoreClaim{.base_gtid_executed = o.text("base_gtid_executed"),
                           .basebackup_download_url = o.text("basebackup_download_url"),
                           .basebackup_id = o.text("basebackup_id"),
                           .database_id = o.text("database_id"),
                           .database_name = o.text("database_name"),
                           .dry_run = o.flag("dry_run"),
                           .job_id = o.text("job_id"),
                           .target_time = o.text("target_time"),
                           .head = readClaimHead(o)};
}

}  // namespace pellomar::wire
