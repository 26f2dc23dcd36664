// The rules of the SCIM handlers, one table each: paging, the user and
// group filters, ids, group names, member ids, the PATCH walks and the
// token's cap.
#include "internal/scim/handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pellomar::scim {
namespace {

// The target is joined before the parts are moved away: `count=1` gives `/scim/v2/Users?count=1`,
// and an empty query adds no question mark.
http::Request request(const std::string& query) {
  http::RequestParts p;
  p.method = "GET";
  p.path = p.raw_path = "/scim/v2/Users";
  p.raw_query = query;
  p.target = p.path + (query.empty() ? "" : "?" + query);
  return http::Request(std::move(p), nullptr);
}

// The two ids differ in one digit, the last of the first group. Both parses are dereferenced
// unchecked, so the literals must stay valid UUIDs.
const UUID kA = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const UUID kB = *UUID::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");

// A value that can't be used falls back to the default instead of failing. The range for count
// ends at 199, and 200 isn't clamped to it but gives 100. The whole text has to be a number, so
// `10abc` isn't read as 10, and a number too long for 64 bits falls back as well.
TEST(Rules, Pagination) {
  struct Case {
    const char* query;
    int64_t start, count;
  };
  const Case cases[] = {
      {"", 1, 100},
      {"count=0", 1, 100},
      {"count=1", 1, 1},
      {"count=199", 1, 199},
      {"count=200", 1, 100},
      {"count=x", 1, 100},
      {"count=-5", 1, 100},
      {"count=10abc", 1, 100},
      {"count=99999999999999999999", 1, 100},
      {"startIndex=0", 1, 100},
      {"startIndex=-3", 1, 100},
      {"startIndex=1", 1, 100},
      {"startIndex=51&count=25", 51, 25},
      {"startIndex=x&count=", 1, 100},
  };
  for (const Case& c : cases) {
    const http::Request r = request(c.query);
    const Pagination p = parsePagination(r, kDefaultStartIndex, kDefaultCount);
    EXPECT_EQ(p.startIndex, c.start) << c.query;
    EXPECT_EQ(p.count, c.count) << c.query;
  }
}

TEST(Rules, UserFilter) {
  struct Case {
    const char* filter;
    bool ok;
    // Unset means a blank filter, while an empty string is a filter on an empty name. Mixing them
    // up would turn `userName eq ""` into no filter at all.
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {"", true, std::nullopt},
      {"   ", true, std::nullopt},
      {R"(userName eq "bjensen@example.com")", true, "bjensen@example.com"},
      {R"(userName eq "BJensen@Example.com")", true, "bjensen@example.com"},
      {R"(username EQ "a@b.example")", true, "a@b.example"},
      {R"(  USERNAME   eq   "a@b.example"  )", true, "a@b.example"},
      {R"(userName eq "quote\"d@example.com")", true, "quote\"d@example.com"},
      {R"(userName eq "back\\slash@example.com")", true, "back\\slash@example.com"},
      {R"(userName eq "")", true, ""},
      {R"(emails.value eq "x")", false, std::nullopt},
      {R"(userName co "jensen")", false, std::nullopt},
      {R"(userName eq "a@b.example" and active eq true)", false, std::nullopt},
      {R"(userName eq a@b.example)", false, std::nullopt},
      {R"(userName eq "unterminated)", false, std::nullopt},
      {R"(externalId eq "1")", false, std::nullopt},
      {"userName", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto f = parseUserFilter(c.filter);
    ASSERT_EQ(f.ok(), c.ok) << c.filter;
    if (!f.ok()) {
      EXPECT_TRUE(is(f.error(), ErrSCIMInvalid)) << c.filter;
      continue;
    }
    EXPECT_EQ(*f, c.email) << c.filter;
  }
}

// Unlike in the user filter, the value keeps its case: `externalid EQ "Okta-17"` yields `Okta-17`,
// although attribute and operator match in any case. The rows accept displayName and externalId;
// `id`, `members.value` and `userName` are refused.
TEST(Rules, GroupFilter) {
  using Attribute = SCIMGroupFilter::Attribute;
  struct Case {
    const char* filter;
    bool ok;
    std::optional<Attribute> on;  // none: no filter
    std::string value;
  };
  const Case cases[] = {
      {"", true, std::nullopt, ""},
      {"  ", true, std::nullopt, ""},
      {R"(displayName eq "Viewers")", true, Attribute::DisplayName, "Viewers"},
      {R"(DISPLAYNAME Eq "Viewers")", true, Attribute::DisplayName, "Viewers"},
      {R"(  displayName   eq   "Sales \"EU\""  )", true, Attribute::DisplayName, "Sales \"EU\""},
      {R"(externalId eq "okta-17")", true, Attribute::ExternalID, "okta-17"},
      {R"(externalid EQ "Okta-17")", true, Attribute::ExternalID, "Okta-17"},
      {R"(displayName eq "")", true, Attribute::DisplayName, ""},
      {R"(displayName co "View")", false, std::nullopt, ""},
      {R"(displayName sw "V")", false, std::nullopt, ""},
      {R"(displayName eq "Viewers" or displayName eq "Admins")", false, std::nullopt, ""},
      {R"(displayName eq Viewers)", false, std::nullopt, ""},
      {R"(displayName pr)", false, std::nullopt, ""},
      {R"(members.value eq "6ba7b810-9dad-11d1-80b4-00c04fd430c8")", false, std::nullopt, ""},
      {R"(id eq "6ba7b810-9dad-11d1-80b4-00c04fd430c8")", false, std::nullopt, ""},
      {R"(userName eq "a@b.example")", false, std::nullopt, ""},
      {R"(not (displayName eq "Admins"))", false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto f = parseGroupFilter(c.filter);
    ASSERT_EQ(f.ok(), c.ok) << c.filter;
    if (!f.ok()) {
      EXPECT_TRUE(is(f.error(), ErrSCIMInvalid)) << c.filter;
      continue;
    }
    // Presence is settled first, as `(*f)->On` below must not dereference an empty optional when
    // the row wants a filter and the parser found none.
    ASSERT_EQ(f->has_value(), c.on.has_value()) << c.filter;
    if (!c.on) continue;
    EXPECT_EQ((*f)->On, *c.on) << c.filter;
    EXPECT_EQ((*f)->Value, c.value) << c.filter;
  }
}

// The accepted rows spell one and the same id, so all must equal kA. Among the refused ones are a
// brace without its partner, an id one digit short after `urn:uuid:`, a `z` as hex digit and an
// `x` where a dash belongs.
TEST(Rules, IDForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {canonical, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"URN:UUID:" + canonical, true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"", false},
      {"x", false},
      {"{" + canonical, false},
      {canonical + "}", false},
      {"urn:uuid:" + canonical.substr(1), false},
      {"6ba7b8109dad11d180b400c04fd430cz", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8x", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},
  };
  for (const Case& c : cases) {
    auto id = parseID(c.text);
    ASSERT_EQ(id.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*id, kA) << c.text;
    }
  }
}

// The whole name is compared, without regard to case and without trimming: `ADMINISTRATORS` gives
// admin, while `Administrator` and ` admin` give an empty string, meaning no role. `owner` and
// `Owners` are among the names without one.
TEST(Rules, GroupToRole) {
  struct Case {
    const char* name;
    const char* role;
  };
  const Case cases[] = {
      {"admin", "admin"},
      {"Admins", "admin"},
      {"ADMINISTRATORS", "admin"},
      {"Administrator", ""},
      {" admin", ""},
      {"admin ", ""},
      {"owner", ""},
      {"Owners", ""},
      {"operator", "operator"},
      {"Operators", "operator"},
      {"auditor", "auditor"},
      {"Auditors", "auditor"},
      {"viewer", "viewer"},
      {"Viewers", "viewer"},
      {"ReadOnly", "viewer"},
      {"Sales", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(groupToRole(c.name), c.role) << c.name;

  // On a miss roleFromGroups answers viewer, where groupToRole gives an empty string. A group
  // without a role is passed over: Staff, Admins, Operators gives admin.
  struct FromGroups {
    std::vector<GroupRef> groups;
    const char* role;
  };
  const FromGroups users[] = {
      {{}, "viewer"},
      {{{"1", "Operators"}}, "operator"},
      {{{"1", "Staff"}, {"2", "readonly"}}, "viewer"},
      {{{"1", "Staff"}, {"2", "Admins"}, {"3", "Operators"}}, "admin"},
      {{{"Admins", ""}}, "viewer"},  // the value is not a name
      {{{"1", "Owners"}}, "viewer"},
  };
  for (const FromGroups& u : users) {
    // front() on an empty list is undefined, so that row gets a label of its own.
    EXPECT_EQ(roleFromGroups(u.groups), u.role) << (u.groups.empty() ? "none" : u.groups.front().display);
  }
}

// Takes one member object or an array of them. Unusable entries are skipped without failing the
// rest: the six entries of the third row leave just kB, as the others are no id, a bare string, a
// number, an object without a value and a null. The key is matched exactly here, so `Value` finds
// nothing.
TEST(Rules, MemberIDs) {
  struct Case {
    const char* value;
    std::vector<UUID> want;
  };
  const Case cases[] = {
      {R"({"value":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", {kA}},
      {R"([{"value":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},{"value":"6ba7b811-9dad-11d1-80b4-00c04fd430c8"}])",
       {kA, kB}},
      {R"([{"value":"nope"},{"value":"{6ba7b811-9dad-11d1-80b4-00c04fd430c8}"},"6ba7b810-9dad-11d1-80b4-00c04fd430c8",
          {"value":1},{"display":"x"},null])",
       {kB}},
      {R"("6ba7b810-9dad-11d1-80b4-00c04fd430c8")", {}},
      {R"({"Value":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", {}},
      {"null", {}},
      {"[]", {}},
      {"42", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extractMemberIDs(nlohmann::json::parse(c.value)), c.want) << c.value;
}

// What the walk can't use is skipped without an error. The op matches in any case but the path
// doesn't: `Replace` works, `Active` is ignored. Without a path, `active` is taken from the value
// object and `displayName` isn't.
TEST(Rules, UserPatchWalk) {
  struct Case {
    const char* what;
    const char* body;
    // Unset means the patch leaves the flag alone, which is not the same as false. The string
    // "false" isn't converted and leaves it unset.
    std::optional<bool> active;
    std::string displayName;
  };
  const Case cases[] = {
      {"replace active", R"({"Operations":[{"op":"replace","path":"active","value":false}]})", false, ""},
      {"op in capitals", R"({"Operations":[{"op":"Replace","path":"active","value":false}]})", false, ""},
      {"a string is no boolean", R"({"Operations":[{"op":"replace","path":"active","value":"false"}]})", std::nullopt,
       ""},
      {"path with case", R"({"Operations":[{"op":"replace","path":"Active","value":false}]})", std::nullopt, ""},
      {"display name", R"({"Operations":[{"op":"replace","path":"displayName","value":"Babs"}]})", std::nullopt,
       "Babs"},
      {"object without path: active only",
       R"({"Operations":[{"op":"replace","value":{"active":false,"displayName":"Ignored"}}]})", false, ""},
      {"add and remove are skipped",
       R"({"Operations":[{"op":"add","path":"active","value":false},{"op":"remove","path":"displayName"}]})",
       std::nullopt, ""},
      {"the later operation wins",
       R"({"Operations":[{"op":"replace","path":"active","value":false},{"op":"replace","path":"active","value":true}]})",
       true, ""},
      {"other paths are skipped", R"({"Operations":[{"op":"replace","path":"name.givenName","value":"B"}]})",
       std::nullopt, ""},
      {"no operations", R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"]})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto p = readPatchOp(c.body);
    ASSERT_TRUE(p.ok()) << c.what << ": " << p.error().message();
    const UserPatch u = walkUserPatch(*p);
    EXPECT_EQ(u.active, c.active) << c.what;
    EXPECT_EQ(u.displayName, c.displayName) << c.what;
  }
}

// Here the path matches in any case, unlike in the user walk. Removing kA and then adding it gives
// add {kA} and an empty remove. A `members[value eq ...]` path counts for remove; an add with such
// a path is skipped.
TEST(Rules, GroupPatchWalk) {
  // Spliced into the raw literals below. The quotes in a filter path are escaped for JSON, so the
  // walk sees them as plain quotes around the id.
  const std::string a = kA.str(), b = kB.str();
  struct Case {
    const char* what;
    std::string body;
    std::vector<UUID> add, remove;
  };
  const Case cases[] = {
      {"add members", R"({"Operations":[{"op":"add","path":"members","value":[{"value":")" + a + R"("}]}]})", {kA}, {}},
      {"path and op in any case",
       R"({"Operations":[{"op":"Add","path":"Members","value":[{"value":")" + a + R"("},{"value":")" + b + R"("}]}]})",
       {kA, kB},
       {}},
      {"remove by value",
       R"({"Operations":[{"op":"remove","path":"members","value":{"value":")" + b + R"("}}]})",
       {},
       {kB}},
      {"remove by path", R"({"Operations":[{"op":"remove","path":"members[value eq \")" + a + R"(\"]"}]})", {}, {kA}},
      {"the last operation on an id wins",
       R"({"Operations":[{"op":"remove","path":"members[value eq \")" + a +
           R"(\"]"},{"op":"add","path":"members","value":[{"value":")" + a + R"("}]}]})",
       {kA},
       {}},
      {"replace is skipped",
       R"({"Operations":[{"op":"replace","path":"members","value":[{"value":")" + a + R"("}]}]})",
       {},
       {}},
      {"add by path is skipped",
       R"({"Operations":[{"op":"add","path":"members[value eq \")" + a + R"(\"]"}]})",
       {},
       {}},
      {"a filter path that is not an id",
       R"({"Operations":[{"op":"remove","path":"members[value eq \"x\"]"}]})",
       {},
       {}},
      {"another attribute", R"({"Operations":[{"op":"add","path":"displayName","value":"x"}]})", {}, {}},
  };
  for (const Case& c : cases) {
    auto p = readPatchOp(c.body);
    ASSERT_TRUE(p.ok()) << c.what << ": " << p.error().message();
    const MemberPatch m = walkGroupPatch(*p);
    // Whole vectors are compared, so order counts, and an id left behind in the other list shows.
    EXPECT_EQ(m.add, c.add) << c.what;
    EXPECT_EQ(m.remove, c.remove) << c.what;
  }
}

TEST(Rules, EmailOfANewUser) {
  struct Case {
    const char* body;
    const char* email;
  };
  const Case cases[] = {
      {R"({"userName":"bjensen"})", ""},
      {R"({"userName":"bjensen@example.com"})", "bjensen@example.com"},
      {R"({"userName":"u","emails":[{"value":"w@x.example"},{"value":"p@x.example","primary":true}]})", "p@x.example"},
      {R"({"userName":"u","emails":[{"value":"w@x.example"},{"value":"h@x.example"}]})", "w@x.example"},
      {R"({"userName":"u@x.example","emails":[{"value":""}]})", "u@x.example"},
  };
  for (const Case& c : cases) {
    auto u = readUser(c.body);
    ASSERT_TRUE(u.ok()) << c.body;
    EXPECT_EQ(emailOf(*u), c.email) << c.body;
  }
}

// The cap isn't simply the lower of two ranks: HighestRole puts operator above auditor, yet
// auditor under an operator token becomes viewer, while under an admin token it stays auditor. An
// unknown role or an empty token role gives an empty string.
TEST(Rules, CapAndHighestRole) {
  struct Cap {
    const char* role;
    const char* token;
    const char* want;
  };
  const Cap caps[] = {
      {"owner", "admin", "admin"},
      {"admin", "admin", "admin"},
      {"auditor", "admin", "auditor"},
      {"admin", "operator", "operator"},
      {"auditor", "operator", "viewer"},
      {"operator", "viewer", "viewer"},
      {"viewer", "viewer", "viewer"},
      {"admin", "", ""},
      {"root", "admin", ""},
  };
  for (const Cap& c : caps) EXPECT_EQ(CapRole(c.role, c.token), c.want) << c.role << " under " << c.token;

  // The winner stands last, so taking the first entry would fail. The unknown `root` is passed
  // over.
  EXPECT_EQ(HighestRole({"viewer", "auditor", "operator"}), "operator");
  EXPECT_EQ(HighestRole({"viewer", "root"}), "viewer");
  EXPECT_EQ(HighestRole({}), "");
}

}  // namespace
}  // namespace pellomar::scim
