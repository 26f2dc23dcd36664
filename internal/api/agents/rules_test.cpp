// The page rules of the agents pages, as tables.
#include <gtest/gtest.h>

#include "internal/api/agents/agents_routes.hpp"
#include "internal/api/core/agent_labels.hpp"
#include "internal/api/core/core_testing.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;

// A request to the console at `host` with `headers`.
http::Request ruleRequest(const std::string& host, const std::map<std::string, std::string>& headers) {
  http::RequestParts p;
  p.method = "POST";
  // The path needs no escaping, so the raw and the decoded form are the same. The rules tested
  // with this request look at its host, headers and TLS state, not at the path.
  p.target = p.path = p.raw_path = "/admin/agents/pause";
  p.host = host;
  for (const auto& [k, v] : headers) p.headers.add(k, v);
  return http::Request(std::move(p), nullptr);
}

// The cases sit on both sides of each limit: 179s is online and 180s stale, one second under 24h
// is stale and 24h offline. This fixes the two constants as well as the strict comparisons.
TEST(AgentRules, ConnectivityByTheTimeSinceTheLastHeartbeat) {
  // Far enough from the epoch that even the 72h case gives a time after it.
  const TimePoint now = TimePoint() + 1000h;
  const struct {
    std::optional<Duration> ago;
    agentPill want;
  } cases[] = {
      {std::nullopt, {"neutral", "offline"}},
      {-5s, {"success", "online"}},  // a clock slightly behind the agent's
      {0s, {"success", "online"}},
      {179s, {"success", "online"}},
      {180s, {"warning", "stale"}},
      {24h - 1s, {"warning", "stale"}},
      {24h, {"neutral", "offline"}},
      {72h, {"neutral", "offline"}},
  };
  for (const auto& c : cases) {
    std::optional<TimePoint> seen;
    // An empty ago leaves seen unset, which stands for an agent that has never sent a heartbeat.
    if (c.ago) seen = now - *c.ago;
    EXPECT_EQ(agentConnectivity(seen, now), c.want) << (c.ago ? c.ago->count() : -1);
  }
}

// The rows with "active" and "something-else" expect the connectivity pill unchanged; the other
// two expect it to be replaced although the agent is online.
TEST(AgentRules, StatusPillsPutTheLifecycleBeforeConnectivity) {
  const agentPill online{"success", "online"}, stale{"warning", "stale"};
  const struct {
    std::string lifecycle;
    agentPill conn, want;
  } cases[] = {
      {"active", online, online},
      {"active", stale, stale},
      {"paused", online, {"warning", "pausiert"}},
      {"decommissioned", online, {"danger", "stillgelegt"}},
      {"something-else", stale, stale},
  };
  for (const auto& c : cases) EXPECT_EQ(agentStatus(c.lifecycle, c.conn), c.want) << c.lifecycle;
}

// Twelve bytes is the longest ID that stays whole, so the test takes one of exactly 12 and one of
// 13.
TEST(AgentRules, MachineIDsLongerThanTwelveBytesAreShortened) {
  EXPECT_EQ(agentMachineIDShort(""), "");
  EXPECT_EQ(agentMachineIDShort("0123456789ab"), "0123456789ab");
  EXPECT_EQ(agentMachineIDShort("0123456789abc"), "0123456789ab…");
}

TEST(AgentRules, VersionDriftCountsCanaryAgentsAwayFromTheCommonVersion) {
  using V = std::vector<agentDriftInput>;
  // The tie row fixes which version becomes the reference when the counts are equal. The stable
  // row holds three different versions but only one on canary, so no drift may be reported.
  const struct {
    const char* what;
    V rows;
    int64_t count;
    std::string reference;
  } cases[] = {
      {"A, A, B", {{"canary", "1.2.0"}, {"canary", "1.2.0"}, {"canary", "1.3.0"}}, 1, "1.2.0"},
      {"A and B: the greater", {{"canary", "1.2.0"}, {"canary", "1.3.0"}}, 1, "1.3.0"},
      {"stable agents never count", {{"stable", "1.0.0"}, {"stable", "2.0.0"}, {"canary", "1.2.0"}}, 0, ""},
      {"no version takes no part", {{"canary", ""}, {"canary", "1.2.0"}}, 0, ""},
      {"one version", {{"canary", "1.2.0"}, {"canary", "1.2.0"}}, 0, ""},
      {"none", {}, 0, ""},
  };
  for (const auto& c : cases) {
    // Both parts are checked because no drift must also mean an empty reference, not the one
    // version in use.
    const auto [count, reference] = agentVersionDrift(c.rows);
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(reference, c.reference) << c.what;
  }
}

// The success and error texts are independent, so a query may fill both. deleted counts only with
// the value 1, and of a repeated key the first value is used.
TEST(AgentRules, ListFeedbackKeys) {
  const struct {
    std::string query;
    std::string success, error;
  } cases[] = {
      {"success=paused", "Agent wurde pausiert.", ""},
      {"success=paused&deleted=1", "Agent-Datensatz wurde gelöscht.", ""},
      {"deleted=2", "", ""},
      {"success=halt-cleared&error=clear-halt", "Rollout-Stopp wurde aufgehoben.",
       "Rollout-Stopp konnte nicht aufgehoben werden."},
      {"error=delete_legal_hold", "", "Agent kann nicht gelöscht werden: Datenbanken unter Legal Hold."},
      {"success=paused&success=active", "Agent wurde pausiert.", ""},
      {"success=unknown&error=unknown", "", ""},
  };
  for (const auto& c : cases) {
    // The query goes through the real parser, so the rule for repeated keys is tested along with
    // the lookup.
    const auto [ok, bad] = agentListFeedback(http::parse_query(c.query));
    EXPECT_EQ(ok, c.success) << c.query;
    EXPECT_EQ(bad, c.error) << c.query;
  }
}

// The last two checks show the difference: an unknown error key gives the general text, while an
// unknown success key gives an empty pair.
TEST(AgentRules, DetailFeedbackNamesUnknownErrorsGenerally) {
  EXPECT_EQ(agentDetailFeedback("config_saved", "").first, "Konfiguration gespeichert.");
  EXPECT_EQ(agentDetailFeedback("", "config_cores").second, "Ungültiger Wert für Kerne.");
  EXPECT_EQ(agentDetailFeedback("", "whatever").second, "Ein Fehler ist aufgetreten.");
  EXPECT_EQ(agentDetailFeedback("whatever", ""), (std::pair<std::string, std::string>{"", ""}));
}

TEST(AgentRules, DetailLineShowsWhatIsKnown) {
  // With all values given, this fixes the order of the lines and that no line break follows the
  // last one.
  EXPECT_EQ(agentDetailLine("t-db1", "0123456789ab…", "1.4.0", "44136fa355b3", "db1", "Primary"),
            "UUID: t-db1\nMachine-ID: 0123456789ab…\nVersion: 1.4.0\nKonfig-Hash: 44136fa355b3\nHostname: db1");
  // A hostname without a display name is not shown.
  EXPECT_EQ(agentDetailLine("t-db1", "", "", "", "db1", ""), "UUID: t-db1");
  // The reverse case: a display name without a hostname adds no line either, since the display
  // name itself is never printed.
  EXPECT_EQ(agentDetailLine("t-db1", "", "1.4.0", "", "", "Primary"), "UUID: t-db1\nVersion: 1.4.0");
}

// The rows with a publicURL show that trailing slashes go and that the request's host is ignored.
// The rows without one change a single input at a time; only the insecure setting without a
// forwarded "https" gives http. The port is part of the host and stays.
TEST(AgentRules, BaseURLFromTheSettingOrTheRequest) {
  const struct {
    std::string publicURL;
    bool insecure;
    std::string forwarded;
    std::string want;
  } cases[] = {
      {"https://backup.example/", false, "", "https://backup.example"},
      {"https://backup.example//", true, "", "https://backup.example"},
      {"", false, "", "https://console.local:8443"},
      {"", true, "", "http://console.local:8443"},
      {"", true, "https", "https://console.local:8443"},
      {"", true, "HTTPS", "http://console.local:8443"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.PublicURL = c.publicURL;
    cfg.InsecureCookies = c.insecure;
    std::map<std::string, std::string> headers;
    // An empty value in the table means the header is absent, not sent empty.
    if (!c.forwarded.empty()) headers["X-Forwarded-Proto"] = c.forwarded;
    http::Request r = ruleRequest("console.local:8443", headers);
    EXPECT_EQ(agentBaseURL(cfg, r), c.want) << c.publicURL << " " << c.forwarded;
  }
}

// The Referer's own query is dropped, so an old error=x does not come back beside the new message.
// The a10 row guards against a plain prefix comparison, which would take it for a page of a1.
TEST(AgentRules, RedirectTargetFollowsTheRefererToTheDetailPage) {
  const struct {
    std::string referer;
    std::string want;
  } cases[] = {
      {"https://c.example/admin/agents/a1", "/admin/agents/a1?success=paused"},
      {"https://c.example/admin/agents/a1?error=x", "/admin/agents/a1?success=paused"},
      {"/admin/agents/a1/", "/admin/agents/a1?success=paused"},
      {"https://c.example/admin/agents/a10", "/admin/agents?success=paused"},
      {"https://c.example/admin/agents", "/admin/agents?success=paused"},
      {"", "/admin/agents?success=paused"},
      {"::not a url::", "/admin/agents?success=paused"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // The row with an empty referer tests a request without the header.
    if (!c.referer.empty()) headers["Referer"] = c.referer;
    http::Request r = ruleRequest("console.local", headers);
    EXPECT_EQ(agentRedirectTarget(r, "a1", "success=paused"), c.want) << c.referer;
  }
}

// Blanks before or after the number are refused rather than trimmed, and so are fractions, hex and
// a doubled sign. The 20-digit value is well formed but exceeds int64_t, so it tests the range
// error. The empty text is 0, not an error.
TEST(AgentRules, ConfigurationNumbersAreDecimalIntegers) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"8", 8},
      {"+8", 8},
      {"-1", -1},
      {"300", 300},
      {"abc", std::nullopt},
      {"8 ", std::nullopt},
      {" 8", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // The quotes make blanks visible in the failure message, where "8 " and "8" would look alike.
  for (const auto& c : cases) EXPECT_EQ(agentConfigInt(c.text), c.want) << "'" << c.text << "'";
}

// wal_lag stands for a code without a label: it comes back unchanged in both languages.
TEST(AgentRules, HealthCodesHaveLabelsInBothLanguages) {
  const struct {
    std::string locale, code, want;
  } cases[] = {
      {"de", "disk_full", "Speicher voll"},
      {"de", "permission_denied", "Zugriff verweigert"},
      {"de", "engine_unreachable", "Engine nicht erreichbar"},
      {"de", "wal_lag", "wal_lag"},
      {"en", "wal_lag", "wal_lag"},
  };
  for (const auto& c : cases) EXPECT_EQ(healthCodeLabel(c.locale, c.code), c.want) << c.code;
  // English differs from German for every known code.
  for (const char* code : {"disk_full", "permission_denied", "engine_unreachable"}) {
    // Comparing the two languages finds a missing English label without fixing its wording here.
    EXPECT_NE(healthCodeLabel("en", code), healthCodeLabel("de", code)) << code;
  }
}

}  // namespace
}  // namespace pellomar::api
