// The SCIM endpoint through the console's real routes, as an identity
// system drives it with a token made on the SCIM page: the protocol's
// example requests, the answers byte for byte, the audit trail, and what a
// token of a lesser role may not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/server_testing.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;

using testing::kPublicURL;
// Written into the timestamp columns so that whole answers can be compared; the fraction must come
// back as .25, without padding zeros.
constexpr std::string_view kTime = "2025-03-07T14:05:00.25Z";

// Sends SCIM requests through the console's routes and then checks the database. token() works
// through the signed-in web page, scim() sends bearer requests with the result, and audit(),
// roleOf() and active() read the tables directly, so a right-looking answer cannot hide a wrong
// write.
class SCIMEndpoint : public testing::ConsoleTest {
 protected:
  // Appends two slashes, while the expected locations are built from the plain kPublicURL, so they
  // match only if both slashes are removed.
  config::Config config() override {
    config::Config c = ConsoleTest::config();
    c.PublicURL = std::string(kPublicURL) + "//";  // trailing slashes are dropped
    return c;
  }
  void SetUp() override {
    ConsoleTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function; without this check the
    // seeding would run on a half-built fixture.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
  }

  // A SCIM token of `role` made on the SCIM page by `by`; the token text.
  std::string token(const authifadapter::testing::SeededUser& by, const std::string& role) {
    Browser b = signedIn(routes_, by);
    b.get("/admin/scim");
    http::Values f;
    f.set("name", "IdP " + role);
    f.set("role", role);
    Answer made = b.submit("/admin/scim/create", f);
    EXPECT_EQ(made.status, 303) << made.body;
    // The token text is picked out of the page load that follows the create: scim_ and 48
    // lowercase hex digits. Callers check that it is not empty before using it.
    return testing::find(b.get("/admin/scim").body, "(scim_[0-9a-f]{48})");
  }

  // One request of the identity system.
  Answer scim(const std::string& tok, const std::string& method, const std::string& target,
              const std::string& body = "") {
    // A new Browser for each request carries no sign-in session over from token(), so the bearer
    // token alone has to open the route.
    Browser idp(routes_);
    std::map<std::string, std::string> h{{"Authorization", "Bearer " + tok}};
    if (!body.empty()) h["Content-Type"] = "application/scim+json";
    Answer a = idp.send(method, target, body, h);
    // Checked on every answer, which includes errors and the empty 204 of a deletion.
    EXPECT_EQ(a.headers.get("Content-Type"), "application/scim+json") << method << " " << target;
    return a;
  }

  // The expected error body. The status is a JSON string, "400" and not 400, and a newline ends
  // the text. detail is pasted in unescaped, so it must hold no quote or backslash.
  static std::string error(int status, const std::string& detail) {
    return R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":")" + std::to_string(status) +
           R"(","detail":")" + detail + "\"}\n";
  }

  // Entries of the admin's tenant for one action, oldest first. Each is the stored details object
  // with the actor column added under "actor"; an entry without an actor gets an empty string
  // there.
  std::vector<nlohmann::json> audit(const std::string& action) {
    auto rows = pool().query(ctx(),
                             "SELECT COALESCE(actor::text, ''), details::text FROM audit_log "
                             "WHERE tenant_id = $1 AND action = $2 ORDER BY id",
                             admin.tenant, action);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<nlohmann::json> out;
    // The empty list after a failed query comes with a failed expectation, so it cannot pass for
    // "no entries".
    if (!rows.ok()) return out;
    for (const platform::pg::Row r : *rows) {
      nlohmann::json d = nlohmann::json::parse(*r.get<std::string>(1));
      d["actor"] = *r.get<std::string>(0);
      out.push_back(std::move(d));
    }
    return out;
  }

  // The outer COALESCE turns a missing membership into an empty string, and "?" marks a failed
  // query, so neither is taken for a role. The subselect may give one row at most, so the user
  // must not have memberships in two tenants.
  std::string roleOf(const std::string& user) {
    auto r = pool().query_value<std::string>(
        ctx(), "SELECT COALESCE((SELECT role FROM memberships WHERE user_id = $1::uuid), '')", user);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : "?";
  }
  // False means inactive or a failed read; the second also fails the test.
  bool active(const std::string& user) {
    auto r = pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1::uuid", user);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  }

  // Owner of the tenant under test, and the user the audit entries name as actor, since this
  // account makes the tokens.
  authifadapter::testing::SeededUser admin;
};

// One user and one group go through a whole life cycle: create, read, filter, join, leave,
// deactivate, delete, return. The steps build on each other, and the audit counts include what
// earlier steps wrote, so a step put in between can change them.
TEST_F(SCIMEndpoint, TheProtocolsExamplesWithAnAdminToken) {
  const std::string tok = token(admin, "admin");
  ASSERT_FALSE(tok.empty());
  // Eight characters, scim_ and three hex digits: the part of the token that the audit entry
  // shows.
  const std::string prefix = tok.substr(0, 8);

  // The creation example carries no address.
  const std::string bjensen = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"bjensen",)"
                              R"("externalId":"bjensen","name":{"formatted":"Ms. Barbara J Jensen III",)"
                              R"("familyName":"Jensen","givenName":"Barbara"})";
  // bjensen lacks its closing brace, so this request closes it as it stands and the next one adds
  // the emails first. The two differ in nothing else.
  Answer noMail = scim(tok, "POST", "/scim/v2/Users", bjensen + "}");
  EXPECT_EQ(noMail.status, 400);
  EXPECT_EQ(noMail.body, error(400, "email is required"));

  Answer made =
      scim(tok, "POST", "/scim/v2/Users", bjensen + R"(,"emails":[{"value":"bjensen@example.com","primary":true}]})");
  // Fatal, because the steps below need the id from this body.
  ASSERT_EQ(made.status, 201) << made.body;
  const nlohmann::json created = nlohmann::json::parse(made.body);
  const std::string id = created["id"];
  EXPECT_EQ(created["meta"]["location"], std::string(kPublicURL) + "/scim/v2/Users/" + id);
  // The request names no group, and the account starts as viewer. The group steps below move the
  // role from here.
  EXPECT_EQ(roleOf(id), "viewer");
  const auto creates = audit("scim.user.create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["actor"], admin.id.str());
  EXPECT_EQ(creates[0]["via"], "scim");
  EXPECT_EQ(creates[0]["token_prefix"], prefix);
  EXPECT_EQ(creates[0]["user_id"], id);
  EXPECT_EQ(creates[0]["email"], "bjensen@example.com");
  EXPECT_FALSE(creates[0]["scim_token_id"].get<std::string>().empty());
  // Searches the whole entry, so the full token would be found under any key.
  EXPECT_EQ(creates[0].dump().find(tok), std::string::npos);

  // The user, byte for byte, at a fixed time.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET created_at = $2 WHERE id = $1::uuid", id, kTime).ok());
  // userName comes back as the email address, not as the "bjensen" that was sent, and of the name
  // only the formatted text remains. lastModified equals created, although the update above sets
  // created_at alone.
  const std::string user = R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"id":")" + id +
                           R"(","externalId":"bjensen","userName":"bjensen@example.com",)"
                           R"("name":{"formatted":"Ms. Barbara J Jensen III"},)"
                           R"("emails":[{"value":"bjensen@example.com","type":"work","primary":true}],"active":true,)"
                           R"("meta":{"resourceType":"User","created":")" +
                           std::string(kTime) + R"(","lastModified":")" + std::string(kTime) + R"(","location":")" +
                           std::string(kPublicURL) + "/scim/v2/Users/" + id + "\"}}";
  Answer got = scim(tok, "GET", "/scim/v2/Users/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, user + "\n");
  // An id is also accepted with the urn:uuid: prefix and as 32 hex digits without hyphens. Text
  // that is no UUID gives 400, not the 404 of an unknown resource.
  std::string compact = id;
  compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
  EXPECT_EQ(scim(tok, "GET", "/scim/v2/Users/urn:uuid:" + id).body, user + "\n");
  EXPECT_EQ(scim(tok, "GET", "/scim/v2/Users/" + compact).body, user + "\n");
  EXPECT_EQ(scim(tok, "GET", "/scim/v2/Users/not-an-id").body, error(400, "invalid user id"));

  // The filter example, in another case than stored.
  Answer found = scim(tok, "GET", "/scim/v2/Users?filter=userName%20eq%20%22BJensen%40example.com%22");
  EXPECT_EQ(found.status, 200);
  // itemsPerPage reads 100 although one user was found: it is the page size for a request that
  // names none, not the number of entries returned.
  EXPECT_EQ(found.body, R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],"totalResults":1,)"
                        R"("startIndex":1,"itemsPerPage":100,"Resources":[)" +
                            user + "]}\n");
  Answer unsupported = scim(tok, "GET", "/scim/v2/Users?filter=emails.value%20eq%20%22x%22");
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(unsupported.body, error(400, "unsupported filter"));

  // A group whose name maps to operator; adding the member moves its role.
  Answer group = scim(tok, "POST", "/scim/v2/Groups",
                      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"Operators"})");
  ASSERT_EQ(group.status, 201) << group.body;
  const std::string gid = nlohmann::json::parse(group.body)["id"];
  // The second create must leave no group and no audit entry; the single scim.group.create counted
  // near the end rests on that.
  EXPECT_EQ(scim(tok, "POST", "/scim/v2/Groups", R"({"displayName":"Operators"})").body,
            error(409, "group already exists"));
  // The member is found by value alone. "Babs Jensen" and the meaningless $ref are accepted, and
  // the group read back below shows neither.
  Answer add = scim(tok, "PATCH", "/scim/v2/Groups/" + gid,
                    R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"add",)"
                    R"("path":"members","value":[{"display":"Babs Jensen","$ref":"x","value":")" +
                        id + R"("}]}]})");
  EXPECT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(roleOf(id), "operator");
  // Sets both columns, because the membership change can leave updated_at later than created_at
  // while the expected text has one time for both.
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "UPDATE scim_groups SET created_at = $2, updated_at = $2 WHERE id = $1::uuid", gid, kTime)
          .ok());
  // The member's display is the account's email address, not the display text sent with the PATCH.
  EXPECT_EQ(scim(tok, "GET", "/scim/v2/Groups/" + gid).body,
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"id":")" + gid +
                R"(","displayName":"Operators","members":[{"value":")" + id +
                R"(","display":"bjensen@example.com"}],"meta":{"resourceType":"Group","created":")" +
                std::string(kTime) + R"(","lastModified":")" + std::string(kTime) + R"(","location":")" +
                std::string(kPublicURL) + "/scim/v2/Groups/" + gid + "\"}}\n");
  const auto members = audit("scim.group.members");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["added"], 1);
  EXPECT_EQ(members[0]["removed"], 0);
  // The role move is recorded in the same entry as the membership counts, with the role before and
  // after.
  EXPECT_EQ(members[0]["role_changes"],
            nlohmann::json::parse(R"([{"user_id":")" + id + R"(","from":"viewer","to":"operator"}])"));

  // The path's filter names the member, so no value is sent. Inside the raw string, \" is the JSON
  // escape for the quotes around the id.
  Answer remove = scim(tok, "PATCH", "/scim/v2/Groups/" + gid,
                       R"({"Operations":[{"op":"remove","path":"members[value eq \")" + id + R"(\"]"}]})");
  EXPECT_EQ(remove.status, 200) << remove.body;
  // Operators was the user's one group, so leaving it takes the role back to viewer.
  EXPECT_EQ(roleOf(id), "viewer");
  // A group without members leaves the key out instead of giving an empty array.
  EXPECT_EQ(nlohmann::json::parse(remove.body).count("members"), 0u);

  // Deactivation by PATCH, then the deletion example twice.
  Answer off =
      scim(tok, "PATCH", "/scim/v2/Users/" + id, R"({"Operations":[{"op":"Replace","path":"active","value":false}]})");
  // The operation was sent as "Replace" with a capital and must still be understood.
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(nlohmann::json::parse(off.body)["active"], false);
  EXPECT_FALSE(active(id));
  // A PATCH that sets active to false is recorded as an update, while the DELETE below is recorded
  // as scim.user.deactivate, so the two counts stay apart.
  const auto updates = audit("scim.user.update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["active"], false);
  EXPECT_EQ(updates[0]["display_name_changed"], false);
  // The account is inactive before the first round already. DELETE answers 204 with no body each
  // time and writes an entry each time, hence two entries.
  for (int i = 0; i < 2; ++i) {
    Answer del = scim(tok, "DELETE", "/scim/v2/Users/" + id);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
  }
  EXPECT_EQ(audit("scim.user.deactivate").size(), 2u);
  // The address comes back: the same account, active again.
  Answer again = scim(tok, "POST", "/scim/v2/Users", R"({"userName":"BJENSEN@example.com"})");
  // The answer is 201 although the row existed all along. The address matches in spite of its
  // capitals, the id stays the same, and the audit entry says reactivate.
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["id"], id);
  EXPECT_EQ(audit("scim.user.reactivate").size(), 1u);

  Answer gone = scim(tok, "DELETE", "/scim/v2/Groups/" + gid);
  EXPECT_EQ(gone.status, 204);
  // Unlike the deleted user, whose account came back under its old id, a deleted group can no
  // longer be read.
  EXPECT_EQ(scim(tok, "GET", "/scim/v2/Groups/" + gid).body, error(404, "group not found"));
  EXPECT_EQ(audit("scim.group.create").size(), 1u);
  EXPECT_EQ(audit("scim.group.delete").size(), 1u);

  Answer spc = scim(tok, "GET", "/scim/v2/ServiceProviderConfig");
  EXPECT_EQ(spc.status, 200);
  // The location is written out in full, so a change of kPublicURL needs a change here too.
  // maxResults is 200, while the user list above used a page of 100 when none was asked for.
  EXPECT_EQ(
      spc.body,
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],"patch":{"supported":true},)"
      R"("bulk":{"supported":false},"filter":{"supported":true,"maxResults":200},)"
      R"("changePassword":{"supported":false},"sort":{"supported":false},"etag":{"supported":false},)"
      R"("authenticationSchemes":[{"type":"oauthbearertoken","name":"OAuth Bearer Token",)"
      R"("description":"Authentication scheme using the OAuth Bearer Token standard",)"
      R"("specUri":"https://www.rfc-editor.org/rfc/rfc6750","primary":true}],)"
      R"("meta":{"resourceType":"ServiceProviderConfig","location":"https://console.example/scim/v2/ServiceProviderConfig"}})"
      "\n");
}

// An identity system looks a group up by name and patches the first entry
// of the answer: the answer must hold that group alone, and a filter the
// endpoint cannot apply must be refused, not answered with every group.
TEST_F(SCIMEndpoint, AGroupLookUpByNameFindsThatGroupOnly) {
  const std::string tok = token(admin, "admin");
  ASSERT_FALSE(tok.empty());
  // Ids by display name, to tell later which group the look-up really returned.
  std::map<std::string, std::string> ids;
  // Two groups, so that a filter that was ignored would return both and fail the comparison.
  for (const char* name : {"Admins", "Viewers"}) {
    Answer made = scim(tok, "POST", "/scim/v2/Groups",
                       std::string(R"({"displayName":")") + name + R"(","externalId":"idp-)" + name + "\"}");
    ASSERT_EQ(made.status, 201) << made.body;
    ids[name] = nlohmann::json::parse(made.body)["id"];
  }
  Answer user = scim(tok, "POST", "/scim/v2/Users", R"({"userName":"new.hire@example.com"})");
  ASSERT_EQ(user.status, 201) << user.body;
  const std::string uid = nlohmann::json::parse(user.body)["id"];

  struct Case {
    const char* filter;  // URL-encoded
    std::vector<std::string> groups;
  };
  // The second case shows that names match without regard to case. The last names a group that was
  // not made: the answer is 200 with an empty list, not an error.
  const Case found[] = {
      {"displayName%20eq%20%22Viewers%22", {"Viewers"}},
      {"displayName%20eq%20%22viewers%22", {"Viewers"}},
      {"externalId%20eq%20%22idp-Viewers%22", {"Viewers"}},
      {"displayName%20eq%20%22Operators%22", {}},
  };
  for (const Case& c : found) {
    Answer a = scim(tok, "GET", std::string("/scim/v2/Groups?filter=") + c.filter);
    ASSERT_EQ(a.status, 200) << c.filter << ": " << a.body;
    const nlohmann::json list = nlohmann::json::parse(a.body);
    std::vector<std::string> names;
    // list is const, so operator[] cannot add a missing key; "Resources" has to be present even
    // when nothing was found.
    for (const auto& g : list["Resources"]) names.push_back(g["displayName"]);
    // Compares whole lists, so an extra entry fails as much as a missing one.
    EXPECT_EQ(names, c.groups) << c.filter;
    EXPECT_EQ(list["totalResults"], c.groups.size()) << c.filter;
  }

  // The client's next step, on the first entry of its look-up.
  Answer viewers = scim(tok, "GET", "/scim/v2/Groups?filter=displayName%20eq%20%22Viewers%22");
  const std::string first = nlohmann::json::parse(viewers.body)["Resources"][0]["id"];
  EXPECT_EQ(first, ids["Viewers"]);
  Answer add = scim(tok, "PATCH", "/scim/v2/Groups/" + first,
                    R"({"Operations":[{"op":"add","path":"members","value":[{"value":")" + uid + R"("}]}]})");
  EXPECT_EQ(add.status, 200) << add.body;
  // The user was a viewer before and stays one. Had the member gone into Admins, the role would
  // now be admin.
  EXPECT_EQ(roleOf(uid), "viewer");

  // In turn: another operator, two comparisons joined by "or", another attribute, a presence test,
  // and a bare word. The second starts with a comparison that is supported on its own, so reading
  // just the beginning would wrongly answer with Viewers.
  const char* unsupported[] = {
      "displayName%20co%20%22View%22",
      "displayName%20eq%20%22Viewers%22%20or%20displayName%20eq%20%22Admins%22",
      "members.value%20eq%20%22x%22",
      "displayName%20pr",
      "Viewers",
  };
  for (const char* f : unsupported) {
    Answer a = scim(tok, "GET", std::string("/scim/v2/Groups?filter=") + f);
    EXPECT_EQ(a.status, 400) << f;
    EXPECT_EQ(a.body, error(400, "unsupported filter")) << f;
  }
  // Without a filter the list is whole.
  EXPECT_EQ(nlohmann::json::parse(scim(tok, "GET", "/scim/v2/Groups").body)["totalResults"], 2);
}

// An admin makes the token, yet the limit follows the token's own role, viewer. Making an admin,
// making a group that maps to admin and changing an admin's account must each give 403, and the
// tables are read afterwards to see that nothing was written.
TEST_F(SCIMEndpoint, AViewerTokenGrantsAndChangesNothingAboveViewer) {
  const std::string tok = token(admin, "viewer");
  ASSERT_FALSE(tok.empty());
  // Seeded into the admin's own tenant, so the refusals below come from the role and not from the
  // account belonging to another tenant.
  auto seeded = authifadapter::testing::seedUser(pool(), ctx(), "other-admin@example.com", "", "admin", admin.tenant);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  const authifadapter::testing::SeededUser other = *seeded;

  // The wanted role comes from the group's display name: "Admins" maps to admin. This test makes
  // no group with the id "1".
  Answer asAdmin = scim(tok, "POST", "/scim/v2/Users",
                        R"({"userName":"climber@example.com","groups":[{"value":"1","display":"Admins"}]})");
  EXPECT_EQ(asAdmin.status, 403);
  EXPECT_EQ(asAdmin.body, error(403, "role admin exceeds the token's role"));
  // The refusal must not leave an account behind with a lower role.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM users WHERE email = 'climber@example.com'"), 0);
  EXPECT_EQ(scim(tok, "POST", "/scim/v2/Groups", R"({"displayName":"Admins"})").body,
            error(403, "role admin exceeds the token's role"));

  // DELETE goes without a body, and scim() then sends no Content-Type; PATCH tries to deactivate
  // the same account.
  for (const char* method : {"DELETE", "PATCH"}) {
    Answer a = scim(
        tok, method, "/scim/v2/Users/" + other.id.str(),
        std::string(method) == "PATCH" ? R"({"Operations":[{"op":"replace","path":"active","value":false}]})" : "");
    EXPECT_EQ(a.status, 403) << method;
    EXPECT_EQ(a.body, error(403, "user role exceeds the token's role")) << method;
  }
  EXPECT_TRUE(active(other.id.str()));
  EXPECT_EQ(roleOf(other.id.str()), "admin");
  EXPECT_TRUE(audit("scim.user.deactivate").empty());
  EXPECT_TRUE(audit("scim.user.update").empty());

  // What a viewer token may do, it does.
  Answer viewer = scim(tok, "POST", "/scim/v2/Users", R"({"userName":"reader@example.com"})");
  // Without this check, a token that was refused everything would pass the test.
  EXPECT_EQ(viewer.status, 201) << viewer.body;
}

// Addresses name one account across the installation, so a create cannot
// make a second account for one that another organisation holds; its
// refusal must tell the asking organisation no more than that the name is
// taken, in the words its own taken names get, and touch nothing there.
TEST_F(SCIMEndpoint, ACreateRefusedForAnotherTenantsAddressReadsAsAnyTakenName) {
  const std::string tok = token(admin, "admin");
  ASSERT_FALSE(tok.empty());
  ASSERT_TRUE(authifadapter::testing::seedUser(pool(), ctx(), "member@example.com", "", "viewer", admin.tenant).ok());
  // seed() puts its accounts outside the admin's tenant, unlike seedUser with admin.tenant above;
  // the count of 2 at the end rests on this.
  seed("stranger@example.com", "owner");
  const auto gone = seed("gone@example.com", "viewer");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", gone.id).ok());
  // The bytes c3 b6 are a small o with umlaut in UTF-8. The request below sends c3 96, the
  // capital, so a comparison that folds just A to Z would miss the match.
  seed("j\xc3\xb6rg@example.com", "admin");

  // A snapshot of the accounts in other tenants, one line per membership and ordered by email, so
  // that two calls can be compared directly. The COALESCE calls keep null out of the two idp
  // columns, since each value is dereferenced at once.
  const auto others = [&] {
    auto rows = pool().query(ctx(),
                             "SELECT u.email, u.is_active, u.display_name, COALESCE(u.idp_subject, ''), "
                             "COALESCE(u.idp_issuer, ''), m.role FROM users u "
                             "JOIN memberships m ON m.user_id = u.id AND m.tenant_id = u.tenant_id "
                             "WHERE u.tenant_id <> $1 ORDER BY u.email",
                             admin.tenant);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const platform::pg::Row r : *rows) {
      std::string line;
      // Column 1, is_active, is read as a bool and written as t or f; the other five are text. The
      // bound of 6 must follow the number of selected columns.
      for (int i = 0; i < 6; ++i) line += (i == 1 ? (*r.get<bool>(i) ? "t" : "f") : *r.get<std::string>(i)) + "|";
      out.push_back(line);
    }
    return out;
  };
  // Taken after the token and the accounts are made, so what that setup writes is not counted
  // against the requests below.
  const std::vector<std::string> before = others();
  const int64_t auditBefore = *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log");

  // Written out because error() has no scimType. Every case is compared with this same text, so an
  // answer that told one reason from another would fail.
  const std::string taken = R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"409",)"
                            R"("scimType":"uniqueness","detail":"userName is already in use or reserved"})"
                            "\n";
  struct Case {
    const char* name;
    std::string email;
  };
  const Case cases[] = {
      {"this tenant's active account", "member@example.com"},
      {"another tenant's account", "stranger@example.com"},
      {"another tenant's account in other letters", "STRANGER@Example.com"},
      {"another tenant's inactive account", "gone@example.com"},
      {"another tenant's account, folded beyond ASCII", "J\xc3\x96RG@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request also brings an external id, a new name and the Admins group, so a create that
    // took over an existing account would show as a changed name or role in others().
    Answer a = scim(tok, "POST", "/scim/v2/Users",
                    R"({"userName":")" + c.email +
                        R"(","externalId":"ext-1","name":{"formatted":"Taken Over"},)"
                        R"("groups":[{"value":"1","display":"Admins"}]})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, taken);
  }
  EXPECT_EQ(others(), before);
  // Counted over all tenants: a refused create must leave no entry in the asking tenant or in the
  // one that holds the address.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log"), auditBefore);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM users WHERE tenant_id = $1", admin.tenant), 2);
}

}  // namespace
}  // namespace pellomar::api
