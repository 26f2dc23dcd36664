// Who gets past the guard of every route. The routes come from the real
// Server's table and pass through the real middleware chain and the same
// registration loop as in production; only each handler is replaced by a
// probe that names its route, so "admitted" means the guard let the
// request through and nothing a handler does (bodies, ids, side effects)
// blurs the answer.
//
// What a route should admit is written down twice, on purpose: kRouteRules
// below holds the rule of every route (a new route without a row fails the
// test, and a row must change together with the route's guard), and the
// seeded permission matrix (test/support/permission_matrix.hpp) says what
// each role may do. Every identity in the
// columns is then sent to every route, and any cell that differs from what
// the two tables say fails the test with its whole row.
//
// The CSRF check that the table puts between a write route's guard and its
// handler is left to the probe like the handler itself: the refusal of a
// session's write without a token is route_table_test.cpp's table test over
// the same route table, with the real check and handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/api/core/guards.hpp"
#include "internal/api/server_testing.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/scim_token_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "test/support/permission_matrix.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::methodOf;
using testing::pathOf;

// The rule of every route:
//   public          anyone
//   session         a signed-in session, second factor done
//   pending         a session, also while the second factor is owed
//   perm:P          a session whose role holds P
//   sso:P           as perm:P (and 503 in air-gap mode)
//   token:P         an API token whose effective role holds P
//   token           any valid API token (the handler checks what it needs)
//   scim            a SCIM token
//   agent           the installation key and the agent's own key
//   agent-first     the installation key, with a valid agent key if any
//   agent-tenant    the installation key; an agent key is not looked at
struct routeRule {
  // Method and path with a space between, spelled exactly as the route declares them, wildcards
  // such as {id} included. It is the key that joins this table to the route table.
  std::string_view pattern;
  // One of the words listed above, followed by a colon and the permission where the form has one.
  // A word that admits() does not know fails the test instead of counting as a refusal.
  std::string_view rule;
};
// The order of the rows has no meaning, since the test loads them into a map by pattern. A pattern
// may stand here only once, every row needs a registered route and every registered route needs a
// row. For a route without one the failure text prints a row derived from the declared guard;
// whoever adds it still has to decide whether that guard is the intended one.
const std::vector<routeRule> kRouteRules = {
    {"GET /static/", "public"},
    {"GET /sw.js", "public"},
    {"GET /favicon.ico", "public"},
    {"GET /health", "public"},
    {"GET /ready", "public"},
    {"GET /", "public"},
    {"GET /admin/system", "perm:system.read"},
    {"GET /api/v1/system", "token:system.read"},
    {"GET /admin/about", "session"},
    {"GET /admin/branding", "perm:branding.write"},
    {"POST /admin/branding", "perm:branding.write"},
    {"GET /admin/branding/logo", "session"},
    {"GET /login", "public"},
    {"POST /login", "public"},
    {"POST /logout", "public"},
    {"GET /mfa/verify", "pending"},
    {"POST /mfa/verify", "pending"},
    {"GET /mfa/setup", "pending"},
    {"POST /mfa/setup", "pending"},
    {"GET /mfa/reenroll", "session"},
    {"POST /mfa/reenroll", "session"},
    {"GET /admin/password", "session"},
    {"POST /admin/password", "session"},
    {"GET /admin/users", "perm:users.read"},
    {"POST /admin/users/create", "perm:users.write"},
    {"POST /admin/users/role", "perm:users.write"},
    {"POST /admin/users/toggle", "perm:users.write"},
    {"POST /admin/users/delete", "perm:users.write"},
    {"GET /admin/scopes", "perm:rbac_scopes.write"},
    {"POST /admin/scopes/save", "perm:rbac_scopes.write"},
    {"GET /admin/api-tokens", "perm:api_tokens.read"},
    {"POST /admin/api-tokens/create", "perm:api_tokens.write"},
    {"POST /admin/api-tokens/revoke", "perm:api_tokens.write"},
    {"POST /admin/api-tokens/delete", "perm:api_tokens.write"},
    {"GET /admin/scim", "perm:scim.read"},
    {"POST /admin/scim/create", "perm:scim.write"},
    {"POST /admin/scim/revoke", "perm:scim.write"},
    {"GET /admin/audit", "perm:audit.read"},
    {"GET /admin/audit/export.csv", "perm:audit_export.read"},
    {"GET /admin/audit/export.json", "perm:audit_export.read"},
    {"GET /admin/audit/export.pdf", "perm:audit_export.read"},
    {"POST /admin/audit-export/anchors/create", "perm:audit_export.write"},
    {"GET /admin/audit-export/anchors.json", "perm:audit_export.read"},
    {"GET /admin/audit-export", "perm:audit_export.read"},
    {"POST /admin/audit-export/verify", "perm:audit_export.read"},
    {"POST /admin/audit-export/targets/create", "perm:audit_export.write"},
    {"POST /admin/audit-export/targets/update", "perm:audit_export.write"},
    {"POST /admin/audit-export/targets/delete", "perm:audit_export.write"},
    {"POST /admin/audit-export/targets/test", "perm:audit_export.write"},
    {"GET /admin/activity", "perm:activity.read"},
    {"GET /admin/activity/events", "perm:activity.read"},
    {"POST /api/v1/agent/heartbeat", "agent-first"},
    {"POST /api/v1/agent/databases", "agent"},
    {"GET /api/v1/agent/databases", "agent"},
    {"POST /api/v1/agent/resume", "agent"},
    {"POST /api/v1/agent/backup/start", "agent"},
    {"POST /api/v1/agent/backup/complete", "agent"},
    {"POST /api/v1/agent/backfill-key-hash", "agent"},
    {"PUT /api/v1/agent/backup/{id}/upload", "agent"},
    {"GET /api/v1/agent/storage-target", "agent"},
    {"GET /api/v1/agent/backups/{id}/presigned-url", "agent"},
    {"POST /api/v1/agent/backup-requests/claim", "agent"},
    {"POST /api/v1/agent/backup-requests/{id}/complete", "agent"},
    {"GET /admin/agents", "perm:agents.read"},
    {"GET /admin/agents/{id}", "perm:agents.read"},
    {"POST /admin/agents/pause", "perm:agents.write"},
    {"POST /admin/agents/resume", "perm:agents.write"},
    {"POST /admin/agents/decommission", "perm:agents.write"},
    {"POST /admin/agents/delete", "perm:agents.write"},
    {"POST /admin/agents/rename", "perm:agents.write"},
    {"POST /admin/agents/reset-key", "perm:agents.write"},
    {"POST /admin/agents/config", "perm:agents.write"},
    {"POST /admin/agents/enrollment-token/create", "perm:agents.write"},
    {"POST /admin/agents/enrollment-token/revoke", "perm:agents.write"},
    {"POST /admin/installation-apikey", "perm:agents.write"},
    {"POST /admin/agents/set-channel", "perm:agents.write"},
    {"POST /admin/fleet/promote", "perm:agents.write"},
    {"POST /admin/fleet/clear-halt", "perm:agents.write"},
    {"GET /admin/keys", "perm:keys.read"},
    {"POST /admin/keys/create", "perm:keys.write"},
    {"POST /admin/keys/revoke", "perm:keys.write"},
    {"POST /admin/keys/delete", "perm:keys.write"},
    {"POST /api/v1/agents/register", "agent-first"},
    {"GET /install-agent.sh", "public"},
    {"GET /agent/pellomar-agent_linux_amd64", "public"},
    {"GET /agent/SHA256SUMS", "public"},
    {"GET /agent/SHA256SUMS.sig", "public"},
    {"GET /agent/upgrade-key", "public"},
    {"GET /api/v1/agent/upgrade/{version}/binary", "agent-tenant"},
    {"GET /api/v1/agent/upgrade/{version}/SHA256SUMS", "agent-tenant"},
    {"GET /api/v1/agent/upgrade/{version}/SHA256SUMS.sig", "agent-tenant"},
    {"GET /scim/v2/ServiceProviderConfig", "scim"},
    {"GET /scim/v2/Users", "scim"},
    {"POST /scim/v2/Users", "scim"},
    {"GET /scim/v2/Users/{id}", "scim"},
    {"PATCH /scim/v2/Users/{id}", "scim"},
    {"DELETE /scim/v2/Users/{id}", "scim"},
    {"GET /scim/v2/Groups", "scim"},
    {"POST /scim/v2/Groups", "scim"},
    {"GET /scim/v2/Groups/{id}", "scim"},
    {"PATCH /scim/v2/Groups/{id}", "scim"},
    {"DELETE /scim/v2/Groups/{id}", "scim"},
    {"GET /admin/support", "perm:system.read"},
    {"GET /admin/support/bundle.zip", "perm:system.read"},
    {"GET /admin/doctor", "perm:system.read"},
    {"GET /admin/idp", "sso:idp.write"},
    {"POST /admin/idp", "sso:idp.write"},
    {"POST /admin/idp/test", "sso:idp.write"},
    {"POST /admin/idp/mappings", "sso:idp.write"},
    {"POST /admin/idp/mappings/delete", "sso:idp.write"},
    {"GET /login/oidc", "public"},
    {"GET /login/oidc/callback", "public"},
    {"GET /admin/storage", "perm:storage.read"},
    {"POST /admin/storage", "perm:storage.write"},
    {"GET /admin/kms", "perm:storage.read"},
    {"POST /admin/kms", "perm:storage.write"},
    {"POST /admin/kms/test", "perm:storage.write"},
    {"POST /admin/kms/rotate", "perm:storage.write"},
    {"GET /admin/saml", "sso:saml.write"},
    {"POST /admin/saml", "sso:saml.write"},
    {"POST /admin/saml/upload", "sso:saml.write"},
    {"POST /admin/saml/test", "sso:saml.write"},
    {"GET /auth/saml/login", "public"},
    {"POST /auth/saml/acs", "public"},
    {"GET /auth/saml/metadata", "public"},
    {"GET /admin/backups/{id}/download", "perm:backup.download"},
    {"GET /api/v1/agent/backups/{id}/download", "agent"},
    {"POST /api/v1/agent/backup/{id}/row-count-manifest", "agent"},
    {"POST /api/v1/agent/restore-test", "agent"},
    {"POST /api/v1/agent/drill/claim", "agent"},
    {"POST /api/v1/agent/drill/{id}/complete", "agent"},
    {"POST /api/v1/agent/restore-to-db/claim", "agent"},
    {"POST /api/v1/agent/restore-to-db/{id}/complete", "agent"},
    {"GET /admin/alerts", "perm:alerts.read"},
    {"POST /admin/alerts/channel/create", "perm:alerts.write"},
    {"POST /admin/alerts/channel/update", "perm:alerts.write"},
    {"POST /admin/alerts/channel/delete", "perm:alerts.write"},
    {"POST /admin/alerts/channel/test", "perm:alerts.write"},
    {"POST /admin/alerts/channel/test-draft", "perm:alerts.write"},
    {"POST /admin/alerts/rule/create", "perm:alerts.write"},
    {"POST /admin/alerts/rule/update", "perm:alerts.write"},
    {"POST /admin/alerts/rule/delete", "perm:alerts.write"},
    {"GET /admin/storage-forecast", "perm:storage.read"},
    {"POST /admin/storage-forecast/quota", "perm:storage.write"},
    {"GET /api/v1/storage-forecast", "token:storage.read"},
    {"GET /admin/approval", "perm:approval.read"},
    {"POST /admin/approval/decide", "perm:approval.manage"},
    {"POST /admin/approval/cancel", "perm:approval.read"},
    {"POST /admin/approval/solo", "perm:approval.manage"},
    {"POST /admin/approval/execute", "perm:approval.manage"},
    {"GET /admin/retention", "perm:retention.read"},
    {"POST /admin/retention/save", "perm:retention.write"},
    {"POST /admin/retention/legal-hold", "perm:retention.write"},
    {"POST /admin/retention/prune", "perm:retention.write"},
    {"PUT /api/v1/agent/pitr/wal/{filename}", "agent"},
    {"GET /api/v1/agent/pitr/wal/segments", "agent"},
    {"GET /api/v1/agent/wal/segments", "agent"},
    {"GET /api/v1/agent/pitr/wal/{filename}", "agent"},
    {"POST /api/v1/agent/pitr/wal/cleanup", "agent"},
    {"POST /api/v1/agent/pitr/basebackups", "agent"},
    {"POST /api/v1/agent/pitr/basebackups/claim", "agent"},
    {"POST /api/v1/agent/pitr/basebackups/complete", "agent"},
    {"PUT /api/v1/agent/pitr/basebackups/{id}/upload", "agent"},
    {"POST /api/v1/agent/pitr/basebackups/{id}/upload/init", "agent"},
    {"PUT /api/v1/agent/pitr/basebackups/{id}/upload/part/{partNumber}", "agent"},
    {"POST /api/v1/agent/pitr/basebackups/{id}/upload/complete", "agent"},
    {"DELETE /api/v1/agent/pitr/basebackups/{id}/upload", "agent"},
    {"GET /api/v1/agent/pitr/basebackups/{id}/download", "agent"},
    {"POST /admin/jobs/cancel", "perm:jobs.manage"},
    {"POST /admin/jobs/pause", "perm:jobs.manage"},
    {"POST /admin/jobs/resume", "perm:jobs.manage"},
    {"POST /admin/jobs/retry", "perm:jobs.manage"},
    {"POST /admin/jobs/trigger", "perm:jobs.trigger"},
    {"GET /admin/jobs/{id}/proof.pdf", "perm:jobs.read"},
    {"GET /admin/jobs", "perm:jobs.read"},
    {"GET /admin/jobs/{id}", "perm:jobs.read"},
    {"POST /admin/databases/auto-drill", "perm:databases.write"},
    {"GET /admin/databases", "perm:databases.read"},
    {"POST /admin/databases/pause", "perm:databases.write"},
    {"POST /admin/databases/resume", "perm:databases.write"},
    {"POST /admin/databases/schedule", "perm:databases.write"},
    {"GET /admin/databases/run-status", "perm:databases.read"},
    {"POST /admin/databases/actions", "session"},
    {"POST /api/v1/databases/actions", "token"},
    {"GET /admin/dashboard", "session"},
    {"POST /admin/dashboard/backup-now", "perm:jobs.trigger"},
    {"POST /admin/dashboard/retry", "perm:jobs.manage"},
    {"POST /admin/dashboard/backup-now-bulk", "perm:jobs.trigger"},
    {"GET /admin/status-strip", "session"},
    {"GET /admin/recoverability", "perm:recoverability.read"},
    {"GET /admin/dashboard/history.csv", "perm:databases.read"},
    {"POST /api/v1/agent/pitr/restores/claim", "agent"},
    {"POST /api/v1/agent/pitr/restores/complete", "agent"},
    {"POST /admin/databases/{id}/pitr/restore", "perm:jobs.trigger"},
    {"POST /admin/databases/{id}/pitr/activate", "perm:jobs.trigger"},
    {"POST /admin/databases/{id}/pitr/wal-toggle", "perm:jobs.trigger"},
    {"POST /admin/databases/{id}/pitr/rebasebackup", "perm:jobs.trigger"},
    {"GET /admin/databases/{id}/pitr", "perm:databases.read"},
    {"GET /api/v1/databases/{id}/pitr/status", "perm:databases.read"},
    {"GET /api/v1/databases/{id}/pitr/coverage", "perm:databases.read"},
    {"GET /api/v1/databases/{id}/pitr", "token:databases.read"},
    {"GET /api/v1/databases/{id}/pitr-coverage", "token:databases.read"},
    {"POST /api/v1/databases/{id}/pitr/restore", "token:jobs.trigger"},
    {"POST /api/v1/databases/{id}/pitr/activate", "token:jobs.trigger"},
    {"GET /api/v1/agent/pitr/mysql/binlogs", "agent"},
    {"POST /api/v1/agent/pitr/mysql/binlogs/cleanup", "agent"},
    {"PUT /api/v1/agent/pitr/mysql/binlogs/{filename}", "agent"},
    {"GET /api/v1/agent/pitr/mysql/binlogs/{filename}", "agent"},
    {"POST /api/v1/agent/pitr/mysql/basebackups", "agent"},
    {"POST /api/v1/agent/pitr/mysql/basebackups/claim", "agent"},
    {"POST /api/v1/agent/pitr/mysql/basebackups/complete", "agent"},
    {"PUT /api/v1/agent/pitr/mysql/basebackups/{id}/upload", "agent"},
    {"GET /api/v1/agent/pitr/mysql/basebackups/{id}/download", "agent"},
    {"POST /api/v1/agent/pitr/mysql/restores", "agent"},
    {"POST /api/v1/agent/pitr/mysql/restores/claim", "agent"},
    {"POST /api/v1/agent/pitr/mysql/restores/complete", "agent"},
    {"GET /admin/compliance", "perm:compliance.read"},
    {"POST /admin/compliance/targets/save", "perm:compliance.write"},
    {"GET /admin/compliance/export.csv", "perm:compliance.read"},
    {"GET /admin/compliance/export.pdf", "perm:compliance.read"},
    {"GET /admin/compliance/export.json", "perm:compliance.read"},
    {"GET /admin/recoverability/export.json", "perm:recoverability.read"},
    {"GET /api/v1/recoverability", "token:recoverability.read"},
    {"GET /api/v1/compliance-report", "token:compliance.read"},
    // The metrics endpoint and the API document.
    {"GET /metrics", "token:system.read"},
    {"GET /api/v1/openapi.json", "public"},
    // Restores into a new database and of single tables.
    {"GET /admin/databases/{id}/restore-to-db", "perm:databases.read"},
    {"POST /admin/databases/{id}/restore-to-db", "perm:jobs.trigger"},
    {"POST /api/v1/databases/{id}/restore-to-db", "token:jobs.trigger"},
    {"GET /api/v1/restore-to-db/jobs", "token:jobs.read"},
    {"GET /admin/databases/{id}/table-pitr", "perm:databases.read"},
    {"GET /admin/databases/{id}/table-pitr/tables.json", "perm:databases.read"},
    {"POST /admin/databases/{id}/table-pitr", "perm:jobs.trigger"},
    {"POST /api/v1/databases/{id}/table-pitr", "token:jobs.trigger"},
    {"GET /api/v1/table-pitr/jobs", "token:jobs.read"},
    {"POST /api/v1/agent/table-pitr/claim", "agent"},
    {"POST /api/v1/agent/table-pitr/{id}/complete", "agent"},
    {"GET /api/v1/databases", "token:databases.read"},
    {"GET /api/v1/agents", "token:agents.read"},
    {"GET /api/v1/jobs", "token:jobs.read"},
    {"GET /api/v1/jobs/{id}", "token:jobs.read"},
    {"GET /api/v1/backups", "token:databases.read"},
    {"POST /api/v1/databases/{id}/backup-now", "token:jobs.trigger"},
    {"POST /api/v1/databases/{id}/drill", "token:jobs.trigger"},
    {"GET /api/v1/retention", "token:retention.read"},
    {"GET /api/v1/compliance-targets", "token:compliance.read"},
    {"PUT /api/v1/compliance-targets", "token:compliance.write"},
    {"GET /api/v1/alerts/rules", "token:alerts.read"},
    {"GET /api/v1/alerts/history", "token:alerts.read"},
    {"GET /api/v1/storage-targets", "token:storage.read"},
};

// What an identity brings.
enum class kind { Anonymous, Session, Pending, Token, DeadToken, SCIM, InstallKey, Agent, StrangeAgentKey };

// One column of the matrix. The cookie and headers are what the server gets to see; the kind and
// role are what admits() works from. The two halves are filled in separately and must describe the
// same caller, or the expected answers are wrong. The entries are built by position, so the order
// of the fields matters.
struct identity {
  std::string name;
  // DeadToken appears in no branch of admits(), so only public routes are expected to let it
  // through.
  kind k = kind::Anonymous;
  std::string role;  // a session's or a token's effective role
  // The value of the session cookie; when empty, no cookie is sent.
  std::string cookie;
  // Sent unchanged with each request: a bearer token, or the installation and agent keys.
  std::map<std::string, std::string> headers;
};

// A permission that the seeded matrix does not list is held by nobody.
bool holds(const std::string& role, const std::string& permission) {
  auto it = test::kSeededPermissionMatrix.find(permission);
  return it != test::kSeededPermissionMatrix.end() && it->second.count(role) == 1;
}

// Whether the rule lets the identity through; an unknown rule is a failure
// of the table, reported by the caller.
std::optional<bool> admits(std::string_view rule, const identity& id) {
  // Splits at the first colon: "perm:users.read" gives the head "perm" and the permission
  // "users.read". A rule without a colon is its own head and leaves the permission empty.
  const auto colon = rule.find(':');
  const std::string_view head = rule.substr(0, colon);
  const std::string permission(colon == std::string_view::npos ? "" : rule.substr(colon + 1));
  // The plain words are compared with the whole rule and not with its head, so that "session:x"
  // ends up as unknown instead of passing for "session".
  if (rule == "public") return true;
  if (rule == "session") return id.k == kind::Session;
  // Apart from public, the only rule that admits a session whose second factor is still owed.
  if (rule == "pending") return id.k == kind::Session || id.k == kind::Pending;
  // A rule with nothing after the colon is not accepted, so a permission guard that names no
  // permission surfaces as an unknown rule. The 503 of air-gap mode is not modelled, so the
  // expectation for sso rules holds only for a server outside that mode.
  if ((head == "perm" || head == "sso") && !permission.empty()) {
    return id.k == kind::Session && holds(id.role, permission);
  }
  // The role here is the one the token can act with, not the one it was issued with: the admin
  // token of a demoted creator is looked up as a viewer.
  if (head == "token" && !permission.empty()) return id.k == kind::Token && holds(id.role, permission);
  // No permission is looked at, so even a viewer's token is expected to pass this guard.
  if (rule == "token") return id.k == kind::Token;
  if (rule == "scim") return id.k == kind::SCIM;
  if (rule == "agent") return id.k == kind::Agent;
  // The installation key is enough by itself, but not together with an agent key that is unknown,
  // so StrangeAgentKey is left out.
  if (rule == "agent-first") return id.k == kind::Agent || id.k == kind::InstallKey;
  // Here the unknown agent key does no harm. This difference from the rule above is why
  // StrangeAgentKey is a kind apart from InstallKey.
  if (rule == "agent-tenant") {
    return id.k == kind::Agent || id.k == kind::InstallKey || id.k == kind::StrangeAgentKey;
  }
  // Kept apart from false, because a mistyped rule would otherwise read as one that refuses
  // everybody.
  return std::nullopt;
}

// The rule a route's declaration amounts to, in kRouteRules' words.
std::string declaredRule(const Route& r) {
  // Without a default label, the compiler can warn when Guard gains a value that has no word here.
  switch (r.guard) {
    case Guard::Public:
      return "public";
    case Guard::Session:
      return "session";
    case Guard::PendingSession:
      return "pending";
    case Guard::Permission:
      // The permission is part of the word, so the comparison with the row catches a changed
      // permission as well as a changed guard.
      return "perm:" + r.permission;
    case Guard::SSOAdminPermission:
      return "sso:" + r.permission;
    // With an empty permission this gives "token:", which admits() does not know, so it cannot be
    // mistaken for the bare "token" of the bulk guard.
    case Guard::APIToken:
      return "token:" + r.permission;
    case Guard::APITokenBulk:
      return "token";
    case Guard::SCIMToken:
      return "scim";
    case Guard::AgentKey:
      return "agent";
    case Guard::AgentFirstContact:
      return "agent-first";
    case Guard::AgentTenant:
      return "agent-tenant";
  }
  // Reached only by a value that has no case above. Since admits() does not know "?", such a route
  // fails the test even if a row repeats it.
  return "?";
}

// Seeds the callers that form the columns: sessions, API tokens, a SCIM token and combinations of
// agent keys. Each is stored in ids_ together with the role it is expected to act with, and the
// test then only replays them. The server, the database pool and the helpers for sessions come
// from ConsoleTest.
class AccessMatrix : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // A fatal failure in the base class leaves only that function, so without this check the
    // seeding would go on with a console that was not set up.
    if (HasFatalFailure()) return;
    const auto owner = seed("owner@example.com", "owner");
    // Has to be set before seedIn() and the seeding of the keys below, which put everything into
    // this tenant.
    tenant_ = owner.tenant;
    ids_.push_back({"anonymous", kind::Anonymous});
    addSession("owner", owner, kind::Session);
    // One signed-in member for each further role, so that every role is checked through a session.
    for (const char* role : {"admin", "operator", "auditor", "viewer"}) {
      addSession(role, seedIn(std::string(role) + "@example.com", role), kind::Session);
    }
    // Scopes narrow a member to chosen databases; at the guard they change
    // nothing.
    const auto scoped = seedIn("scoped@example.com", "operator");
    // The scope needs a database to point at. The column still expects the answers of an operator
    // without scopes, so a guard that took scopes into account would show up as a difference.
    auto db = test::seed_database(pool(), ctx(), {.tenant = tenant_, .name = "app"});
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(core().svc().scopes().SetUserScopes(ctx(), scoped.id, tenant_, {*db}).ok());
    addSession("scoped operator", scoped, kind::Session);
    // The same user as in the owner's column, so a different answer can come only from the second
    // factor and not from the role.
    addSession("owner, second factor owed", owner, kind::Pending);
    // Expects the same answers as the first owner, because the rules speak of the role and not of
    // the tenant. Whose data a route would return is not tested here.
    addSession("owner of another tenant", seed("stranger@example.com", "owner"), kind::Session);

    // The creator is an owner, so nothing is cut from these tokens and the effective role, the
    // last argument, equals the role they are issued with.
    for (const char* role : {"viewer", "operator", "admin"}) {
      addToken(std::string(role) + " token", role, owner, kind::Token, role);
    }
    // A token acts with no more than its creator holds now.
    const auto demoted = seedIn("demoted@example.com", "admin");
    // The token is created while its creator is still an admin, and the membership is lowered
    // afterwards. The column thus shows that the limit is applied when the token is used and not
    // fixed when it is issued: issued as "admin", it must act as "viewer".
    addToken("admin token of a demoted creator", "admin", demoted, kind::Token, "viewer");
    exec("UPDATE memberships SET role = 'viewer' WHERE user_id = $1", demoted.id);
    const auto disabled = seedIn("disabled@example.com", "admin");
    // The effective role stays empty, as no rule asks for the role of a dead token. Here too the
    // creator is changed only after the token exists.
    addToken("admin token of a disabled creator", "admin", disabled, kind::DeadToken, "");
    exec("UPDATE users SET is_active = false WHERE id = $1", disabled.id);

    // The store is given the SHA-256 of the secret, while the header below carries the secret
    // itself. Both must come from the same text, or the rows of the scim rule would show this
    // column as refused.
    auto scim = core().svc().scimTokens().CreateSCIMToken(
        ctx(), tenant_, "idp", "admin", platform::crypto::sha256_hex("scim-tok"), "scim-tok", owner.id, std::nullopt);
    ASSERT_TRUE(scim.ok()) << scim.error().message();
    ids_.push_back({"scim token", kind::SCIM, "", "", {{"Authorization", "Bearer scim-tok"}}});

    // The agent key seeded next is the one that the "agent" column sends; "k-none" further down is
    // never stored.
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant_, kInstall).ok());
    ASSERT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(),
                                                  {.tenant = tenant_, .id = tenant_.str() + "-m1", .key = "k-m1"})
                    .ok());
    // These three columns share the installation key and differ only in X-Agent-Key: absent,
    // known, unknown. In that order the rule agent expects no, yes, no; agent-first yes, yes, no;
    // and agent-tenant yes, yes, yes.
    ids_.push_back({"installation key", kind::InstallKey, "", "", {{"X-API-Key", kInstall}}});
    ids_.push_back({"agent", kind::Agent, "", "", {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m1"}}});
    ids_.push_back({"installation key, unknown agent key",
                    kind::StrangeAgentKey,
                    "",
                    "",
                    {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-none"}}});
  }

  // Adds a member to tenant_. GoogleTest's ASSERT macros need a function that returns nothing, so
  // a failure is recorded with EXPECT and an empty user is returned in its place.
  authifadapter::testing::SeededUser seedIn(const std::string& email, const std::string& role) {
    auto u = test::seed_user(
        pool(), ctx(), {.tenant = tenant_, .email = email, .password_hash = testing::testPasswordHash(), .role = role});
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message());
    return u.ok() ? *u : authifadapter::testing::SeededUser{};
  }
  // The expected role is read back from the stored membership, so it is the one in force at the
  // time of this call; a later change of the membership would leave the column out of date. A
  // failed ASSERT leaves only this function, and SetUp goes on, but GoogleTest does not run the
  // test body after a fatal failure in SetUp.
  void addSession(const std::string& name, const authifadapter::testing::SeededUser& u, kind k) {
    auto role = core().svc().users().GetMembershipRole(ctx(), u.id, u.tenant);
    ASSERT_TRUE(role.ok()) << name;
    // Whether the second factor is still owed is settled by the flag given to sessionToken, so it
    // has to follow from the same kind that admits() looks at.
    ids_.push_back({name, k, *role, sessionToken(u, k == kind::Pending), {}});
  }
  // `role` is what the token is issued with, `effective` what it should be able to do given the
  // state of its creator. Only the second goes into the column, so a caller that passes the wrong
  // one changes the expectation and not the token.
  void addToken(const std::string& name, const std::string& role, const authifadapter::testing::SeededUser& creator,
                kind k, const std::string& effective) {
    // The number of columns so far makes each secret unique, since every token that is added
    // lengthens the list. Nine columns stand before the first token, which is therefore
    // "plm-tok-9", and the next one is "plm-tok-10".
    const std::string token = "plm-tok-" + std::to_string(ids_.size());
    // The first eight characters are "plm-tok-" for every token made here, so this argument is the
    // same each time and the hash is what differs.
    auto t = core().svc().apiTokens().CreateAPIToken(ctx(), creator.tenant, name, platform::crypto::sha256_hex(token),
                                                     token.substr(0, 8), role, creator.id, std::nullopt);
    ASSERT_TRUE(t.ok()) << t.error().message();
    ids_.push_back({name, k, effective, "", {{"Authorization", "Bearer " + token}}});
  }

  // Both stored as the tenant's key and sent in the headers, so the two cannot drift apart.
  static constexpr const char* kInstall = "plm-install-aaaa";
  // The tenant of the first owner, which nearly all the columns belong to.
  UUID tenant_;
  // The columns in the order in which they were added, which is also the order in a printed row.
  // Its size serves addToken as a counter as well.
  std::vector<identity> ids_;
};

// Works in two stages. First the rules are compared with the declarations of the routes, so that a
// missing, doubled or outdated row is reported by its pattern. Then the handlers are replaced by
// probes, each identity is sent to each route, and the answer is compared with admits(). The cells
// of a route are gathered into one message, so a failure shows how all the other callers fared.
TEST_F(AccessMatrix, EveryRouteAdmitsExactlyWhomItsRuleNames) {
  // Held as an object of its own, because the handlers and CSRF settings in it are replaced below,
  // before the routes are registered.
  RouteTable table = server_->routeTable();
  std::map<std::string, std::string> rules;
  for (const auto& r : kRouteRules) {
    // emplace keeps the first row and returns false for a second one with the same pattern, which
    // a plain assignment would silently let win.
    EXPECT_TRUE(rules.emplace(std::string(r.pattern), std::string(r.rule)).second) << "row twice: " << r.pattern;
  }
  // The table and the route table name the same routes and the same rules.
  std::string missing;
  std::set<std::string> registered;
  for (Route& r : table) {
    registered.insert(r.pattern);
    auto it = rules.find(r.pattern);
    if (it == rules.end()) {
      // Written in the form of a row of kRouteRules, for example {"GET /admin/users",
      // "perm:users.read"}, and gathered so that one run names all the missing ones.
      missing += "    {\"" + r.pattern + "\", \"" + declaredRule(r) + "\"},\n";
      continue;
    }
    EXPECT_EQ(it->second, declaredRule(r)) << r.pattern << ": the route's guard and its row differ";
    // An identity without any credentials will do, because whether a rule is known does not depend
    // on who asks.
    EXPECT_TRUE(admits(it->second, identity{}).has_value()) << r.pattern << ": unknown rule " << it->second;
    if (!r.permission.empty()) {
      // For a permission missing from the matrix holds() says no for every role, so a misspelt
      // name would make a refusal of everybody look right. This check catches it by name.
      EXPECT_EQ(test::kSeededPermissionMatrix.count(r.permission), 1u) << r.pattern << ": " << r.permission;
    }
  }
  // Not fatal, so the second stage still runs for the routes that do have a row.
  EXPECT_EQ(missing, "") << "routes without a row in kRouteRules";
  // The opposite direction: a route that is removed or renamed must take its row with it.
  for (const auto& [pattern, rule] : rules) {
    EXPECT_EQ(registered.count(pattern), 1u) << "a row for no route: " << pattern;
  }
  // Every handler answers with its own pattern, so a request that the
  // router sent elsewhere is told apart from one that got through.
  for (Route& r : table) {
    // The pattern is copied into the probe, so its answer does not depend on the table's entry.
    r.handler = [pattern = r.pattern](http::ResponseWriter& w, http::Request&) {
      http::write_text(w, 200, "reached " + pattern);
    };
    // Replaces the check that the route declares. With the real one, a write sent without a token
    // would be refused even for a session with the right role, and the cell would no longer speak
    // of the guard alone.
    if (needsCSRFDecision(r)) r.csrf = csrfInHandler("the probe stands in for the check and the handler");
  }
  http::Router router;
  // Has to come after the loop above, since the probes must be in the table when it is registered.
  registerRoutes(router, server_->core(), table);
  const http::Handler h = server_->core().chain(router.handler());

  // Counts the requests actually made, for the comparison at the end.
  int cells = 0;
  for (const Route& r : table) {
    auto it = rules.find(r.pattern);
    // Already reported as missing above, and without a rule there is nothing to expect.
    if (it == rules.end()) continue;
    bool differs = false;
    // Filled for every route but printed only when one of its cells differs.
    std::ostringstream row;
    row << r.pattern << " [" << it->second << "]\n";
    for (const identity& id : ids_) {
      // An unknown rule, reported in the first stage, counts as a refusal here.
      const bool want = admits(it->second, id).value_or(false);
      // A new browser for each request, so that a cookie set by one answer cannot reach the next
      // identity.
      Browser b(h);
      // The session token goes straight into the cookie jar, so no sign-in request is needed.
      if (!id.cookie.empty()) b.jar["pellomar_session"] = id.cookie;
      // The body stays empty, as the probes read none.
      const Answer a = b.send(methodOf(r.pattern), pathOf(r.pattern), "", id.headers);
      // A status of 200 alone would not do: the text must also name this very route, or a probe
      // reached by mistake would count as admission.
      const bool got = a.status == 200 && a.text() == "reached " + r.pattern;
      // A probe answered, but that of another pattern, so the router preferred a different route
      // for this path. Without this message the cell would look like an ordinary refusal by the
      // guard.
      if (a.status == 200 && a.body.rfind("reached ", 0) == 0 && !got) {
        ADD_FAILURE() << r.pattern << " was routed to " << a.text();
      }
      ++cells;
      // Only noted here, so that the loop goes on and the row covers all identities.
      differs |= got != want;
      // Differing cells are marked with "!!". The status is printed along with them because any
      // answer other than the probe's own counts as refused, be it a redirect, an error or a wrong
      // path.
      row << "  " << (got == want ? "   " : "!! ") << id.name << ": " << (got ? "admitted" : "refused") << " ("
          << a.status << ")"
          << (got == want ? ""
              : want      ? ", expected admitted"
                          : ", expected refused")
          << "\n";
    }
    EXPECT_FALSE(differs) << row.str();
  }
  // Guards against routes that were passed over: with the 18 identities from SetUp, 10 routes have
  // to give 180 cells. A route without a row makes the count fall short too.
  EXPECT_EQ(cells, static_cast<int>(table.size() * ids_.size()));
}

}  // namespace
}  // namespace pellomar::api
