// Sign-in through a SAML identity provider in headless Chromium: an
// installation prepared by the setup tool, `pellomar-console serve` at
// http://localhost:<port> and the stand-in provider of test/support at
// http://127.0.0.1:<port> in this process, two sites for the browser, so the
// provider's page posts the response across sites. One run of
// saml.test.mjs; the air-gap restart afterwards is checked over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/http/client.hpp"
#include "test/browser/browser_testing.hpp"
#include "test/e2e/console_process.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/saml_idp.hpp"

namespace pellomar::e2e {
namespace {

TEST(BrowserSAML, CrossSitePostSignsInAndAirGapStopsIt) {
  ASSERT_TRUE(browser::playwrightInstalled());
  auto inst = Installation::prepare();
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  test::TestSAMLIdP idp;
  const int port = free_port();
  const std::string base = "http://localhost:" + std::to_string(port);
  // Secure cookies on purpose: browsers keep them on http://localhost, and
  // only a Secure cookie may be SameSite=None.
  const std::map<std::string, std::string> env = {{"PELLOMAR_PUBLIC_URL", base}, {"PELLOMAR_INSECURE_COOKIES", "0"}};
  ASSERT_TRUE((*inst)->start_console(port, env).ok()) << (*inst)->console_log();

  const std::string metadata = (*inst)->dir() + "/idp-metadata.xml";
  std::ofstream(metadata) << idp.metadata();
  {
    auto st = browser::runScript("saml.test.mjs", base, base::seconds(300),
                                 {{"PELLOMAR_BROWSER_IDP_METADATA", metadata},
                                  {"PELLOMAR_BROWSER_IDP_ENTITY", idp.entityID()},
                                  {"PELLOMAR_BROWSER_IDP_SSO", idp.ssoURL()}});
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message()) << "\nconsole log:\n" << (*inst)->console_log();
  }
  EXPECT_EQ(idp.ssoRequests(), 1);

  // The same installation in air-gap mode: no single sign-on at all.
  ASSERT_TRUE((*inst)->stop_console().ok());
  auto airgap = env;
  airgap["PELLOMAR_AIRGAP"] = "1";
  ASSERT_TRUE((*inst)->start_console(port, airgap).ok()) << (*inst)->console_log();
  platform::http::Client client;
  for (const char* path : {"/admin/saml", "/auth/saml/login", "/auth/saml/metadata"}) {
    auto resp = client.send(Context::background(), {.url = base + path});
    ASSERT_TRUE(resp.ok()) << path;
    EXPECT_EQ(resp->status, 503) << path;
  }
  EXPECT_EQ(idp.ssoRequests(), 1) << "the provider was asked in air-gap mode";
}

}  // namespace
}  // namespace pellomar::e2e
