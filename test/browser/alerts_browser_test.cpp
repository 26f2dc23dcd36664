// The alerts page in headless Chromium (alerts.test.mjs) against a real
// console on an installation prepared by the setup tool.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

using BrowserAlerts = browser::ConsoleTest;

TEST_F(BrowserAlerts, ChannelTestsInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  const Status st = browser::runScript("alerts.test.mjs", inst_->console().base_url(), base::seconds(180));
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
