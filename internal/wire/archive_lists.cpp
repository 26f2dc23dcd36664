/*
 * Writes and reads the JSON lists of archived WAL segments and binlog files, and the cleanup
 * request. Both list parsers go through parseList, which walks the array and hands each object to
 * a lambda; the lambda fills one entry with the take helpers and says whether to keep it. The
 * helpers pass over unusable members without an error, so one bad member does not cost the list.
 * The cleanup request uses the strict fields readers instead, where a wrong type fails the whole
 * body.
 */
#include "internal/wire/archive_lists.hpp"

#include "internal/platform/text/time.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
namespace ptext = platform::text;
using fields::Json;

namespace {

// The members of one element, each only when it has the type it should.
void takeString(const Json& e, const char* key, std::string& out) {
  // A missing key or another type leaves `out` untouched, so the caller's default stands.
  if (const auto it = e.find(key); it != e.end() && it->is_string()) out = it->get<std::string>();
}
template <class Int>
void takeInteger(const Json& e, const char* key, Int& out) {
  // A fraction such as 1.5 or a quoted "9" is not an integer and leaves the default.
  if (const auto it = e.find(key); it != e.end() && it->is_number_integer()) out = it->get<Int>();
}
void takeTime(const Json& e, const char* key, std::optional<TimePoint>& out) {
  std::string text;
  takeString(e, key, text);
  if (text.empty()) return;
  // A text that does not parse leaves the time unset, and its error is dropped.
  if (auto t = ptext::parse_rfc3339(text); t.ok()) out = *t;
}

// The list's elements that are objects, each read by `read` into a T;
// `keep` says whether the element goes into the list.
template <class T, class Read>
Result<std::vector<T>> parseList(std::string_view bytes, Read read) {
  // The limit is the text's own size, so it never refuses for length; a caller that wants a bound
  // must apply it beforehand.
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(bytes, bytes.size()));
  if (!doc.is_array()) return Error("answer is not an array");
  std::vector<T> out;
  for (const Json& e : doc) {
    if (!e.is_object()) continue;
    // Made anew for each element, so no member carries over from the one before.
    T v;
    if (read(e, v)) out.push_back(std::move(v));
  }
  return out;
}

void writeTime(pjson::Writer& w, const char* key, const std::optional<TimePoint>& t) {
  w.key(key);
  // The key is written either way. An unset time becomes null, which takeTime, accepting only
  // strings, reads back as unset.
  if (t) {
    w.string(ptext::format_rfc3339(*t));
  } else {
    w.null();
  }
}

}  // namespace

void writeJSON(pjson::Writer& w, const walSegmentEntry& e) {
  w.begin_object();
  w.field("archived_at", e.archived_at);
  w.field("lsn_end", e.lsn_end);
  w.field("lsn_start", e.lsn_start);
  w.field("segment_name", e.segment_name);
  w.key("size_bytes");
  w.int64(e.size_bytes);
  w.key("timeline");
  w.uint64(e.timeline);
  w.end_object();
}

void writeJSON(pjson::Writer& w, const std::vector<walSegmentEntry>& list) {
  w.begin_array();
  for (const walSegmentEntry& e : list) writeJSON(w, e);
  w.end_array();
}

Result<std::vector<walSegmentEntry>> parseWALSegmentList(std::string_view bytes) {
  return parseList<walSegmentEntry>(bytes, [](const Json& e, walSegmentEntry& s) {
    const auto name = e.find("segment_name");
    // The only required member: [{"segment_name":"a"},{"size_bytes":1}] yields one entry. An empty
    // name is still a string and is kept.
    if (name == e.end() || !name->is_string()) return false;
    s.segment_name = name->get<std::string>();
    takeString(e, "archived_at", s.archived_at);
    takeString(e, "lsn_end", s.lsn_end);
    takeString(e, "lsn_start", s.lsn_start);
    takeInteger(e, "size_bytes", s.size_bytes);
    takeInteger(e, "timeline", s.timeline);
    return true;
  });
}

void writeJSON(pjson::Writer& w, const binlogFileEntry& e) {
  w.begin_object();
  w.field("archived_at", e.archived_at);
  w.field("binlog_file", e.binlog_file);
  w.key("file_seq");
  w.int64(e.file_seq);
  writeTime(w, "first_event_at", e.first_event_at);
  w.field("gtid_first", e.gtid_first);
  w.field("gtid_last", e.gtid_last);
  writeTime(w, "last_event_at", e.last_event_at);
  w.key("size_bytes");
  w.int64(e.size_bytes);
  w.end_object();
}

void writeJSON(pjson::Writer& w, const std::vector<binlogFileEntry>& list) {
  w.begin_array();
  for (const binlogFileEntry& e : list) writeJSON(w, e);
  w.end_array();
}

Result<std::vector<binlogFileEntry>> parseBinlogFileList(std::string_view bytes) {
  return parseList<binlogFileEntry>(bytes, [](const Json& e, binlogFileEntry& b) {
    takeString(e, "archived_at", b.archived_at);
    takeString(e, "binlog_file", b.binlog_file);
    takeInteger(e, "file_seq", b.file_seq);
    takeTime(e, "first_event_at", b.first_event_at);
    takeString(e, "gtid_first", b.gtid_first);
    takeString(e, "gtid_last", b.gtid_last);
    takeTime(e, "last_event_at", b.last_event_at);
    takeInteger(e, "size_bytes", b.size_bytes);
    // Every object is kept, even {}, which gives an entry with an empty binlog_file.
    return true;
  });
}

void writeJSON(pjson::Writer& w, const archiveCleanupRequest& r) {
  w.begin_object();
  w.field("database_id", r.database_id);
  w.field("retention_days", r.retention_days);
  w.end_object();
}

Result<archiveCleanupRequest> decodeArchiveCleanupRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, fields::decodeObject(body, kArchiveCleanupBodyLimit, "archive cleanup"));
  archiveCleanupRequest r;
  PLM_TRY(fields::readString(v, "database_id", r.database_id));
  // Strict on purpose of the value: a fallback to the default would turn "7" into 0 days.
  PLM_TRY(fields::readInt(v, "retention_days", r.retention_days));
  return r;
}

}  // namespace pellomar::wire
