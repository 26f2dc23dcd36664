// Whether a caller reaches objects that are not its own. The guard matrix
// (access_matrix_test.cpp) stops at the guard; ownership is decided inside
// the handlers, against rows, so this test runs the real Server with every
// handler over a database holding three sets of the same objects: the
// caller's own, another agent's of the same tenant, and another tenant's.
//
// Every route that names an object in its path has a row: it is sent with
// the ids of each foreign set, which must answer 404, and then with the
// caller's own ids, which must answer something else. The second request
// shows that the first was refused for its owner and not for its shape. A
// route with an id in its path and no row fails the test. Forms and reports
// that carry the id in their body have rows of their own, and after all of
// them the other tenant's rows must be as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/server_testing.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/scim_token_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::methodOf;

// The value decides which credentials send() attaches: Session sets the session cookie and adds a
// CSRF token unless the method is GET, Token and SCIM each send a bearer token, and Agent sends
// the installation key together with the agent key. The switch there has no default branch, so a
// new value without a case of its own would send its request with no credentials.
enum class caller { Session, Token, SCIM, Agent };

// The objects one owner holds; the names are the placeholders of the rows.
struct objects {
  // The key is the placeholder's name without braces: ids["pgdb"] replaces {pgdb} in a row. A name
  // that is absent here stays in the request as literal text. That is what happens to {csrf},
  // which no set holds and which send() replaces itself.
  std::map<std::string, std::string> ids;
};

// The tables below fill this struct by position, so the order of the fields is part of their
// meaning. A row may stop early, and the remaining fields then keep their defaults: no agent
// scope, a refusal of 404, and no demand on redirect target or text. A new field belongs at the
// end, since one in the middle would shift the values of the existing rows.
struct ownershipRow {
  // The string must equal the registered pattern exactly, because the tests look it up in the
  // server's route table. It is also the source of the request's method, which send() takes from
  // it through methodOf. The path of the request comes from target, not from here.
  std::string pattern;  // as in the route table
  caller who;
  // fill() writes the ids of one set into this text before it is sent, so a single row serves for
  // the caller's own objects and for foreign ones. Where the path names only a file, as for WAL
  // segments and binlogs, the owned object is the database in the query or in a header.
  std::string target;  // the path with placeholders, and a query
  std::string body;
  std::map<std::string, std::string> headers;  // values may hold placeholders
  // checkRows() reads this flag and, when it is set, also sends the row with the ids of
  // otherAgent_. Rows for a session or a token leave it false, because the signed-in owner may
  // reach the objects of both agents in its tenant.
  bool agentScoped = false;                    // also refused to another agent of the tenant
  // How a foreign object is refused where its Part names another answer
  // than 404 (a redirect also by its target).
  int refusal = 404;
  // Empty means that the redirect target is not checked. The text may hold placeholders, which
  // checkRows() fills with the ids of the foreign set just sent: the row for /admin/agents/config
  // expects to be sent back to the page of the very agent id it named.
  std::string location;
  // checkRows() looks for this text in the body and skips the check when it is empty. It is what
  // tells a refusal from a success where the status cannot, as for /admin/scim/revoke, whose
  // refusal has status 200. In the scope test it counts only for rows with refusal 0, and there it
  // may stand in the body or in the redirect target.
  std::string says;  // a text the refusal carries
};

// The tables below copy these strings while they are being initialised. Objects at namespace scope
// are initialised in the order of their definition within a file, so both constants have to stay
// above the tables.
const std::string kJSON = "application/json";
const std::string kOctets = "application/octet-stream";

// {backup} a finished backup, {pending} one still running, {request} a
// claimed backup request, {drill}, {rtd} and {tpitr} running jobs claimed by
// the owner's agent, {pbb} and {mbb} claimed base backups, {pgdb} and {mydb}
// the owner's databases, {agent} its agent, {user} and {group} SCIM objects,
// {channel} an alert channel and {rule} an alert rule on it;
// {pbbdone} is a base backup already uploaded, {waiting} a pending backup
// request, {queued} and {failed} drills, {member} a member, {token} and
// {scimtoken} tokens.
const std::vector<ownershipRow> kOwnershipRows = {
    // The agent link.
    {"PUT /api/v1/agent/backup/{id}/upload",
     caller::Agent,
     "/api/v1/agent/backup/{pending}/upload",
     "x",
     {{"Content-Type", kOctets}},
     true},
    {"GET /api/v1/agent/backups/{id}/presigned-url",
     caller::Agent,
     "/api/v1/agent/backups/{pending}/presigned-url",
     "",
     {},
     true},
    {"POST /api/v1/agent/backup-requests/{id}/complete",
     caller::Agent,
     "/api/v1/agent/backup-requests/{request}/complete",
     R"({"success":true})",
     {{"Content-Type", kJSON}},
     true},
    {"GET /api/v1/agent/backups/{id}/download", caller::Agent, "/api/v1/agent/backups/{backup}/download", "", {}, true},
    {"POST /api/v1/agent/backup/{id}/row-count-manifest",
     caller::Agent,
     "/api/v1/agent/backup/{backup}/row-count-manifest",
     R"({"version":1,"table_count":0,"tables":[]})",
     {{"Content-Type", kJSON}},
     true},
    {"POST /api/v1/agent/drill/{id}/complete",
     caller::Agent,
     "/api/v1/agent/drill/{drill}/complete",
     R"({"success":false,"error":"probe"})",
     {{"Content-Type", kJSON}},
     true},
    {"POST /api/v1/agent/restore-to-db/{id}/complete",
     caller::Agent,
     "/api/v1/agent/restore-to-db/{rtd}/complete",
     R"({"success":false,"error":"probe"})",
     {{"Content-Type", kJSON}},
     true,
     409},
    {"POST /api/v1/agent/table-pitr/{id}/complete",
     caller::Agent,
     "/api/v1/agent/table-pitr/{tpitr}/complete",
     R"({"success":false,"error":"probe"})",
     {{"Content-Type", kJSON}},
     true,
     409},
    {"PUT /api/v1/agent/pitr/wal/{filename}",
     caller::Agent,
     "/api/v1/agent/pitr/wal/000000010000000000000002",
     "x",
     {{"Content-Type", kOctets}, {"X-Database-ID", "{pgdb}"}},
     true},
    {"GET /api/v1/agent/pitr/wal/{filename}",
     caller::Agent,
     "/api/v1/agent/pitr/wal/000000010000000000000001?database_id={pgdb}",
     "",
     {},
     true},
    {"PUT /api/v1/agent/pitr/basebackups/{id}/upload",
     caller::Agent,
     "/api/v1/agent/pitr/basebackups/{pbb}/upload",
     "x",
     {{"Content-Type", kOctets}},
     true},
    {"POST /api/v1/agent/pitr/basebackups/{id}/upload/init",
     caller::Agent,
     "/api/v1/agent/pitr/basebackups/{pbb}/upload/init",
     R"({})",
     {{"Content-Type", kJSON}},
     true},
    {"PUT /api/v1/agent/pitr/basebackups/{id}/upload/part/{partNumber}",
     caller::Agent,
     "/api/v1/agent/pitr/basebackups/{pbb}/upload/part/1",
     "x",
     {{"Content-Type", kOctets}, {"X-Upload-ID", "u1"}},
     true},
    {"POST /api/v1/agent/pitr/basebackups/{id}/upload/complete",
     caller::Agent,
     "/api/v1/agent/pitr/basebackups/{pbb}/upload/complete",
     R"({"upload_id":"u1","parts":[{"part_number":1,"etag":"e1"}]})",
     {{"Content-Type", kJSON}},
     true},
    {"DELETE /api/v1/agent/pitr/basebackups/{id}/upload",
     caller::Agent,
     "/api/v1/agent/pitr/basebackups/{pbb}/upload",
     "",
     {{"X-Upload-ID", "u1"}},
     true},
    {"GET /api/v1/agent/pitr/basebackups/{id}/download",
     caller::Agent,
     "/api/v1/agent/pitr/basebackups/{pbbdone}/download",
     "",
     {},
     true},
    {"PUT /api/v1/agent/pitr/mysql/binlogs/{filename}",
     caller::Agent,
     "/api/v1/agent/pitr/mysql/binlogs/mysql-bin.000002",
     "x",
     {{"Content-Type", kOctets}, {"X-Database-ID", "{mydb}"}},
     true},
    {"GET /api/v1/agent/pitr/mysql/binlogs/{filename}",
     caller::Agent,
     "/api/v1/agent/pitr/mysql/binlogs/mysql-bin.000001?database_id={mydb}",
     "",
     {},
     true},
    {"PUT /api/v1/agent/pitr/mysql/basebackups/{id}/upload",
     caller::Agent,
     "/api/v1/agent/pitr/mysql/basebackups/{mbb}/upload",
     "x",
     {{"Content-Type", kOctets}},
     true},
    {"GET /api/v1/agent/pitr/mysql/basebackups/{id}/download",
     caller::Agent,
     "/api/v1/agent/pitr/mysql/basebackups/{mbb}/download",
     "",
     {},
     true},

    // Pages and forms of a signed-in owner.
    {"GET /admin/agents/{id}",
     caller::Session,
     "/admin/agents/{agent}",
     "",
     {},
     false,
     303,
     "/admin/agents?error=notfound"},
    {"GET /admin/backups/{id}/download", caller::Session, "/admin/backups/{backup}/download", "", {}},
    {"GET /admin/jobs/{id}", caller::Session, "/admin/jobs/{backup}?type=backup", "", {}},
    {"GET /admin/jobs/{id}/proof.pdf", caller::Session, "/admin/jobs/{drill}/proof.pdf?type=drill", "", {}},
    {"GET /admin/databases/{id}/pitr", caller::Session, "/admin/databases/{pgdb}/pitr", "", {}},
    {"GET /api/v1/databases/{id}/pitr/status", caller::Session, "/api/v1/databases/{pgdb}/pitr/status", "", {}},
    {"GET /api/v1/databases/{id}/pitr/coverage", caller::Session, "/api/v1/databases/{pgdb}/pitr/coverage", "", {}},
    {"POST /admin/databases/{id}/pitr/restore",
     caller::Session,
     "/admin/databases/{pgdb}/pitr/restore",
     R"({"target_time":"2026-01-01T00:00:00Z","dry_run":true,"confirm_database_name":"x","csrf":"{csrf}"})",
     {{"Content-Type", kJSON}}},
    {"POST /admin/databases/{id}/pitr/activate",
     caller::Session,
     "/admin/databases/{pgdb}/pitr/activate",
     "",
     {},
     false,
     303,
     "/admin/databases?error=notfound"},
    {"POST /admin/databases/{id}/pitr/wal-toggle",
     caller::Session,
     "/admin/databases/{pgdb}/pitr/wal-toggle",
     "enabled=true",
     {},
     false,
     303,
     "/admin/databases?error=notfound"},
    {"POST /admin/databases/{id}/pitr/rebasebackup",
     caller::Session,
     "/admin/databases/{pgdb}/pitr/rebasebackup",
     "",
     {},
     false,
     303,
     "/admin/databases?error=notfound"},
    {"GET /admin/databases/{id}/restore-to-db", caller::Session, "/admin/databases/{pgdb}/restore-to-db", "", {}},
    {"POST /admin/databases/{id}/restore-to-db",
     caller::Session,
     "/admin/databases/{pgdb}/restore-to-db",
     "target_name=probe_copy",
     {}},
    {"GET /admin/databases/{id}/table-pitr", caller::Session, "/admin/databases/{pgdb}/table-pitr", "", {}},
    {"GET /admin/databases/{id}/table-pitr/tables.json",
     caller::Session,
     "/admin/databases/{pgdb}/table-pitr/tables.json",
     "",
     {}},
    {"POST /admin/databases/{id}/table-pitr",
     caller::Session,
     "/admin/databases/{pgdb}/table-pitr",
     "target_time=2026-01-01T00:00:00Z&tables=public.t&destination=new_table",
     {}},

    // The public API, with an administrator's token.
    {"GET /api/v1/jobs/{id}", caller::Token, "/api/v1/jobs/{backup}?job_type=Backup", "", {}},
    {"GET /api/v1/databases/{id}/pitr", caller::Token, "/api/v1/databases/{pgdb}/pitr", "", {}},
    {"GET /api/v1/databases/{id}/pitr-coverage", caller::Token, "/api/v1/databases/{pgdb}/pitr-coverage", "", {}},
    {"POST /api/v1/databases/{id}/pitr/restore",
     caller::Token,
     "/api/v1/databases/{pgdb}/pitr/restore",
     R"({"target_time":"2026-01-01T00:00:00Z","dry_run":true})",
     {{"Content-Type", kJSON}}},
    {"POST /api/v1/databases/{id}/pitr/activate",
     caller::Token,
     "/api/v1/databases/{pgdb}/pitr/activate",
     R"({})",
     {{"Content-Type", kJSON}}},
    {"POST /api/v1/databases/{id}/restore-to-db",
     caller::Token,
     "/api/v1/databases/{pgdb}/restore-to-db",
     R"({"target_name":"probe_copy"})",
     {{"Content-Type", kJSON}}},
    {"POST /api/v1/databases/{id}/table-pitr",
     caller::Token,
     "/api/v1/databases/{pgdb}/table-pitr",
     R"({"target_time":"2026-01-01T00:00:00Z","tables":["public.t"],"destination":"new_table"})",
     {{"Content-Type", kJSON}}},
    {"POST /api/v1/databases/{id}/backup-now",
     caller::Token,
     "/api/v1/databases/{pgdb}/backup-now",
     R"({})",
     {{"Content-Type", kJSON}},
     false,
     422},
    {"POST /api/v1/databases/{id}/drill",
     caller::Token,
     "/api/v1/databases/{pgdb}/drill",
     R"({})",
     {{"Content-Type", kJSON}}},

    // SCIM.
    {"GET /scim/v2/Users/{id}", caller::SCIM, "/scim/v2/Users/{user}", "", {}},
    {"PATCH /scim/v2/Users/{id}",
     caller::SCIM,
     "/scim/v2/Users/{user}",
     R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"replace","path":"active","value":true}]})",
     {{"Content-Type", "application/scim+json"}}},
    {"DELETE /scim/v2/Users/{id}", caller::SCIM, "/scim/v2/Users/{user}", "", {}},
    {"GET /scim/v2/Groups/{id}", caller::SCIM, "/scim/v2/Groups/{group}", "", {}},
    {"PATCH /scim/v2/Groups/{id}",
     caller::SCIM,
     "/scim/v2/Groups/{group}",
     R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"replace","path":"displayName","value":"probe"}]})",
     {{"Content-Type", "application/scim+json"}}},
    {"DELETE /scim/v2/Groups/{id}", caller::SCIM, "/scim/v2/Groups/{group}", "", {}},
};

// Forms and reports that name their object in the body. Run after the rows
// above: some of them delete or disable the owner's own objects.
const std::vector<ownershipRow> kBodyRows = {
    {"POST /admin/alerts/channel/update",
     caller::Session,
     "/admin/alerts/channel/update",
     "channel_id={channel}&type=webhook&name=probe&webhook_preset=generic",
     {},
     false,
     404,
     "",
     "Kanal nicht gefunden."},
    {"POST /admin/alerts/channel/test",
     caller::Session,
     "/admin/alerts/channel/test",
     "channel_id={channel}",
     {},
     false,
     404,
     "",
     "Kanal nicht gefunden."},
    {"POST /admin/alerts/rule/create",
     caller::Session,
     "/admin/alerts/rule/create",
     "name=probe&rule_type=backup_failed&channel_id={channel}",
     {},
     false,
     404,
     "",
     "Kanal nicht gefunden."},
    {"POST /admin/alerts/rule/update",
     caller::Session,
     "/admin/alerts/rule/update",
     "rule_id={rule}&name=probe&rule_type=backup_failed&channel_id={channel}",
     {},
     false,
     404,
     "",
     "nicht gefunden."},
    {"POST /admin/alerts/rule/delete",
     caller::Session,
     "/admin/alerts/rule/delete",
     "rule_id={rule}",
     {},
     false,
     404,
     "",
     "Regel nicht gefunden."},
    {"POST /admin/alerts/channel/delete",
     caller::Session,
     "/admin/alerts/channel/delete",
     "channel_id={channel}",
     {},
     false,
     404,
     "",
     "Kanal nicht gefunden."},
    {"POST /admin/jobs/trigger",
     caller::Session,
     "/admin/jobs/trigger",
     "kind=drill&database_id={pgdb}",
     {},
     false,
     404,
     "",
     "Datenbank nicht gefunden."},
    {"POST /admin/retention/save",
     caller::Session,
     "/admin/retention/save",
     "database_id={pgdb}&retention_days=30",
     {},
     false,
     404,
     "",
     "Datenbank nicht gefunden."},
    {"POST /api/v1/agent/backup/complete",
     caller::Agent,
     "/api/v1/agent/backup/complete",
     R"({"backup_id":"{pending}","status":"failed","error_message":"probe"})",
     {{"Content-Type", kJSON}},
     true,
     404,
     "",
     "backup not found or already completed"},
    {"POST /admin/agents/pause",
     caller::Session,
     "/admin/agents/pause",
     "agent_id={agent}",
     {},
     false,
     303,
     "/admin/agents?error=lifecycle"},
    {"POST /admin/agents/resume",
     caller::Session,
     "/admin/agents/resume",
     "agent_id={agent}",
     {},
     false,
     303,
     "/admin/agents?error=lifecycle"},
    {"POST /admin/agents/rename",
     caller::Session,
     "/admin/agents/rename",
     "agent_id={agent}&display_name=probe",
     {},
     false,
     303,
     "/admin/agents?error=rename"},
    {"POST /admin/agents/config",
     caller::Session,
     "/admin/agents/config",
     "agent_id={agent}&profile=balanced&compression=zstd",
     {},
     false,
     303,
     "/admin/agents/{agent}?error=config_save"},
    {"POST /admin/agents/reset-key",
     caller::Session,
     "/admin/agents/reset-key",
     "agent_id={agent}",
     {},
     false,
     303,
     "/admin/agents?error=key_reset"},
    {"POST /admin/users/role",
     caller::Session,
     "/admin/users/role",
     "user_id={member}&role=operator",
     {},
     false,
     303,
     "/admin/users?error=role"},
    {"POST /admin/users/toggle",
     caller::Session,
     "/admin/users/toggle",
     "user_id={member}",
     {},
     false,
     303,
     "/admin/users?error=toggle"},
    {"POST /admin/api-tokens/revoke", caller::Session, "/admin/api-tokens/revoke", "token_id={token}", {}},
    {"POST /admin/api-tokens/delete", caller::Session, "/admin/api-tokens/delete", "token_id={token}", {}},
    {"POST /admin/scim/revoke",
     caller::Session,
     "/admin/scim/revoke",
     "token_id={scimtoken}",
     {},
     false,
     200,
     "",
     "Token konnte nicht widerrufen werden."},
    {"POST /admin/jobs/pause", caller::Session, "/admin/jobs/pause", "job_type=Backup-Now&job_id={waiting}", {}},
    {"POST /admin/jobs/resume", caller::Session, "/admin/jobs/resume", "job_type=Backup-Now&job_id={waiting}", {}},
    {"POST /admin/jobs/cancel", caller::Session, "/admin/jobs/cancel", "job_type=Drill&job_id={queued}", {}},
    {"POST /admin/jobs/retry", caller::Session, "/admin/jobs/retry", "job_type=Drill&job_id={failed}", {}},
    {"POST /admin/dashboard/backup-now",
     caller::Session,
     "/admin/dashboard/backup-now",
     "database_id={pgdb}",
     {},
     false,
     303,
     "/admin/dashboard?trigger_error=database_not_found&db={pgdb}"},
    {"POST /admin/dashboard/retry",
     caller::Session,
     "/admin/dashboard/retry",
     "job_type=Drill&job_id={failed}",
     {},
     false,
     303,
     "/admin/dashboard?trigger_error=job_not_found"},
    {"POST /admin/databases/schedule",
     caller::Session,
     "/admin/databases/schedule",
     "database_id={pgdb}&schedule_hour=3",
     {}},
    {"POST /admin/databases/auto-drill",
     caller::Session,
     "/admin/databases/auto-drill",
     "database_id={pgdb}&auto_drill=on&interval_days=7",
     {}},
    {"POST /admin/databases/pause",
     caller::Session,
     "/admin/databases/pause",
     "database_id={pgdb}",
     {},
     false,
     303,
     "/admin/databases?error=lifecycle"},
    {"POST /admin/databases/resume",
     caller::Session,
     "/admin/databases/resume",
     "database_id={pgdb}",
     {},
     false,
     303,
     "/admin/databases?error=lifecycle"},
    {"POST /admin/retention/legal-hold",
     caller::Session,
     "/admin/retention/legal-hold",
     "database_id={pgdb}&hold=on",
     {}},
    {"POST /admin/users/delete",
     caller::Session,
     "/admin/users/delete",
     "user_id={member}",
     {},
     false,
     303,
     "/admin/users?error=delete"},
    {"POST /admin/agents/decommission",
     caller::Session,
     "/admin/agents/decommission",
     "agent_id={agent}",
     {},
     false,
     303,
     "/admin/agents?error=lifecycle"},
    {"POST /admin/agents/delete",
     caller::Session,
     "/admin/agents/delete",
     "agent_id={agent}",
     {},
     false,
     303,
     "/admin/agents?error=delete"},
};
// Routes with a parameter that names no object of an owner.
const std::set<std::string> kNoOwnedObject = {
    "GET /api/v1/agent/upgrade/{version}/binary",
    "GET /api/v1/agent/upgrade/{version}/SHA256SUMS",
    "GET /api/v1/agent/upgrade/{version}/SHA256SUMS.sig",
};

// Replaces each {name} for which the set has an id and leaves other text alone, including the
// empty JSON object {} and placeholders the set does not know. With pgdb = 7f,
// "database_id={pgdb}&hold=on" becomes "database_id=7f&hold=on". The same function serves paths,
// bodies, header values and expected redirect targets.
std::string fill(std::string text, const objects& o) {
  for (const auto& [name, id] : o.ids) {
    const std::string key = "{" + name + "}";
    // The search goes on behind the id just written, so inserted text is not searched again for
    // the same name, and a placeholder that occurs twice is replaced twice.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + id.size())) {
      text.replace(at, key.size(), id);
    }
  }
  return text;
}

// Gives an answer as one line, such as "303 -> /admin/agents?error=notfound" followed by up to 160
// characters of its text. The line is more than a report: checkRows() and normalized() compare
// answers through it, so its content decides what counts as the same answer. Changing the length
// or the parts shown changes the outcome of the tests and not just their messages.
std::string brief(const Answer& a) {
  std::string body = a.text().substr(0, 160);
  for (char& c : body) {
    if (c == '\n') c = ' ';
  }
  const std::string to = a.location();
  return std::to_string(a.status) + (to.empty() ? "" : " -> " + to) + " " + body;
}

// The fixture seeds three complete sets of objects and the credentials of one caller, who owns the
// first set. Requests go through send(), which is given the set whose ids to use while the
// credentials stay the same, so the sole difference between a foreign request and an own one is
// the ids. AccessScopes builds on this by exchanging the session and the token.
class AccessOwnership : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // A fatal assertion leaves just the function it stands in, so after a failed base SetUp
    // control would come back here and go on without a usable server or database. The check ends
    // this function too.
    if (HasFatalFailure()) return;
    const auto owner = seed("owner@example.com", "owner");
    const auto stranger = seed("stranger@example.com", "owner");
    ownTenant_ = owner.tenant;
    // The whole comparison rests on the two accounts lying in different tenants. If they shared
    // one, the set called foreign would belong to the caller's tenant and a 404 for it would prove
    // nothing about tenants.
    ASSERT_NE(ownTenant_, stranger.tenant);

    session_ = sessionToken(owner);
    // The service receives the hash of the token and its first eight characters, while send()
    // later presents the plain text. For kToken those eight characters are "plm-tok-". The token
    // belongs to the caller's tenant and carries the role admin, so the role is not what refuses
    // the token rows.
    auto tok =
        core().svc().apiTokens().CreateAPIToken(ctx(), ownTenant_, "probe", platform::crypto::sha256_hex(kToken),
                                                std::string(kToken).substr(0, 8), "admin", owner.id, std::nullopt);
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    auto scim = core().svc().scimTokens().CreateSCIMToken(
        ctx(), ownTenant_, "idp", "admin", platform::crypto::sha256_hex(kSCIM), kSCIM, owner.id, std::nullopt);
    ASSERT_TRUE(scim.ok()) << scim.error().message();
    // The installation key is set for the caller's tenant alone. send() presents it along with an
    // agent key, and no request in these tests acts as an agent of the other tenant.
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), ownTenant_, kInstall).ok());

    // The tag ends up in the names of the seeded objects: this set has the databases pg_own and
    // my_own, the next one pg_sibling and my_sibling, the last one pg_foreign and my_foreign. The
    // scope tests search answers and table rows for some of these names, so a changed tag must be
    // changed there as well. The key k-a1 is the one send() presents for an agent.
    own_ = holdings(ownTenant_, ownTenant_.str() + "-a1", "k-a1", "own", owner.id);
    // Same tenant and same creator as the caller's set, but another agent. For agent rows this set
    // must be refused like a foreign one, and for the scope tests it is the part of the tenant
    // outside the member's scope.
    otherAgent_ = holdings(ownTenant_, ownTenant_.str() + "-a2", "k-a2", "sibling", owner.id);
    otherTenant_ = holdings(stranger.tenant, stranger.tenant.str() + "-b1", "k-b1", "foreign", stranger.id);
    foreignTenant_ = stranger.tenant;
  }

  // Creates one owner's objects and returns their ids under the names the rows use. Databases come
  // first, since most later rows refer to them by id or by name. The function returns a value, so
  // it cannot use the ASSERT macros, which need a void function; it records failures with EXPECT
  // and returns the set early, with later ids absent, where it could not go on.
  objects holdings(const UUID& tenant, const std::string& agent, const std::string& key, const std::string& tag,
                   const UUID& creator) {
    objects o;
    // The agent's id is the tenant's id with a suffix such as "-a1", so agents of different
    // tenants cannot collide. The same id is written as agent_id or claimed_by into the databases
    // and jobs below, which is what ties them to this agent.
    EXPECT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = agent, .key = key}).ok());
    o.ids["agent"] = agent;
    const std::string pgName = "pg_" + tag, myName = "my_" + tag;
    auto pg = test::seed_database(pool(), ctx(), {.tenant = tenant, .name = pgName, .engine = "postgresql"});
    auto my = test::seed_database(pool(), ctx(), {.tenant = tenant, .name = myName, .engine = "mariadb"});
    EXPECT_TRUE(pg.ok() && my.ok());
    if (!pg.ok() || !my.ok()) return o;
    // One statement assigns both databases to the agent. The parameters are numbered by position:
    // $1 and $3 are the two database ids and $2 is the agent, hence the agent between them in the
    // argument list.
    exec("UPDATE databases SET agent_id = $2 WHERE id = ANY(ARRAY[$1, $3]::uuid[])", *pg, agent, *my);
    o.ids["pgdb"] = pg->str();
    o.ids["mydb"] = my->str();
    // A finished backup with a path and a size of one byte. Nothing in this function writes a file
    // at that path, and the download rows do not need one: for the own set the answer has just to
    // differ from the refusal.
    o.ids["backup"] = value(
        "INSERT INTO backups (database_id, tenant_id, status, size_bytes, storage_path, agent_id, started_at, "
        "completed_at, created_at) VALUES ($1, $2, 'success', 1, $3, $4, now(), now(), now()) RETURNING id::text",
        *pg, tenant, "probe/" + tag + ".backup", agent);
    // The row stays open: status running and no completion time. The refusal for
    // /api/v1/agent/backup/complete reads the same for an unknown backup as for a completed one,
    // so the own backup must still be open when that row is sent, or its answer would equal the
    // refusal.
    o.ids["pending"] = value(
        "INSERT INTO backups (database_id, tenant_id, status, agent_id, started_at, created_at) "
        "VALUES ($1, $2, 'running', $3, now(), now()) RETURNING id::text",
        *pg, tenant, agent);
    // A backup request names its database by name and not by id. The ownership of this row
    // therefore hangs on tenant_id and on claimed_by, the two values that differ between the sets.
    o.ids["request"] = value(
        "INSERT INTO backup_requests (tenant_id, database_name, status, requested_by, claimed_by, claimed_at) "
        "VALUES ($1, $2, 'claimed', 'tester', $3, now()) RETURNING request_id::text",
        tenant, pgName, agent);
    // The id is generated by the database and comes back through RETURNING. The drill is already
    // running and claimed, which is the state in which its agent would report the result.
    o.ids["drill"] = value(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, claimed_by, claimed_at) "
        "VALUES (gen_random_uuid(), $1, $2, 'running', now(), $3, now()) RETURNING drill_id::text",
        tenant, pgName, agent);
    // The parameter $3 is used twice, once as the database's name and once as part of the target's
    // name, so for the caller's set the job copies pg_own to copy_pg_own.
    o.ids["rtd"] = value(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, status, "
        "claimed_by, claimed_at) VALUES ($1, $2, $3, 'postgresql', 'copy_' || $3, 'running', $4, now()) "
        "RETURNING id::text",
        tenant, *pg, pgName, agent);
    o.ids["tpitr"] = value(
        "INSERT INTO table_pitr_jobs (tenant_id, database_id, database_name, engine, target_time, tables, "
        "destination, status, claimed_by, claimed_at) VALUES ($1, $2, $3, 'postgresql', now(), "
        "'[{\"schema\":\"public\",\"table\":\"t\"}]', "
        "'new_table', 'running', $4, now()) RETURNING id::text",
        tenant, *pg, pgName, agent);
    // This base backup is still uploading and serves the rows for upload, init, part, complete and
    // abort, which are sent in that order. They may change its state, so the download row uses the
    // separate finished one below.
    o.ids["pbb"] = value(
        "INSERT INTO pitr_basebackups (tenant_id, database_id, status, claimed_by, claimed_at) "
        "VALUES ($1, $2, 'uploading', $3, now()) RETURNING id::text",
        tenant, *pg, agent);
    o.ids["pbbdone"] = value(
        "INSERT INTO pitr_basebackups (tenant_id, database_id, status, claimed_by, claimed_at, completed_at, "
        "bytes_uploaded) VALUES ($1, $2, 'uploaded', $3, now(), now(), 1) RETURNING id::text",
        tenant, *pg, agent);
    // Belongs to the MariaDB database, unlike the two base backups above. The upload row and the
    // download row for MySQL both use this one object.
    o.ids["mbb"] = value(
        "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, claimed_by, claimed_at) "
        "VALUES ($1, $2, 'uploading', $3, now()) RETURNING id::text",
        tenant, *my, agent);
    // Every set gets a segment of the same name, so the file name in the path says nothing about
    // the owner; the database id sent with it has to decide. The download row asks for this
    // segment, ending in 1, and the upload row sends the one ending in 2, so the upload does not
    // meet an existing segment. The first eight digits of a WAL name are the timeline, here
    // 00000001, which agrees with the value 1 in the timeline column.
    exec(
        "INSERT INTO wal_segments (tenant_id, database_id, segment_name, storage_key, size_bytes, timeline) "
        "VALUES ($1, $2, '000000010000000000000001', $3, 1, 1)",
        tenant, *pg, "probe/" + tag + ".wal");
    // Built like the WAL segment: the name is the same in every set, the download row reads
    // mysql-bin.000001 and the upload row sends mysql-bin.000002. The sequence number 1 matches
    // the end of the file name.
    exec(
        "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, file_seq, storage_key, size_bytes) "
        "VALUES ($1, $2, 'mysql-bin.000001', 1, $3, 1)",
        tenant, *my, "probe/" + tag + ".binlog");
    auto user = test::seed_user(pool(), ctx(),
                                {.tenant = tenant,
                                 .email = tag + "-scim@example.com",
                                 .password_hash = testing::testPasswordHash(),
                                 .role = "viewer"});
    EXPECT_TRUE(user.ok());
    if (user.ok()) o.ids["user"] = user->id.str();
    // A second user, because the SCIM rows run first and end with a DELETE of {user}. The forms
    // under /admin/users come later and need a member that those rows have not touched. The tag in
    // the address keeps the users of the own and the sibling set apart, which share a tenant.
    auto member = test::seed_user(pool(), ctx(),
                                  {.tenant = tenant,
                                   .email = tag + "-member@example.com",
                                   .password_hash = testing::testPasswordHash(),
                                   .role = "viewer"});
    EXPECT_TRUE(member.ok());
    if (member.ok()) o.ids["member"] = member->id.str();
    // This secret differs from kToken, and the SCIM secret made from it differs from kSCIM. The
    // rows that revoke and delete {token} and {scimtoken} thus hit tokens that no request here
    // uses for signing in, and the caller's own credentials survive them.
    const std::string secret = "plm-tok-" + tag;
    EXPECT_TRUE(core()
                    .svc()
                    .apiTokens()
                    .CreateAPIToken(ctx(), tenant, tag + " token", platform::crypto::sha256_hex(secret),
                                    secret.substr(0, 8), "viewer", creator, std::nullopt)
                    .ok());
    // The id is read back by tenant and name. The tag makes the name unique among the tokens
    // seeded here: the own and the sibling set lie in one tenant, and a name without it would
    // match two rows. The SCIM token below is found in the same way.
    o.ids["token"] =
        value("SELECT id::text FROM api_tokens WHERE tenant_id = $1 AND name = $2", tenant, tag + " token");
    EXPECT_TRUE(core()
                    .svc()
                    .scimTokens()
                    .CreateSCIMToken(ctx(), tenant, tag + " idp", "viewer",
                                     platform::crypto::sha256_hex(secret + "-scim"), secret + "-scim", creator,
                                     std::nullopt)
                    .ok());
    o.ids["scimtoken"] =
        value("SELECT id::text FROM scim_tokens WHERE tenant_id = $1 AND name = $2", tenant, tag + " idp");
    // Pending and claimed by nobody, and for the MariaDB database, whereas {request} is claimed
    // and for the PostgreSQL one. The rows for pause and resume use it one after the other.
    o.ids["waiting"] = value(
        "INSERT INTO backup_requests (tenant_id, database_name, status, requested_by) "
        "VALUES ($1, $2, 'pending', 'tester') RETURNING request_id::text",
        tenant, myName);
    // A drill that has not been claimed, for the row that cancels a job. The failed one below is
    // for the two retry rows, of the jobs page and of the dashboard; it has an end time and an
    // error like a run that is over.
    o.ids["queued"] = value(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at) "
        "VALUES (gen_random_uuid(), $1, $2, 'queued', now()) RETURNING drill_id::text",
        tenant, myName);
    o.ids["failed"] = value(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, completed_at, error) "
        "VALUES (gen_random_uuid(), $1, $2, 'failed', now(), now(), 'probe') RETURNING drill_id::text",
        tenant, myName);
    authifadapter::alertChannel channel;
    channel.TenantID = tenant;
    channel.Name = tag + " channel";
    channel.Type = "webhook";
    // The webhook points to the local machine, so the row that tests a channel sends nothing out
    // to another host.
    channel.WebhookURL = "http://127.0.0.1:9/" + tag;
    auto box = core().secretBox();
    EXPECT_TRUE(box.ok());
    // An early return here leaves the channel, the rule and the group out of the set. The test has
    // already failed by then through the EXPECT above; the return merely avoids using a result
    // that holds no value.
    if (!box.ok()) return o;
    auto channelID = core().svc().alerts().insertAlertChannel(ctx(), **box, channel);
    EXPECT_TRUE(channelID.ok());
    if (!channelID.ok()) return o;
    // Channels and rules have numeric ids, unlike the other objects, and are turned into text for
    // the forms. SetUp of AccessScopes tests for this when it makes up ids that name nothing.
    o.ids["channel"] = std::to_string(*channelID);
    authifadapter::alertRule rule;
    rule.TenantID = tenant;
    rule.Name = tag + " rule";
    rule.RuleType = "backup_failed";
    // The rule refers to the channel, so the channel has to exist first. kBodyRows keeps the
    // reverse order when it removes them: the rule is deleted before its channel.
    rule.ChannelID = *channelID;
    auto ruleID = core().svc().alerts().insertAlertRule(ctx(), rule);
    EXPECT_TRUE(ruleID.ok());
    if (ruleID.ok()) o.ids["rule"] = std::to_string(*ruleID);
    o.ids["group"] = value(
        "INSERT INTO scim_groups (id, tenant_id, display_name, role) VALUES (gen_random_uuid(), $1, $2, 'viewer') "
        "RETURNING id::text",
        tenant, tag + " group");
    return o;
  }

  // Runs a statement whose result is not needed. The ASSERT leaves this helper and not its caller,
  // so the caller goes on after a failure; the test is marked as failed, and a later
  // HasFatalFailure() reports it.
  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  // Runs a query for one value and returns it as text, which is why the queries cast ids and
  // counts to text. On failure it records the error and returns an empty string, so callers go on
  // with a value that is no id. It must not use ASSERT, because it returns something.
  template <class... A>
  std::string value(const std::string& sql, const A&... args) {
    auto v = pool().query_value<std::string>(ctx(), sql, args...);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.error().message();
    return v.ok() ? *v : std::string();
  }

  // Sends one row with the ids of one set, as the caller named in the row. A new Browser is made
  // for each request, so no cookie or CSRF token carries over from an earlier one. The ids are
  // filled in before the credentials are added, and the credentials do not depend on the set: a
  // foreign set changes what is asked for and not who asks.
  Answer send(const ownershipRow& row, const objects& o) {
    Browser b(routes_);
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : row.headers) headers[k] = fill(v, o);
    std::string body = fill(row.body, o);
    switch (row.who) {
      case caller::Session:
        b.jar["pellomar_session"] = session_;
        // A form needs a CSRF token that fits the session, so the dashboard is loaded first and
        // the token is then taken from b.csrf. A GET row skips this step.
        if (methodOf(row.pattern) != "GET") {
          b.get("/admin/dashboard");
          // A JSON body carries the token where the row wrote {csrf}, and the 6 is the length of
          // that placeholder. Appending it to the end, as for a form, would break the JSON.
          if (const auto at = body.find("{csrf}"); at != std::string::npos) {
            body.replace(at, 6, b.csrf);
          } else {
            // A form gets the token as one more field: "enabled=true" becomes
            // "enabled=true&csrf=..." and an empty body becomes "csrf=..." without the leading
            // separator. The value is escaped here, since form fields are encoded.
            body += (body.empty() ? "" : "&") + std::string("csrf=") + http::query_escape(b.csrf);
          }
        }
        break;
      case caller::Token:
        // The member is used and not the constant kToken, so that AccessScopes can put the scoped
        // member's token in its place without changing this function.
        headers["Authorization"] = "Bearer " + token_;
        break;
      case caller::SCIM:
        headers["Authorization"] = std::string("Bearer ") + kSCIM;
        break;
      case caller::Agent:
        // The two headers have to agree with what SetUp seeded: the installation key of the
        // caller's tenant and the key given to the agent of own_. Agent requests are thus sent by
        // the agent whose id ends in "-a1", whichever set supplies the ids.
        headers["X-API-Key"] = kInstall;
        headers["X-Agent-Key"] = "k-a1";
        break;
    }
    return b.send(methodOf(row.pattern), fill(row.target, o), body, headers);
  }

  // Sends every row with the foreign ids, then with the owner's own, and
  // fails with the whole row where an answer is not what it should be.
  void checkRows(const std::vector<ownershipRow>& rows) {
    for (const auto& row : rows) {
      std::vector<std::pair<std::string, const objects*>> foreign = {{"another tenant's", &otherTenant_}};
      if (row.agentScoped) foreign.emplace_back("another agent's", &otherAgent_);
      std::ostringstream report;
      bool differs = false;
      // Collects the refusals as brief() shows them. The own answer is compared with them as a
      // whole line and not by status alone, because a success may share the status: several forms
      // answer 303 both ways and differ in the target.
      std::set<std::string> refusals;
      for (const auto& [whose, set] : foreign) {
        const Answer a = send(row, *set);
        // The expected target is filled with the same foreign ids as the request, since some
        // refusals repeat the id they were given, such as the dashboard's "db={pgdb}".
        const std::string to = fill(row.location, *set);
        const bool ok = a.status == row.refusal && (to.empty() || a.location() == to) &&
                        (row.says.empty() || a.body.find(row.says) != std::string::npos);
        differs |= !ok;
        refusals.insert(brief(a));
        report << "  " << (ok ? "   " : "!! ") << whose << ": " << brief(a)
               << (ok ? ""
                      : ", expected " + std::to_string(row.refusal) + (to.empty() ? "" : " -> " + to) +
                            (row.says.empty() ? "" : " saying \"" + row.says + "\""))
               << "\n";
      }
      // The own request comes last, after the foreign ones have been answered. Some rows delete or
      // complete their object, and the order of the rows in the table takes this into account:
      // what an own request changes is what the following rows find.
      const Answer mine = send(row, own_);
      const bool found = refusals.count(brief(mine)) == 0;
      differs |= !found;
      report << "  " << (found ? "   " : "!! ") << "own: " << brief(mine)
             << (found ? "" : ", expected an answer other than the refusals") << "\n";
      // A row that fails does not stop the loop, so one run reports every row that differs, with a
      // line for each request and "!!" before the wrong ones.
      EXPECT_FALSE(differs) << row.pattern << "\n" << report.str();
    }
  }

  static constexpr const char* kInstall = "plm-install-own";
  static constexpr const char* kToken = "plm-tok-ownership";
  static constexpr const char* kSCIM = "scim-ownership";
  // Every row of a tenant in the tables that the routes above write, as
  // one text: a request that reached another tenant's object changes it.
  std::string tenantState(const UUID& tenant) {
    std::string all;
    // The table names are pasted into the SQL, since a query parameter cannot stand for an
    // identifier. They come from this fixed list, and tables that a new route writes should be
    // added to it, provided they have a tenant_id column, which the query filters by.
    for (const char* table : {"agents",
                              "databases",
                              "backups",
                              "backup_requests",
                              "drill_runs",
                              "restore_to_db_jobs",
                              "table_pitr_jobs",
                              "pitr_basebackups",
                              "mysql_pitr_basebackups",
                              "wal_segments",
                              "mysql_binlog_segments",
                              "memberships",
                              "scim_groups",
                              "api_tokens",
                              "scim_tokens",
                              "job_control",
                              "pitr_jobs",
                              "mysql_pitr_restore_jobs",
                              "alert_channels",
                              "alert_rules",
                              "approval_requests",
                              "audit_log"}) {
      // Each table becomes one line with its name and a hash over its rows. Sorting the rows by
      // their text makes the hash independent of the order in which the database returns them.
      // string_agg gives NULL when there are no rows, and COALESCE turns that into an empty
      // string, so an empty table compares like any other.
      all += std::string(table) + ": " +
             value(std::string("SELECT COALESCE(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM ") + table +
                       " t WHERE tenant_id = $1",
                   tenant) +
             "\n";
    }
    // Users are selected through their membership, so the line changes when a member's user row
    // changes and also when a membership is added or removed.
    all += "users: " + value(
                           "SELECT COALESCE(md5(string_agg(u::text, ',' ORDER BY u::text)), '') FROM users u "
                           "JOIN memberships m ON m.user_id = u.id WHERE m.tenant_id = $1",
                           tenant);
    return all;
  }

  // foreignTenant_ is kept beside otherTenant_ because the set holds object ids but not the
  // tenant's own id, which tenantState() needs.
  UUID ownTenant_, foreignTenant_;
  std::string session_;
  // Starts as the administrator's token that SetUp registers. A derived fixture may assign another
  // one, as long as it also registers it with the service.
  std::string token_ = kToken;
  objects own_, otherAgent_, otherTenant_;
};

TEST_F(AccessOwnership, EveryObjectOfAnotherOwnerIsNotFound) {
  std::set<std::string> rows;
  // insert() reports whether the pattern was new, so this loop fills the set and finds duplicates
  // in one pass.
  for (const auto& row : kOwnershipRows) EXPECT_TRUE(rows.insert(row.pattern).second) << "row twice: " << row.pattern;
  std::set<std::string> registered;
  for (const Route& r : server_->routeTable()) {
    registered.insert(r.pattern);
    // A route is skipped when its pattern has no brace, and so no parameter, or when it is listed
    // as naming no owned object. For what is left a row is required, which makes a newly
    // registered route with an id fail here until someone decides how it must refuse.
    if (r.pattern.find('{') == std::string::npos || kNoOwnedObject.count(r.pattern) == 1) continue;
    EXPECT_EQ(rows.count(r.pattern), 1u) << r.pattern << " names an object and has no row";
  }
  // The check in the other direction: a row whose route was renamed or removed would otherwise go
  // on being sent to a path nobody serves, where a 404 looks like a correct refusal.
  for (const auto& p : rows) EXPECT_EQ(registered.count(p), 1u) << "a row for no route: " << p;

  // Taken before the first request and compared after the last one. This catches a handler that
  // answers 404 but has already changed the foreign row, which the status alone would not show.
  const std::string foreignBefore = tenantState(foreignTenant_);
  checkRows(kOwnershipRows);
  checkRows(kBodyRows);
  EXPECT_EQ(tenantState(foreignTenant_), foreignBefore) << "a request changed another tenant's rows";
}

// A drill or a retention change for another tenant's database files no
// approval request and writes no audit entry in the caller's tenant either:
// the request would put a foreign database before the caller's approvers.
TEST_F(AccessOwnership, NoApprovalRequestIsFiledForAnotherTenantsDatabase) {
  // These two patterns also stand in kBodyRows, where the refusal is checked by status and text.
  // Here the same requests are sent to see what they leave behind in the caller's own tenant.
  const ownershipRow rows[] = {
      {"POST /admin/jobs/trigger", caller::Session, "/admin/jobs/trigger", "kind=drill&database_id={pgdb}", {}},
      {"POST /admin/retention/save",
       caller::Session,
       "/admin/retention/save",
       "database_id={pgdb}&retention_days=30&gfs_daily=7",
       {}},
  };
  const auto filed = [&] {
    return value("SELECT count(*)::text FROM approval_requests WHERE tenant_id = $1", ownTenant_);
  };
  const auto audited = [&] { return value("SELECT count(*)::text FROM audit_log WHERE tenant_id = $1", ownTenant_); };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    // Both counts are read anew for each row, since the own request at the end of the loop files
    // an approval request and would otherwise disturb the count for the next row.
    const std::string requests = filed(), entries = audited();
    const Answer a = send(row, otherTenant_);
    EXPECT_EQ(a.status, 404) << brief(a);
    EXPECT_EQ(a.text(), "Datenbank nicht gefunden.");
    EXPECT_EQ(filed(), requests);
    EXPECT_EQ(audited(), entries);
    // One's own database files its request.
    const Answer own = send(row, own_);
    // The own request must be accepted, which shows that the same form does lead to an approval
    // request. Without this the unchanged counts above could also come from a form that files
    // nothing for anybody.
    EXPECT_EQ(own.location(), "/admin/approval?result=requested") << brief(own);
    // The count is compared with the one from before the foreign request. If that was "0", it must
    // now be 1: one request in total, from the own database, and none from the foreign one.
    EXPECT_EQ(std::stoll(filed()), std::stoll(requests) + 1);
  }
}

// What a member whose access is scoped to some databases reaches. The
// member is an owner, so its role admits it everywhere and only its scope
// can refuse; its scope names the databases of the owner's set, and the
// sibling set (another agent's, same tenant) lies outside it.
//
// Every route a member can call (a session or an API token guard) has a
// decision below, or the test fails: kScopedRoutes names those that reach
// one database, a backup, job or artifact of one, each sent as a row of
// kOwnershipRows, kBodyRows or kScopeRows; kScopedLists the lists and
// reports, which must leave out the sibling databases and show the own
// ones; kNoDatabase the routes that name no database, with the reason.
//
// A row sent with the sibling's ids must answer exactly as with ids that
// name nothing (no existence leaks), and with the own ids otherwise;
// afterwards the sibling's rows are as they were.
const std::vector<ownershipRow> kScopeRows = {
    {"POST /admin/compliance/targets/save",
     caller::Session,
     "/admin/compliance/targets/save",
     "database_id={pgdb}&rpo_hours=4&rto_minutes=30",
     {}},
    {"PUT /api/v1/compliance-targets",
     caller::Token,
     "/api/v1/compliance-targets",
     R"({"database_id":"{pgdb}","rpo_hours":4,"rto_minutes":30})",
     {{"Content-Type", kJSON}}},
    // The bulk actions skip what they may not touch as what is not there.
    {"POST /admin/databases/actions",
     caller::Session,
     "/admin/databases/actions",
     "action=pause&database_ids={pgdb}",
     {}},
    {"POST /api/v1/databases/actions",
     caller::Token,
     "/api/v1/databases/actions",
     R"({"action":"pause","ids":["{pgdb}"]})",
     {{"Content-Type", kJSON}}},
    {"POST /admin/dashboard/backup-now-bulk",
     caller::Session,
     "/admin/dashboard/backup-now-bulk",
     "database_ids={bulk}",
     {}},
    // An approval request is the approvers' own record; the database it
    // names is refused by name.
    {"POST /admin/approval/decide",
     caller::Session,
     "/admin/approval/decide",
     "request_id={approval}&decision=approved",
     {},
     false,
     0,
     "",
     "error=scope"},
    {"POST /admin/approval/execute",
     caller::Session,
     "/admin/approval/execute",
     "request_id={approval}",
     {},
     false,
     0,
     "",
     "error=scope"},
};

// A pattern listed here needs a row in kOwnershipRows, kBodyRows or kScopeRows, and the test
// reports one that has none. Where a pattern occurs in more than one of them, the row found first
// in that order is the one sent.
const std::set<std::string> kScopedRoutes = {
    "GET /admin/backups/{id}/download",
    "GET /admin/jobs/{id}",
    "GET /admin/jobs/{id}/proof.pdf",
    "GET /admin/databases/{id}/pitr",
    "GET /api/v1/databases/{id}/pitr/status",
    "GET /api/v1/databases/{id}/pitr/coverage",
    "POST /admin/databases/{id}/pitr/restore",
    "POST /admin/databases/{id}/pitr/activate",
    "POST /admin/databases/{id}/pitr/wal-toggle",
    "POST /admin/databases/{id}/pitr/rebasebackup",
    "GET /admin/databases/{id}/restore-to-db",
    "POST /admin/databases/{id}/restore-to-db",
    "GET /admin/databases/{id}/table-pitr",
    "GET /admin/databases/{id}/table-pitr/tables.json",
    "POST /admin/databases/{id}/table-pitr",
    "GET /api/v1/jobs/{id}",
    "GET /api/v1/databases/{id}/pitr",
    "GET /api/v1/databases/{id}/pitr-coverage",
    "POST /api/v1/databases/{id}/pitr/restore",
    "POST /api/v1/databases/{id}/pitr/activate",
    "POST /api/v1/databases/{id}/restore-to-db",
    "POST /api/v1/databases/{id}/table-pitr",
    "POST /api/v1/databases/{id}/backup-now",
    "POST /api/v1/databases/{id}/drill",
    "POST /admin/jobs/trigger",
    "POST /admin/retention/save",
    "POST /admin/retention/legal-hold",
    "POST /admin/jobs/pause",
    "POST /admin/jobs/resume",
    "POST /admin/jobs/cancel",
    "POST /admin/jobs/retry",
    "POST /admin/dashboard/backup-now",
    "POST /admin/dashboard/retry",
    "POST /admin/databases/schedule",
    "POST /admin/databases/auto-drill",
    "POST /admin/databases/pause",
    "POST /admin/databases/resume",
    "POST /admin/compliance/targets/save",
    "PUT /api/v1/compliance-targets",
    "POST /admin/databases/actions",
    "POST /api/v1/databases/actions",
    "POST /admin/dashboard/backup-now-bulk",
    "POST /admin/approval/decide",
    "POST /admin/approval/execute",
};

// A list has no ids to fill in and no body of its own, so it needs less than an ownershipRow;
// sendList() builds the row from these fields. What is checked is the content of the answer and
// not a refusal.
struct scopedList {
  std::string pattern;
  caller who;
  std::string target;
  bool showsOwn = true;  // the own database appears (false: the answer names no database by name or id)
};
// The entries are sent in this order. The retention run, the one entry that is not a plain read,
// stands at the end, so the lists before it are read from the objects as they were seeded.
const std::vector<scopedList> kScopedLists = {
    {"GET /admin/databases", caller::Session, "/admin/databases"},
    {"GET /admin/databases/run-status", caller::Session, "/admin/databases/run-status", false},
    {"GET /admin/dashboard", caller::Session, "/admin/dashboard"},
    {"GET /admin/recoverability", caller::Session, "/admin/recoverability"},
    {"GET /admin/dashboard/history.csv", caller::Session, "/admin/dashboard/history.csv?days=30", false},
    {"GET /admin/jobs", caller::Session, "/admin/jobs"},
    {"GET /admin/retention", caller::Session, "/admin/retention"},
    {"GET /admin/compliance", caller::Session, "/admin/compliance"},
    {"GET /admin/compliance/export.csv", caller::Session, "/admin/compliance/export.csv"},
    {"GET /admin/compliance/export.pdf", caller::Session, "/admin/compliance/export.pdf", false},
    {"GET /admin/compliance/export.json", caller::Session, "/admin/compliance/export.json"},
    {"GET /admin/recoverability/export.json", caller::Session, "/admin/recoverability/export.json"},
    {"GET /admin/activity/events", caller::Session, "/admin/activity/events", false},
    {"GET /admin/approval", caller::Session, "/admin/approval"},
    {"GET /api/v1/databases", caller::Token, "/api/v1/databases"},
    {"GET /api/v1/jobs", caller::Token, "/api/v1/jobs"},
    {"GET /api/v1/backups", caller::Token, "/api/v1/backups"},
    {"GET /api/v1/retention", caller::Token, "/api/v1/retention"},
    {"GET /api/v1/recoverability", caller::Token, "/api/v1/recoverability"},
    {"GET /api/v1/compliance-report", caller::Token, "/api/v1/compliance-report"},
    {"GET /api/v1/compliance-targets", caller::Token, "/api/v1/compliance-targets"},
    {"GET /api/v1/restore-to-db/jobs", caller::Token, "/api/v1/restore-to-db/jobs"},
    {"GET /api/v1/table-pitr/jobs", caller::Token, "/api/v1/table-pitr/jobs"},
    {"GET /metrics", caller::Token, "/metrics"},
    // A run over the policies of the scope's databases (prune_test.cpp
    // shows which artifacts it takes); its answer counts, names none.
    {"POST /admin/retention/prune", caller::Session, "/admin/retention/prune", false},
};

// Maps a route to the reason why a database scope does not apply to it. The test looks at the key
// alone; the reason is for whoever has to judge whether the decision still holds after the route
// changes. A route that starts to show or change single databases has to move to one of the other
// two tables.
const std::map<std::string, std::string> kNoDatabase = {
    // The account itself.
    {"GET /mfa/verify", "the caller's second factor"},
    {"POST /mfa/verify", "the caller's second factor"},
    {"GET /mfa/setup", "the caller's second factor"},
    {"POST /mfa/setup", "the caller's second factor"},
    {"GET /mfa/reenroll", "the caller's second factor"},
    {"POST /mfa/reenroll", "the caller's second factor"},
    {"GET /admin/password", "the caller's password"},
    {"POST /admin/password", "the caller's password"},
    {"GET /admin/about", "the installation's version"},
    // The tenant's people, tokens and sign-in.
    {"GET /admin/users", "members, not databases"},
    {"POST /admin/users/create", "members, not databases"},
    {"POST /admin/users/role", "members, not databases"},
    {"POST /admin/users/toggle", "members, not databases"},
    {"POST /admin/users/delete", "members, not databases"},
    {"GET /admin/scopes", "sets the scopes themselves: offers every database of the tenant to its administrator"},
    {"POST /admin/scopes/save", "sets the scopes themselves"},
    {"GET /admin/api-tokens", "tokens, not databases"},
    {"POST /admin/api-tokens/create", "tokens, not databases"},
    {"POST /admin/api-tokens/revoke", "tokens, not databases"},
    {"POST /admin/api-tokens/delete", "tokens, not databases"},
    {"GET /admin/scim", "provisioning tokens"},
    {"POST /admin/scim/create", "provisioning tokens"},
    {"POST /admin/scim/revoke", "provisioning tokens"},
    {"GET /admin/idp", "sign-in configuration"},
    {"POST /admin/idp", "sign-in configuration"},
    {"POST /admin/idp/test", "sign-in configuration"},
    {"POST /admin/idp/mappings", "sign-in configuration"},
    {"POST /admin/idp/mappings/delete", "sign-in configuration"},
    {"GET /admin/saml", "sign-in configuration"},
    {"POST /admin/saml", "sign-in configuration"},
    {"POST /admin/saml/upload", "sign-in configuration"},
    {"POST /admin/saml/test", "sign-in configuration"},
    // The audit trail records what was done, by whom; it is read whole so
    // that its chain can be checked.
    {"GET /admin/audit", "the audit trail, read whole"},
    {"GET /admin/audit/export.csv", "the audit trail, read whole"},
    {"GET /admin/audit/export.json", "the audit trail, read whole"},
    {"GET /admin/audit/export.pdf", "the audit trail, read whole"},
    {"POST /admin/audit-export/anchors/create", "the audit trail's anchors"},
    {"GET /admin/audit-export/anchors.json", "the audit trail's anchors"},
    {"GET /admin/audit-export", "the audit trail's export targets"},
    {"POST /admin/audit-export/verify", "the audit trail's chain"},
    {"POST /admin/audit-export/targets/create", "the audit trail's export targets"},
    {"POST /admin/audit-export/targets/update", "the audit trail's export targets"},
    {"POST /admin/audit-export/targets/delete", "the audit trail's export targets"},
    {"POST /admin/audit-export/targets/test", "the audit trail's export targets"},
    // Hosts and their agents.
    {"GET /admin/agents", "agents, not databases"},
    {"GET /admin/agents/{id}", "an agent, not a database"},
    {"POST /admin/agents/pause", "an agent, not a database"},
    {"POST /admin/agents/resume", "an agent, not a database"},
    {"POST /admin/agents/decommission", "an agent, not a database"},
    {"POST /admin/agents/delete", "an agent, not a database"},
    {"POST /admin/agents/rename", "an agent, not a database"},
    {"POST /admin/agents/reset-key", "an agent, not a database"},
    {"POST /admin/agents/config", "an agent, not a database"},
    {"POST /admin/agents/enrollment-token/create", "enrolment of agents"},
    {"POST /admin/agents/enrollment-token/revoke", "enrolment of agents"},
    {"POST /admin/installation-apikey", "enrolment of agents"},
    {"POST /admin/agents/set-channel", "agent upgrades"},
    {"POST /admin/fleet/promote", "agent upgrades"},
    {"POST /admin/fleet/clear-halt", "agent upgrades"},
    {"GET /api/v1/agents", "agents, not databases"},
    // Keys, storage and the installation.
    {"GET /admin/keys", "encryption keys of the tenant"},
    {"POST /admin/keys/create", "encryption keys of the tenant"},
    {"POST /admin/keys/revoke", "encryption keys of the tenant"},
    {"POST /admin/keys/delete", "encryption keys of the tenant"},
    {"GET /admin/storage", "the storage target"},
    {"POST /admin/storage", "the storage target"},
    {"GET /admin/kms", "the key service"},
    {"POST /admin/kms", "the key service"},
    {"POST /admin/kms/test", "the key service"},
    {"POST /admin/kms/rotate", "the key service"},
    {"GET /api/v1/storage-targets", "the storage target"},
    {"POST /admin/storage-forecast/quota", "the storage target's quota"},
    {"GET /admin/system", "the installation"},
    {"GET /api/v1/system", "the installation"},
    {"GET /admin/support", "the installation"},
    {"GET /admin/support/bundle.zip", "the installation's diagnosis, no database contents"},
    {"GET /admin/doctor", "the installation"},
    {"GET /admin/branding", "the tenant's look"},
    {"POST /admin/branding", "the tenant's look"},
    {"GET /admin/branding/logo", "the tenant's look"},
    // Alerting is configured for the tenant.
    {"GET /admin/alerts", "alert rules and channels of the tenant"},
    {"POST /admin/alerts/channel/create", "alert channels"},
    {"POST /admin/alerts/channel/update", "alert channels"},
    {"POST /admin/alerts/channel/delete", "alert channels"},
    {"POST /admin/alerts/channel/test", "alert channels"},
    {"POST /admin/alerts/channel/test-draft", "alert channels"},
    {"POST /admin/alerts/rule/create", "alert rules"},
    {"POST /admin/alerts/rule/update", "alert rules"},
    {"POST /admin/alerts/rule/delete", "alert rules"},
    {"GET /api/v1/alerts/rules", "alert rules"},
    {"GET /api/v1/alerts/history", "firings of the tenant's alert rules, which the rules' owners configure"},
    // Counts over the whole tenant that name no database.
    {"GET /admin/status-strip", "counts of agents, running and failed jobs of the tenant"},
    {"GET /admin/storage-forecast", "the storage target's growth"},
    {"GET /api/v1/storage-forecast", "the storage target's growth"},
    {"GET /admin/activity", "the page's frame; its events come from /admin/activity/events"},
    // Settings of the tenant.
    {"POST /admin/approval/solo", "the tenant's approval setting"},
    {"POST /admin/approval/cancel", "withdraws the caller's own request, whatever it names"},
};

// Tells whether a route with this guard acts for a member and therefore needs a scope decision. A
// guard that is not named falls into the default and counts as not a member's; a route behind it
// that is listed in one of the decision tables then makes the test fail, so a new guard for
// members must be added above.
bool memberGuard(Guard g) {
  switch (g) {
    case Guard::Session:
    case Guard::PendingSession:
    case Guard::Permission:
    case Guard::SSOAdminPermission:
    case Guard::APIToken:
    case Guard::APITokenBulk:
      return true;
    default:
      // Public routes, SCIM and the agent link act for no member, so no
      // member's scope can apply.
      return false;
  }
}

// Keeps the three sets of the base class and exchanges the caller: session_ and token_ are
// replaced by those of a member with a limited scope, so that the inherited send() acts for that
// member without further changes. The agent credentials stay as they were.
class AccessScopes : public AccessOwnership {
 protected:
  void SetUp() override {
    AccessOwnership::SetUp();
    if (HasFatalFailure()) return;
    auto member = test::seed_user(pool(), ctx(),
                                  {.tenant = ownTenant_,
                                   .email = "scoped-owner@example.com",
                                   .password_hash = testing::testPasswordHash(),
                                   .role = "owner"});
    ASSERT_TRUE(member.ok()) << member.error().message();
    // A database for the bulk backup, which no row before it has queued.
    for (auto [o, agent, tag] : {std::tuple{&own_, ownTenant_.str() + "-a1", "own"},
                                 std::tuple{&otherAgent_, ownTenant_.str() + "-a2", "sibling"}}) {
      // The own set and the sibling set each get this extra database, named bulk_own and
      // bulk_sibling, on their respective agent. The pointer in the tuple leads to the fixture's
      // set, so the new id is available as {bulk} to every later row.
      auto bulk = test::seed_database(pool(), ctx(), {.tenant = ownTenant_, .name = std::string("bulk_") + tag});
      ASSERT_TRUE(bulk.ok()) << bulk.error().message();
      exec("UPDATE databases SET agent_id = $2 WHERE id = $1", *bulk, agent);
      o->ids["bulk"] = bulk->str();
    }
    // The agents are online, so that a backup of the own database is queued.
    exec("UPDATE agents SET last_seen_at = now() WHERE tenant_id = $1", ownTenant_);
    // The scope consists of the three databases of the own set. The id of the bulk database is
    // written by the loop above, so this call cannot move before it. The databases of the sibling
    // set are left out, and this omission is all that separates the two sets for a member whose
    // role is owner.
    ASSERT_TRUE(core()
                    .svc()
                    .scopes()
                    .SetUserScopes(ctx(), member->id, ownTenant_,
                                   {*UUID::parse(own_.ids["pgdb"]), *UUID::parse(own_.ids["mydb"]),
                                    *UUID::parse(own_.ids["bulk"])})
                    .ok());
    session_ = sessionToken(*member);
    // The base class has registered kToken for the unscoped owner. This secret is another one and
    // is registered for the new member, so the token rows are judged by that member's scope. Its
    // first eight characters are again "plm-tok-".
    token_ = "plm-tok-scoped";
    auto tok =
        core().svc().apiTokens().CreateAPIToken(ctx(), ownTenant_, "scoped", platform::crypto::sha256_hex(token_),
                                                token_.substr(0, 8), "admin", member->id, std::nullopt);
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    for (objects* o : {&own_, &otherAgent_}) {
      // Each set gets a request for a drill on its own PostgreSQL database, so {approval} leads to
      // a database inside the scope in one set and outside it in the other. The requester is the
      // owner seeded by the base class and not the scoped member, who is the one deciding in the
      // rows.
      o->ids["approval"] = value(
          "INSERT INTO approval_requests (tenant_id, action, resource_type, resource_id, requester_id) "
          "SELECT $1, 'drill', 'database', $2, id FROM users WHERE email = 'owner@example.com' RETURNING id::text",
          ownTenant_, o->ids["pgdb"]);
    }
    // Ids of the same shapes that name nothing.
    for (const auto& [name, id] : own_.ids) {
      // A numeric id such as "3" becomes a large number, any other id a random UUID, so the
      // request keeps its form and fails for naming nothing, not for being malformed. The test for
      // an empty id is needed because all_of is true for an empty range. The loop runs last, so
      // that the names added in this function, bulk and approval, get a counterpart too.
      const bool number = !id.empty() && std::all_of(id.begin(), id.end(), ::isdigit);
      missing_.ids[name] = number ? "2147483000" : UUID::random()->str();
    }
  }

  // The answer with the ids of `o` written as their placeholders, so that
  // answers for different objects compare.
  static std::string normalized(const Answer& a, const objects& o) {
    std::string text = brief(a);
    for (const auto& [name, id] : o.ids) {
      // Short ids are the numeric ones, and replacing them would hit unrelated digits: with an id
      // of "4" the status "404" would turn into "{rule}0{rule}". UUIDs and agent ids are long
      // enough not to occur by chance.
      if (id.size() < 8) continue;
      // The search starts again at the placeholder just written. It does not contain the id it
      // replaced, so the loop moves on and ends.
      for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at)) {
        text.replace(at, id.size(), "{" + name + "}");
      }
    }
    return text;
  }

  // Every row of the tables the routes write that names a sibling
  // database, by id or by name, as one text.
  std::string siblingState() {
    std::string all;
    // Unlike tenantState() this cannot select by tenant, since the own and the sibling set share
    // one. It takes the rows whose text contains the id or the name of a sibling database, because
    // some tables refer to a database by id and others, such as backup_requests and drill_runs, by
    // name. An underscore in LIKE stands for any single character and so matches itself too.
    for (const char* table : {"databases", "backups", "backup_requests", "drill_runs", "restore_to_db_jobs",
                              "table_pitr_jobs", "pitr_basebackups", "mysql_pitr_basebackups", "job_control",
                              "pitr_jobs", "mysql_pitr_restore_jobs", "approval_requests", "compliance_targets"}) {
      all += std::string(table) + ": " +
             value(std::string("SELECT COALESCE(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM ") + table +
                       " t WHERE t::text LIKE '%' || $1 || '%' OR t::text LIKE '%' || $2 || '%' "
                       "OR t::text LIKE '%pg_sibling%' OR t::text LIKE '%my_sibling%'",
                   otherAgent_.ids["pgdb"], otherAgent_.ids["mydb"]) +
             "\n";
    }
    return all;
  }

  Answer sendList(const scopedList& l) {
    // The empty body suits both kinds of list: a GET sends nothing, and for the POST send() adds
    // the CSRF token as the single field. The remaining fields of the row keep their defaults and
    // are not looked at here.
    ownershipRow row{l.pattern, l.who, l.target, "", {}};
    return send(row, own_);
  }

  // Has the same names as own_, each with an id that belongs to no object, and gives the answer
  // with which a refusal outside the scope is compared.
  objects missing_;
};

TEST_F(AccessScopes, AScopedMemberReachesOnlyTheDatabasesOfItsScope) {
  std::map<std::string, const ownershipRow*> rows;
  for (const auto* table : {&kOwnershipRows, &kBodyRows, &kScopeRows}) {
    // emplace keeps the first row of a pattern and ignores later ones. The pointers stay valid
    // because the tables are constant and live as long as the program; the loop further down
    // compares addresses to send just the row kept here.
    for (const auto& row : *table) rows.emplace(row.pattern, &row);
  }
  std::map<std::string, const scopedList*> lists;
  for (const auto& l : kScopedLists) EXPECT_TRUE(lists.emplace(l.pattern, &l).second) << "list twice: " << l.pattern;

  // Every route a member can call has exactly one decision.
  std::set<std::string> registered;
  for (const Route& r : server_->routeTable()) {
    registered.insert(r.pattern);
    // Adds up in how many of the three tables the pattern occurs. A route in none gives 0 and has
    // been overlooked; one in both kScopedRoutes and kNoDatabase gives 2 and has contradictory
    // decisions. Only 1 passes for a member's route, and only 0 for a route no member calls.
    const int decisions =
        static_cast<int>(kScopedRoutes.count(r.pattern) + lists.count(r.pattern) + kNoDatabase.count(r.pattern));
    if (!memberGuard(r.guard)) {
      EXPECT_EQ(decisions, 0) << r.pattern << ": no member calls it";
      continue;
    }
    EXPECT_EQ(decisions, 1) << r.pattern << " (" << guardName(r.guard) << ") needs one scope decision";
  }
  // Checks two things per pattern: that the server still registers it, and that there is a row to
  // send. Without the second check the loop further down would pass over a listed route in
  // silence.
  for (const auto& p : kScopedRoutes) {
    EXPECT_EQ(registered.count(p), 1u) << "a decision for no route: " << p;
    EXPECT_EQ(rows.count(p), 1u) << p << " has no row to send";
  }
  for (const auto& [p, l] : lists) EXPECT_EQ(registered.count(p), 1u) << "a decision for no route: " << p;
  for (const auto& [p, why] : kNoDatabase) EXPECT_EQ(registered.count(p), 1u) << "a decision for no route: " << p;

  // Lists first: the rows below change the own objects.
  std::vector<std::string> sibling = {"pg_sibling", "my_sibling"};
  // Ids are searched for as well as names, since a list may show a job or a backup by id without
  // naming its database. An id that seeding failed to produce would be an empty string, which
  // find() meets in every answer, so it would show up as a failure rather than go unnoticed.
  for (const char* k : {"pgdb", "mydb", "backup", "pending", "drill", "rtd", "tpitr", "pbb", "queued", "failed"}) {
    sibling.push_back(otherAgent_.ids[k]);
  }
  for (const auto& l : kScopedLists) {
    const Answer a = sendList(l);
    std::ostringstream report;
    // A list must be answered, not refused: the scope is to shorten it, so an error status counts
    // as a failure even though such an answer shows no sibling.
    bool differs = a.status >= 400;
    for (const auto& s : sibling) {
      if (a.body.find(s) == std::string::npos) continue;
      differs = true;
      report << "  !! shows " << s << "\n";
    }
    // Guards against a list that hides the sibling databases by showing nothing at all. The name
    // or the id of the own PostgreSQL database is enough, because some answers give one and some
    // the other.
    if (l.showsOwn && a.body.find("pg_own") == std::string::npos &&
        a.body.find(own_.ids["pgdb"]) == std::string::npos) {
      differs = true;
      report << "  !! does not show its own database\n";
    }
    EXPECT_FALSE(differs) << l.pattern << ": " << brief(a) << "\n" << report.str();
  }

  // Taken after the lists and before the rows, so a difference at the end comes from a request of
  // the loop below.
  const std::string siblingBefore = siblingState();
  for (const auto* table : {&kOwnershipRows, &kBodyRows, &kScopeRows}) {
    for (const auto& row : *table) {
      // Skips rows of routes without a scope decision for a single database, such as those of the
      // agent link, and any later row for a pattern that already has one.
      if (kScopedRoutes.count(row.pattern) == 0 || rows[row.pattern] != &row) continue;
      // The order matters: the own request comes last because it is the one expected to succeed
      // and change something, such as cancelling a drill or pausing a database.
      const Answer outside = send(row, otherAgent_);
      const Answer nothing = send(row, missing_);
      const Answer inside = send(row, own_);
      // Both refusals are compared with their ids replaced by placeholders. Where a redirect
      // repeats the id, as in "db={pgdb}" for the dashboard's backup, the raw answers would differ
      // by the id although they say the same thing.
      const std::string refused = normalized(outside, otherAgent_);
      // Normally the answer for the sibling must equal the answer for an id that names nothing, in
      // status, target and the start of the text. A row with refusal 0 is judged differently: its
      // request exists and may be known to the member, so it is enough that the body or the target
      // contains the text in says, for the approval rows "error=scope".
      const bool asMissing = row.refusal == 0 ? outside.body.find(row.says) != std::string::npos ||
                                                    outside.location().find(row.says) != std::string::npos
                                              : refused == normalized(nothing, missing_);
      // Being refused like a missing object proves little if the own object is refused as well, so
      // the own answer has to differ from the refusal.
      const bool reached = normalized(inside, own_) != refused;
      EXPECT_TRUE(asMissing && reached) << row.pattern << "\n"
                                        << "  " << (asMissing ? "   " : "!! ") << "outside: " << refused << "\n"
                                        << "     nothing: " << normalized(nothing, missing_) << "\n"
                                        << "  " << (reached ? "   " : "!! ") << "inside: " << normalized(inside, own_)
                                        << "\n";
    }
  }
  EXPECT_EQ(siblingState(), siblingBefore) << "a request changed a database outside the scope";
}

// The WAL archive is one switch per agent. A member whose scope holds only
// some of the PostgreSQL databases an agent serves may not switch it for
// the others, through any database of its own; once the scope holds them
// all, it may.
TEST_F(AccessScopes, AnAgentsWALArchiveIsSwitchedOnlyByAScopeThatHoldsAllItsDatabases) {
  // A further PostgreSQL database that the next statement puts on the agent of the own set. The
  // scope from SetUp does not contain it, so the member now holds some but not all of this agent's
  // PostgreSQL databases.
  auto other = test::seed_database(pool(), ctx(), {.tenant = ownTenant_, .name = "pg_other", .engine = "postgresql"});
  ASSERT_TRUE(other.ok()) << other.error().message();
  exec("UPDATE databases SET agent_id = $2 WHERE id = $1", *other, ownTenant_.str() + "-a1");
  const std::string refusal =
      "Die WAL-Archivierung gilt für alle PostgreSQL-Datenbanken dieses Agents; dein Zugriff umfasst nicht alle davon.";
  // The three ways to switch the archive: two forms and one API call. They are sent for {pgdb},
  // which lies inside the scope, so a refusal cannot come from the database named but has to come
  // from the others on the same agent.
  const std::vector<ownershipRow> rows = {
      {"POST /admin/databases/{id}/pitr/activate",
       caller::Session,
       "/admin/databases/{pgdb}/pitr/activate",
       "confirm_agent_scope=on",
       {}},
      {"POST /admin/databases/{id}/pitr/wal-toggle",
       caller::Session,
       "/admin/databases/{pgdb}/pitr/wal-toggle",
       "wal_archive=on",
       {}},
      {"POST /api/v1/databases/{id}/pitr/activate",
       caller::Token,
       "/api/v1/databases/{pgdb}/pitr/activate",
       R"({})",
       {{"Content-Type", kJSON}}},
  };
  // The agent's configuration before the attempts. COALESCE keeps the query from returning NULL
  // where no configuration is set, so the value can be compared as text.
  const std::string config =
      value("SELECT COALESCE(config::text, '') FROM agents WHERE id = $1", ownTenant_.str() + "-a1");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    const Answer a = send(row, own_);
    // The API states the refusal in its answer with status 403. The forms redirect to the page of
    // the database with an error code instead, and the page then has to put it into words, which
    // is checked below.
    if (row.who == caller::Token) {
      EXPECT_EQ(a.status, 403) << brief(a);
      EXPECT_NE(a.body.find(refusal), std::string::npos) << brief(a);
    } else {
      EXPECT_EQ(a.location(), "/admin/databases/" + own_.ids["pgdb"] + "/pitr?error=pitr_scope_agent") << brief(a);
    }
  }
  EXPECT_EQ(value("SELECT COALESCE(config::text, '') FROM agents WHERE id = $1", ownTenant_.str() + "-a1"), config);
  // The page names no database outside the scope among those the switch
  // would reach, and says why it refuses.
  const Answer page = send({"GET /admin/databases/{id}/pitr",
                            caller::Session,
                            "/admin/databases/{pgdb}/pitr?activate=1&error=pitr_scope_agent",
                            "",
                            {}},
                           own_);
  // The page must explain the refusal without giving away what it protects: the name of the
  // database outside the scope may not appear, while the sentence about the scope must.
  EXPECT_EQ(page.body.find("pg_other"), std::string::npos);
  EXPECT_NE(page.body.find("dein Zugriff umfasst nicht alle davon"), std::string::npos);

  // SetUp kept no id of the scoped member, so it is looked up by the address used there.
  const UUID member = *UUID::parse(value("SELECT id::text FROM users WHERE email = 'scoped-owner@example.com'"));
  // The complete list is passed again with the further database added to the three from SetUp. Now
  // the scope holds the PostgreSQL databases seeded on this agent, which is the condition for
  // switching the archive.
  ASSERT_TRUE(core()
                  .svc()
                  .scopes()
                  .SetUserScopes(ctx(), member, ownTenant_,
                                 {*UUID::parse(own_.ids["pgdb"]), *UUID::parse(own_.ids["mydb"]),
                                  *UUID::parse(own_.ids["bulk"]), *other})
                  .ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    const Answer a = send(row, own_);
    // Just the absence of the scope refusal is tested, once as text for the API and once as error
    // code for the forms. Whether the switch then succeeds may depend on other conditions and is
    // not decided here.
    EXPECT_EQ(a.body.find(refusal), std::string::npos) << brief(a);
    EXPECT_EQ(a.location().find("pitr_scope_agent"), std::string::npos) << brief(a);
  }
}

}  // namespace
}  // namespace pellomar::api
