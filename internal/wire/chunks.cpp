/*
 * Encodes and decodes the batch check of chunk hashes and the chunk manifest. The two readers
 * differ in strictness: the batch answer is parsed under a size limit and its list may hold
 * strings only, while the manifest's members go through readLoose, which accepts whatever nlohmann
 * can convert. In both, an absent list reads as an empty one, and the first bad element fails the
 * whole document.
 */
#include "internal/wire/chunks.hpp"

#include <exception>

#include "internal/platform/base/format.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;
using fields::Json;

namespace {

// The key and its array are written for an empty list too, giving for instance {"missing":[]}.
void writeList(pjson::Writer& w, const char* key, const std::vector<std::string>& list) {
  w.begin_object();
  w.key(key);
  w.begin_array();
  for (const std::string& h : list) w.string(h);
  w.end_array();
  w.end_object();
}

// The manifest's member through nlohmann's own conversion, which is what
// agents have read manifests with: absent or null leaves `out` alone.
template <class T>
Status readLoose(const Json& v, const char* key, T& out) {
  const auto it = v.find(key);
  if (it == v.end() || it->is_null()) return Status();
  try {
    // The library converts between kinds of numbers, so 4.0 read into an integer gives 4, whereas
    // text in place of a number throws. The catch turns that into an error, so callers deal with a
    // Status only.
    out = it->get<T>();
  } catch (const std::exception&) {
    return Error(strf("json: field %q has the wrong type", key));
  }
  return Status();
}

void writeIfSet(pjson::Writer& w, const char* key, const std::string& v) {
  if (!v.empty()) w.field(key, v);
}

}  // namespace

void writeJSON(pjson::Writer& w, const chunkBatchCheckRequest& r) { writeList(w, "hashes", r.hashes); }

void writeJSON(pjson::Writer& w, const chunkBatchCheckAnswer& a) { writeList(w, "missing", a.missing); }

Result<chunkBatchCheckAnswer> parseChunkBatchCheckAnswer(std::string_view bytes) {
  PLM_ASSIGN_OR_RETURN(Json doc, pjson::parse(bytes, kChunkBatchCheckAnswerLimit));
  if (!doc.is_object()) return Error("answer is not an object");
  chunkBatchCheckAnswer a;
  const Json* missing = fields::member(doc, "missing");
  // An answer without the member counts as nothing missing.
  if (missing == nullptr) return a;
  if (!missing->is_array()) return Error("missing is not an array");
  for (const Json& h : *missing) {
    // Skipping the element instead would hide from the caller that the answer named one more
    // chunk.
    if (!h.is_string()) return Error("missing holds a non-string");
    a.missing.push_back(h.get<std::string>());
  }
  return a;
}

// The manifest's own keys go out in alphabetical order, with the optional ones dropped when empty;
// the keys within a chunk follow the order idx, hash, offset, length.
void writeJSON(pjson::Writer& w, const chunkManifest& m) {
  w.begin_object();
  writeIfSet(w, "backup_id", m.backup_id);
  // Taken from the field and not from the length of the list, so whoever fills the manifest must
  // keep the two in step.
  w.field("chunk_count", m.chunk_count);
  w.key("chunks");
  w.begin_array();
  for (const chunkManifestEntry& c : m.chunks) {
    w.begin_object();
    w.field("idx", c.idx);
    w.field("hash", c.hash);
    w.field("offset", c.offset);
    w.field("length", c.length);
    w.end_object();
  }
  w.end_array();
  writeIfSet(w, "engine_fallback_reason", m.engine_fallback_reason);
  writeIfSet(w, "engine_used", m.engine_used);
  writeIfSet(w, "engine_version", m.engine_version);
  w.field("sha256", m.sha256);
  writeIfSet(w, "tenant_id", m.tenant_id);
  w.field("total_size", m.total_size);
  w.end_object();
}

Result<chunkManifest> parseChunkManifest(std::string_view bytes) {
  // The false turns exceptions off: broken text yields a discarded value, which the next line
  // refuses together with anything that is not an object.
  const Json v = Json::parse(bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Error("not a JSON object");
  chunkManifest m;
  PLM_TRY(readLoose(v, "backup_id", m.backup_id));
  PLM_TRY(readLoose(v, "tenant_id", m.tenant_id));
  PLM_TRY(readLoose(v, "chunk_count", m.chunk_count));
  PLM_TRY(readLoose(v, "total_size", m.total_size));
  PLM_TRY(readLoose(v, "sha256", m.sha256));
  PLM_TRY(readLoose(v, "engine_used", m.engine_used));
  PLM_TRY(readLoose(v, "engine_version", m.engine_version));
  PLM_TRY(readLoose(v, "engine_fallback_reason", m.engine_fallback_reason));
  const auto chunks = v.find("chunks");
  // An absent or null list leaves the manifest without chunks; any other value that is not an
  // array is an error.
  if (chunks != v.end() && !chunks->is_null()) {
    if (!chunks->is_array()) return Error("json: field \"chunks\" is not an array");
    for (const Json& c : *chunks) {
      if (!c.is_object()) return Error("json: a chunk is not an object");
      // A fresh entry each time, so a member missing from one chunk takes its default and not the
      // value of the chunk before.
      chunkManifestEntry e;
      PLM_TRY(readLoose(c, "idx", e.idx));
      PLM_TRY(readLoose(c, "hash", e.hash));
      PLM_TRY(readLoose(c, "offset", e.offset));
      PLM_TRY(readLoose(c, "length", e.length));
      m.chunks.push_back(std::move(e));
    }
  }
  return m;
}

}  // namespace pellomar::wire
