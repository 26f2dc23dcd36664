// The forms of the agents pages: what each changes, where it sends the
// browser back to, what it records, and what it refuses.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/agents/agents_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// The helpers read the row or the file directly instead of asking the store or a page, so a
// handler that reports success without changing anything is still caught.
class AgentForms : public testing::AgentsTest {
 protected:
  std::string lifecycle(const std::string& id) {
    return value<std::string>("SELECT lifecycle_status FROM agents WHERE id = $1", id);
  }
  // Returned as text so that a test can compare the whole column before and after a refused save,
  // not just the fields it thought of.
  std::string storedConfig(const std::string& id) {
    return value<std::string>("SELECT config::text FROM agents WHERE id = $1", id);
  }
  static bool present(const std::string& p) { return std::filesystem::exists(p); }
};

// The cases share one agent and depend on their order. It starts decommissioned and goes to
// active, paused and decommissioned, so each expected state differs from the one before and cannot
// pass as a leftover.
TEST_F(AgentForms, LifecycleActionsReturnWhereTheyCameFrom) {
  agent("t-db1", "db1");
  exec("UPDATE agents SET lifecycle_status = 'decommissioned' WHERE id = $1", std::string("t-db1"));
  Browser b = browser(owner);
  const struct {
    std::string path, referer, state, location;
  } cases[] = {
      {"/admin/agents/resume", "", "active", "/admin/agents?success=active"},
      {"/admin/agents/pause", "https://c.example/admin/agents/t-db1", "paused", "/admin/agents/t-db1?success=paused"},
      {"/admin/agents/decommission", "https://c.example/admin/agents", "decommissioned",
       "/admin/agents?success=decommissioned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::map<std::string, std::string> h;
    // An empty referer in the table means that the header is not sent at all; the redirect then
    // falls back to the list.
    if (!c.referer.empty()) h["Referer"] = c.referer;
    const Answer a = b.submit(c.path, form({{"agent_id", "t-db1"}}), h);
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_EQ(a.location(), c.location);
    EXPECT_EQ(lifecycle("t-db1"), c.state);
  }
  const auto entries = auditDetails("agents.lifecycle");
  ASSERT_EQ(entries.size(), 3u);
  // auditDetails returns the oldest entry first, so index 1 is the pause, the second case of the
  // table.
  EXPECT_EQ(entries[1], nlohmann::json({{"agent_id", "t-db1"}, {"status", "paused"}}));

  // An agent that does not exist is a redirect with an error, while a form without agent_id is a
  // bare 400. Neither may add to the three audit entries, which the last line of the test counts
  // again.
  EXPECT_EQ(b.submit("/admin/agents/pause", form({{"agent_id", "nobody"}})).location(),
            "/admin/agents?error=lifecycle");
  EXPECT_EQ(b.submit("/admin/agents/pause", form({})).status, 400);
  // Without the form token nothing changes.
  Browser noToken = signedIn(routes_, owner);
  // This browser is signed in but has loaded no page, so it has no token to send. The request asks
  // for "active", so the state staying "decommissioned" shows that the refusal came before the
  // change.
  EXPECT_EQ(noToken.post("/admin/agents/resume", form({{"agent_id", "t-db1"}})).status, 403);
  EXPECT_EQ(lifecycle("t-db1"), "decommissioned");
  EXPECT_EQ(auditDetails("agents.lifecycle").size(), 3u);
}

// Two agents are set up side by side: one whose database is on hold, and one with two databases.
// The held one must survive both its own refused deletion and the other agent's successful one.
TEST_F(AgentForms, DeletionIsRefusedUnderLegalHoldAndOtherwiseTakesEverything) {
  agent("t-held", "db1");
  agent("t-gone", "db2");
  const UUID held = database("held", "t-held", true);
  const UUID heldBackup = backupWithArtifact(held);
  const UUID app = database("app", "t-gone");
  const UUID shop = database("shop", "t-gone");
  // The second backup has status "failed" but still has a file, so the test also shows that the
  // deletion collects artifacts whatever the backup's status.
  const UUID b1 = backupWithArtifact(app), b2 = backupWithArtifact(shop, "failed");
  Browser b = browser(owner);

  // A refusal must leave all three layers as they were: the agent row, the backup row and the
  // artifact file. The page behind the redirect is loaded as well, to tie the query value to the
  // message the user reads.
  const Answer refused = b.submit("/admin/agents/delete", form({{"agent_id", "t-held"}}));
  EXPECT_EQ(refused.location(), "/admin/agents?error=delete_legal_hold");
  EXPECT_TRUE(has(b.get(refused.location()).body, "Agent kann nicht gelöscht werden: Datenbanken unter Legal Hold."));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM agents WHERE id = $1", std::string("t-held")), 1);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE id = $1", heldBackup), 1);
  EXPECT_TRUE(present(artifactPath(heldBackup)));

  const Answer done = b.submit("/admin/agents/delete", form({{"agent_id", "t-gone"}}));
  EXPECT_EQ(done.location(), "/admin/agents?deleted=1");
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM agents WHERE id = $1", std::string("t-gone")), 0);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM databases WHERE id IN ($1, $2)", app, shop), 0);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE id IN ($1, $2)", b1, b2), 0);
  // The files are checked apart from the rows, because the handler removes them in a second step
  // after the rows are deleted.
  EXPECT_FALSE(present(artifactPath(b1)));
  EXPECT_FALSE(present(artifactPath(b2)));
  EXPECT_TRUE(present(artifactPath(heldBackup)));
  EXPECT_TRUE(has(b.get(done.location()).body, "Agent-Datensatz wurde gelöscht."));
  const auto entries = auditDetails("agents.delete");
  // One entry although two deletions were sent: the refused one is not recorded.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], nlohmann::json({{"agent_id", "t-gone"}}));

  // Deleting the same agent again finds no row and is an error, not a silent success.
  EXPECT_EQ(b.submit("/admin/agents/delete", form({{"agent_id", "t-gone"}})).location(), "/admin/agents?error=delete");
}

TEST_F(AgentForms, RenameIsForOwnersAndAdminsUpTo128Characters) {
  agent("t-db1", "db1");
  Browser b = browser(owner);
  std::string umlauts;
  // Each "ä" takes two bytes, so this name is 128 characters but 256 bytes long; a limit counted
  // in bytes would refuse it.
  for (int i = 0; i < 128; ++i) umlauts += "ä";
  const struct {
    std::string name;
    std::string location;
    std::string stored;  // display_name afterwards, "NULL" for none
  } cases[] = {
      {"  Primär  ", "/admin/agents?success=renamed", "Primär"},
      {umlauts, "/admin/agents?success=renamed", umlauts},
      {umlauts + "a", "/admin/agents?error=rename", umlauts},
      {"   ", "/admin/agents?success=renamed", "NULL"},
  };
  // The cases run in order on the same agent. The third is refused, so the name it expects in the
  // row is the one the second case stored.
  for (const auto& c : cases) {
    const Answer a = b.submit("/admin/agents/rename", form({{"agent_id", "t-db1"}, {"display_name", c.name}}));
    EXPECT_EQ(a.location(), c.location) << c.name;
    // COALESCE gives a missing name the text 'NULL', which tells it apart from an empty string: a
    // name of blanks has to end as no name at all.
    EXPECT_EQ(
        value<std::string>("SELECT COALESCE(display_name, 'NULL') FROM agents WHERE id = $1", std::string("t-db1")),
        c.stored);
  }
  const auto entries = auditDetails("agents.rename");
  // Four renames were sent and three are recorded, since the one over the limit changed nothing.
  // The first entry has an empty old name because the agent was seeded without one.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], nlohmann::json({{"agent_id", "t-db1"}, {"display_name", "Primär"}, {"display_name_old", ""}}));

  // An operator is refused by role with a plain 403 text; an owner naming an unknown agent gets
  // the redirect instead.
  Browser op = browser(member("operator@example.com", "operator"));
  const Answer refused = op.submit("/admin/agents/rename", form({{"agent_id", "t-db1"}, {"display_name", "x"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.text(), "Keine Berechtigung für diese Aktion.");
  EXPECT_EQ(b.submit("/admin/agents/rename", form({{"agent_id", "nobody"}, {"display_name", "x"}})).location(),
            "/admin/agents?error=rename");
}

TEST_F(AgentForms, ConfigurationChecksItsNumbersAndKeepsThePointInTimeFields) {
  agent("t-db1", "db1");
  // Set through the store because the form has no fields for WAL archiving and its targets. Cores
  // is set too, so that the later save has a value to clear.
  ASSERT_TRUE(core()
                  .svc()
                  .agents()
                  .SetAgentConfig(ctx(), "t-db1", tenant,
                                  {.Cores = 4, .WALArchive = true, .PITRTargets = {{"mysql", "db-uuid"}}})
                  .ok());
  Browser b = browser(owner, "/admin/agents/t-db1");
  // Taken after the seeding and compared after each refused case, so a save that wrote some of its
  // fields before failing would show.
  const std::string before = storedConfig("t-db1");
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string location;
    bool changes;
  } refused[] = {
      {{{"cores", "abc"}}, "/admin/agents/t-db1?error=config_cores", false},
      {{{"cores", "2"}, {"parallel_jobs", "x"}}, "/admin/agents/t-db1?error=config_parallel", false},
      {{{"compression_level", "1.5"}}, "/admin/agents/t-db1?error=config_complevel", false},
      {{{"cores", "300"}}, "/admin/agents/t-db1?error=config_save", false},
      {{{"profile", "Balanced"}}, "/admin/agents/t-db1?error=config_save", false},
      {{{"compression", "brotli"}}, "/admin/agents/t-db1?error=config_save", false},
  };
  // The first three cases fail while the numbers are read and name the field at fault. The last
  // three are well-formed numbers or texts that the store refuses, so they share config_save.
  for (const auto& c : refused) {
    auto fields = c.fields;
    fields.push_back({"agent_id", "t-db1"});
    EXPECT_EQ(b.submit("/admin/agents/config", form(fields)).location(), c.location);
    EXPECT_EQ(storedConfig("t-db1"), before);
  }
  EXPECT_TRUE(auditDetails("agent.config.update").empty());

  // Empty fields are sent the way a browser sends blank inputs. The empty cores field has to clear
  // the stored 4, not keep it.
  const Answer saved = b.submit("/admin/agents/config", form({{"agent_id", "t-db1"},
                                                              {"profile", ""},
                                                              {"parallel_jobs", "2"},
                                                              {"compression", "gzip"},
                                                              {"cores", ""},
                                                              {"compression_level", ""}}));
  EXPECT_EQ(saved.location(), "/admin/agents/t-db1?success=config_saved");
  auto cfg = core().svc().agents().GetAgentConfig(ctx(), "t-db1", tenant);
  ASSERT_TRUE(cfg.ok());
  // The whole config is compared: cores is back at its default, while WALArchive and PITRTargets,
  // which the form did not send, are carried over from the seeded config.
  EXPECT_EQ(*cfg,
            (authifadapter::AgentConfig{
                .ParallelJobs = 2, .Compression = "gzip", .WALArchive = true, .PITRTargets = {{"mysql", "db-uuid"}}}));
  const auto entries = auditDetails("agent.config.update");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["config_old"]["cores"], 4);
  EXPECT_EQ(entries[0]["config_new"]["compression"], "gzip");
  // A cleared number is absent from the entry's new config, not written as 0 or null.
  EXPECT_FALSE(entries[0]["config_new"].contains("cores"));
}

TEST_F(AgentForms, KeyResetClearsTheKeyForOwnersAndAdmins) {
  // Seeded directly because the fixture's agent() gives no key, and without one there would be
  // nothing to reset.
  ASSERT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = "t-db1", .key = "k1"}).ok());
  Browser op = browser(member("operator@example.com", "operator"));
  EXPECT_EQ(op.submit("/admin/agents/reset-key", form({{"agent_id", "t-db1"}})).status, 403);
  // The count proves that the 403 came before the reset: the key's hash is still there.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM agents WHERE agent_key_hash IS NOT NULL"), 1);

  Browser b = browser(owner);
  const Answer a = b.submit("/admin/agents/reset-key", form({{"agent_id", "t-db1"}}),
                            {{"Referer", "https://c.example/admin/agents/t-db1"}});
  EXPECT_EQ(a.location(), "/admin/agents/t-db1?success=key_reset");
  // Both columns are in one condition, so a reset that cleared the hash but kept the confirmation
  // time would count 0 here.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM agents WHERE agent_key_hash IS NULL "
                           "AND agent_key_confirmed_at IS NULL"),
            1);
  const auto resets = auditDetails("agents.key_reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], nlohmann::json({{"agent_id", "t-db1"}}));
  EXPECT_EQ(b.submit("/admin/agents/reset-key", form({{"agent_id", "nobody"}})).location(),
            "/admin/agents?error=key_reset");
}

TEST_F(AgentForms, ChannelPromoteAndHaltReportByTheirQuery) {
  agent("t-db1", "db1");
  Browser b = browser(owner);
  // The order matters for the checks after the loop: the refused channel comes before the accepted
  // one, and the target version is first set and then cleared.
  const struct {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string location;
  } cases[] = {
      {"/admin/agents/set-channel", {{"agent_id", "t-db1"}, {"channel", "beta"}}, "/admin/agents?error=channel"},
      {"/admin/agents/set-channel", {{"agent_id", "nobody"}, {"channel", "canary"}}, "/admin/agents?error=channel"},
      {"/admin/agents/set-channel", {{"agent_id", "t-db1"}, {"channel", "canary"}}, "/admin/agents?success=channel"},
      {"/admin/fleet/promote", {{"channel", "beta"}, {"target_version", "1.5.0"}}, "/admin/agents?error=promote"},
      {"/admin/fleet/promote", {{"channel", "canary"}, {"target_version", " 1.5.0"}}, "/admin/agents?success=promoted"},
      {"/admin/fleet/promote", {{"channel", "canary"}, {"target_version", ""}}, "/admin/agents?success=promoted"},
      {"/admin/fleet/clear-halt", {{"channel", "canary"}}, "/admin/agents?error=clear-halt"},
  };
  for (const auto& c : cases) {
    const Answer a = b.submit(c.path, form(c.fields));
    EXPECT_EQ(a.location(), c.location) << c.path << " " << a.status << " " << a.body;
  }
  // The agent ends on "canary", and the empty version of the sixth case has taken away the target
  // that the fifth one set.
  EXPECT_EQ(core().svc().fleet().GetAgentUpgradeChannel(ctx(), tenant, "t-db1"), "canary");
  EXPECT_EQ(core().svc().fleet().GetFleetUpgradeTarget(ctx(), tenant, "canary"), "");
  const auto promoted = auditDetails("fleet.promote");
  ASSERT_EQ(promoted.size(), 1u);
  // The leading blank is kept, which shows that the version is passed on as typed and not trimmed.
  EXPECT_EQ(promoted[0], nlohmann::json({{"channel", "canary"}, {"target_version", " 1.5.0"}}));
  EXPECT_EQ(auditDetails("fleet.unpromote").size(), 1u);
  // A missing channel is answered with 400 before the store is asked, unlike an unknown channel,
  // which comes back as a redirect.
  EXPECT_EQ(b.submit("/admin/agents/set-channel", form({{"agent_id", "t-db1"}})).status, 400);
  EXPECT_EQ(b.submit("/admin/fleet/promote", form({})).status, 400);

  // The halt is set through the store, since no form sets one; its reason text is what the banner
  // has to show.
  ASSERT_TRUE(core().svc().fleet().haltRollout(ctx(), tenant, "canary", "t-db1", "agent t-db1 went silent").ok());
  const Answer halted = b.get("/admin/agents");
  EXPECT_TRUE(has(halted.body, "Canary-Rollout gestoppt: agent t-db1 went silent"));
  EXPECT_TRUE(has(halted.body, "action=\"/admin/fleet/clear-halt\""));
  // The same request ended at error=clear-halt in the table above; it succeeds now because there
  // is a halt to clear. That is also why the audit count below is 1 and not 2.
  EXPECT_EQ(b.submit("/admin/fleet/clear-halt", form({{"channel", "canary"}})).location(),
            "/admin/agents?success=halt-cleared");
  EXPECT_FALSE(has(b.get("/admin/agents").body, "Canary-Rollout gestoppt"));
  EXPECT_EQ(auditDetails("fleet.clear-halt").size(), 1u);

  // A halt of the stable channel is shown as such, and its banner clears
  // it.
  ASSERT_TRUE(core().svc().fleet().haltRollout(ctx(), tenant, "stable", "t-db1", "agent t-db1 went silent").ok());
  const std::string page = b.get("/admin/agents").body;
  // Cuts the banner out of the page, from its id to the next closing div, so that words elsewhere
  // on the page can neither satisfy nor spoil the checks on it.
  const size_t at = page.find("id=\"rollout-halt\"");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string banner = page.substr(at, page.find("</div>", at) - at);
  EXPECT_TRUE(has(banner, "Stable-Rollout gestoppt: agent t-db1 went silent")) << banner;
  EXPECT_FALSE(has(banner, "Canary-Rollout gestoppt")) << banner;
  // The form sends the channel from this hidden field, so a wrong value here would clear another
  // channel's halt and leave this one standing.
  ASSERT_TRUE(has(banner, "<input type=\"hidden\" name=\"channel\" value=\"stable\">")) << banner;
  EXPECT_EQ(b.submit("/admin/fleet/clear-halt", form({{"channel", "stable"}})).location(),
            "/admin/agents?success=halt-cleared");
  EXPECT_FALSE(has(b.get("/admin/agents").body, "id=\"rollout-halt\""));
}

// A token id that is no UUID is bad input, not a token that is missing:
// 400, and the live token stays usable with nothing audited.
TEST_F(AgentForms, ARevokeNamingNoUUIDIsRefusedAndChangesNothing) {
  Browser b = browser(owner);
  ASSERT_EQ(b.submit("/admin/agents/enrollment-token/create", form({})).status, 303);
  // No WHERE is needed: the token created above is the one row in the table.
  const std::string live = value<std::string>("SELECT id::text FROM enrollment_tokens");
  // The near misses are built from the live token's id: one character short, one too long, and one
  // with a NUL byte in front, which needs the constructor with a length. The random UUID is well
  // formed but unknown, so it alone gets 404.
  const struct {
    std::string tokenID;
    int status;
    std::string text;
  } cases[] = {
      {"not-a-uuid", 400, "Ungültige Token-ID."},
      {live.substr(0, 35), 400, "Ungültige Token-ID."},
      {live + "0", 400, "Ungültige Token-ID."},
      {std::string("\0", 1) + live, 400, "Ungültige Token-ID."},
      {"' OR 1=1 --", 400, "Ungültige Token-ID."},
      {"", 400, "Token-ID fehlt."},
      {UUID::random()->str(), 404, "Token nicht gefunden oder bereits verbraucht/zurückgezogen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokenID);
    const Answer a = b.submit("/admin/agents/enrollment-token/revoke", form({{"token_id", c.tokenID}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.text(), c.text);
  }
  // Some of the cases differ from the live id by one character, so a lenient parse could have
  // revoked it.
  EXPECT_TRUE(value<bool>("SELECT revoked_at IS NULL FROM enrollment_tokens WHERE id = $1::uuid", live));
  EXPECT_TRUE(auditDetails("enrollment_token.revoked").empty());
}

TEST_F(AgentForms, ANewEnrollmentTokenIsShownOnceAndNeverInAURL) {
  Browser b = browser(owner);
  const Answer made = b.submit("/admin/agents/enrollment-token/create", form({}));
  EXPECT_EQ(made.status, 303);
  // The location has no query at all, so the token does not reach the browser's history or a
  // server log through the URL.
  EXPECT_EQ(made.location(), "/admin/agents");
  const Answer shown = b.get("/admin/agents");
  // The pattern asks for 48 lowercase hex digits after the prefix, which is 24 bytes.
  const std::string token = testing::find(shown.body, "<code id=\"new-enrollment-token\">(plm-enroll-[0-9a-f]{48})<");
  ASSERT_FALSE(token.empty()) << shown.body;
  EXPECT_TRUE(has(shown.body, "--token " + token));
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  // The page is loaded a second time and must no longer have the token, though the fingerprint is
  // still listed.
  EXPECT_FALSE(has(b.get("/admin/agents").body, token));
  // It is listed as active by its fingerprint and can be revoked once.
  const std::string fingerprint = platform::crypto::sha256_hex(token).substr(0, 8);
  EXPECT_TRUE(has(b.get("/admin/agents").body, fingerprint));
  const std::string id =
      value<std::string>("SELECT id::text FROM enrollment_tokens WHERE fingerprint = $1", fingerprint);
  EXPECT_EQ(b.submit("/admin/agents/enrollment-token/revoke", form({{"token_id", id}})).location(),
            "/admin/agents?token_revoked=1");
  // The second revoke changes no row, so it is a 404 with the text shared by used and unknown
  // tokens.
  const Answer again = b.submit("/admin/agents/enrollment-token/revoke", form({{"token_id", id}}));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.text(), "Token nicht gefunden oder bereits verbraucht/zurückgezogen.");
  EXPECT_EQ(b.submit("/admin/agents/enrollment-token/revoke", form({})).status, 400);

  const Answer json = b.submit("/admin/agents/enrollment-token/create", form({}), {{"Accept", "application/json"}});
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.headers.get("Cache-Control"), "no-store");
  const auto body = nlohmann::json::parse(json.body);
  EXPECT_TRUE(std::regex_match(body["token"].get<std::string>(), std::regex("plm-enroll-[0-9a-f]{48}")));
  // The fingerprint is the first eight hex digits of the token's SHA-256, so a caller can work it
  // out from the token and match it to the list.
  EXPECT_EQ(body["fingerprint"], platform::crypto::sha256_hex(body["token"].get<std::string>()).substr(0, 8));
  EXPECT_EQ(json.location(), "");
  // The form post and the JSON request each leave an entry, so the way of answering makes no
  // difference to the trail.
  EXPECT_EQ(auditDetails("enrollment_token.created").size(), 2u);
}

TEST_F(AgentForms, ATokensExpiryIsAnsweredWithItsFractionOfASecond) {
  // Within a minute of now, so that the token is still valid in the
  // database's clock, with a fraction that a whole-second text would lose.
  const auto now = std::chrono::floor<std::chrono::minutes>(real_clock().now()) + std::chrono::milliseconds(250);
  // At 10:07:42 this clock stands at 10:07:00.25, so the expiry is 10:37:00.25. The fixture's
  // TearDown sets the real clock again.
  FakeClock clock(now);
  core().setClock(clock);
  Browser b = browser(owner);
  const Answer json = b.submit("/admin/agents/enrollment-token/create", form({}), {{"Accept", "application/json"}});
  ASSERT_EQ(json.status, 200) << json.body;
  const std::string expires = nlohmann::json::parse(json.body)["expires_at"].get<std::string>();
  EXPECT_EQ(expires, platform::text::format_rfc3339_nano_local(now + std::chrono::minutes(30)));
  // The trailing zero of .250 is dropped, so the text ends in .25 and the zone. Both Z and a
  // numeric offset are allowed because the time is written in the local zone of the machine.
  EXPECT_TRUE(std::regex_search(expires, std::regex(R"(:\d\d\.25(Z|[+-]\d\d:\d\d)$)"))) << expires;
}

}  // namespace
}  // namespace pellomar::api
