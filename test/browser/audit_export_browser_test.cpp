// The audit export page in headless Chromium (audit_export.test.mjs)
// against a real console on an installation prepared by the setup tool.
#include <gtest/gtest.h>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserAuditExport, TargetsInChromium) {
  ASSERT_TRUE(playwrightInstalled()) << kPlaywrightMissing;
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->start_console().ok());

  auto st = runPageScript("audit_export.test.mjs", (*inst)->console().base_url(), {}, 180);
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
