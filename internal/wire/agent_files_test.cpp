#include "internal/wire/agent_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar::wire {
namespace {

TEST(AgentFiles, TheInstanceRecord) {
  const instanceRecord r{"m-1", "https://console.example", "ab12"};
  const std::string text = encodeInstanceRecord(r);
  EXPECT_EQ(
      text,
      "{\"machine_id\":\"m-1\",\"server_url\":\"https://console.example\",\"installation_key_sha256\":\"ab12\"}\n");
  auto back = decodeInstanceRecord(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->machineID, "m-1");
  EXPECT_EQ(back->serverURL, "https://console.example");
  EXPECT_EQ(back->installation, "ab12");
  for (const std::string& bad :
       std::vector<std::string>{"", "[]", R"({"machine_id":"m","server_url":"u"})",
                                R"({"machine_id":1,"server_url":"u","installation_key_sha256":"k"})",
                                "{\"machine_id\":\"" + std::string(kInstanceRecordLimit, 'm') +
                                    "\",\"server_url\":\"u\",\"installation_key_sha256\":\"k\"}"}) {
    EXPECT_FALSE(decodeInstanceRecord(bad).ok()) << bad.substr(0, 60);
  }
}

TEST(AgentFiles, TheUpgradeMarker) {
  for (const upgradeMarker& m : {upgradeMarker{"/usr/bin/a.prev", "1.2.3", 0}, upgradeMarker{"/p", "", 2}}) {
    const std::string text = encodeUpgradeMarker(m);
    auto back = decodeUpgradeMarker(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(back->prev_path, m.prev_path);
    EXPECT_EQ(back->target_version, m.target_version);
    EXPECT_EQ(back->failures, m.failures);
  }
  // Without failures the key is left out.
  EXPECT_EQ(encodeUpgradeMarker({"/p", "1", 0}), R"({"prev_path":"/p","target_version":"1"})");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{", "parse upgrade marker: json: "},
      {R"({"prev_path":7})", "parse upgrade marker: json: "},
      {R"({"prev_path":"/p","failures":"2"})", "parse upgrade marker: json: "},
      {R"({"target_version":"1"})", "upgrade marker missing prev_path"},
      {R"({"prev_path":""})", "upgrade marker missing prev_path"},
  };
  for (const Case& c : cases) {
    auto r = decodeUpgradeMarker(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.text << ": " << r.error().message();
  }
}

TEST(AgentFiles, TheRolledBackRelease) {
  EXPECT_EQ(encodeRolledBackRelease({"1.2.3", false}), R"({"version":"1.2.3"})");
  EXPECT_EQ(encodeRolledBackRelease({"1.2.3", true}), R"({"version":"1.2.3","reported":true})");
  for (const rolledBackRelease& r : {rolledBackRelease{"1.2.3", false}, rolledBackRelease{"v2", true}}) {
    auto back = decodeRolledBackRelease(encodeRolledBackRelease(r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->version, r.version);
    EXPECT_EQ(back->reported, r.reported);
  }
  for (const char* bad :
       {"", "[]", "{}", R"({"version":""})", R"({"version":1})", R"({"version":"1","reported":"yes"})"}) {
    EXPECT_FALSE(decodeRolledBackRelease(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace pellomar::wire
