// The storage and KMS pages in headless Chromium (storage.test.mjs) against
// a real console on an installation prepared by the setup tool, with a
// second directory to save as the target and a master-key file where the
// KMS page takes keys named anew.
#include <gtest/gtest.h>

#include <filesystem>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

TEST(BrowserStorage, StorageAndKMSPagesInChromium) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  const std::string target = (*inst)->dir() + "/browser-target";
  fs::create_directories(target);
  const std::string key =
      (*inst)->put_master_key("master.key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  ASSERT_TRUE((*inst)->start_console().ok());

  auto st = browser::runScript("storage.test.mjs", (*inst)->console().base_url(), base::seconds(180),
                               {{"PELLOMAR_BROWSER_TARGET_DIR", target}, {"PELLOMAR_BROWSER_KEY_FILE", key}});
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
