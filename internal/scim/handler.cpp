/*
 * Answers SCIM requests for users and groups by turning them into calls on the Store and its
 * results back into SCIM documents. A public Handle* method sets the content type and, except for
 * the configuration route, fetches the token's caller, then passes control to its lower-case twin.
 * That one checks the input, calls the store with the caller's tenant, reports a successful write
 * to the auditor and writes the answer. The free functions at the end hold the parsing and role
 * rules and touch neither the store nor the response, so they can be tested alone. Handlers share
 * just the store, base address and auditor set at construction.
 */
#include "internal/scim/handler.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/api/core/status.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::scim {

namespace {

constexpr std::string_view kContentType = "application/scim+json";
// The trailing slash matters: an id is appended directly to form a resource's location.
constexpr std::string_view kUsersPath = "/scim/v2/Users/";
constexpr std::string_view kGroupsPath = "/scim/v2/Groups/";
// The filter support the configuration announces; a page holds at most
// kMaxCount.
constexpr int64_t kAnnouncedMaxResults = 200;

namespace ptext = platform::text;

bool equalFold(std::string_view a, std::string_view b) { return ptext::ascii_lower(a) == ptext::ascii_lower(b); }

// A default-constructed time stands for "not set" and becomes none, so that meta does not present
// it as a real date.
std::optional<TimePoint> timeIfSet(TimePoint t) {
  if (t == TimePoint{}) return std::nullopt;
  return t;
}

// The whole text must be one number: "10x" stops before the end and gives none, as do "" and a
// value too large for int64_t. A minus sign is accepted, so callers check the range themselves.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// The next word of `s` (up to a blank), which is consumed along with the
// blanks after it.
std::string_view nextWord(std::string_view& s) {
  // Without a blank, find returns npos, which min turns into the full length; the last word then
  // empties `s`.
  const size_t end = std::min(s.find(' '), s.size());
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return word;
}

// `attr eq "value"` with the attribute `attribute`, both words in any
// case; the value decoded as a JSON string. None for any other form.
std::optional<std::string> equalityValue(std::string_view expr, std::string_view attribute) {
  expr = ptext::trim_ascii_space(expr);
  std::string_view rest = expr;
  // For `userName eq "a b"` the two calls take `userName` and `eq` and leave `"a b"` whole, so
  // blanks inside the quoted value survive.
  const std::string_view attr = nextWord(rest);
  const std::string_view op = nextWord(rest);
  // Insisting on the opening quote turns away numbers, literals and an absent value before the
  // JSON parser sees them.
  if (!equalFold(attr, attribute) || !equalFold(op, "eq") || rest.empty() || rest.front() != '"') return std::nullopt;
  auto v = platform::json::parse(rest, rest.size());
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The id of a member path `members[value eq "<id>"]`, if it is one.
std::optional<UUID> memberPathID(std::string_view path) {
  constexpr std::string_view kOpen = "members[";
  // The size check comes first and asks for at least one character between the brackets:
  // "members[" has 8, so the path needs 10 or more. This also keeps the length computed below from
  // wrapping around.
  if (path.size() <= kOpen.size() + 1 || !equalFold(path.substr(0, kOpen.size()), kOpen) || path.back() != ']') {
    return std::nullopt;
  }
  // Cuts 8 characters in front and the "]" behind, so `members[value eq "X"]` becomes `value eq
  // "X"`, which has the form of a filter and is read by the same function.
  auto value = equalityValue(path.substr(kOpen.size(), path.size() - kOpen.size() - 1), "value");
  if (!value) return std::nullopt;
  auto id = parseID(*value);
  if (!id.ok()) return std::nullopt;
  return *id;
}

nlohmann::json roleChanges(const std::vector<SCIMRoleChange>& changes) {
  // Starts as an array so that no changes are recorded as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const SCIMRoleChange& c : changes) out.push_back({{"user_id", c.UserID.str()}, {"from", c.From}, {"to", c.To}});
  return out;
}

std::string roleExceeds(std::string_view role) { return strf("role %s exceeds the token's role", role); }

// The request body as `read` takes it; a failure reads "invalid JSON: "
// and the reason.
template <class T>
Result<T> readBodyAs(http::Request& r, Result<T> (*read)(std::string_view)) {
  // A body that cannot be read, for instance because it passes the request's limit, fails in the
  // same way as one that cannot be decoded; callers answer both with 400.
  auto body = r.read_body(r.body_limit());
  if (!body.ok()) return platform::base::Error("invalid JSON: " + body.error().message());
  auto v = read(*body);
  if (!v.ok()) return platform::base::Error("invalid JSON: " + v.error().message());
  return v;
}

}  // namespace

// The store is kept by reference and must outlive the handler. An empty auditor is allowed and
// turns audit() into a no-op.
Handler::Handler(const Store& store, std::string baseURL, Auditor audit)
    : store_(store), baseURL_(std::move(baseURL)), audit_(std::move(audit)) {}

// --- Answers ---

void Handler::writeJSON(http::ResponseWriter& w, int status, std::string_view encoded) const {
  // Headers go out with the status line, so the content type has to be set before write_header.
  w.set("Content-Type", kContentType);
  w.write_header(status);
  std::string body(encoded);
  body += '\n';
  // A failure here is the connection's; there is no one left to tell.
  (void)w.write(body);
}

void Handler::writeError(http::ResponseWriter& w, int status, std::string_view detail,
                         std::string_view scimType) const {
  // The status appears twice, as the HTTP status and as text in the document; deriving both from
  // one argument keeps them equal.
  Error e;
  e.status = std::to_string(status);
  e.scimType = std::string(scimType);
  e.detail = std::string(detail);
  writeJSON(w, status, encode(e));
}

User Handler::toSCIMUser(const SCIMUser& u) const {
  User out;
  out.schemas = {std::string(kUserSchema)};
  out.id = u.ID.str();
  out.externalId = u.ExternalID;
  out.userName = u.Email;
  out.name.formatted = u.DisplayName;
  out.emails = {Email{u.Email, "work", true}};
  out.active = u.IsActive;
  out.meta = Meta{"User", timeIfSet(u.CreatedAt), timeIfSet(u.UpdatedAt), baseURL_ + std::string(kUsersPath) + out.id};
  return out;
}

Group Handler::toSCIMGroup(const SCIMGroup& g) const {
  Group out;
  out.schemas = {std::string(kGroupSchema)};
  out.id = g.ID.str();
  out.externalId = g.ExternalID;
  out.displayName = g.DisplayName;
  // MemberIDs and MemberEmails are matched by index. If the e-mail list is shorter, the remaining
  // members are still listed, with an empty text in place of the address.
  for (size_t i = 0; i < g.MemberIDs.size(); ++i) {
    out.members.push_back(MemberRef{g.MemberIDs[i].str(), i < g.MemberEmails.size() ? g.MemberEmails[i] : ""});
  }
  out.meta =
      Meta{"Group", timeIfSet(g.CreatedAt), timeIfSet(g.UpdatedAt), baseURL_ + std::string(kGroupsPath) + out.id};
  return out;
}

void Handler::audit(const http::Request& r, const TokenCaller& c, std::string_view action,
                    nlohmann::json details) const {
  // `details` is taken by value, so the token's keys are added to a private copy. They are written
  // last and replace entries of the same name.
  if (!audit_) return;
  details["via"] = "scim";
  details["scim_token_id"] = c.TokenID.str();
  details["token_prefix"] = c.Prefix;
  audit_(r, c, action, details);
}

// --- Entry points: the content type, the caller, the inner method ---

#define PLM_SCIM_ENTRY(Entry, inner)                                     \
  void Handler::Entry(http::ResponseWriter& w, http::Request& r) const { \
    w.set("Content-Type", kContentType);                                 \
    inner(w, r, CallerFromContext(r));                                   \
  }

// This route never looks at the caller, since its answer does not depend on a tenant or a role.
void Handler::HandleServiceProviderConfig(http::ResponseWriter& w, http::Request&) const {
  w.set("Content-Type", kContentType);
  handleServiceProviderConfig(w);
}
// Each line defines one public method. The content type is set before the inner method runs
// because a delete answers 204 through write_header alone and never reaches writeJSON.
PLM_SCIM_ENTRY(HandleListUsers, handleListUsers)
PLM_SCIM_ENTRY(HandleCreateUser, handleCreateUser)
PLM_SCIM_ENTRY(HandleGetUser, handleGetUser)
PLM_SCIM_ENTRY(HandlePatchUser, handlePatchUser)
PLM_SCIM_ENTRY(HandleDeleteUser, handleDeleteUser)
PLM_SCIM_ENTRY(HandleListGroups, handleListGroups)
PLM_SCIM_ENTRY(HandleCreateGroup, handleCreateGroup)
PLM_SCIM_ENTRY(HandleGetGroup, handleGetGroup)
PLM_SCIM_ENTRY(HandlePatchGroup, handlePatchGroup)
PLM_SCIM_ENTRY(HandleDeleteGroup, handleDeleteGroup)

#undef PLM_SCIM_ENTRY

// --- Service provider configuration ---

void Handler::handleServiceProviderConfig(http::ResponseWriter& w) const {
  ServiceProviderConfig c;
  c.schemas = {std::string(kServiceProviderConfigSchema)};
  c.patch.supported = true;
  c.filter = FilterSupport{true, kAnnouncedMaxResults};
  c.authenticationSchemes = {AuthenticationScheme{"oauthbearertoken", "OAuth Bearer Token",
                                                  "Authentication scheme using the OAuth Bearer Token standard",
                                                  std::string(kBearerSpecURI), "", true}};
  // Both times are none: the document is put together for each call and has no stored record to
  // date.
  c.meta = Meta{"ServiceProviderConfig", std::nullopt, std::nullopt, baseURL_ + "/scim/v2/ServiceProviderConfig"};
  writeJSON(w, 200, encode(c));
}

// --- Users ---

void Handler::handleListUsers(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  // Paging never fails a request, as unusable numbers fall back to the defaults; a filter that
  // cannot be read does fail it.
  const Pagination p = parsePagination(r, kDefaultStartIndex, kDefaultCount);
  // An unknown filter must not fall back to the whole list: a client would
  // take its first entry for the match and act on the wrong account.
  auto email = parseUserFilter(r.query().get("filter"));
  if (!email.ok()) return writeError(w, 400, "unsupported filter");
  // An absent filter arrives here as an empty optional, which is different from an error and asks
  // for the unfiltered list.
  auto page = store_.SCIMListUsers(r.context(), c.TenantID, *email, p.startIndex, p.count);
  if (!page.ok()) return writeError(w, 500, page.error().message());
  ListResponse<User> l;
  l.totalResults = page->Total;
  l.startIndex = p.startIndex;
  l.itemsPerPage = p.count;
  for (const SCIMUser& u : page->Items) l.Resources.push_back(toSCIMUser(u));
  writeJSON(w, 200, encode(l));
}

// The checks run from cheap to costly: body, address, role, then the store. Nothing is written or
// audited until all of them pass.
void Handler::handleCreateUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto u = readBodyAs(r, readUser);
  if (!u.ok()) return writeError(w, 400, u.error().message());
  // Addresses are compared case-folded everywhere (the sign-in looks them
  // up so), and SCIM declares userName case-insensitive.
  const std::string email = ptext::fold_case(emailOf(*u));
  if (email.empty()) return writeError(w, 400, "email is required");
  // The fallback is the userName as sent, not the folded address, so its capitals are kept for
  // display.
  const std::string displayName = !u->name.formatted.empty() ? u->name.formatted : u->userName;
  // The role comes from the groups in the request. With "Admins" it is admin, which an operator
  // token may not grant, so the answer is 403 before the store is called; without a known group it
  // is viewer, which that token may grant.
  const std::string role = roleFromGroups(u->groups);
  if (!RoleAllows(c.Role, role)) return writeError(w, 403, roleExceeds(role));

  // The token's role goes along with the requested one because the store can refuse with a 403 of
  // its own, handled below.
  auto made = store_.SCIMCreateUser(r.context(), c.TenantID, u->externalId, email, displayName, role, c.Role);
  if (!made.ok()) {
    const int status = api::statusOf(made.error());
    // An address names one account across the installation, so one held
    // in another organisation cannot be provisioned here either. The answer
    // is the one a name taken in this organisation gets, and says nothing
    // of where the name is held.
    if (status == 409) return writeError(w, 409, "userName is already in use or reserved", "uniqueness");
    if (status == 403) return writeError(w, 403, ErrUserRoleExceedsToken.text);
    // A create addresses no existing resource, so a 404 from the store would mislead the client
    // and is reported as 500.
    return writeError(w, status == 404 ? 500 : status, made.error().message());
  }
  // Reviving an account and creating one differ only in the audit action; the client gets 201 in
  // both cases.
  audit(r, c, made->Reactivated ? "scim.user.reactivate" : "scim.user.create",
        {{"user_id", made->User.ID.str()}, {"email", made->User.Email}, {"role", made->User.Role}});
  writeJSON(w, 201, encode(toSCIMUser(made->User)));
}

void Handler::handleGetUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  // The id is checked before the store is asked, so malformed text answers 400 and a well-formed
  // but unknown id 404.
  auto id = parseID(r.path_param("id"));
  if (!id.ok()) return writeError(w, 400, "invalid user id");
  auto u = store_.SCIMGetUser(r.context(), c.TenantID, *id);
  if (!u.ok()) return writeError(w, 404, "user not found");
  writeJSON(w, 200, encode(toSCIMUser(*u)));
}

void Handler::handlePatchUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto id = parseID(r.path_param("id"));
  if (!id.ok()) return writeError(w, 400, "invalid user id");
  auto op = readBodyAs(r, readPatchOp);
  if (!op.ok()) return writeError(w, 400, op.error().message());
  // Operations that walkUserPatch does not recognise are dropped without an error, so the patch
  // may be empty. The store is called even then, and the user it returns is the answer.
  const UserPatch patch = walkUserPatch(*op);
  auto u = store_.SCIMPatchUser(r.context(), c.TenantID, *id, patch.active, patch.displayName, c.Role);
  if (!u.ok()) {
    const int status = api::statusOf(u.error());
    if (status == 404) return writeError(w, 404, "user not found");
    if (status == 403) return writeError(w, 403, ErrUserRoleExceedsToken.text);
    return writeError(w, 500, u.error().message());
  }
  // The condition looks at what was asked for, not at what changed: setting active to true on an
  // active user is still recorded. An empty patch leaves no entry.
  if (patch.active || !patch.displayName.empty()) {
    audit(r, c, "scim.user.update",
          {{"user_id", u->User.ID.str()},
           {"email", u->User.Email},
           {"active", u->User.IsActive},
           {"display_name_changed", u->DisplayNameChanged}});
  }
  writeJSON(w, 200, encode(toSCIMUser(u->User)));
}

void Handler::handleDeleteUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto id = parseID(r.path_param("id"));
  if (!id.ok()) return writeError(w, 400, "invalid user id");
  // The token's role is passed so that the store can refuse accounts above it, which comes back as
  // 403.
  auto u = store_.SCIMDeleteUser(r.context(), c.TenantID, *id, c.Role);
  if (!u.ok()) {
    const int status = api::statusOf(u.error());
    if (status == 404) return writeError(w, 404, "user not found");
    if (status == 403) return writeError(w, 403, ErrUserRoleExceedsToken.text);
    return writeError(w, 500, u.error().message());
  }
  // The entry is built from the account the store returns, so id and address are at hand after the
  // write. The action is named a deactivation, the counterpart of the reactivation in
  // handleCreateUser.
  audit(r, c, "scim.user.deactivate", {{"user_id", u->ID.str()}, {"email", u->Email}});
  w.write_header(204);
}

// --- Groups ---

void Handler::handleListGroups(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  const Pagination p = parsePagination(r, kDefaultStartIndex, kDefaultCount);
  // As for users: a client looks a group up by name and acts on the first
  // entry, which must never be some other group.
  auto filter = parseGroupFilter(r.query().get("filter"));
  if (!filter.ok()) return writeError(w, 400, "unsupported filter");
  // The filter carries both the attribute and the value, so one store call serves lookups by name
  // and by external id.
  auto page = store_.SCIMListGroups(r.context(), c.TenantID, *filter, p.startIndex, p.count);
  if (!page.ok()) return writeError(w, 500, page.error().message());
  ListResponse<Group> l;
  l.totalResults = page->Total;
  l.startIndex = p.startIndex;
  l.itemsPerPage = p.count;
  for (const SCIMGroup& g : page->Items) l.Resources.push_back(toSCIMGroup(g));
  writeJSON(w, 200, encode(l));
}

void Handler::handleCreateGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto g = readBodyAs(r, readGroup);
  if (!g.ok()) return writeError(w, 400, g.error().message());
  if (g->displayName.empty()) return writeError(w, 400, "displayName is required");
  // A name without a role of its own, such as "Engineering", counts as viewer. The check below
  // therefore applies to every new group, and a token that may not even grant viewer creates none.
  std::string role = groupToRole(g->displayName);
  if (role.empty()) role = "viewer";
  if (!RoleAllows(c.Role, role)) return writeError(w, 403, roleExceeds(role));
  auto made = store_.SCIMCreateGroup(r.context(), c.TenantID, g->externalId, g->displayName, role);
  if (!made.ok()) {
    if (api::statusOf(made.error()) == 409) return writeError(w, 409, "group already exists");
    return writeError(w, 500, made.error().message());
  }
  audit(r, c, "scim.group.create",
        {{"group_id", made->ID.str()}, {"display_name", made->DisplayName}, {"role", made->Role}});
  writeJSON(w, 201, encode(toSCIMGroup(*made)));
}

void Handler::handleGetGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto id = parseID(r.path_param("id"));
  if (!id.ok()) return writeError(w, 400, "invalid group id");
  auto g = store_.SCIMGetGroup(r.context(), c.TenantID, *id);
  if (!g.ok()) return writeError(w, 404, "group not found");
  writeJSON(w, 200, encode(toSCIMGroup(*g)));
}

void Handler::handlePatchGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto id = parseID(r.path_param("id"));
  if (!id.ok()) return writeError(w, 400, "invalid group id");
  auto op = readBodyAs(r, readPatchOp);
  if (!op.ok()) return writeError(w, 400, op.error().message());
  const MemberPatch patch = walkGroupPatch(*op);
  // walkGroupPatch never puts an id in both lists, so the result does not depend on which list the
  // store applies first.
  auto changed = store_.SCIMPatchGroupMembers(r.context(), c.TenantID, *id, patch.add, patch.remove, c.Role);
  if (!changed.ok()) {
    if (api::statusOf(changed.error()) == 404) return writeError(w, 404, "group not found");
    return writeError(w, 500, changed.error().message());
  }
  // Here the counts of real changes decide, unlike in handlePatchUser: when the store reports none
  // added and none removed, no entry is written, yet the group is still answered with 200.
  if (changed->Added > 0 || changed->Removed > 0) {
    audit(r, c, "scim.group.members",
          {{"group_id", changed->Group.ID.str()},
           {"display_name", changed->Group.DisplayName},
           {"added", changed->Added},
           {"removed", changed->Removed},
           {"role_changes", roleChanges(changed->RoleChanges)}});
  }
  writeJSON(w, 200, encode(toSCIMGroup(changed->Group)));
}

void Handler::handleDeleteGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const {
  auto id = parseID(r.path_param("id"));
  if (!id.ok()) return writeError(w, 400, "invalid group id");
  // Deleting a group can alter its members' roles, so the store returns those changes together
  // with the removed group, and both go into the audit entry.
  auto gone = store_.SCIMDeleteGroup(r.context(), c.TenantID, *id, c.Role);
  if (!gone.ok()) {
    if (api::statusOf(gone.error()) == 404) return writeError(w, 404, "group not found");
    return writeError(w, 500, gone.error().message());
  }
  audit(r, c, "scim.group.delete",
        {{"group_id", gone->Group.ID.str()},
         {"display_name", gone->Group.DisplayName},
         {"role_changes", roleChanges(gone->RoleChanges)}});
  w.write_header(204);
}

// --- Rules ---

Pagination parsePagination(const http::Request& r, int64_t defStart, int64_t defCount) {
  Pagination p{defStart, defCount};
  const http::Values& q = r.query();
  // Each value is judged alone, and one out of range is replaced, not clamped: startIndex=0 with
  // count=500 yields the defaults passed in, 1 and 100 for the handlers, not 1 and 199.
  if (auto s = decimal(q.get("startIndex")); s && *s > 0) p.startIndex = *s;
  if (auto n = decimal(q.get("count")); n && *n >= 1 && *n <= kMaxCount) p.count = *n;
  return p;
}

std::vector<UUID> extractMemberIDs(const nlohmann::json& value) {
  std::vector<UUID> out;
  // Anything other than an object with a UUID text under "value" is passed over silently, so one
  // bad entry does not discard the others. Order and duplicates are kept; walkGroupPatch sorts out
  // the latter.
  auto one = [&](const nlohmann::json& v) {
    if (!v.is_object()) return;
    const auto it = v.find("value");
    if (it == v.end() || !it->is_string()) return;
    if (auto id = parseID(it->get_ref<const std::string&>()); id.ok()) out.push_back(*id);
  };
  if (value.is_object()) {
    one(value);
  } else if (value.is_array()) {
    for (const nlohmann::json& e : value) one(e);
  }
  return out;
}

std::string groupToRole(std::string_view name) {
  // No name maps to owner: an identity system's group must never make an
  // owner, whom only an owner may appoint.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"admin", "admin"},        {"admins", "admin"},    {"administrators", "admin"}, {"operator", "operator"},
      {"operators", "operator"}, {"auditor", "auditor"}, {"auditors", "auditor"},     {"viewer", "viewer"},
      {"viewers", "viewer"},     {"readonly", "viewer"},
  };
  // The table holds lower-case names and the comparison is exact: "Admins" finds admin, while "
  // admins" or "Read-Only" finds nothing. New entries must be lower-case or they can never match.
  const std::string lower = ptext::ascii_lower(name);
  for (const auto& [n, role] : kNames) {
    if (lower == n) return std::string(role);
  }
  // The empty text lets callers tell "no such name" from a real role; they choose the fallback.
  return std::string();
}

Result<std::optional<std::string>> parseUserFilter(std::string_view filter) {
  // Success with an empty optional means "no filter"; keeping this apart from the error below is
  // what stops a misread filter from listing everyone.
  if (ptext::trim_ascii_space(filter).empty()) return std::optional<std::string>();
  auto value = equalityValue(filter, "userName");
  if (!value) return platform::base::Error("unsupported filter", ErrSCIMInvalid);
  return std::optional<std::string>(ptext::fold_case(*value));
}

Result<std::optional<SCIMGroupFilter>> parseGroupFilter(std::string_view filter) {
  using Attribute = SCIMGroupFilter::Attribute;
  if (ptext::trim_ascii_space(filter).empty()) return std::optional<SCIMGroupFilter>();
  // equalityValue gives none when the attribute differs, so the attributes are simply tried in
  // turn. The value is passed on as written, unlike a userName, because external ids are compared
  // exactly.
  for (auto [name, attribute] :
       {std::pair{"displayName", Attribute::DisplayName}, std::pair{"externalId", Attribute::ExternalID}}) {
    if (auto value = equalityValue(filter, name)) return std::optional<SCIMGroupFilter>({attribute, std::move(*value)});
  }
  return platform::base::Error("unsupported filter", ErrSCIMInvalid);
}

Result<UUID> parseID(std::string_view s) { return UUID::parse_any_form(s); }

// Operations are applied in order and later ones overwrite earlier ones: active false followed by
// active true ends as true. A value of the wrong type leaves the result as it was.
UserPatch walkUserPatch(const PatchOp& p) {
  UserPatch out;
  for (const Operation& o : p.Operations) {
    if (ptext::ascii_lower(o.op) != "replace" || !o.value) continue;
    const nlohmann::json& v = *o.value;
    if (o.path == "active" && v.is_boolean()) {
      out.active = v.get<bool>();
    } else if (o.path == "displayName" && v.is_string()) {
      out.displayName = v.get<std::string>();
    } else if (o.path.empty() && v.is_object()) {
      // Without a path, the value is an object of attributes, such as {"active": false}.
      if (auto it = v.find("active"); it != v.end() && it->is_boolean()) out.active = it->get<bool>();
    }
  }
  return out;
}

MemberPatch walkGroupPatch(const PatchOp& p) {
  // Each id's last operation decides, so "remove, then add" leaves it in.
  std::vector<std::pair<UUID, bool>> last;  // id, added
  // Updates an id's entry in place or appends one, so `last` has one entry per id, in order of
  // first mention. For add A, remove B, add B it ends as A added, B added. The search is linear,
  // so the cost grows with the square of the number of distinct ids.
  auto note = [&](const UUID& id, bool add) {
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& e) { return e.first == id; });
    if (it == last.end()) {
      last.emplace_back(id, add);
    } else {
      it->second = add;
    }
  };
  for (const Operation& o : p.Operations) {
    const std::string op = ptext::ascii_lower(o.op);
    // Other operations are skipped, not refused, and the rest of the patch still applies.
    if (op != "add" && op != "remove") continue;
    // The plain path takes its ids from the value, and one operation may name several members. The
    // path form further down names a single member and is honoured for removal only.
    if (equalFold(o.path, "members")) {
      if (!o.value) continue;
      for (const UUID& id : extractMemberIDs(*o.value)) note(id, op == "add");
    } else if (op == "remove") {
      // Identity systems remove one member by naming it in the path.
      if (auto id = memberPathID(o.path)) note(*id, false);
    }
  }
  MemberPatch out;
  // The final flag picks the list, and with one entry per id the lists cannot overlap.
  for (const auto& [id, add] : last) (add ? out.add : out.remove).push_back(id);
  return out;
}

std::string roleFromGroups(const std::vector<GroupRef>& groups) {
  // The order of the groups decides, not the rank of the roles: "Viewers" before "Admins" gives
  // viewer. Unknown names are stepped over.
  for (const GroupRef& g : groups) {
    if (std::string role = groupToRole(g.display); !role.empty()) return role;
  }
  return "viewer";
}

std::string emailOf(const User& u) {
  // Points into u.emails and is used only within this call, so nothing is copied until the choice
  // is made.
  const Email* chosen = nullptr;
  for (const Email& e : u.emails) {
    if (e.primary) {
      chosen = &e;
      break;
    }
  }
  if (!chosen && !u.emails.empty()) chosen = &u.emails.front();
  // If the chosen entry has an empty value, the other entries are not tried; the user name is
  // next. With neither usable the result is empty, which handleCreateUser answers with 400.
  if (chosen && !chosen->value.empty()) return chosen->value;
  if (u.userName.find('@') != std::string::npos) return u.userName;
  return std::string();
}

}  // namespace pellomar::scim
