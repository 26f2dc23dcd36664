// Handler: the SCIM 2.0 endpoint under /scim/v2/ (users, groups, the
// service provider configuration), over a Store.
//
// Each Handle* method is one route's handler. It runs behind the SCIM token
// guard, which attached the token's caller (context.hpp): every operation
// works on the caller's tenant alone, grants no role the token may not
// grant, and each successful write is handed to the auditor with the
// caller. Answers carry Content-Type application/scim+json; failures are
// SCIM Error documents with the status in decimal and a detail.
//
// The supported subset: one user filter (userName eq "…", compared without
// regard to case), two group filters (displayName eq "…", likewise;
// externalId eq "…", exact), any other filter answered 400, paging by startIndex and count (at most 199 a page),
// PATCH of a user's active flag and display name, PATCH of a group's
// members; no PUT, no bulk, no discovery of schemas.
//
// A Handler is built once and only read afterwards: any number of request
// threads use it at once. The Store and the auditor must be as safe.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/scim/context.hpp"
#include "internal/scim/resources.hpp"
#include "internal/scim/store.hpp"

namespace pellomar::scim {

// The paging defaults and the largest page.
inline constexpr int64_t kDefaultStartIndex = 1;
inline constexpr int64_t kDefaultCount = 100;
inline constexpr int64_t kMaxCount = 199;
// The address of the bearer-token scheme's text.
inline constexpr std::string_view kBearerSpecURI = "https://www.rfc-editor.org/rfc/rfc6750";

// Records one successful write: the action ("scim.user.create", ...) and
// its details, which already name the token ("via", "scim_token_id",
// "token_prefix"); the caller's creator is the actor, its tenant the
// tenant. A failure to record is the auditor's to report; the write stands.
using Auditor = std::function<void(const http::Request& r, const TokenCaller& caller, std::string_view action,
                                   const nlohmann::json& details)>;

class Handler {
 public:
  // `baseURL` is the console's public address without a trailing "/"
  // (empty: locations are paths).
  Handler(const Store& store, std::string baseURL, Auditor audit = {});

  void HandleServiceProviderConfig(http::ResponseWriter& w, http::Request& r) const;
  void HandleListUsers(http::ResponseWriter& w, http::Request& r) const;
  void HandleCreateUser(http::ResponseWriter& w, http::Request& r) const;
  void HandleGetUser(http::ResponseWriter& w, http::Request& r) const;
  void HandlePatchUser(http::ResponseWriter& w, http::Request& r) const;
  void HandleDeleteUser(http::ResponseWriter& w, http::Request& r) const;
  void HandleListGroups(http::ResponseWriter& w, http::Request& r) const;
  void HandleCreateGroup(http::ResponseWriter& w, http::Request& r) const;
  void HandleGetGroup(http::ResponseWriter& w, http::Request& r) const;
  void HandlePatchGroup(http::ResponseWriter& w, http::Request& r) const;
  void HandleDeleteGroup(http::ResponseWriter& w, http::Request& r) const;

  // The status line, then `encoded` (one JSON document) and a line end.
  void writeJSON(http::ResponseWriter& w, int status, std::string_view encoded) const;
  // An Error document with the status, `detail` and `scimType` (none when
  // empty).
  void writeError(http::ResponseWriter& w, int status, std::string_view detail, std::string_view scimType = {}) const;
  User toSCIMUser(const SCIMUser& u) const;
  Group toSCIMGroup(const SCIMGroup& g) const;

 private:
  void handleServiceProviderConfig(http::ResponseWriter& w) const;
  void handleListUsers(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleCreateUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleGetUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handlePatchUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleDeleteUser(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleListGroups(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleCreateGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleGetGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handlePatchGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;
  void handleDeleteGroup(http::ResponseWriter& w, http::Request& r, const TokenCaller& c) const;

  // Hands a write to the auditor with the token's details added.
  void audit(const http::Request& r, const TokenCaller& c, std::string_view action, nlohmann::json details) const;

  const Store& store_;
  std::string baseURL_;
  Auditor audit_;
};

// --- The rules the handlers apply, for their tests ---

// startIndex when a decimal integer above 0, else `defStart`; count when a
// decimal integer from 1 to kMaxCount, else `defCount`.
struct Pagination {
  int64_t startIndex = kDefaultStartIndex;
  int64_t count = kDefaultCount;
};
Pagination parsePagination(const http::Request& r, int64_t defStart, int64_t defCount);

// The user ids of a group PATCH value: the "value" of an object, or of each
// object of an array, that is a string holding a UUID; nothing else.
std::vector<UUID> extractMemberIDs(const nlohmann::json& value);

// The role a group name stands for (lower-cased, not trimmed): admin,
// operator, auditor or viewer; "" for every other name. No name gives
// owner.
std::string groupToRole(std::string_view name);

// A user filter: none for an empty text; the lower-cased address of
// `userName eq "<address>"` (attribute and operator in any case, the value a
// JSON string); ErrSCIMInvalid for anything else.
Result<std::optional<std::string>> parseUserFilter(std::string_view filter);

// A group filter: none for an empty text; `displayName eq "<name>"` or
// `externalId eq "<id>"` (attribute and operator in any case, the value a
// JSON string); ErrSCIMInvalid for anything else, so that no filter the
// server cannot apply ever answers with every group.
Result<std::optional<SCIMGroupFilter>> parseGroupFilter(std::string_view filter);

// An id in any of its usual texts: 36 characters with hyphens, in braces or
// behind "urn:uuid:", or 32 hex digits.
Result<UUID> parseID(std::string_view text);

// What a user PATCH asks for: the new active flag and display name (empty:
// unchanged), from its "replace" operations in order.
struct UserPatch {
  std::optional<bool> active;
  std::string displayName;
};
UserPatch walkUserPatch(const PatchOp& p);

// What a group PATCH asks for: each id's last "add" or "remove" of
// "members" wins, so the two lists share no id.
struct MemberPatch {
  std::vector<UUID> add;
  std::vector<UUID> remove;
};
MemberPatch walkGroupPatch(const PatchOp& p);

// The role of a new user from its groups: that of the first entry whose
// display name maps to one; "viewer" when none does.
std::string roleFromGroups(const std::vector<GroupRef>& groups);

// The e-mail of a new user: the first primary entry's value, else the first
// entry's, else the user name when it holds an "@"; "" when none.
std::string emailOf(const User& u);

}  // namespace pellomar::scim
