/*
 * Reads typed members out of a parsed JSON object and turns whole bodies into such objects. A
 * caller first gets a document from decodeObject or parseAnswerObject, then passes it to the
 * readers, which fill the caller's variables and return the first error. Presence is decided in
 * member, which the plain readers and readObject go through.
 */
#include "internal/wire/json_fields.hpp"

#include "internal/platform/base/format.hpp"

namespace pellomar::wire::fields {

namespace pjson = platform::json;

namespace {

// `get` is the typed reader of platform/json for the field's type.
template <class T, class Get>
Status readField(const Json& obj, const char* key, T& out, Get get) {
  // An absent or null key leaves out untouched, so the default the caller put there stands.
  if (member(obj, key) == nullptr) return Status();
  PLM_ASSIGN_OR_RETURN(out, get(obj, key));
  return Status();
}

}  // namespace

// The pointer refers into obj and is valid no longer than that document.
const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readString(const Json& obj, const char* key, std::string& out) {
  return readField(obj, key, out, pjson::get_string);
}
Status readBool(const Json& obj, const char* key, bool& out) { return readField(obj, key, out, pjson::get_bool); }
Status readInt(const Json& obj, const char* key, int64_t& out) { return readField(obj, key, out, pjson::get_int64); }
Status readOptionalInt(const Json& obj, const char* key, std::optional<int64_t>& out) {
  PLM_ASSIGN_OR_RETURN(out, pjson::get_optional_int64(obj, key));
  return Status();
}

Status readOptionalBool(const Json& obj, const char* key, std::optional<bool>& out) {
  PLM_ASSIGN_OR_RETURN(out, pjson::get_optional_bool(obj, key));
  return Status();
}

// Stops at the first bad field; fields read before it keep their new values in c.
Status readJobControl(const Json& obj, jobControl& c) {
  PLM_TRY(readBool(obj, "cancel", c.cancel));
  PLM_TRY(readBool(obj, "paused", c.paused));
  return readString(obj, "priority", c.priority);
}

// Null with success means absent, so callers must test the pointer as well as the status.
Result<const Json*> readObject(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Error(base::strf("json: field %q is not an object", key), pjson::ErrWrongType);
  return v;
}

Status readStrings(const Json& obj, std::initializer_list<stringField> list) {
  for (const auto& [key, out] : list) PLM_TRY(readString(obj, key, *out));
  return Status();
}

Result<Json> decodeObject(std::string_view body, size_t limit, std::string_view what) {
  PLM_ASSIGN_OR_RETURN(Json v, pjson::parse(body, limit));
  if (!v.is_object()) return Error(base::strf("%s: not an object", what), pjson::ErrWrongType);
  return v;
}

Result<Json> parseAnswerObject(std::string_view bytes, std::string_view prefix) {
  // The limit is the text's own size, so bounding the answer is left to whoever read it.
  auto doc = pjson::parse(bytes, bytes.size());
  if (!doc.ok()) return errorf("%s: %w", prefix, doc.error());
  if (!doc->is_object()) {
    return errorf("%s: %w", prefix, Error("json: the answer is not an object", pjson::ErrWrongType));
  }
  return doc;
}

}  // namespace pellomar::wire::fields
