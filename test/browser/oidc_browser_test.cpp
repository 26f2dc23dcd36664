// Sign-in through an OpenID provider in headless Chromium: an installation
// prepared by the setup tool, `pellomar-console serve` on a loopback port,
// the stand-in provider of test/support in this process, and the phases of
// oidc.test.mjs with the provider's user changed between them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/proc/proc.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/oidc_provider.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

class BrowserOIDC : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inst = Installation::prepare();
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    inst_ = std::move(*inst);
    auto st = inst_->start_console();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  void TearDown() override { inst_.reset(); }

  // One run of oidc.test.mjs; false (with a failure noted) when it fails.
  bool phase(const std::string& name) {
    const std::string dir = PELLOMAR_BROWSER_DIR;
    std::vector<std::string> env = proc::environ_copy();
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_BASE_URL", inst_->console().base_url());
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_EMAIL", Installation::kAdminEmail);
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_PASSWORD", Installation::kAdminPassword);
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_ARTIFACTS", PELLOMAR_BROWSER_ARTIFACTS);
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_PHASE", name);
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_ISSUER", idp_.issuer());
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_CLIENT_ID", idp_.clientID());
    env = proc::env_with(std::move(env), "PELLOMAR_BROWSER_CLIENT_SECRET", idp_.clientSecret());
    proc::Command node;
    node.argv = {"node", "--test", "--test-reporter=spec", "--test-timeout=300000", dir + "/oidc.test.mjs"};
    node.env = std::move(env);
    node.dir = dir;
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(360));
    auto st = proc::run(ctx, node);
    EXPECT_TRUE(st.ok()) << name << ": " << (st.ok() ? "" : st.error().message()) << "\nconsole log:\n"
                         << inst_->console_log();
    return st.ok();
  }

  std::unique_ptr<Installation> inst_;
  test::TestOIDCProvider idp_{"console-e2e", "e2e-secret"};
};

TEST_F(BrowserOIDC, SignInThroughTheProvider) {
  ASSERT_TRUE(fs::exists(std::string(PELLOMAR_BROWSER_DIR) + "/node_modules/playwright-core"))
      << "playwright-core is not installed (run: npm ci --prefix " << PELLOMAR_BROWSER_DIR << ")";
  ASSERT_TRUE(phase("setup"));

  idp_.setUser(
      {.sub = "e2e-admin", .email = "boss@e2e.test", .name = "Boss", .groups = std::vector<std::string>{"boss"}});
  EXPECT_TRUE(phase("admin"));
  idp_.setUser({.sub = "e2e-viewer", .email = "viewer@e2e.test", .name = "Viewer"});
  EXPECT_TRUE(phase("viewer"));

  // The same installation in air-gap mode.
  ASSERT_TRUE(inst_->stop_console().ok());
  std::ofstream(inst_->dir() + "/console.env", std::ios::app) << "PELLOMAR_AIRGAP=1\n";
  ASSERT_TRUE(inst_->start_console().ok()) << inst_->console_log();
  EXPECT_TRUE(phase("airgap"));
  EXPECT_EQ(idp_.tokenRequests(), 3) << "the provider was asked in air-gap mode";
}

}  // namespace
}  // namespace pellomar::e2e
