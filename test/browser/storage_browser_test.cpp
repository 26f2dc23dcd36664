// The storage and KMS pages in headless Chromium (storage.test.mjs) against
// a real console on an installation prepared by the setup tool, with a
// second directory to save as the target and a master-key file in the
// console's key directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/proc/proc.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

TEST(BrowserStorage, StorageAndKMSPagesInChromium) {
  const std::string dir = PELLOMAR_BROWSER_DIR;
  ASSERT_TRUE(fs::exists(dir + "/node_modules/playwright-core"))
      << "playwright-core is not installed (run: npm ci --prefix " << dir << ")";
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

  std::vector<std::string> env = proc::environ_copy();
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_BASE_URL", (*inst)->console().base_url());
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_EMAIL", Installation::kAdminEmail);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_PASSWORD", Installation::kAdminPassword);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_ARTIFACTS", PELLOMAR_BROWSER_ARTIFACTS);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_TARGET_DIR", target);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_KEY_FILE", (*inst)->dir() + "/master.key");
  proc::Command node;
  node.argv = {"node", "--test", "--test-reporter=spec", "--test-timeout=180000", dir + "/storage.test.mjs"};
  node.env = std::move(env);
  node.dir = dir;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(240));
  auto st = proc::run(ctx, node);
  EXPECT_TRUE(st.ok()) << "browser tests: " << st.error().message() << "\nconsole log:\n" << (*inst)->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
