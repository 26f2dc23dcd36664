#include "internal/wire/multipart.hpp"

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

void writeJSON(pjson::Writer& w, const multipartInitAnswer& a) {
  w.begin_object();
  w.field("job_id", a.job_id);
  w.field("upload_id", a.upload_id);
  w.end_object();
}

Result<multipartInitAnswer> parseMultipartInitAnswer(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, answerObject(bytes));
  multipartInitAnswer a;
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

}  // namespace pellomar::wire
