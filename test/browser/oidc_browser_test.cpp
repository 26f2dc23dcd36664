// Sign-in through an OpenID provider in headless Chromium: an installation
// prepared by the setup tool, `pellomar-console serve` on a loopback port,
// the stand-in provider of test/support in this process, and the phases of
// oidc.test.mjs with the provider's user changed between them.
#include <gtest/gtest.h>

#include <fstream>

#include "test/browser/browser_testing.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/oidc_provider.hpp"

namespace pellomar::e2e {
namespace {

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
    auto st = runPageScript("oidc.test.mjs", inst_->console().base_url(),
                            {{"PELLOMAR_BROWSER_PHASE", name},
                             {"PELLOMAR_BROWSER_ISSUER", idp_.issuer()},
                             {"PELLOMAR_BROWSER_CLIENT_ID", idp_.clientID()},
                             {"PELLOMAR_BROWSER_CLIENT_SECRET", idp_.clientSecret()}},
                            300);
    EXPECT_TRUE(st.ok()) << name << ": " << (st.ok() ? "" : st.error().message()) << "\nconsole log:\n"
                         << inst_->console_log();
    return st.ok();
  }

  std::unique_ptr<Installation> inst_;
  test::TestOIDCProvider idp_{"console-e2e", "e2e-secret"};
};

TEST_F(BrowserOIDC, SignInThroughTheProvider) {
  ASSERT_TRUE(playwrightInstalled()) << kPlaywrightMissing;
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
