// What the stores make of an insert the database refuses: a unique rule
// broken becomes the store's sentinel, with the driver's text and fields
// kept; any other refusal stays the driver's error.
#include "internal/authifadapter/store_support.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/member_store.hpp"
#include "internal/authifadapter/scim_token_store.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::SeededUser;
using testing::TwoTenants;

// Each test makes inserts that the database cannot accept and checks which error the stores hand
// back. The UniqueRules fixture wraps the three create calls so that each yields a plain Status,
// which lets one table of cases mix users, API tokens and SCIM tokens. This list holds the
// sentinels those stores use for duplicates; every error is held against all of them, so a wrong
// sentinel is noticed as well as an absent one.
const Sentinel* const kExistsSentinels[] = {&ErrUserExists, &ErrAPITokenExists, &ErrSCIMTokenExists};

class UniqueRules : public TwoTenants {
 protected:
  Status createUser(const SeededUser& in, const std::string& email, const std::string& role = "viewer") {
    auto r = MemberStore(pool()).CreateLocalUser(ctx(), in.tenant, email, "", "h", role, false);
    return r.ok() ? Status() : Status(r.error());
  }
  // The stored hash is the given character repeated 64 times, so two calls with the same character
  // collide and a different character gives a fresh hash.
  Status createAPIToken(const SeededUser& by, char hash, const std::string& role = "viewer") {
    auto r = APITokenStore(pool()).CreateAPIToken(ctx(), by.tenant, "t", std::string(64, hash), "plm-api-", role, by.id,
                                                  std::nullopt);
    return r.ok() ? Status() : Status(r.error());
  }
  Status createSCIMToken(const SeededUser& by, char hash, const std::string& role = "viewer") {
    auto r = SCIMTokenStore(pool()).CreateSCIMToken(ctx(), by.tenant, "t", role, std::string(64, hash), "scim_", by.id,
                                                    std::nullopt);
    return r.ok() ? Status() : Status(r.error());
  }
  // A table name cannot be a bound parameter, so it is joined into the text; callers pass only the
  // fixed names of the case table. The count covers the rows of all tenants.
  int64_t rows(const char* table) {
    return *pool().query_value<int64_t>(ctx(), std::string("SELECT count(*) FROM ") + table);
  }
};

TEST_F(UniqueRules, ARefusedInsertIsTold) {
  // These three rows are what the duplicate cases below run into, so they must be stored before
  // any case runs.
  ASSERT_TRUE(createUser(admin, "taken@example.com").ok());
  ASSERT_TRUE(createAPIToken(admin, 'a').ok());
  ASSERT_TRUE(createSCIMToken(admin, 'a').ok());

  struct Case {
    const char* what;
    // Kept as a function and not as a finished Status, so that the loop can count the rows before
    // the insert runs.
    std::function<Status()> insert;
    const char* table;
    const Sentinel* want;  // nullptr: the driver's error, no sentinel
    const char* prefix;
  };
  // The cases that want no sentinel use values that are still free, such as hash 'b' or the fresh
  // address, so that only the length or the role can cause the refusal. The 21-letter role passes
  // the user insert and fails at the membership; counting users there shows that the user row does
  // not stay behind.
  const Case cases[] = {
      {"an e-mail address taken in the tenant", [&] { return createUser(admin, "taken@example.com"); }, "users",
       &ErrUserExists, "insert user: user already exists: "},
      {"an e-mail address taken in another tenant", [&] { return createUser(other, "taken@example.com"); }, "users",
       &ErrUserExists, "insert user: user already exists: "},
      {"the e-mail address of a seeded account", [&] { return createUser(other, "admin@example.com"); }, "users",
       &ErrUserExists, "insert user: user already exists: "},
      {"an api token hash stored in the tenant", [&] { return createAPIToken(admin, 'a'); }, "api_tokens",
       &ErrAPITokenExists, "api token already exists: "},
      {"an api token hash stored in another tenant", [&] { return createAPIToken(other, 'a'); }, "api_tokens",
       &ErrAPITokenExists, "api token already exists: "},
      {"a scim token hash stored in the tenant", [&] { return createSCIMToken(admin, 'a'); }, "scim_tokens",
       &ErrSCIMTokenExists, "scim token already exists: "},
      {"a scim token hash stored in another tenant", [&] { return createSCIMToken(other, 'a'); }, "scim_tokens",
       &ErrSCIMTokenExists, "scim token already exists: "},
      // Other refusals by the table are no duplicates.
      {"an e-mail address longer than its column", [&] { return createUser(admin, std::string(256, 'e')); }, "users",
       nullptr, "insert user: "},
      {"a role longer than the membership's column",
       [&] { return createUser(admin, "fresh@example.com", std::string(21, 'r')); }, "users", nullptr,
       "insert membership: "},
      {"an api token role the table refuses", [&] { return createAPIToken(admin, 'b', "owner"); }, "api_tokens",
       nullptr, "ERROR: "},
      {"a scim token role the table refuses", [&] { return createSCIMToken(admin, 'b', "owner"); }, "scim_tokens",
       nullptr, "ERROR: "},
  };
  for (const Case& c : cases) {
    const int64_t before = rows(c.table);
    Status st = c.insert();
    ASSERT_FALSE(st.ok()) << c.what;
    const Error& err = st.error();
    const std::string& text = err.message();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
    // Sentinels are compared by address. With want null no entry matches, so is() must be false
    // for all three; otherwise it must be true for exactly the wanted one.
    for (const Sentinel* s : kExistsSentinels) EXPECT_EQ(is(err, *s), s == c.want) << c.what << ": " << s->text;
    if (c.want != nullptr) {
      // The driver's account of the refusal stays readable and queryable.
      EXPECT_NE(text.find("duplicate key"), std::string::npos) << c.what << ": " << text;
      // The SQLSTATE and the table name must be reachable through the sentinel's error, because
      // uniqueViolationAs attaches a copy of the driver's error as its detail.
      EXPECT_EQ(pg::sqlstate(err), "23505") << c.what;
      const auto* pe = as<pg::PgError>(err);
      ASSERT_NE(pe, nullptr) << c.what;
      EXPECT_EQ(pe->table_name, c.table) << c.what;
    } else {
      // This guards the case itself: a unique violation here would mean that the insert failed for
      // another reason than the one described.
      EXPECT_NE(pg::sqlstate(err), "23505") << c.what;
    }
    EXPECT_EQ(rows(c.table), before) << c.what;  // nothing stored for a refused insert
  }
}

TEST_F(UniqueRules, AnUnreachableDatabaseIsNoDuplicate) {
  // Closing the pool first makes both creates fail before a statement reaches the server, so there
  // is no SQLSTATE to judge by.
  pool().close();
  // Both inserts run while the list is built, before the first pass of the loop.
  for (Status st : {createAPIToken(admin, 'c'), createSCIMToken(admin, 'c')}) {
    ASSERT_FALSE(st.ok());
    // The pool's own sentinel must come through the store unchanged, so that callers can tell an
    // outage from a duplicate.
    EXPECT_TRUE(is(st.error(), pg::ErrPoolClosed)) << st.error().message();
    for (const Sentinel* s : kExistsSentinels) EXPECT_FALSE(is(st.error(), *s)) << s->text;
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
