// The JSON resources of the SCIM endpoint, as they are read from requests
// and written in answers.
//
// Writing: encode() gives the compact document with the members in the
// order declared here, members marked "omitted when empty" left out for an
// empty string, a false flag or an empty list, and the system's string
// escapes (<, > and & as \u003c, \u003e, \u0026). Times are RFC 3339 in UTC
// with the fraction of a second where there is one; a Meta without a time
// leaves the time out.
//
// Reading (readUser, readGroup, readPatchOp): the body's first JSON value
// is read, whatever follows it is not; member names match without regard to
// case (an exact match first), unknown members and null values are ignored,
// and a member of the wrong JSON type (a string for `active`, an object for
// `emails`) fails the read with a message that names the member and never
// repeats the body.
//
// Everything here works on values the caller owns; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::scim {

inline constexpr std::string_view kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr std::string_view kGroupSchema = "urn:ietf:params:scim:schemas:core:2.0:Group";
inline constexpr std::string_view kListResponseSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
inline constexpr std::string_view kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";
inline constexpr std::string_view kServiceProviderConfigSchema =
    "urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig";

// Each string omitted when empty.
struct Name {
  std::string givenName;
  std::string familyName;
  std::string formatted;
};

struct Email {
  std::string value;
  std::string type;      // omitted when empty
  bool primary = false;  // omitted when false
};

struct GroupRef {
  std::string value;
  std::string display;  // omitted when empty
};

struct MemberRef {
  std::string value;
  std::string display;  // omitted when empty
};

struct Meta {
  std::string resourceType;
  std::optional<TimePoint> created;       // omitted when none
  std::optional<TimePoint> lastModified;  // omitted when none
  std::string location;                   // omitted when empty
};

struct User {
  std::vector<std::string> schemas;
  std::string id;
  std::string externalId;  // omitted when empty
  std::string userName;
  Name name;  // always written, possibly as {}
  std::vector<Email> emails;
  bool active = false;
  std::vector<GroupRef> groups;  // read only, never written
  Meta meta;
};

struct Group {
  std::vector<std::string> schemas;
  std::string id;
  std::string externalId;  // omitted when empty
  std::string displayName;
  std::vector<MemberRef> members;  // omitted when empty
  Meta meta;
};

template <class R>
struct ListResponse {
  std::vector<std::string> schemas{std::string(kListResponseSchema)};
  int64_t totalResults = 0;
  int64_t startIndex = 0;
  int64_t itemsPerPage = 0;
  std::vector<R> Resources;  // always written, [] when empty
};

struct Error {
  std::vector<std::string> schemas{std::string(kErrorSchema)};
  std::string status;    // the HTTP status in decimal
  std::string scimType;  // "uniqueness", "invalidFilter"...; omitted when empty
  std::string detail;    // omitted when empty
};

struct Operation {
  std::string op;
  std::string path;                             // omitted when empty
  std::shared_ptr<const nlohmann::json> value;  // null: no value
};

struct PatchOp {
  std::vector<std::string> schemas;  // not checked
  std::vector<Operation> Operations;
};

struct FeatureSupport {
  bool supported = false;
};

struct FilterSupport {
  bool supported = false;
  int64_t maxResults = 0;
};

struct AuthenticationScheme {
  std::string type;
  std::string name;
  std::string description;
  std::string specUri;           // omitted when empty
  std::string documentationUri;  // omitted when empty
  bool primary = false;          // omitted when false
};

struct ServiceProviderConfig {
  std::vector<std::string> schemas;
  FeatureSupport patch;
  FeatureSupport bulk;
  FilterSupport filter;
  FeatureSupport changePassword;
  FeatureSupport sort;
  FeatureSupport etag;
  std::vector<AuthenticationScheme> authenticationSchemes;
  Meta meta;
};

std::string encode(const User& u);
std::string encode(const Group& g);
std::string encode(const ListResponse<User>& l);
std::string encode(const ListResponse<Group>& l);
std::string encode(const Error& e);
std::string encode(const ServiceProviderConfig& c);

Result<User> readUser(std::string_view body);
Result<Group> readGroup(std::string_view body);
Result<PatchOp> readPatchOp(std::string_view body);

// The member `name` of the object `obj`: the exact name first, else the
// first whose name equals it without regard to ASCII case; null when there
// is none or `obj` is no object.
const nlohmann::json* memberOf(const nlohmann::json& obj, std::string_view name);

}  // namespace pellomar::scim
