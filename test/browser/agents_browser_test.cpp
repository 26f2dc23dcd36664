// The agents list and detail page in headless Chromium (agents.test.mjs)
// against a real console on an installation prepared by the setup tool,
// with two agents: "db-primary" online with a database, "db-spare" without.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserAgents, AgentsPagesInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto tenant = (*inst)->tenant_id();
  ASSERT_TRUE(tenant.ok()) << tenant.error().message();
  auto& db = (*inst)->db();
  const Context ctx = Context::background();
  for (const char* host : {"db-primary", "db-spare"}) {
    auto n = db.exec_params(ctx,
                            "INSERT INTO agents (id, tenant_id, hostname, version, last_seen_at, machine_id, health) "
                            "VALUES ($1::text || '-' || $2, $1::uuid, $2, '1.4.0', now(), 'm-' || $2, "
                            "'[{\"code\":\"disk_full\",\"message\":\"/var 97%\"}]')",
                            *tenant, std::string(host));
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  auto n = db.exec_params(ctx,
                          "INSERT INTO databases (tenant_id, name, engine, agent_id) "
                          "VALUES ($1::uuid, 'browser-shop', 'mariadb', $1::text || '-db-primary')",
                          *tenant);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_TRUE((*inst)->start_console().ok());
  const Status st = browser::runScript("agents.test.mjs", (*inst)->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
