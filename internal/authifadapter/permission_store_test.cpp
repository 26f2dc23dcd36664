/*
 * Checks the seeded role grants and PermissionStore against one expected table, kMatrix. The first
 * test compares the stored rows with that table directly, and the next asks the store about each
 * role and permission pair, so a wrong seed and a wrong query show up apart. The last two cover
 * the batch form and a closed pool, where the answer has to be an error and not a grant.
 */
#include "internal/authifadapter/permission_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;

// The role/permission matrix the migrations must seed: owner, admin,
// operator, auditor, viewer.
struct Row {
  const char* permission;
  bool owner, admin, op, auditor, viewer;
};
constexpr bool Y = true, N = false;
// The five flags of a row stand in the order of kRoles, and holds() depends on that order. A new
// role needs a flag, a name in kRoles, an entry in holds() and a higher loop bound.
const Row kMatrix[] = {
    {"activity.read", Y, Y, Y, Y, N},      {"agents.read", Y, Y, Y, Y, N},       {"agents.write", Y, Y, Y, N, N},
    {"alerts.read", Y, Y, Y, Y, N},        {"alerts.write", Y, Y, N, N, N},      {"api_tokens.read", Y, Y, N, N, N},
    {"api_tokens.write", Y, Y, N, N, N},   {"approval.manage", Y, Y, N, N, N},   {"approval.read", Y, Y, Y, N, N},
    {"audit.export", Y, Y, Y, Y, N},       {"audit.read", Y, Y, Y, Y, N},        {"audit_export.read", Y, Y, Y, Y, N},
    {"audit_export.write", Y, Y, N, N, N}, {"backup.download", Y, Y, N, N, N},   {"branding.write", Y, Y, N, N, N},
    {"compliance.read", Y, Y, Y, Y, N},    {"compliance.write", Y, Y, N, N, N},  {"databases.read", Y, Y, Y, Y, Y},
    {"databases.write", Y, Y, Y, N, N},    {"idp.write", Y, Y, N, N, N},         {"jobs.manage", Y, Y, Y, N, N},
    {"jobs.read", Y, Y, Y, Y, N},          {"jobs.trigger", Y, Y, Y, N, N},      {"keys.read", Y, Y, Y, Y, Y},
    {"keys.write", Y, Y, Y, N, N},         {"rbac_scopes.write", Y, Y, N, N, N}, {"recoverability.read", Y, Y, Y, Y, N},
    {"retention.read", Y, Y, Y, Y, Y},     {"retention.write", Y, Y, Y, N, N},   {"saml.read", Y, Y, N, N, N},
    {"saml.write", Y, Y, N, N, N},         {"scim.read", Y, Y, N, N, N},         {"scim.write", Y, Y, N, N, N},
    {"storage.read", Y, Y, Y, N, N},       {"storage.write", Y, Y, Y, N, N},     {"system.read", Y, Y, N, N, N},
    {"users.read", Y, Y, N, Y, N},         {"users.write", Y, Y, N, N, N},
};
const char* kRoles[] = {"owner", "admin", "operator", "auditor", "viewer"};

// Takes an index into kRoles, which must be 0 to 4 as nothing checks it. For "users.read", index 2
// (operator) gives false and index 3 (auditor) gives true.
bool holds(const Row& r, int role) {
  const bool v[] = {r.owner, r.admin, r.op, r.auditor, r.viewer};
  return v[role];
}

class Permissions : public IdentityDB {};

TEST_F(Permissions, SeededMatrixIsExactlyTheTable) {
  // The table as stored, compared with the expected one in both directions.
  auto rows = pool().query(ctx(), "SELECT role, permission FROM role_permissions");
  ASSERT_TRUE(rows.ok());
  // Sets make the comparison independent of row order, and equality fails on a surplus grant as
  // well as on a missing one.
  std::set<std::pair<std::string, std::string>> stored, expected;
  for (const pg::Row r : *rows) stored.emplace(*r.get<std::string>(0), *r.get<std::string>(1));
  for (const Row& r : kMatrix) {
    for (int i = 0; i < 5; ++i) {
      if (holds(r, i)) expected.emplace(kRoles[i], r.permission);
    }
  }
  EXPECT_EQ(stored, expected);
  // The sets would hide a permission listed twice in kMatrix; the fixed count does not. It has to
  // change along with the table.
  EXPECT_EQ(std::size(kMatrix), 38u);
}

TEST_F(Permissions, HasPermissionFollowsTheMatrix) {
  PermissionStore s(pool());
  for (const Row& r : kMatrix) {
    for (int i = 0; i < 5; ++i) {
      auto got = s.HasPermission(ctx(), kRoles[i], r.permission);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, holds(r, i)) << kRoles[i] << " " << r.permission;
    }
  }
  // Unknown and near-miss names hold nothing.
  for (auto [role, perm] :
       {std::pair{"Owner", "jobs.read"}, std::pair{"", "jobs.read"}, std::pair{"superuser", "jobs.read"},
        std::pair{"owner", "Jobs.read"}, std::pair{"owner", "jobs.delete"}, std::pair{"owner", ""}}) {
    auto got = s.HasPermission(ctx(), role, perm);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got) << role << " " << perm;
  }
}

TEST_F(Permissions, BatchPermissions) {
  PermissionStore s(pool());
  auto empty = s.BatchPermissions(ctx(), "owner", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Six names give five entries because "users.read" repeats. The last one holds a quote, a
  // backslash, a comma and braces, which would break or split the array literal if pgTextArray
  // left them bare.
  auto m = s.BatchPermissions(ctx(), "auditor",
                              {"users.read", "users.write", "users.read", "jobs.read", "nope", "a\"b\\c,{}"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  const std::map<std::string, bool> want = {
      {"users.read", true}, {"users.write", false}, {"jobs.read", true}, {"nope", false}, {"a\"b\\c,{}", false}};
  EXPECT_EQ(*m, want);

  // Names the role lacks must come back as false entries, not be absent from the map.
  auto none = s.BatchPermissions(ctx(), "viewer", {"jobs.read", "users.read"});
  EXPECT_EQ(*none, (std::map<std::string, bool>{{"jobs.read", false}, {"users.read", false}}));
}

TEST_F(Permissions, FailedChecksNeverGrant) {
  PermissionStore s(pool());
  // Closed after the store took its handle, so both calls below reach a pool that can no longer
  // serve them.
  pool().close();
  auto h = s.HasPermission(ctx(), "owner", "jobs.read");
  ASSERT_FALSE(h.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(h.error().message().rfind("has permission: ", 0), 0u);
  auto b = s.BatchPermissions(ctx(), "owner", {"jobs.read"});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("batch permissions: ", 0), 0u);
}

}  // namespace
}  // namespace pellomar::authifadapter
