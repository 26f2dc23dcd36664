// What the page tests share: the check that playwright-core is installed
// and one run of a script of this folder under node's test runner against
// a console, signed in as the installation's administrator.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/proc/proc.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e::browser {

// A console serving a fresh installation prepared by the setup tool (schema
// and first administrator), as an operator makes it.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inst = Installation::prepare();
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    inst_ = std::move(*inst);
    auto st = inst_->start_console();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  void TearDown() override { inst_.reset(); }

  std::unique_ptr<Installation> inst_;
};

inline ::testing::AssertionResult playwrightInstalled() {
  const std::string dir = PELLOMAR_BROWSER_DIR;
  if (std::filesystem::exists(dir + "/node_modules/playwright-core")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "playwright-core is not installed (run: npm ci --prefix " << dir << ")";
}

// Runs `script` against the console at `baseURL` with the further variables
// `vars`. node applies `timeout` to the file as a whole; the run is given a
// minute more, so that node's own report of a slow test is the one seen.
inline Status runScript(const std::string& script, const std::string& baseURL, Duration timeout,
                        const std::vector<std::pair<std::string, std::string>>& vars = {}) {
  namespace proc = platform::proc;
  const std::string dir = PELLOMAR_BROWSER_DIR;
  std::vector<std::string> env = proc::environ_copy();
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_BASE_URL", baseURL);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_EMAIL", Installation::kAdminEmail);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_PASSWORD", Installation::kAdminPassword);
  env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_ARTIFACTS", PELLOMAR_BROWSER_ARTIFACTS);
  for (const auto& [k, v] : vars) env = proc::env_with(std::move(env), k, v);
  proc::Command node;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  node.argv = {"node", "--test", "--test-reporter=spec", "--test-timeout=" + std::to_string(ms), dir + "/" + script};
  node.env = std::move(env);
  node.dir = dir;
  auto [ctx, cancel] = Context::background().with_timeout(timeout + base::kMinute);
  return proc::run(ctx, node);
}

}  // namespace pellomar::e2e::browser
