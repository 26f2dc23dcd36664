#include "internal/wire/chunks.hpp"

#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

namespace {

void writeList(pjson::Writer& w, const char* key, const std::vector<std::string>& list) {
  w.begin_object();
  w.key(key);
  w.begin_array();
  for (const std::string& h : list) w.string(h);
  w.end_array();
  w.end_object();
}

}  // namespace

void writeJSON(pjson::Writer& w, const chunkBatchCheckRequest& r) { writeList(w, "hashes", r.hashes); }

void writeJSON(pjson::Writer& w, const chunkBatchCheckAnswer& a) { writeList(w, "missing", a.missing); }

Result<chunkBatchCheckAnswer> parseChunkBatchCheckAnswer(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(bytes, kChunkBatchCheckAnswerLimit));
  if (!doc.is_object()) return Error("answer is not an object");
  chunkBatchCheckAnswer a;
  const Json* missing = fields::member(doc, "missing");
  if (missing == nullptr) return a;
  if (!missing->is_array()) return Error("missing is not an array");
  for (const Json& h : *missing) {
    if (!h.is_string()) return Error("missing holds a non-string");
    a.missing.push_back(h.get<std::string>());
  }
  return a;
}

}  // namespace pellomar::wire
