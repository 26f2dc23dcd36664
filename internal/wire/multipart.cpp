/*
 * Writes the multipart upload records as JSON and reads them back strictly. An answer's text goes
 * through answerObject, then through the typed readers, and the first key of a wrong type ends the
 * parse with that reader's error. The complete request takes its own path: decodeObject bounds it
 * by kMultipartCompleteBodyLimit, then each part is checked before it is appended.
 */
#include "internal/wire/multipart.hpp"

#include <cstdint>

#include "internal/wire/agent_database.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

namespace {

// The agent's old words for an answer that is not an object stay, since
// its callers wrap them into their own.
Result<Json> answerObject(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(bytes, kAgentBodyLimit));
  if (!doc.is_object()) return errorf("answer is %s, not an object", pjson::type_word(doc));
  return doc;
}

}  // namespace

void writeJSON(pjson::Writer& w, const multipartInitRequest& r) {
  w.begin_object();
  w.field("expected_total_size", r.expected_total_size);
  w.end_object();
}

void writeJSON(pjson::Writer& w, const multipartInitAnswer& a) {
  w.begin_object();
  w.field("job_id", a.job_id);
  w.field("upload_id", a.upload_id);
  w.end_object();
}

Result<multipartInitAnswer> parseMultipartInitAnswer(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, answerObject(bytes));
  multipartInitAnswer a;
  // Job id before upload id: when both have a wrong type, the error names job_id.
  PLM_TRY(fields::readStrings(doc, {{"job_id", &a.job_id}, {"upload_id", &a.upload_id}}));
  return a;
}

void writeJSON(pjson::Writer& w, const multipartPartAnswer& a) {
  w.begin_object();
  w.field("etag", a.etag);
  w.key("part_number");
  w.int64(a.part_number);
  w.end_object();
}

Result<multipartPartAnswer> parseMultipartPartAnswer(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, answerObject(bytes));
  multipartPartAnswer a;
  PLM_TRY(fields::readString(doc, "etag", a.etag));
  PLM_TRY(fields::readInt(doc, "part_number", a.part_number));
  return a;
}

void writeJSON(pjson::Writer& w, const multipartCompleteRequest& r) {
  w.begin_object();
  w.key("parts");
  w.begin_array();
  // Parts go out in the order of the vector; nothing here sorts them by number.
  for (const multipartCompletedPart& p : r.parts) {
    w.begin_object();
    w.field("etag", p.etag);
    w.field("part_number", p.part_number);
    w.end_object();
  }
  w.end_array();
  w.field("upload_id", r.upload_id);
  w.end_object();
}

Result<multipartCompleteRequest> decodeMultipartCompleteRequest(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(Json v, fields::decodeObject(body, kMultipartCompleteBodyLimit, "multipart complete"));
  multipartCompleteRequest r;
  PLM_TRY(fields::readString(v, "upload_id", r.upload_id));
  // Looked up with find, because fields::member reports a null like an absent key and would let it
  // through.
  const auto list = v.find("parts");
  if (list == v.end()) return r;
  // Unlike the other keys, a null list is no list.
  if (!list->is_array()) return Error("multipart complete: parts is not a list");
  for (const Json& p : *list) {
    if (!p.is_object()) return Error("multipart complete: a part is not an object");
    multipartCompletedPart part;
    PLM_TRY(fields::readInt(p, "part_number", part.part_number));
    PLM_TRY(fields::readString(p, "etag", part.etag));
    // readInt gives 64 bits, so the 32-bit range is checked here: 2147483647 passes, 2147483648
    // fails. A part without a number keeps 0 and passes.
    if (part.part_number < INT32_MIN || part.part_number > INT32_MAX) {
      return errorf("multipart complete: part number %d out of range", part.part_number);
    }
    r.parts.push_back(std::move(part));
  }
  return r;
}

}  // namespace pellomar::wire
