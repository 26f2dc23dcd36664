// Reading SCIM request bodies and writing the resources' JSON.
#include "internal/scim/resources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace pellomar::scim {
namespace {

// The pieces of the first body form one string: an object with keys in mixed case and unknown
// members, then a second object and stray text. A parser that insisted on reaching the end would
// reject it, so success shows that reading stops after the first value.
TEST(Read, MemberNamesInAnyCaseAndTheFirstValueOnly) {
  auto u = readUser(
      R"({"USERNAME":"bjensen@example.com","Name":{"FORMATTED":"Ms. Barbara J Jensen III"},)"
      R"("emails":[{"VALUE":"bjensen@example.com","Primary":true,"type":"work"}],"externalid":"701984",)"
      R"("active":false,"groups":[{"value":"g1","Display":"Admins"}],"password":"t1meMa$heen","unknown":{"a":[1]}})"
      R"( {"userName":"second document, not read"} trailing bytes)");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->userName, "bjensen@example.com");
  EXPECT_EQ(u->name.formatted, "Ms. Barbara J Jensen III");
  // The size is asserted before the entry is indexed, so an empty list ends the test instead of
  // reading past its end.
  ASSERT_EQ(u->emails.size(), 1u);
  EXPECT_EQ(u->emails[0].value, "bjensen@example.com");
  EXPECT_TRUE(u->emails[0].primary);
  EXPECT_EQ(u->externalId, "701984");
  EXPECT_FALSE(u->active);
  ASSERT_EQ(u->groups.size(), 1u);
  EXPECT_EQ(u->groups[0].display, "Admins");

  // An exact name wins over one in another case.
  auto exact = readUser(R"({"username":"lower","userName":"exact"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->userName, "exact");

  // Null members are left as they are; a null body is an empty record.
  auto nulls = readUser(R"({"userName":null,"emails":null,"active":null,"name":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_TRUE(nulls->userName.empty() && nulls->emails.empty());
  EXPECT_TRUE(readUser("null").ok());

  auto g = readGroup(R"({"DISPLAYNAME":"Operators","members":[{"value":"x","display":"d"}],"externalId":"e1"})");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->displayName, "Operators");
  EXPECT_EQ(g->externalId, "e1");
  ASSERT_EQ(g->members.size(), 1u);

  auto p = readPatchOp(R"({"operations":[{"OP":"add","Path":"members","VALUE":[{"value":"x"}]},{"op":"remove"}]})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->Operations.size(), 2u);
  EXPECT_EQ(p->Operations[0].op, "add");
  EXPECT_EQ(p->Operations[0].path, "members");
  // Asserted, as the next line dereferences the pointer. The second operation has no value and
  // must leave its pointer null.
  ASSERT_TRUE(p->Operations[0].value);
  EXPECT_TRUE(p->Operations[0].value->is_array());
  EXPECT_FALSE(p->Operations[1].value);
}

// Messages are compared in full, so a change to the wording in wrongType or where() has to be made
// in this table as well.
TEST(Read, WrongTypesAndBrokenBodiesFail) {
  struct Case {
    const char* what;
    const char* body;
    const char* reader;  // "user", "group" or "patch"
    const char* message;
  };
  const Case cases[] = {
      {"a string for active", R"({"active":"false"})", "user", R"(json: member "active" is a string, want a boolean)"},
      {"an object for emails", R"({"emails":{"value":"a@b"}})", "user",
       R"(json: member "emails" is an object, want an array)"},
      {"a number in an e-mail", R"({"emails":[{"value":5}]})", "user",
       R"(json: member "value" of an entry of "emails" is a number, want a string)"},
      {"a string for name", R"({"name":"B"})", "user", R"(json: member "name" is a string, want an object)"},
      {"a bad time", R"({"meta":{"created":"yesterday"}})", "user",
       R"(json: member "created" of "meta" is no RFC 3339 time)"},
      {"an array body", "[1]", "user", "json: the body is an array, want an object"},
      {"an array for displayName", R"({"displayName":["a"]})", "group",
       R"(json: member "displayName" is an array, want a string)"},
      {"a string as operation", R"({"Operations":["add"]})", "patch",
       R"(json: an entry of "Operations" is a string, want an object)"},
      {"a number for op", R"({"Operations":[{"op":1}]})", "patch",
       R"(json: member "op" of an entry of "Operations" is a number, want a string)"},
  };
  // Drops the record and keeps the status, so the three result types fit one loop. A name other
  // than "user" or "group" goes to the patch reader.
  auto read = [](std::string_view reader, std::string_view body) -> Status {
    if (reader == "user") {
      auto v = readUser(body);
      return v.ok() ? Status() : v.error();
    }
    if (reader == "group") {
      auto v = readGroup(body);
      return v.ok() ? Status() : v.error();
    }
    auto v = readPatchOp(body);
    return v.ok() ? Status() : v.error();
  };
  for (const Case& c : cases) {
    const Status st = read(c.reader, c.body);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
  }
  // Parser failures name the place, never the body.
  for (const char* body : {"", "{", R"({"userName":"secret-value")", "{\"a\":\"\xff\"}"}) {
    // The bodies are empty, cut off after the brace, cut off after a value, and broken by a byte
    // that is not valid UTF-8. The third carries the text that must not turn up in the message;
    // rfind with position 0 tests that the message starts with `json: `.
    auto u = readUser(body);
    ASSERT_FALSE(u.ok()) << body;
    EXPECT_EQ(u.error().message().find("secret-value"), std::string::npos);
    EXPECT_EQ(u.error().message().rfind("json: ", 0), 0u) << u.error().message();
  }
}

// Whole strings are compared, so member order, escapes and omitted members are all pinned down;
// adding a member to a resource means updating the text here.
TEST(Write, ExactBytes) {
  // The seconds give 14:05:00 on 2025-03-07 in UTC, and the 250 milliseconds come out as `.25`,
  // without the trailing zero.
  const TimePoint t = TimePoint(std::chrono::seconds(1741356300)) + std::chrono::milliseconds(250);

  User bare;
  bare.schemas = {std::string(kUserSchema)};
  bare.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  bare.userName = "a<b>&c@example.com";
  bare.emails = {Email{"a<b>&c@example.com", "", false}};
  // Filled in so that the comparison fails if write() ever starts to emit groups. The empty type
  // and false primary above leave the e-mail with just its value.
  bare.groups = {GroupRef{"never", "written"}};
  bare.meta = Meta{"User", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(
      encode(bare),
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
      R"("userName":"a\u003cb\u003e\u0026c@example.com","name":{},)"
      R"("emails":[{"value":"a\u003cb\u003e\u0026c@example.com"}],"active":false,"meta":{"resourceType":"User"}})");

  Group g;
  g.schemas = {std::string(kGroupSchema)};
  g.id = "g";
  g.displayName = "Ops";
  // The two times differ by a second, so swapping them would show.
  g.meta = Meta{"Group", t, t + std::chrono::seconds(1), "/scim/v2/Groups/g"};
  EXPECT_EQ(encode(g), R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"id":"g","displayName":"Ops",)"
                       R"("meta":{"resourceType":"Group","created":"2025-03-07T14:05:00.25Z",)"
                       R"("lastModified":"2025-03-07T14:05:01.25Z","location":"/scim/v2/Groups/g"}})");

  // The schemas aren't set here; they come from the struct's initializer. With no resources,
  // itemsPerPage still comes out as the 100 assigned below.
  ListResponse<Group> empty;
  empty.totalResults = 0;
  empty.startIndex = 1;
  empty.itemsPerPage = 100;
  EXPECT_EQ(encode(empty), R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],)"
                           R"("totalResults":0,"startIndex":1,"itemsPerPage":100,"Resources":[]})");

  Error e;
  e.status = "404";
  EXPECT_EQ(encode(e), R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"404"})");
  // The same object is filled further, so the second text differs from the first by the new status
  // and the two members that were empty before.
  e.status = "409";
  e.scimType = "uniqueness";
  e.detail = "taken";
  EXPECT_EQ(encode(e), R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"409",)"
                       R"("scimType":"uniqueness","detail":"taken"})");
}

}  // namespace
}  // namespace pellomar::scim
