/*
 * Pins down how Load reads each kind of setting, mostly with tables of raw values and the result
 * wanted. The load helper feeds Load from a map and a fixed host name, so no test depends on the
 * real environment or machine. Most tables go through Load and not through the env* rules
 * directly, so they also check which rule a setting is bound to. For settings that can be refused,
 * the tests compare both the value kept and the messages in Errors.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pellomar::config {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Capturing vars by reference is sound because Load calls both functions before it returns and the
// Config keeps neither. A name missing from the map reads as empty, just as an unset variable
// does.
Config load(std::map<std::string, std::string> vars, std::string host = "db-host-1") {
  return Load(
      [&](std::string_view k) {
        auto it = vars.find(std::string(k));
        return it == vars.end() ? std::string() : it->second;
      },
      [host] { return host; });
}

// An empty environment must give exactly these values. Some come from the initialisers in Config
// and some from fallbacks passed in Load, so a default changed in only one of the two places can
// show up here.
TEST(Config, Defaults) {
  const Config c = load({});
  EXPECT_FALSE(c.AirGap);
  EXPECT_FALSE(c.InsecureCookies);
  EXPECT_TRUE(c.RetentionPruneEnabled);
  EXPECT_EQ(c.RetentionPruneInterval, hours(1));
  EXPECT_EQ(c.AuditAnchorInterval, hours(1));
  EXPECT_EQ(c.HAPollInterval, seconds(2));
  EXPECT_EQ(c.HALeaseTTL, seconds(15));
  EXPECT_EQ(c.SessionTTL, hours(72));
  EXPECT_EQ(c.HANodeID, "db-host-1");
  EXPECT_EQ(c.HALockKey, 0);
  EXPECT_EQ(c.HAReadyMode, "leader");
  EXPECT_EQ(c.PublicURL, "");
  EXPECT_EQ(c.KMS.Provider, "");
  EXPECT_FALSE(c.HAEnabled);
  EXPECT_EQ(c.HTTPMaxConnsPerIP, 256u);
  EXPECT_TRUE(c.Errors.empty());
  // With neither an ID nor a host name, the fixed text is the last resort.
  EXPECT_EQ(load({}, "").HANodeID, "node-unknown");
}

TEST(Config, Flags) {
  struct Case {
    std::string value;
    bool flag, default_true;
  };
  // Each value runs through both rules. "on", "y", "off" and "2" are in neither word list, so they
  // give false from envBool and true from envBoolDefaultTrue.
  const Case cases[] = {
      {"", false, true},        {"1", true, true},    {" Yes ", true, true}, {"TRUE", true, true},
      {"on", false, true},      {"y", false, true},   {"0", false, false},   {"no", false, false},
      {" False", false, false}, {"off", false, true}, {"2", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envBool(c.value), c.flag) << "[" << c.value << "]";
    EXPECT_EQ(envBoolDefaultTrue(c.value), c.default_true) << "[" << c.value << "]";
  }
  EXPECT_TRUE(load({{"PELLOMAR_AIRGAP", "  Yes  "}}).AirGap);
  EXPECT_FALSE(load({{"PELLOMAR_AIRGAP", "on"}}).AirGap);
  EXPECT_TRUE(load({}).AirGapAllow.empty());
  EXPECT_TRUE(load({}).EgressAllow.empty());
  // "off" is not one of the words that disable pruning, while "no" below is.
  EXPECT_TRUE(load({{"RETENTION_PRUNE_ENABLED", "off"}}).RetentionPruneEnabled);
  EXPECT_FALSE(load({{"RETENTION_PRUNE_ENABLED", "no"}}).RetentionPruneEnabled);
}

TEST(Config, Durations) {
  struct Case {
    std::string value;
    Duration want;
  };
  // Fractions and compound forms are accepted, so "1.5h" and "1h30m" both mean 90 minutes. Zero,
  // negative and unreadable values all end at the default of one hour.
  const Case retention[] = {
      {"", hours(1)},
      {"0", hours(1)},
      {"-5m", hours(1)},
      {"soon", hours(1)},
      {"90m", std::chrono::minutes(90)},
      {"1.5h", std::chrono::minutes(90)},
      {"1h30m", std::chrono::minutes(90)},
      {" 2h", hours(1)},  // not trimmed: a leading blank is no duration
  };
  for (const auto& c : retention) {
    EXPECT_EQ(load({{"RETENTION_PRUNE_INTERVAL", c.value}}).RetentionPruneInterval, c.want) << "[" << c.value << "]";
  }
  // "0" and "off" disable anchoring whatever their case or surrounding blanks. "0s" and " 2h" pass
  // on to the duration rule, which rejects the first as not positive and the second for its
  // leading blank, so both give one hour.
  const Case anchor[] = {
      {"0", Duration(0)}, {"off", Duration(0)}, {"OFF", Duration(0)}, {" off ", Duration(0)},
      {"0s", hours(1)},   {"-1h", hours(1)},    {" 2h", hours(1)},    {"30m", std::chrono::minutes(30)},
  };
  for (const auto& c : anchor) {
    EXPECT_EQ(load({{"AUDIT_ANCHOR_INTERVAL", c.value}}).AuditAnchorInterval, c.want) << "[" << c.value << "]";
  }
}

// Tests each bound on both sides: 1s and 30m are taken, 999ms and 31m are refused. A refused value
// leaves the default of five minutes and exactly one message, whereas an empty value is no error.
TEST(Config, AutoDrillFirstDelay) {
  const struct {
    std::string value;
    Duration want;
    bool refused;
  } cases[] = {
      {"", std::chrono::minutes(5), false},     {"5s", std::chrono::seconds(5), false},
      {"1s", std::chrono::seconds(1), false},   {"30m", std::chrono::minutes(30), false},
      {"999ms", std::chrono::minutes(5), true}, {"31m", std::chrono::minutes(5), true},
      {"soon", std::chrono::minutes(5), true},  {"-5s", std::chrono::minutes(5), true},
  };
  for (const auto& c : cases) {
    const Config cfg = load({{"AUTO_DRILL_FIRST_DELAY", c.value}});
    EXPECT_EQ(cfg.AutoDrillFirstDelay, c.want) << "[" << c.value << "]";
    // Comparing the whole list also catches a message added for some other setting.
    EXPECT_EQ(cfg.Errors, c.refused ? std::vector<std::string>{"AUTO_DRILL_FIRST_DELAY muss zwischen 1s und 30m liegen"}
                                    : std::vector<std::string>{})
        << "[" << c.value << "]";
  }
}

// Each case sets one variable but checks both fields, so a value stored in the wrong field would
// be noticed.
TEST(Config, AlertWorkerDelays) {
  struct Case {
    std::string key, value;
    Duration first, interval;
    std::string refused;
  };
  const std::string tooShort = "ALERT_WORKER_INTERVAL must be at least 10s";
  const std::string badDelay = "ALERT_WORKER_FIRST_DELAY must be a duration of 0s or more";
  // Blanks around a value are trimmed here, unlike for the retention interval. A first delay of
  // "0s" is valid but an interval of "0s" is not, "2" is refused for its missing unit, and 9.999s
  // falls just short of the lower bound.
  const Case cases[] = {
      {"ALERT_WORKER_FIRST_DELAY", "", std::chrono::seconds(60), std::chrono::seconds(120), ""},
      {"ALERT_WORKER_FIRST_DELAY", " 2s ", std::chrono::seconds(2), std::chrono::seconds(120), ""},
      {"ALERT_WORKER_FIRST_DELAY", "0s", Duration::zero(), std::chrono::seconds(120), ""},
      {"ALERT_WORKER_FIRST_DELAY", "-1s", std::chrono::seconds(60), std::chrono::seconds(120), badDelay},
      {"ALERT_WORKER_FIRST_DELAY", "2", std::chrono::seconds(60), std::chrono::seconds(120), badDelay},
      {"ALERT_WORKER_INTERVAL", "10s", std::chrono::seconds(60), std::chrono::seconds(10), ""},
      {"ALERT_WORKER_INTERVAL", "5m", std::chrono::seconds(60), std::chrono::minutes(5), ""},
      {"ALERT_WORKER_INTERVAL", "9.999s", std::chrono::seconds(60), std::chrono::seconds(120), tooShort},
      {"ALERT_WORKER_INTERVAL", "0s", std::chrono::seconds(60), std::chrono::seconds(120), tooShort},
      {"ALERT_WORKER_INTERVAL", "often", std::chrono::seconds(60), std::chrono::seconds(120), tooShort},
  };
  for (const auto& c : cases) {
    const Config cfg = load({{c.key, c.value}});
    EXPECT_EQ(cfg.AlertWorkerFirstDelay, c.first) << c.key << "=[" << c.value << "]";
    EXPECT_EQ(cfg.AlertWorkerInterval, c.interval) << c.key << "=[" << c.value << "]";
    EXPECT_EQ(cfg.Errors, c.refused.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refused})
        << c.key << "=[" << c.value << "]";
  }
}

TEST(Config, SessionHours) {
  struct Case {
    std::string value;
    Duration want;
  };
  // Too many hours are capped without a message, so "1000" gives 720. "1.5" is no whole number and
  // gives the default of 72, while the blanks around 24 do no harm.
  const Case cases[] = {
      {"1000", hours(720)}, {"720", hours(720)}, {"0", hours(72)}, {"-3", hours(72)},
      {" 24 ", hours(24)},  {"1.5", hours(72)},  {"x", hours(72)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load({{"SESSION_TTL_HOURS", c.value}}).SessionTTL, c.want) << "[" << c.value << "]";
  }
}

TEST(Config, TextsAndIntegers) {
  // The trailing slashes go but the leading blank stays, since this text is not trimmed.
  EXPECT_EQ(load({{"PELLOMAR_PUBLIC_URL", " https://c.example.org//"}}).PublicURL, " https://c.example.org");
  EXPECT_EQ(load({{"PELLOMAR_HA_LOCK_KEY", "-42"}}).HALockKey, -42);
  EXPECT_EQ(load({{"PELLOMAR_HA_LOCK_KEY", " 7 "}}).HALockKey, 7);
  // Neither hexadecimal nor a number beyond the int64 range is read; both give the fallback 0,
  // which is also what an unset key gives.
  EXPECT_EQ(load({{"PELLOMAR_HA_LOCK_KEY", "0x10"}}).HALockKey, 0);
  EXPECT_EQ(load({{"PELLOMAR_HA_LOCK_KEY", "99999999999999999999"}}).HALockKey, 0);
  // The mode and the node ID are taken as they stand, with case and blanks kept.
  EXPECT_EQ(load({{"PELLOMAR_HA_READY_MODE", "ANY"}}).HAReadyMode, "ANY");
  EXPECT_EQ(load({{"PELLOMAR_HA_NODE_ID", " node a "}}).HANodeID, " node a ");
  // Both KMS texts lose their blanks, but only the provider is lower-cased.
  const Config k = load({{"KMS_PROVIDER", " AWS "}, {"KMS_KEY_ID", " key-1 "}});
  EXPECT_EQ(k.KMS.Provider, "aws");
  EXPECT_EQ(k.KMS.KeyID, "key-1");
  EXPECT_EQ(k.KMS.KeyDir, "");
  EXPECT_EQ(load({{"PELLOMAR_KMS_KEY_DIR", " /etc/pellomar/keys "}}).KMS.KeyDir, "/etc/pellomar/keys");
  EXPECT_EQ(load({{"AUDIT_ANCHOR_TSA_URL", "  http://tsa.local/  "}}).AuditAnchorTSAURL, "http://tsa.local/");
  EXPECT_EQ(load({{"AUDIT_ANCHOR_TSA_CA_FILE", " /etc/pellomar/tsa-ca.pem "}}).AuditAnchorTSACAFile,
            "/etc/pellomar/tsa-ca.pem");
}

// What serve, upgrade and the request rules read besides the settings
// above: an empty value is the default, any other is taken as it stands.
TEST(Config, ProcessAndAddressTexts) {
  struct Case {
    std::string var;
    // Reads the Config field that belongs to var, so one loop can cover settings stored in
    // different members.
    std::function<std::string(const Config&)> field;
    std::string fallback;
  };
  const Case cases[] = {
      {"DATABASE_URL", [](const Config& c) { return c.DatabaseURL; }, ""},
      {"LISTEN_ADDR", [](const Config& c) { return c.ListenAddr; }, "127.0.0.1:8080"},
      {"CONFIG_PATH", [](const Config& c) { return c.ConfigPath; }, "/etc/pellomar-console/console.env"},
      {"UPGRADE_DUMP_DIR", [](const Config& c) { return c.UpgradeDumpDir; }, "/var/backups/pellomar-console"},
      {"PELLOMAR_TRUSTED_PROXIES", [](const Config& c) { return c.TrustedProxies; }, "127.0.0.1, ::1"},
      {"PELLOMAR_LOGIN_IP_ALLOWLIST", [](const Config& c) { return c.LoginIPAllowlist; }, ""},
      {"PELLOMAR_SYSINFO_PATHS", [](const Config& c) { return c.SysinfoPaths; }, ""},
  };
  for (const auto& c : cases) {
    // Unset and empty must agree, and a padded value must come through with its blanks.
    EXPECT_EQ(c.field(load({})), c.fallback) << c.var;
    EXPECT_EQ(c.field(load({{c.var, ""}})), c.fallback) << c.var;
    EXPECT_EQ(c.field(load({{c.var, " x:1 "}})), " x:1 ") << c.var;
  }
  // Blanks are a value: no trusted proxy at all.
  EXPECT_EQ(load({{"PELLOMAR_TRUSTED_PROXIES", "  "}}).TrustedProxies, "  ");
}

// A bound on connections is taken exactly or refused: falling back to the
// default would give an operator who mistyped a bound another one.
TEST(Config, ConnectionsPerAddress) {
  struct Case {
    std::string value;
    size_t want;
    bool refused;
  };
  // The limit is tested at 1000000 and one above it. Signs, fractions, inner blanks and
  // hexadecimal are refused, and so is a lone blank: it is not empty, so it gets past the check
  // for an unset variable and then fails to parse.
  const Case cases[] = {
      {"", 256, false},
      {"64", 64, false},
      {" 1024\t", 1024, false},
      {"0", 0, false},  // no bound
      {"1000000", 1000000, false},
      {"1000001", 256, true},
      {"99999999999999999999", 256, true},
      {"-1", 256, true},
      {"+5", 256, true},
      {"ten", 256, true},
      {"1.5", 256, true},
      {"12 34", 256, true},
      {"0x10", 256, true},
      {" ", 256, true},
  };
  for (const auto& c : cases) {
    const Config cfg = load({{"HTTP_MAX_CONNS_PER_IP", c.value}});
    // A refused bound still leaves the default of 256 in the field, so the entry in Errors is the
    // only sign of the refusal.
    EXPECT_EQ(cfg.HTTPMaxConnsPerIP, c.want) << "[" << c.value << "]";
    if (c.refused) {
      // ASSERT ends the test here, because the next line would index an empty vector if no message
      // had been added.
      ASSERT_EQ(cfg.Errors.size(), 1u) << "[" << c.value << "]";
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test: the message must begin with the variable's name and the quoted raw value.
      EXPECT_EQ(cfg.Errors[0].rfind("HTTP_MAX_CONNS_PER_IP: \"" + c.value + "\"", 0), 0u) << cfg.Errors[0];
    } else {
      EXPECT_TRUE(cfg.Errors.empty()) << "[" << c.value << "]";
    }
  }
}

TEST(Config, EgressLists) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Blank parts vanish, so " , ," gives an empty list. Repeats are recognised after trimming, and
  // the first occurrence sets the place: "b, a, b ,a,c" gives b, a, c.
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"tsa.example:443, *.corp.example ,10.0.0.0/8", {"tsa.example:443", "*.corp.example", "10.0.0.0/8"}},
      {"b, a, b ,a,c", {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    // The same table runs against both variables, since the two lists must follow one rule.
    EXPECT_EQ(load({{"PELLOMAR_AIRGAP_ALLOW", c.value}}).AirGapAllow, c.want) << c.value;
    EXPECT_EQ(load({{"PELLOMAR_EGRESS_ALLOW", c.value}}).EgressAllow, c.want) << c.value;
  }
}

}  // namespace
}  // namespace pellomar::config
