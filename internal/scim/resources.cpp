/*
 * Turns SCIM resources into JSON text and request bodies back into the same structs. On the way
 * out, encode() creates a json::Writer, the write() helpers append whole objects to it, and take()
 * hands over the text. On the way in, readUser, readGroup and readPatchOp get a parsed tree from
 * readObject and fill a record from it through small typed readers, which find members with
 * memberOf and stop at the first error. Calls share no state. The pointers passed between the
 * readers point into the parsed tree, so it must outlive them.
 */
#include "internal/scim/resources.hpp"

#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::scim {

namespace json = platform::json;
using BaseError = platform::base::Error;

namespace {

// The largest body a resource is read from; the route's body limit is
// smaller still.
constexpr size_t kMaxBody = 1 << 20;

// --- Writing ---

void stringIfAny(json::Writer& w, std::string_view key, const std::string& v) {
  // For members that may be left out. Those that must appear even when empty, such as `id` and
  // `userName`, are written with field() directly.
  if (!v.empty()) w.field(key, v);
}

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key);
  w.begin_array();
  for (const std::string& s : v) w.string(s);
  w.end_array();
}

void timeIfAny(json::Writer& w, std::string_view key, const std::optional<TimePoint>& t) {
  if (t) w.field(key, platform::text::format_rfc3339_nano(*t));
}

void write(json::Writer& w, const Meta& m) {
  w.begin_object();
  w.field("resourceType", m.resourceType);
  timeIfAny(w, "created", m.created);
  timeIfAny(w, "lastModified", m.lastModified);
  stringIfAny(w, "location", m.location);
  w.end_object();
}

// Leaves the writer just after one complete value, as the other write() overloads do. That lets
// encodeList call it inside an array, and lets write() for Meta follow directly after key("meta").
void write(json::Writer& w, const User& u) {
  w.begin_object();
  strings(w, "schemas", u.schemas);
  w.field("id", u.id);
  stringIfAny(w, "externalId", u.externalId);
  w.field("userName", u.userName);
  w.key("name");
  w.begin_object();
  stringIfAny(w, "givenName", u.name.givenName);
  stringIfAny(w, "familyName", u.name.familyName);
  stringIfAny(w, "formatted", u.name.formatted);
  w.end_object();
  w.key("emails");
  w.begin_array();
  for (const Email& e : u.emails) {
    w.begin_object();
    w.field("value", e.value);
    stringIfAny(w, "type", e.type);
    if (e.primary) w.field("primary", true);
    w.end_object();
  }
  w.end_array();
  w.field("active", u.active);
  w.key("meta");
  write(w, u.meta);
  w.end_object();
}

void write(json::Writer& w, const Group& g) {
  w.begin_object();
  strings(w, "schemas", g.schemas);
  w.field("id", g.id);
  stringIfAny(w, "externalId", g.externalId);
  w.field("displayName", g.displayName);
  // The key is inside the check too, so a group without members has no `members` at all, whereas a
  // user without e-mails still gets an empty array.
  if (!g.members.empty()) {
    w.key("members");
    w.begin_array();
    for (const MemberRef& m : g.members) {
      w.begin_object();
      w.field("value", m.value);
      stringIfAny(w, "display", m.display);
      w.end_object();
    }
    w.end_array();
  }
  w.key("meta");
  write(w, g.meta);
  w.end_object();
}

// The write() overloads sit in an unnamed namespace, where argument-dependent lookup doesn't find
// them, so they must stay declared above this template. The three numbers are written as the
// caller set them and aren't checked against the size of Resources.
template <class R>
std::string encodeList(const ListResponse<R>& l) {
  json::Writer w;
  w.begin_object();
  strings(w, "schemas", l.schemas);
  w.field("totalResults", l.totalResults);
  w.field("startIndex", l.startIndex);
  w.field("itemsPerPage", l.itemsPerPage);
  w.key("Resources");
  w.begin_array();
  for (const R& r : l.Resources) write(w, r);
  w.end_array();
  w.end_object();
  return w.take();
}

void feature(json::Writer& w, std::string_view key, const FeatureSupport& f) {
  w.key(key);
  w.begin_object();
  w.field("supported", f.supported);
  w.end_object();
}

// --- Reading ---

BaseError wrongType(std::string_view where, const nlohmann::json& v, std::string_view want) {
  // Names the JSON type that was found and not the value, which keeps body text out of the
  // message.
  return BaseError(strf("json: %s is %s, want %s", where, json::type_word(v), want));
}

// The member `name` of `obj`, null when absent or JSON null.
const nlohmann::json* present(const nlohmann::json& obj, std::string_view name) {
  // Treating null as absent here is what makes the readers below ignore null members. The pointer
  // leads into `obj` and is good only while that lives unchanged.
  const nlohmann::json* v = memberOf(obj, name);
  return v && !v->is_null() ? v : nullptr;
}

// `outer` comes ready for print, either quoted like "meta" or as a phrase, so the result reads:
// member "value" of an entry of "emails".
std::string where(std::string_view outer, std::string_view name) {
  return outer.empty() ? strf("member %q", name) : strf("member %q of %s", name, outer);
}

// `out` is left alone when the member is absent, so the record keeps its default.
Status readString(const nlohmann::json& obj, std::string_view name, std::string_view outer, std::string& out) {
  const nlohmann::json* v = present(obj, name);
  if (!v) return Status();
  if (!v->is_string()) return wrongType(where(outer, name), *v, "a string");
  out = v->get<std::string>();
  return Status();
}

// Strict on purpose of the type: neither the string "false" nor the number 0 is converted. An
// absent `active` keeps the false that User starts with.
Status readBool(const nlohmann::json& obj, std::string_view name, std::string_view outer, bool& out) {
  const nlohmann::json* v = present(obj, name);
  if (!v) return Status();
  if (!v->is_boolean()) return wrongType(where(outer, name), *v, "a boolean");
  out = v->get<bool>();
  return Status();
}

Status readStrings(const nlohmann::json& obj, std::string_view name, std::vector<std::string>& out) {
  const nlohmann::json* v = present(obj, name);
  if (!v) return Status();
  if (!v->is_array()) return wrongType(where("", name), *v, "an array");
  out.clear();
  for (const nlohmann::json& e : *v) {
    if (e.is_null()) {
      // A null entry becomes an empty string instead of being dropped, so the others keep their
      // positions.
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return wrongType(strf("an entry of %q", name), e, "a string");
    out.push_back(e.get<std::string>());
  }
  return Status();
}

// Each entry of the array member `name` read by `one` from an object (a
// null entry gives an empty record).
template <class T, class F>
Status readObjects(const nlohmann::json& obj, std::string_view name, std::vector<T>& out, F one) {
  const nlohmann::json* v = present(obj, name);
  if (!v) return Status();
  if (!v->is_array()) return wrongType(where("", name), *v, "an array");
  out.clear();
  // Built once and handed to `one` as the outer name, so an error says which array it is in but
  // not which entry.
  const std::string entry = strf("an entry of %q", name);
  for (const nlohmann::json& e : *v) {
    T item;
    if (!e.is_null()) {
      if (!e.is_object()) return wrongType(entry, e, "an object");
      PLM_TRY(one(e, entry, item));
    }
    out.push_back(std::move(item));
  }
  return Status();
}

// The object member `name`, or null when absent; an error for another type.
Result<const nlohmann::json*> objectMember(const nlohmann::json& obj, std::string_view name) {
  // A null pointer is a success here and means no such member, so callers check for it after the
  // error check.
  const nlohmann::json* v = present(obj, name);
  if (v && !v->is_object()) return wrongType(where("", name), *v, "an object");
  return v;
}

Status readMeta(const nlohmann::json& obj, Meta& m) {
  PLM_ASSIGN_OR_RETURN(const nlohmann::json* meta, objectMember(obj, "meta"));
  if (!meta) return Status();
  PLM_TRY(readString(*meta, "resourceType", "\"meta\"", m.resourceType));
  PLM_TRY(readString(*meta, "location", "\"meta\"", m.location));
  for (const char* name : {"created", "lastModified"}) {
    // Has to be fresh in each round: readString leaves its output alone for an absent member, so a
    // shared string would carry the text of `created` over into `lastModified`.
    std::string text;
    PLM_TRY(readString(*meta, name, "\"meta\"", text));
    // An empty string counts as no time, not as a malformed one.
    if (text.empty()) continue;
    auto t = platform::text::parse_rfc3339(text);
    if (!t.ok()) return BaseError(strf("json: member %q of \"meta\" is no RFC 3339 time", name));
    (std::string_view(name) == "created" ? m.created : m.lastModified) = *t;
  }
  return Status();
}

Status readRef(const nlohmann::json& e, const std::string& outer, std::string& value, std::string& display) {
  PLM_TRY(readString(e, "value", outer, value));
  return readString(e, "display", outer, display);
}

// The body's first value, which must be an object (or null: an empty
// record).
Result<nlohmann::json> readObject(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json v, json::parse_first(body, kMaxBody));
  // With an empty object the readers find each member absent and need no case of their own for
  // null.
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return wrongType("the body", v, "an object");
  return v;
}

}  // namespace

const nlohmann::json* memberOf(const nlohmann::json& obj, std::string_view name) {
  // The scan below calls it.key(), which throws for anything but an object.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // nlohmann::json keeps its keys sorted, so the first match is first in byte order and not in the
  // body: with both `username` and `USERNAME` present, a lookup of `userName` takes `USERNAME`.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = fold(k[i]) == fold(name[i]);
    if (same) return &*it;
  }
  return nullptr;
}

std::string encode(const User& u) {
  json::Writer w;
  write(w, u);
  return w.take();
}

std::string encode(const Group& g) {
  json::Writer w;
  write(w, g);
  return w.take();
}

std::string encode(const ListResponse<User>& l) { return encodeList(l); }
std::string encode(const ListResponse<Group>& l) { return encodeList(l); }

// Error is the SCIM answer here; the platform's own error type goes by BaseError in this file.
std::string encode(const Error& e) {
  json::Writer w;
  w.begin_object();
  strings(w, "schemas", e.schemas);
  w.field("status", e.status);
  stringIfAny(w, "scimType", e.scimType);
  stringIfAny(w, "detail", e.detail);
  w.end_object();
  return w.take();
}

std::string encode(const ServiceProviderConfig& c) {
  json::Writer w;
  w.begin_object();
  strings(w, "schemas", c.schemas);
  feature(w, "patch", c.patch);
  feature(w, "bulk", c.bulk);
  // Written out by hand because feature() has no room for maxResults.
  w.key("filter");
  w.begin_object();
  w.field("supported", c.filter.supported);
  w.field("maxResults", c.filter.maxResults);
  w.end_object();
  feature(w, "changePassword", c.changePassword);
  feature(w, "sort", c.sort);
  feature(w, "etag", c.etag);
  w.key("authenticationSchemes");
  w.begin_array();
  for (const AuthenticationScheme& a : c.authenticationSchemes) {
    w.begin_object();
    w.field("type", a.type);
    w.field("name", a.name);
    w.field("description", a.description);
    stringIfAny(w, "specUri", a.specUri);
    stringIfAny(w, "documentationUri", a.documentationUri);
    if (a.primary) w.field("primary", true);
    w.end_object();
  }
  w.end_array();
  w.key("meta");
  write(w, c.meta);
  w.end_object();
  return w.take();
}

// Members are read in a fixed order, so a body with two wrong types reports the one read first
// here, not the one that comes first in the body. Nothing is required: a missing userName gives an
// empty string, not an error.
Result<User> readUser(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json v, readObject(body));
  User u;
  PLM_TRY(readStrings(v, "schemas", u.schemas));
  PLM_TRY(readString(v, "id", "", u.id));
  PLM_TRY(readString(v, "externalId", "", u.externalId));
  PLM_TRY(readString(v, "userName", "", u.userName));
  PLM_ASSIGN_OR_RETURN(const nlohmann::json* name, objectMember(v, "name"));
  if (name) {
    PLM_TRY(readString(*name, "givenName", "\"name\"", u.name.givenName));
    PLM_TRY(readString(*name, "familyName", "\"name\"", u.name.familyName));
    PLM_TRY(readString(*name, "formatted", "\"name\"", u.name.formatted));
  }
  PLM_TRY(
      readObjects(v, "emails", u.emails, [](const nlohmann::json& e, const std::string& outer, Email& out) -> Status {
        PLM_TRY(readString(e, "value", outer, out.value));
        PLM_TRY(readString(e, "type", outer, out.type));
        return readBool(e, "primary", outer, out.primary);
      }));
  PLM_TRY(readBool(v, "active", "", u.active));
  PLM_TRY(readObjects(v, "groups", u.groups,
                      [](const nlohmann::json& e, const std::string& outer, GroupRef& out) -> Status {
                        return readRef(e, outer, out.value, out.display);
                      }));
  PLM_TRY(readMeta(v, u.meta));
  return u;
}

Result<Group> readGroup(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json v, readObject(body));
  Group g;
  PLM_TRY(readStrings(v, "schemas", g.schemas));
  PLM_TRY(readString(v, "id", "", g.id));
  PLM_TRY(readString(v, "externalId", "", g.externalId));
  PLM_TRY(readString(v, "displayName", "", g.displayName));
  PLM_TRY(readObjects(v, "members", g.members,
                      [](const nlohmann::json& e, const std::string& outer, MemberRef& out) -> Status {
                        return readRef(e, outer, out.value, out.display);
                      }));
  PLM_TRY(readMeta(v, g.meta));
  return g;
}

Result<PatchOp> readPatchOp(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json v, readObject(body));
  PatchOp p;
  PLM_TRY(readStrings(v, "schemas", p.schemas));
  PLM_TRY(readObjects(v, "Operations", p.Operations,
                      [](const nlohmann::json& e, const std::string& outer, Operation& out) -> Status {
                        // The op and path are kept as sent; the walks decide on case and on what
                        // they support.
                        PLM_TRY(readString(e, "op", outer, out.op));
                        PLM_TRY(readString(e, "path", outer, out.path));
                        if (const nlohmann::json* value = present(e, "value")) {
                          // Copied, because the parsed tree is gone once readPatchOp returns.
                          // Copies of the Operation then share this one value.
                          out.value = std::make_shared<const nlohmann::json>(*value);
                        }
                        return Status();
                      }));
  return p;
}

}  // namespace pellomar::scim
