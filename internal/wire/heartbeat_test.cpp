/*
 * Pins the heartbeat codec from both ends: exact JSON text, values read back, and which bodies are
 * refused with which kind of error. Round-trip tests build records, encode them, compare the text
 * byte for byte and decode that same text, so a change in key order, omission or escaping shows up
 * separately from a loss in decoding. The other tests feed handwritten bodies to the decoders to
 * cover null, absent and unknown keys, wrong types and range edges. The tests share no state, and
 * most are tables whose rows are named through SCOPED_TRACE or the failure message.
 */
#include "internal/wire/heartbeat.hpp"

#include <gtest/gtest.h>

#include "internal/platform/json/parse.hpp"
#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

// Three records cover the omission rules: one with almost nothing set, one with just a count
// added, and one with every field filled. The keys hostname, machine_id, version and
// wal_archive_enabled are written even when empty or false, as the bare row shows.
TEST(HeartbeatRequest, WhatTheAgentWritesTheConsoleReadsBack) {
  agentHeartbeatRequest full;
  full.hostname = "db1";
  full.machine_id = "m-1";
  full.database_id = "3f1c";
  full.version = "1.3.2";
  full.wal_archive_enabled = true;
  // The embedded quotes force escaping in the writer and unescaping in the decoder, so the round
  // trip covers both.
  full.wal_archive_error = "slot \"x\" is active";
  full.mysql_binlog_archive_error = "binlog off";
  full.run_mode = "once";
  full.backup_interval_seconds = 3600;
  full.backup_timeout_seconds = 36000;
  full.engine_revision = "r9";
  // Zero is a real count: presence of the optional, not its value, decides whether the key is
  // written, so the expected text holds "discovered_count":0.
  full.discovered_count = 0;
  full.discovery_error = "psql: connection refused";
  full.health = {{"disk_full", "/var <90%>"}, {"", ""}};
  full.rolled_back_from = "1.4.0";
  agentHeartbeatRequest bare;
  bare.hostname = "h";
  agentHeartbeatRequest counted = bare;
  // 2147483647 is the largest count the decoder takes; the refusal table below tries the next one
  // up. With a count set, discovery_error is written although it is empty, because the two keys
  // travel together.
  counted.discovered_count = INT32_MAX;

  struct Case {
    const char* what;
    agentHeartbeatRequest req;
    std::string json;  // empty: not checked
  } cases[] = {
      {"bare", bare, R"({"hostname":"h","machine_id":"","version":"","wal_archive_enabled":false})"},
      {"largest count", counted,
       R"({"hostname":"h","machine_id":"","version":"","wal_archive_enabled":false,"discovered_count":2147483647,)"
       R"("discovery_error":""})"},
      {"every field", full,
       R"({"hostname":"db1","machine_id":"m-1","database_id":"3f1c","version":"1.3.2","wal_archive_enabled":true,)"
       R"("wal_archive_error":"slot \"x\" is active","mysql_binlog_archive_error":"binlog off","run_mode":"once",)"
       R"("backup_interval_seconds":3600,"backup_timeout_seconds":36000,"engine_revision":"r9","discovered_count":0,)"
       R"("discovery_error":"psql: connection refused","health":[{"code":"disk_full","message":"/var \u003c90%\u003e"},)"
       R"({"code":"","message":""}],"rolled_back_from":"1.4.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.req);
    // Comparing whole texts fixes the key order as well as the values. A new field in the record
    // therefore needs its place in the "every field" row.
    EXPECT_EQ(text, c.json);
    auto back = decodeHeartbeatRequest(text);
    // ASSERT leaves the whole test at the first decoding failure, because dereferencing a failed
    // result below would have no value to read.
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.req);
  }
}

// Each body must fail, and wrongType tells two kinds of failure apart: text that does not parse or
// exceeds the limit, against valid JSON of the wrong shape. A count outside 32 bits belongs to the
// second kind: 2147483648 and -2147483649 are each one step past the range. The last row wraps
// 1048576 letters in 15 more bytes of JSON, so it passes the limit by 15 while being well formed
// otherwise.
TEST(HeartbeatRequest, TheConsoleRefusesWhatIsNotOne) {
  struct Case {
    const char* what;
    std::string body;
    bool wrongType;
  } cases[] = {
      {"empty", "", false},
      {"cut short", R"({"hostname":)", false},
      {"trailing text", R"({"hostname":"h1"} x)", false},
      {"an array", "[]", true},
      {"hostname as number", R"({"hostname":5})", true},
      {"machine id as list", R"({"machine_id":["m1"]})", true},
      {"database id as number", R"({"database_id":7})", true},
      {"flag as text", R"({"wal_archive_enabled":"yes"})", true},
      {"binlog error as bool", R"({"mysql_binlog_archive_error":false})", true},
      {"interval as bool", R"({"backup_interval_seconds":true})", true},
      {"timeout as text", R"({"backup_timeout_seconds":"10h"})", true},
      {"timeout fractional", R"({"backup_timeout_seconds":1.5})", true},
      {"count as text", R"({"discovered_count":"3"})", true},
      {"count fractional", R"({"discovered_count":1.5})", true},
      {"count above 32 bits", R"({"discovered_count":2147483648})", true},
      {"count below 32 bits", R"({"discovered_count":-2147483649})", true},
      {"health as object", R"({"health":{"code":"disk_full"}})", true},
      {"health issue as text", R"({"health":["disk_full"]})", true},
      {"health code as number", R"({"health":[{"code":1}]})", true},
      {"rollback as bool", R"({"rolled_back_from":true})", true},
      {"over the limit", "{\"hostname\":\"" + std::string(kHeartbeatRequestLimit, 'x') + "\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decodeHeartbeatRequest(c.body);
    ASSERT_FALSE(r.ok());
    // Comparing for equality checks both directions: a parse error that carried ErrWrongType would
    // fail here just as a type error without it would.
    EXPECT_EQ(is(r.error(), platform::json::ErrWrongType), c.wrongType) << r.error().message();
  }

  // What an agent sent before it reported its backup timeout.
  auto older = decodeHeartbeatRequest(
      R"({"hostname":"db1","machine_id":"m-1","version":"1.3.1","wal_archive_enabled":false,"run_mode":"daemon"})");
  ASSERT_TRUE(older.ok()) << older.error().message();
  EXPECT_EQ(older->hostname, "db1");
  EXPECT_EQ(older->run_mode, "daemon");
  // An absent timeout must stay absent and not turn into 0, so that the reader can tell "not
  // reported" from a number.
  EXPECT_FALSE(older->backup_timeout_seconds.has_value());

  auto nulls = decodeHeartbeatRequest(
      R"({"hostname":null,"discovered_count":null,"backup_timeout_seconds":null,"health":null,"unknown":{"a":[1]},)"
      R"("version":"1"})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  agentHeartbeatRequest want;
  want.version = "1";
  // Comparing with a default record that has just the version set proves that the null keys left
  // every other field at its default, including the optional count and the health list.
  EXPECT_EQ(*nulls, want) << "null is absent and unknown keys are ignored";
}

// Both conditions are needed, so the rows vary one at a time: the right body under 403 or 200
// fails, and so does 401 with the flag off, absent or given as the text "true". Bodies that are
// not a JSON object give false, as the function has no error to return. A trailing line feed does
// not disturb the match.
TEST(RegisterAgain, TheRefusalIsKnownByItsStatusAndFlag) {
  EXPECT_EQ(encodeRegisterAgain(), R"({"error":"agent key no longer valid","register_again":true})");
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool again;
  } cases[] = {
      {"the refusal", 401, encodeRegisterAgain(), true},
      {"the refusal with a line feed", 401, encodeRegisterAgain() + "\n", true},
      {"another text, the flag set", 401, R"({"error":"x","register_again":true})", true},
      {"another status", 403, encodeRegisterAgain(), false},
      {"a success", 200, encodeRegisterAgain(), false},
      {"flag off", 401, R"({"error":"agent key no longer valid","register_again":false})", false},
      {"flag as text", 401, R"({"register_again":"true"})", false},
      {"the text alone", 401, R"({"error":"agent key no longer valid"})", false},
      {"invalid agent key", 401, R"({"error":"invalid agent key"})", false},
      {"not JSON", 401, "Unauthorized", false},
      {"an array", 401, "[true]", false},
      {"empty", 401, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRegisterAgain(c.status, c.body), c.again) << c.what;
}

TEST(HeartbeatResponse, WhatTheConsoleWritesTheAgentReadsBack) {
  heartbeatResponse refused;
  refused.lifecycle_status = "paused";
  heartbeatResponse usual;
  usual.accepted = true;
  usual.lifecycle_status = "active";
  // An empty configuration that is present is written as "config":{}, whereas the refused record,
  // which has none, gets no config key at all.
  usual.config = AgentConfig{};
  // This flag, not the map's size, makes the writer emit "job_controls":{}. Without it the empty
  // list would vanish from the text, and the agent could not tell "no standing controls" from
  // "nothing said about them".
  usual.job_controls_sent = true;
  // Copying the usual answer carries over accepted, lifecycle_status and job_controls_sent; the
  // last must be true for the comparison after decoding to hold.
  heartbeatResponse full = usual;
  full.agent_key = "plm-agent-00ff";
  // WALArchive is set to false on purpose: it is an optional, so an explicit false is written,
  // while a zero Cores would be left out. The configuration's keys keep their own fixed order
  // instead of the ascending order of the answer around them.
  full.config = AgentConfig{.Profile = "turbo",
                            .Cores = 8,
                            .ParallelJobs = 3,
                            .Compression = "gzip",
                            .CompressionLevel = 6,
                            .WALArchive = false,
                            .PITRTargets = {{"mysql", "m-1"}, {"postgresql", "pg-1"}}};
  // Each control is written with all three keys, even those left at false or empty, unlike the
  // configuration, where unset values disappear.
  full.job_controls = {{"j1", {.cancel = true}}, {"j2", {.paused = true, .priority = "high"}}};
  full.target_revision = "rev-7";
  // The initializers follow the member order, target_version then channel, but the text lists
  // channel first because the answer's keys ascend.
  full.upgrade = upgradeInstruction{"1.4.0", "canary"};

  struct Case {
    const char* what;
    heartbeatResponse resp;
    std::string json;
  } cases[] = {
      {"refusal", refused, R"({"accepted":false,"lifecycle_status":"paused"})"},
      {"usual", usual, R"({"accepted":true,"config":{},"job_controls":{},"lifecycle_status":"active"})"},
      {"every field", full,
       R"({"accepted":true,"agent_key":"plm-agent-00ff","config":{"profile":"turbo","cores":8,"parallel_jobs":3,)"
       R"("compression":"gzip","compression_level":6,"wal_archive":false,)"
       R"("pitr_targets":{"mysql":"m-1","postgresql":"pg-1"}},"job_controls":{)"
       R"("j1":{"cancel":true,"paused":false,"priority":""},"j2":{"cancel":false,"paused":true,"priority":"high"}},)"
       R"("lifecycle_status":"active","target_revision":"rev-7",)"
       R"("upgrade":{"channel":"canary","target_version":"1.4.0"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.resp);
    EXPECT_EQ(text, c.json);
    auto back = parseHeartbeatResponse(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Two layers need checking before the double dereference: the result may hold an error, and a
    // successful result may still hold no response.
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, c.resp);
  }
}

// The body is handwritten, in an order the console's writer would not produce and with an unknown
// key, so it shows that reading depends on neither the order nor a closed set of keys.
TEST(ParseHeartbeatResponse, ReadsEveryFieldWithItsType) {
  auto r = parseHeartbeatResponse(R"({
    "accepted": true, "lifecycle_status": "active",
    "config": {"profile": "turbo", "cores": 8, "parallel_jobs": 3, "compression": "gzip",
               "compression_level": 6, "wal_archive": false,
               "pitr_targets": {"postgresql": "pg-1", "mysql": null}},
    "job_controls": {"j1": {"cancel": true}, "j2": {"paused": true, "priority": "high"}, "j3": null},
    "target_revision": "rev-7",
    "upgrade": {"target_version": "1.4.0", "channel": "canary"},
    "agent_key": "plm-agent-00ff",
    "unknown": [1, 2, 3]
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(*r);
  const heartbeatResponse& h = **r;
  EXPECT_TRUE(h.accepted);
  EXPECT_EQ(h.lifecycle_status, "active");
  ASSERT_TRUE(h.config);
  EXPECT_EQ(h.config->Profile, "turbo");
  EXPECT_EQ(h.config->Cores, 8);
  EXPECT_EQ(h.config->ParallelJobs, 3);
  EXPECT_EQ(h.config->Compression, "gzip");
  EXPECT_EQ(h.config->CompressionLevel, 6);
  // Comparing against an optional holding false separates an explicit false from an absent key,
  // which a plain truth test on the optional would mix up.
  EXPECT_EQ(h.config->WALArchive, std::optional<bool>(false));
  // The null mysql target is dropped, not stored as an empty string, so one entry is left.
  EXPECT_EQ(h.config->PITRTargets, (std::map<std::string, std::string>{{"postgresql", "pg-1"}}));
  EXPECT_TRUE(h.job_controls_sent);
  // Null is treated differently here than in pitr_targets: j3 keeps its entry, with default
  // controls, so all three jobs are counted.
  ASSERT_EQ(h.job_controls.size(), 3u);
  EXPECT_FALSE(h.job_controls.at("j3").cancel || h.job_controls.at("j3").paused) << "null: nothing set";
  EXPECT_TRUE(h.job_controls.at("j1").cancel);
  EXPECT_FALSE(h.job_controls.at("j1").paused);
  EXPECT_TRUE(h.job_controls.at("j2").paused);
  EXPECT_EQ(h.job_controls.at("j2").priority, "high");
  EXPECT_EQ(h.target_revision, "rev-7");
  ASSERT_TRUE(h.upgrade);
  EXPECT_EQ(h.upgrade->target_version, "1.4.0");
  EXPECT_EQ(h.upgrade->channel, "canary");
  EXPECT_EQ(h.agent_key, "plm-agent-00ff");
}

// Empty bytes succeed with no response, while "{}" and a top-level null succeed with a response
// whose fields are at their defaults. The error column doubles as the switch: a row with text
// there must fail. For a nested field the message names the path, as in "config: json: field
// \"cores\"". The number 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and
// counts as a wrong type.
TEST(ParseHeartbeatResponse, AbsentAndNullAreNothingAndWrongTypesAreErrors) {
  struct Case {
    const char* what;
    const char* body;
    bool response;      // ok with a response (false and no error: none)
    std::string error;  // part of the error text; empty: success
    bool wrongType = false;
  } cases[] = {
      {"empty body", "", false, ""},
      {"empty object", "{}", true, ""},
      {"the console's usual answer", R"({"accepted":true,"config":{},"job_controls":{},"lifecycle_status":"active"})",
       true, ""},
      {"null everywhere", R"({"config":null,"job_controls":null,"upgrade":null,"agent_key":null})", true, ""},
      {"top-level null", "null", true, ""},
      {"not JSON", "<html>", false, "parse heartbeat response: json: parse error"},
      {"cut short", R"({"config":{"cores":)", false, "parse heartbeat response: json: parse error"},
      {"an array", "[]", false, "parse heartbeat response: json: the answer is not an object", true},
      {"accepted as text", R"({"accepted":"yes"})", false, "accepted", true},
      {"lifecycle as number", R"({"lifecycle_status":1})", false, "lifecycle_status", true},
      {"config as text", R"({"config":"{}"})", false, "config", true},
      {"cores as text", R"({"config":{"cores":"8"}})", false, "config: json: field \"cores\"", true},
      {"cores fractional", R"({"config":{"cores":1.5}})", false, "cores", true},
      {"cores beyond 64 bits", R"({"config":{"cores":18446744073709551615}})", false, "cores", true},
      {"parallel_jobs as bool", R"({"config":{"parallel_jobs":true}})", false, "parallel_jobs", true},
      {"compression as number", R"({"config":{"compression":3}})", false, "compression", true},
      {"level as text", R"({"config":{"compression_level":"9"}})", false, "compression_level", true},
      {"wal_archive as text", R"({"config":{"wal_archive":"true"}})", false, "wal_archive", true},
      {"pitr_targets as list", R"({"config":{"pitr_targets":["pg"]}})", false, "pitr_targets", true},
      {"pitr target as number", R"({"config":{"pitr_targets":{"postgresql":5}}})", false, "pitr_targets", true},
      {"job_controls as list", R"({"job_controls":[]})", false, "job_controls", true},
      {"a control as bool", R"({"job_controls":{"j":true}})", false, "job_controls", true},
      {"cancel as text", R"({"job_controls":{"j":{"cancel":"true"}}})", false, "cancel", true},
      {"paused as number", R"({"job_controls":{"j":{"paused":1}}})", false, "paused", true},
      {"priority as number", R"({"job_controls":{"j":{"priority":2}}})", false, "priority", true},
      {"target_revision as number", R"({"target_revision":7})", false, "target_revision", true},
      {"upgrade as text", R"({"upgrade":"1.4"})", false, "upgrade", true},
      {"target_version as number", R"({"upgrade":{"target_version":14}})", false, "target_version", true},
      {"agent_key as number", R"({"agent_key":1})", false, "agent_key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseHeartbeatResponse(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      // Searching backwards from position 0 can match at the very start alone, so this checks that
      // the message begins with the prefix, whereas the check above accepts its text anywhere.
      EXPECT_EQ(r.error().message().rfind("parse heartbeat response: ", 0), 0u) << r.error().message();
      // The kind of error must still be recognisable after the prefix has been wrapped around it.
      EXPECT_EQ(is(r.error(), platform::json::ErrWrongType), c.wrongType);
      // A failed result has no value, so the row must not reach the checks below.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->has_value(), c.response);
  }
}

}  // namespace
}  // namespace pellomar::wire
