// The storage and KMS pages in headless Chromium (storage.test.mjs) against
// a real console on an installation prepared by the setup tool, with a
// second directory to save as the target and a master-key file in the
// console's key directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  {
    std::ofstream key((*inst)->dir() + "/master.key");
    key << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
  }
  fs::permissions((*inst)->dir() + "/master.key", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE((*inst)->start_console().ok());

  auto st = browser::runScript(
      "storage.test.mjs", (*inst)->console().base_url(), base::seconds(180),
      {{"PELLOMAR_BROWSER_TARGET_DIR", target}, {"PELLOMAR_BROWSER_KEY_FILE", (*inst)->dir() + "/master.key"}});
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
