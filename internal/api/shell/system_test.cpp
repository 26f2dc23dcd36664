// The system page, its token API twin's body and the page colours, through
// the console's route table over a migrated database.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/core/api_testing.hpp"
#include "internal/api/shell/shell_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::ShellTest;

// Checks the colour limits by direct calls, then the pages and the API route through the route
// table, and last the API handler without any routing. The route tests share a fixture whose as()
// signs a seeded user in, so a user is seeded first, and a test that needs other settings rebuilds
// the console before that. The page checks search the HTML for literal fragments and patterns, so
// a change to a template's wording or markup can break them.
TEST(SystemColours, LoadAndMemoryThresholds) {
  const std::string info = "var(--color-info, #3b82f6)";
  const std::string warning = "var(--color-warning, #f59e0b)";
  const std::string danger = "var(--color-danger, #ef4444)";
  struct LoadCase {
    double load;
    int64_t cores;
    std::string want;
  };
  // 1.9 on 2 cores is 0.95 and 1.3 is 0.65, each just past a limit. Halving a double is exact
  // here, so the two cases on a limit compare reliably. The load of 50 with 0 cores takes the
  // early return.
  for (const auto& c : std::vector<LoadCase>{{1.9, 2, danger},
                                             {1.3, 2, warning},
                                             {1.2, 2, info},     // exactly 0.6
                                             {1.8, 2, warning},  // exactly 0.9
                                             {50, 0, info},
                                             {0, 8, info}}) {
    EXPECT_EQ(systemLoadColor(c.load, c.cores), c.want) << c.load << "/" << c.cores;
  }
  struct RAMCase {
    double pct;
    std::string want;
  };
  // 90 and 70 lie on the limits and belong to the lower band; 90.1 and 70.5 lie just above them.
  for (const auto& c : std::vector<RAMCase>{{90.1, danger}, {90, warning}, {70.5, warning}, {70, info}, {0, info}}) {
    EXPECT_EQ(systemRAMColor(c.pct), c.want) << c.pct;
  }
}

class SystemRoutes : public ShellTest {
 protected:
  // Gives a new Browser on each call, so two users in one test do not share a client.
  Browser as(const authifadapter::testing::SeededUser& u) { return signedIn(routes(), u); }
};

TEST_F(SystemRoutes, PageShowsHostFactsForAdminsOnly) {
  auto admin = seed("admin@example.com", "admin");
  auto viewer = seed("viewer@example.com", "viewer");

  Browser b = as(admin);
  Answer first = b.get("/admin/system");
  // Stops the test on a wrong status, as the searches below would only add failures about an error
  // page.
  ASSERT_EQ(first.status, 200) << first.body;
  // The texts are the German ones, served when no lang is given. The path "/" has to come from the
  // machine running the test, so its root file system must be among the disks reported.
  for (const char* want :
       {"Air-Gap-Modus inaktiv: ausgehende Verbindungen sind erlaubt.", "Hostname", "Logische Kerne", "Prozess-Uptime",
        "Load Average", "% belegt", "Datenträger", "<code>/</code>", "Host-Informationen und Laufzeit-Statistik.",
        // the reload instruction is added by the page's script
        "httpEquiv = \"refresh\""}) {
    EXPECT_NE(first.body.find(want), std::string::npos) << want;
  }
  // The first view has one sample per history: the frame without a graph,
  // inserted as markup rather than escaped text.
  EXPECT_NE(first.body.find("<svg width=\"300\" height=\"40\" role=\"img\" aria-label=\"Sparkline (zu wenig Daten)\">"),
            std::string::npos);
  // Would be found if the graph were passed as a plain string and escaped.
  EXPECT_EQ(first.body.find("&lt;svg"), std::string::npos);
  // The colours reach the style attribute as they are, not filtered.
  EXPECT_NE(first.body.find("color: var(--color-"), std::string::npos);
  // ZgotmplZ is what Go's html/template writes in place of a CSS value it rejects.
  EXPECT_EQ(first.body.find("ZgotmplZ"), std::string::npos);

  // Every fraction in the locale's form, bytes and percentages alike.
  for (const auto& [target, mark] : {std::pair{"/admin/system", std::string(",")}, {"/admin/system?lang=en", "."}}) {
    const std::string body = b.get(target).body;
    // The point is escaped because a bare one matches any character in a regex, and "12x5" would
    // pass.
    const std::string d = mark == "," ? "," : "\\.";
    const std::string used = mark == "," ? "belegt" : "used";
    // The first pattern fits text such as "42,7% belegt (" followed by a size like "6,8 GiB"; the
    // second fits three load averages such as "0,52 / 0,40 / 0,31".
    for (const std::string& re :
         {"[0-9]+" + d + "[0-9]% " + used + " \\(<span class=\"nowrap\">[0-9]+(" + d + "[0-9])? [KMGT]?i?B",
          "[0-9]+" + d + "[0-9]{2} / [0-9]+" + d + "[0-9]{2} / [0-9]+" + d + "[0-9]{2}</span>"}) {
      EXPECT_TRUE(std::regex_search(body, std::regex(re))) << target << " " << re;
    }
  }

  Browser v = as(viewer);
  // A signed-in user with too low a role gets 403, not the redirect to the sign-in that a missing
  // session gets.
  EXPECT_EQ(v.get("/admin/system").status, 403);
}

TEST_F(SystemRoutes, AirGapBanner) {
  config::Config c;
  c.AirGap = true;
  // Comes before seeding and signing in, so that the session and the request both belong to the
  // console with the new setting.
  rebuild(c);
  // The second argument sets the role: despite the address, this user is an owner.
  auto admin = seed("admin@example.com", "owner");
  Answer a = as(admin).get("/admin/system");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("Air-Gap-Modus aktiv (PELLOMAR_AIRGAP=1): ausgehende Verbindungen (Mail, Webhooks, "
                        "SSO/IdP, KMS-remote) sind zentral gesperrt."),
            std::string::npos);
  EXPECT_NE(a.body.find("banner--warn"), std::string::npos);
}

TEST_F(SystemRoutes, APIRouteNeedsATokenWithSystemRead) {
  auto admin = seed("admin@example.com", "admin");
  // Stores only the SHA-256 of the token and its first 16 characters, of which "plm-api-" takes 8,
  // and returns the full text for the Authorization header.
  auto token = [&](const std::string& role) {
    auto hex = platform::crypto::random_hex(32);
    // An ASSERT cannot be used in a lambda that returns a value, so a failure is recorded here and
    // the next line falls back to an empty string.
    EXPECT_TRUE(hex.ok());
    const std::string text = "plm-api-" + (hex.ok() ? *hex : std::string());
    auto t = core_->svc().apiTokens().CreateAPIToken(ctx(), admin.tenant, role, platform::crypto::sha256_hex(text),
                                                     text.substr(0, 16), role, admin.id, std::nullopt);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
    return text;
  };
  const std::string adminToken = token("admin");
  // Both tokens are created with the admin's id, so the 403 below comes from the token's role, not
  // from the user.
  const std::string viewerToken = token("viewer");
  // Never signed in, so no session can stand in for a token.
  Browser script(routes());
  Answer ok = script.send("GET", "/api/v1/system", "", {{"Authorization", "Bearer " + adminToken}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(ok.body.rfind("{\"static\":{", 0), 0u) << ok.body;
  EXPECT_EQ(script.send("GET", "/api/v1/system", "", {{"Authorization", "Bearer " + viewerToken}}).status, 403);
  // No token at all gives 401; a valid token whose role is too low gives 403.
  EXPECT_EQ(script.send("GET", "/api/v1/system", "", {}).status, 401);
}

TEST_F(SystemRoutes, AboutPageShowsBrandingForEverySignedInUser) {
  auto viewer = seed("viewer@example.com", "viewer");
  Answer plain = as(viewer).get("/admin/about");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_NE(plain.body.find("Schema-Version"), std::string::npos);
  EXPECT_NE(plain.body.find("<code>247</code>"), std::string::npos) << plain.body;
  // Without saved branding, the label is left out altogether rather than shown with an empty
  // value.
  EXPECT_EQ(plain.body.find("Kundenname"), std::string::npos);
  EXPECT_EQ(plain.body.find("Ihr konfigurierter Support-Kontakt:"), std::string::npos);

  // Saved by another console node: shown once this one has read the row
  // again.
  authifadapter::brandingConfig b;
  b.OrgName = "Beispiel GmbH";
  b.InstanceLabel = "Rechenzentrum Nord";
  b.Environment = "staging";
  b.SupportContact = "support@example.com";
  // Writes through a separate store on the same pool, so the console's own branding reader does
  // not see the save.
  ASSERT_TRUE(authifadapter::BrandingStore(pool()).SaveBranding(ctx(), b).ok());
  ASSERT_TRUE(shell_->branding().refresh(ctx()).ok());
  Answer branded = as(viewer).get("/admin/about");
  ASSERT_EQ(branded.status, 200) << branded.body;
  for (const char* want : {"<th>Kundenname</th><td>Beispiel GmbH</td>", "<th>Instanz</th><td>Rechenzentrum Nord</td>",
                           "env-badge--staging\">Staging</span>",
                           "Ihr konfigurierter Support-Kontakt: <strong>support@example.com</strong>"}) {
    EXPECT_NE(branded.body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(Browser(routes()).get("/admin/about").status, 303);  // no session: to the sign-in
}

// Calls the handler directly, without a token, to check only the answer it writes.
TEST_F(SystemRoutes, APIAnswersTheSnapshotAsJSON) {
  testing::Recorder rec;
  http::Request r = testing::make_request({.method = "GET", .target = "/api/v1/system"});
  shell_->handleAPIV1System(rec, r);
  ASSERT_EQ(rec.code(), 200);
  // A prefix test, so a charset after the media type is allowed.
  EXPECT_EQ(rec.header("Content-Type").rfind("application/json", 0), 0u);
  const std::string body = rec.body;
  // Fixes the order of the fields too: static comes first and cpu_model leads it.
  EXPECT_EQ(body.rfind("{\"static\":{\"cpu_model\":", 0), 0u) << body;
  EXPECT_NE(body.find("\"dynamic\":{\"load_avg_1\":"), std::string::npos) << body;
  // Requires "/" to be the first disk in the list, not merely one of them.
  EXPECT_NE(body.find("\"disks\":[{\"path\":\"/\""), std::string::npos) << body;
}

}  // namespace
}  // namespace pellomar::api
