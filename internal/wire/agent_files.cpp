/*
 * Encodes and decodes the small JSON files an agent keeps on disk, one pair of functions per
 * record. Encoders write keys in a fixed order and leave some out when they hold the default; the
 * matching decoder puts the default back, so a record survives the round trip. Decoders first
 * parse under a size limit, then read members by name, and differ in which ones they insist on:
 * some fail without a key, others read it as empty. Nothing here touches the file system; callers
 * read and store the text.
 */
#include "internal/wire/agent_files.hpp"

#include "internal/platform/json/writer.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

std::string encodeInstanceRecord(const instanceRecord& r) {
  pjson::Writer w;
  w.begin_object();
  w.field("machine_id", r.machineID);
  w.field("server_url", r.serverURL);
  // Written as given: nothing here computes or checks a digest, whatever the key's name says.
  w.field("installation_key_sha256", r.installation);
  w.end_object();
  return w.take() + "\n";
}

Result<instanceRecord> decodeInstanceRecord(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, kInstanceRecordLimit, "instance record"));
  instanceRecord r;
  // get_string, unlike get_optional_string, fails on a missing key, so a record lacking any of the
  // three is refused.
  PLM_ASSIGN_OR_RETURN(r.machineID, pjson::get_string(doc, "machine_id"));
  PLM_ASSIGN_OR_RETURN(r.serverURL, pjson::get_string(doc, "server_url"));
  PLM_ASSIGN_OR_RETURN(r.installation, pjson::get_string(doc, "installation_key_sha256"));
  return r;
}

std::string encodeUpgradeMarker(const upgradeMarker& m) {
  pjson::Writer w;
  w.begin_object();
  w.field("prev_path", m.prev_path);
  w.field("target_version", m.target_version);
  // Left out at 0, which the decoder's value_or(0) restores.
  if (m.failures != 0) w.field("failures", static_cast<int64_t>(m.failures));
  w.end_object();
  return w.take();
}

Result<upgradeMarker> decodeUpgradeMarker(std::string_view text) {
  // The lambda gathers every parse and type error in one place, so that a single prefix can be put
  // on them below. The check for an empty prev_path stays outside it and keeps its own message.
  auto read = [&]() -> Result<upgradeMarker> {
    PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(text, kAgentFileLimit));
    PLM_ASSIGN_OR_RETURN(auto prev, pjson::get_optional_string(doc, "prev_path"));
    PLM_ASSIGN_OR_RETURN(auto target, pjson::get_optional_string(doc, "target_version"));
    PLM_ASSIGN_OR_RETURN(auto failures, pjson::get_optional_int64(doc, "failures"));
    return upgradeMarker{.prev_path = prev.value_or(""),
                         .target_version = target.value_or(""),
                         .failures = static_cast<int>(failures.value_or(0))};
  };
  auto m = read();
  if (!m.ok()) return errorf("parse upgrade marker: %w", m.error());
  // An absent prev_path became "" above, so this refuses both a missing and an empty one.
  if (m->prev_path.empty()) return Error("upgrade marker missing prev_path");
  return m;
}

std::string encodeRolledBackRelease(const rolledBackRelease& r) {
  pjson::Writer w;
  w.begin_object();
  w.field("version", r.version);
  if (r.reported) w.field("reported", true);
  w.end_object();
  return w.take();
}

Result<rolledBackRelease> decodeRolledBackRelease(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, kAgentFileLimit, "rollback record"));
  PLM_ASSIGN_OR_RETURN(auto version, pjson::get_optional_string(doc, "version"));
  PLM_ASSIGN_OR_RETURN(auto reported, pjson::get_optional_bool(doc, "reported"));
  // Absent and empty versions end in the same error. Past this line `version` is known to hold a
  // value, which the dereference below relies on.
  if (version.value_or("").empty()) return Error("rollback record: no version", pjson::ErrMissingField);
  return rolledBackRelease{.version = *version, .reported = reported.value_or(false)};
}

Result<std::string> encodeQueuedReport(const queuedReport& r) {
  pjson::Writer w;
  w.begin_object();
  w.field("kind", r.kind);
  w.field("id", r.id);
  w.field("path", r.path);
  w.field("body", r.body);
  w.end_object();
  // finish() hands back a Result where take() gives a plain string, so the caller has to check it
  // before storing the report.
  return w.finish();
}

Result<queuedReport> decodeQueuedReport(std::string_view text) {
  // Passing the text's own length means no fixed limit applies here; a bound has to come from
  // whoever reads the file.
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, text.size(), "queued report"));
  queuedReport r;
  PLM_ASSIGN_OR_RETURN(r.path, pjson::get_string(doc, "path"));
  PLM_ASSIGN_OR_RETURN(r.body, pjson::get_string(doc, "body"));
  // Kind and id may be missing and then stay "", but a value of another type still fails the read.
  // Path and body above are required.
  PLM_TRY(fields::readStrings(doc, {{"kind", &r.kind}, {"id", &r.id}}));
  return r;
}

Result<std::string> encodeRestoreTargetRecord(const restoreTargetRecord& r) {
  pjson::Writer w;
  w.begin_object();
  w.field("engine", r.engine);
  w.field("name", r.name);
  // Written even when empty, unlike job_id, so a target without an oid shows "oid":"".
  w.field("oid", r.oid);
  if (!r.job_id.empty()) w.field("job_id", r.job_id);
  w.end_object();
  return w.finish();
}

Result<restoreTargetRecord> decodeRestoreTargetRecord(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, text.size(), "restore target record"));
  restoreTargetRecord r;
  PLM_TRY(fields::readStrings(doc, {{"engine", &r.engine}, {"name", &r.name}, {"oid", &r.oid}, {"job_id", &r.job_id}}));
  return r;
}

std::string encodeClaimTokenFile(const claimTokenFile& f) {
  pjson::Writer w;
  w.begin_object();
  w.field("claim_token", f.claim_token);
  w.field("job_id", f.job_id);
  w.end_object();
  return w.take();
}

Result<claimTokenFile> decodeClaimTokenFile(std::string_view text, size_t limit) {
  // The limit is the caller's choice here, not a constant of this codec.
  PLM_ASSIGN_OR_RETURN(Json doc, fields::decodeObject(text, limit, "claim token file"));
  claimTokenFile f;
  PLM_TRY(fields::readStrings(doc, {{"claim_token", &f.claim_token}, {"job_id", &f.job_id}}));
  return f;
}

std::string encodeBinlogChainRecord(const binlogChainRecord& c) {
  pjson::Writer w;
  w.begin_object();
  // The file name travels only with its sequence: a startFile set without startSeq is not written.
  // Presence is tested, not value, so a sequence of 0 would be kept.
  if (c.startSeq) {
    w.key("start_seq");
    w.int64(*c.startSeq);
    w.field("start_file", c.startFile);
  }
  if (c.afterSeq) {
    w.key("after_seq");
    w.int64(*c.afterSeq);
  }
  // The one key that is always written; an empty record becomes {"anchored":false}.
  w.field("anchored", c.anchored);
  if (c.anchorSeq) {
    w.key("anchor_seq");
    w.int64(*c.anchorSeq);
  }
  w.end_object();
  return w.take() + "\n";
}

Result<binlogChainRecord> decodeBinlogChainRecord(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(text, kBinlogChainRecordLimit));
  // Checked here rather than through decodeObject, so the message is exactly "not an object" with
  // no prefix.
  if (!doc.is_object()) return Error("not an object");
  binlogChainRecord c;
  // The sequences stay optional all the way, so "no start" remains distinct from a start of 0.
  PLM_ASSIGN_OR_RETURN(c.startSeq, pjson::get_optional_int64(doc, "start_seq"));
  PLM_ASSIGN_OR_RETURN(auto file, pjson::get_optional_string(doc, "start_file"));
  PLM_ASSIGN_OR_RETURN(c.afterSeq, pjson::get_optional_int64(doc, "after_seq"));
  PLM_ASSIGN_OR_RETURN(auto anchored, pjson::get_optional_bool(doc, "anchored"));
  PLM_ASSIGN_OR_RETURN(c.anchorSeq, pjson::get_optional_int64(doc, "anchor_seq"));
  c.startFile = file.value_or("");
  c.anchored = anchored.value_or(false);
  return c;
}

}  // namespace pellomar::wire
