// The agents list and the detail page with a signed-in session, behind the
// real guards.
#include <gtest/gtest.h>

#include "internal/api/agents/agents_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;

// Adds nothing to the shared fixture; the tests read the rendered HTML, so the expected texts
// depend on the templates and translations too.
class AgentPages : public testing::AgentsTest {};

// The agents are chosen so that each tally comes to one: db1 is online, db2 stale after two hours
// and db3 offline after three days. The fixture agent would add a second online one if it were
// counted.
TEST_F(AgentPages, TheListShowsHealthCountsAndTheInstallation) {
  agent("t-db1", "db1");
  agent("t-db2", "db2", "2 hours");
  agent("t-db3", "db3", "3 days");
  agent("t-fx", "fixture-host");
  exec("UPDATE agents SET is_fixture = true WHERE id = $1", std::string("t-fx"));
  // Pausing db2 must change its pill but not its tally: the page is expected to show both
  // "pausiert" and "1 veraltet".
  exec("UPDATE agents SET lifecycle_status = 'paused', display_name = 'Zweitsystem' WHERE id = $1",
       std::string("t-db2"));
  exec(
      "UPDATE agents SET machine_id = '0123456789abcdef', version = '1.4.0', "
      "mysql_binlog_archive_error = 'FATAL binlog <gap>' WHERE id = $1",
      std::string("t-db1"));
  // Three databases on one agent give the "<td>3</td>" checked below.
  for (const char* name : {"app", "crm", "shop"}) database(name, "t-db1");
  // The failed backup belongs to a database of db3, which makes it both the offline agent and the
  // one with an error.
  backupWithArtifact(database("billing", "t-db3"), "failed");
  ASSERT_TRUE(core().svc().fleet().SetFleetUpgradeTarget(ctx(), tenant, "canary", "1.5.0", "owner@example.com").ok());

  Browser b = browser(owner);
  const Answer page = b.get("/admin/agents");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "1 online"));
  EXPECT_TRUE(has(page.body, "1 offline")) << "the fixture is hidden";
  EXPECT_TRUE(has(page.body, "1 veraltet"));
  EXPECT_TRUE(has(page.body, "1 mit Fehler"));
  EXPECT_TRUE(has(page.body, "pill-warning\">pausiert"));
  EXPECT_TRUE(has(page.body, ">Zweitsystem</a>"));
  EXPECT_FALSE(has(page.body, "fixture-host"));
  // The first 12 of the 16 characters are shown, followed by an ellipsis.
  EXPECT_TRUE(has(page.body, "Machine-ID: 0123456789ab…"));
  // The angle brackets in the stored text must arrive escaped, since an agent's own words go into
  // the page.
  EXPECT_TRUE(has(page.body, "Binlog-Archiv: FATAL binlog &lt;gap&gt;</span>"));
  // The first and last positions are equal only if the text occurs once; that it occurs at all is
  // checked just above.
  EXPECT_EQ(page.body.find("Binlog-Archiv:"), page.body.rfind("Binlog-Archiv:")) << "only the agent that reports one";
  EXPECT_TRUE(has(page.body, "<td>3</td>"));
  EXPECT_TRUE(has(page.body, "1 fehlgeschlagen"));
  EXPECT_TRUE(has(page.body, "id=\"canary-target\">1.5.0<"));
  EXPECT_TRUE(has(page.body, "--api-key-file /etc/pellomar/installation.key"));
  // The blank after the option matters: without it the text would also match "--api-key-file",
  // which is expected on the page.
  EXPECT_FALSE(has(page.body, "--api-key "));
  EXPECT_TRUE(has(page.body, "/admin/agents/pause"));
  // Expected on a plain visit too, when no one-time secret is being shown.
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");

  // Checks the language switch and the feedback together: `deleted=1` is what brings up the
  // success message.
  const Answer en = b.get("/admin/agents?lang=en&deleted=1");
  EXPECT_TRUE(has(en.body, "Registered agents"));
  EXPECT_TRUE(has(en.body, "The agent record was deleted."));
  EXPECT_TRUE(has(en.body, "pill-warning\">paused"));
}

// Goes through the roles: an auditor may read but not act, a viewer sees neither page, an operator
// acts within limits and the owner has it all.
TEST_F(AgentPages, WhoMaySeeAndWhoMayAct) {
  agent("t-db1", "db1");
  const auto auditor = member("auditor@example.com", "auditor");
  Browser a = browser(auditor);
  const Answer seen = a.get("/admin/agents");
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_TRUE(has(seen.body, "db1"));
  EXPECT_FALSE(has(seen.body, "/admin/agents/pause"));
  EXPECT_FALSE(has(seen.body, "/admin/agents/enrollment-token/create"));
  // The page offers the auditor no such form, so the request is posted directly to show that the
  // route refuses it as well.
  EXPECT_EQ(a.submit("/admin/agents/pause", form({{"agent_id", "t-db1"}})).status, 403);

  const auto viewer = member("viewer@example.com", "viewer");
  // The refusal is a 403 and not a redirect, for the list and for an agent that exists.
  EXPECT_EQ(signedIn(routes_, viewer).get("/admin/agents").status, 403);
  EXPECT_EQ(signedIn(routes_, viewer).get("/admin/agents/t-db1").status, 403);

  // An operator manages but neither renames nor resets keys.
  const auto op = member("operator@example.com", "operator");
  const Answer detail = browser(op).get("/admin/agents/t-db1");
  EXPECT_TRUE(has(detail.body, "/admin/agents/config"));
  EXPECT_TRUE(has(detail.body, "/admin/agents/pause"));
  // The config and pause forms above prove that the page did render for the operator, so the
  // missing forms are a matter of role.
  EXPECT_FALSE(has(detail.body, "/admin/agents/rename"));
  EXPECT_FALSE(has(detail.body, "/admin/agents/reset-key"));
  const Answer own = browser(owner).get("/admin/agents/t-db1");
  EXPECT_TRUE(has(own.body, "/admin/agents/rename"));
  EXPECT_TRUE(has(own.body, "Agent-Schlüssel zurücksetzen"));
}

// The installation's first organisation is not everybody's: the pages show
// the agents of the signed-in user's own organisation.
TEST_F(AgentPages, PagesShowTheSessionsOrganisation) {
  agent("t-first", "first-host");
  // This user comes with a tenant of its own, unlike those made by member(), who see the first
  // tenant's agents.
  const auto second = seed("second@example.com", "owner");
  ASSERT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(),
                                                {.tenant = second.tenant, .id = "t-second", .hostname = "second-host"})
                  .ok());
  Browser b = browser(second);
  const Answer list = b.get("/admin/agents");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(has(list.body, "second-host"));
  EXPECT_FALSE(has(list.body, "first-host"));
  EXPECT_EQ(b.get("/admin/agents/t-second").status, 200);
  // The answer equals the one for an id that does not exist, so it does not reveal that another
  // organisation has this agent.
  const Answer theirs = b.get("/admin/agents/t-first");
  EXPECT_EQ(theirs.status, 303);
  EXPECT_EQ(theirs.location(), "/admin/agents?error=notfound");
  // And the first organisation's owner does not see the second's agent.
  EXPECT_FALSE(has(browser(owner).get("/admin/agents").body, "second-host"));
}

TEST_F(AgentPages, TheDetailPageShowsTheAgentOrSendsBack) {
  agent("t-db1", "db1", "1 minute");
  // One health code has a label and one has none, which covers both the translated text and the
  // fallback to the code itself.
  exec(
      "UPDATE agents SET health = '[{\"code\":\"disk_full\",\"message\":\"/var 99%\"},{\"code\":\"odd\","
      "\"message\":\"x\"}]', run_mode = 'daemon', discovered_count = 3 WHERE id = $1",
      std::string("t-db1"));
  // Sets two of the configuration's fields; the form must show these values again.
  ASSERT_TRUE(
      core().svc().agents().SetAgentConfig(ctx(), "t-db1", tenant, {.ParallelJobs = 2, .Compression = "gzip"}).ok());
  Browser b = browser(owner);
  const Answer page = b.get("/admin/agents/t-db1?success=config_saved");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "<strong>Speicher voll</strong>: /var 99%"));
  EXPECT_TRUE(has(page.body, "<strong>odd</strong>: x"));
  EXPECT_TRUE(has(page.body, "<dd>Daemon</dd>"));
  EXPECT_TRUE(has(page.body, "<dd>3</dd>"));
  EXPECT_TRUE(has(page.body, "name=\"parallel_jobs\" min=\"0\" max=\"256\" value=\"2\""));
  EXPECT_TRUE(has(page.body, "<option value=\"gzip\" selected>"));
  EXPECT_TRUE(has(page.body, "Konfiguration gespeichert."));
  EXPECT_TRUE(has(page.body, "vor 1 Minute"));
  // Checked while the column has no error, then again after one is set, so the field is known to
  // depend on it.
  EXPECT_FALSE(has(page.body, "agent-binlog-archive-error"));
  exec("UPDATE agents SET mysql_binlog_archive_error = 'FATAL binlog gap' WHERE id = $1", std::string("t-db1"));
  EXPECT_TRUE(has(b.get("/admin/agents/t-db1").body, "id=\"agent-binlog-archive-error\">FATAL binlog gap</dd>"));
  EXPECT_TRUE(has(b.get("/admin/agents/t-db1?error=bogus").body, "Ein Fehler ist aufgetreten."));

  const Answer missing = b.get("/admin/agents/nobody");
  EXPECT_EQ(missing.status, 303);
  EXPECT_EQ(missing.location(), "/admin/agents?error=notfound");
  // Follows the redirect by hand, as a browser would, to see that the list understands the code it
  // carries.
  const Answer back = b.get(missing.location());
  EXPECT_TRUE(has(back.body, "Agent nicht gefunden.")) << back.body;

  // An agent whose row cannot be read is not reported missing.
  exec("ALTER TABLE agents RENAME COLUMN health TO health_away");
  const Answer unread = b.get("/admin/agents/t-db1");
  // Put back before the checks, because the last request below has to read the agent's health
  // again.
  exec("ALTER TABLE agents RENAME COLUMN health_away TO health");
  EXPECT_EQ(unread.status, 303);
  EXPECT_EQ(unread.location(), "/admin/agents?error=detail");
  EXPECT_TRUE(has(b.get(unread.location()).body, "Agent-Details konnten nicht geladen werden."));
  // The same stored code as above now gets its English label, so the label is chosen per request
  // and not stored.
  EXPECT_TRUE(has(b.get("/admin/agents/t-db1?lang=en").body, "<strong>Storage full</strong>"));
}

}  // namespace
}  // namespace pellomar::api
