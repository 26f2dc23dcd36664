/*
 * Checks the codecs of the agent's files one record at a time: text that must come out exactly,
 * values that must survive encoding and decoding, and input that must be refused. Exact texts
 * matter because these files outlive the process that wrote them, so a renamed key or a changed
 * default would make an existing file read differently. Where callers can tell errors apart by
 * their message, the start of the message is checked too.
 */
#include "internal/wire/agent_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar::wire {
namespace {

// The expected text ends in a newline, and the same text is decoded next, so the decoder must
// accept that trailing newline.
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
  // In order: empty text, an array, a missing key, a number for a string, and a record whose
  // machine_id alone fills the 4096 bytes of kInstanceRecordLimit, so the other characters push it
  // over.
  for (const std::string& bad :
       std::vector<std::string>{"", "[]", R"({"machine_id":"m","server_url":"u"})",
                                R"({"machine_id":1,"server_url":"u","installation_key_sha256":"k"})",
                                "{\"machine_id\":\"" + std::string(kInstanceRecordLimit, 'm') +
                                    "\",\"server_url\":\"u\",\"installation_key_sha256\":\"k\"}"}) {
    EXPECT_FALSE(decodeInstanceRecord(bad).ok()) << bad.substr(0, 60);
  }
}

TEST(AgentFiles, TheUpgradeMarker) {
  // The first marker has no failures, so its key is absent and must read back as 0. The second has
  // an empty target version, which is allowed, and a count of 2 that must be written.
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
  // `want` is the start of the message. Broken JSON and wrong types carry the "parse upgrade
  // marker: " prefix followed by the JSON error, while a missing or empty prev_path gives its own
  // message without that prefix.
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
  // `reported` appears only when true; the loop below checks that its absence reads as false.
  EXPECT_EQ(encodeRolledBackRelease({"1.2.3", false}), R"({"version":"1.2.3"})");
  EXPECT_EQ(encodeRolledBackRelease({"1.2.3", true}), R"({"version":"1.2.3","reported":true})");
  for (const rolledBackRelease& r : {rolledBackRelease{"1.2.3", false}, rolledBackRelease{"v2", true}}) {
    auto back = decodeRolledBackRelease(encodeRolledBackRelease(r));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->version, r.version);
    EXPECT_EQ(back->reported, r.reported);
  }
  // A missing version, an empty one and a number are all refused, and so is "yes" for the flag:
  // text is not converted to a bool.
  for (const char* bad :
       {"", "[]", "{}", R"({"version":""})", R"({"version":1})", R"({"version":"1","reported":"yes"})"}) {
    EXPECT_FALSE(decodeRolledBackRelease(bad).ok()) << bad;
  }
}

TEST(AgentFiles, TheQueuedReport) {
  // The body is itself JSON but is stored as a string, so its quotes are escaped on the way out
  // and must come back unchanged.
  const queuedReport r{"restore-test", "r1", "/api/v1/agent/restore-test", R"({"success":true})"};
  auto text = encodeQueuedReport(r);
  ASSERT_TRUE(text.ok());
  auto back = decodeQueuedReport(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->kind, r.kind);
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->path, r.path);
  EXPECT_EQ(back->body, r.body);
  // Kind and id may be left out; path and body may not. A kind that is no
  // string makes the file unreadable rather than ending the agent.
  EXPECT_TRUE(decodeQueuedReport(R"({"path":"/p","body":"{}"})").ok());
  // The first three are not objects at all, the next two each lack a required key, and the rest
  // hold a value of the wrong type, including in the optional kind and id.
  for (const char* bad : {"", "not json", "[]", R"({"path":"/p"})", R"({"body":"{}"})", R"({"path":1,"body":"{}"})",
                          R"({"path":"/p","body":"{}","kind":5})", R"({"path":"/p","body":"{}","id":[]})"}) {
    EXPECT_FALSE(decodeQueuedReport(bad).ok()) << bad;
  }
}

TEST(AgentFiles, TheClaimTokenFile) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Runs once with no job and once with one: an empty job_id must come back as "" and not as an
  // error.
  for (const std::string& job : {std::string(), std::string("1b4e28ba-2fa1-11d2-883f-0016d3cca427")}) {
    auto back = decodeClaimTokenFile(encodeClaimTokenFile({token, job}), kAgentFileLimit);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->claim_token, token);
    EXPECT_EQ(back->job_id, job);
  }
  // A file holding only the token is readable, with the job left empty.
  auto bare = decodeClaimTokenFile(R"({"claim_token":"t"})", kAgentFileLimit);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->job_id, "");
  for (const char* bad : {"", "[]", "not json", R"({"claim_token":1})", R"({"claim_token":"t","job_id":7})"}) {
    EXPECT_FALSE(decodeClaimTokenFile(bad, kAgentFileLimit).ok()) << bad;
  }
  // Well-formed JSON of 16 + 100 + 2 = 118 bytes, so only the limit of 32 can be the reason it is
  // refused.
  const std::string longer = "{\"claim_token\":\"" + std::string(100, 'a') + "\"}";
  EXPECT_FALSE(decodeClaimTokenFile(longer, 32).ok()) << "over the limit";
}

TEST(AgentFiles, TheRestoreTargetRecord) {
  // The fourth member, job_id, is left to its default "", and the expected text shows its key
  // missing.
  auto text = encodeRestoreTargetRecord({"postgres", "restored_1", "16384"});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"engine":"postgres","name":"restored_1","oid":"16384"})");
  auto back = decodeRestoreTargetRecord(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->engine, "postgres");
  EXPECT_EQ(back->name, "restored_1");
  EXPECT_EQ(back->oid, "16384");
  auto bare = decodeRestoreTargetRecord(R"({"engine":"mysql","name":"n"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->oid, "");
  EXPECT_EQ(bare->job_id, "");
  // Now the oid is empty and the job is set: "oid":"" is still written, which shows that only
  // job_id is dropped when empty.
  auto withJob = encodeRestoreTargetRecord({"mysql", "n", "", "job-1"});
  ASSERT_TRUE(withJob.ok());
  EXPECT_EQ(*withJob, R"({"engine":"mysql","name":"n","oid":"","job_id":"job-1"})");
  EXPECT_EQ(decodeRestoreTargetRecord(*withJob)->job_id, "job-1");
  // The last case holds the oid as the number 16384; only the string form is accepted.
  for (const char* bad : {"", "[]", R"({"engine":1,"name":"n"})", R"({"engine":"mysql","name":"n","oid":16384})"}) {
    EXPECT_FALSE(decodeRestoreTargetRecord(bad).ok()) << bad;
  }
}

TEST(AgentFiles, TheBinlogChainRecord) {
  // Every member is set, each sequence to a different number, so that mixing up two keys would
  // show. Sequences 10 and 11 lie between afterSeq 9 and startSeq 12, as after a gap.
  const binlogChainRecord full{
      .startSeq = 12, .startFile = "bin.000012", .afterSeq = 9, .anchored = true, .anchorSeq = 13};
  EXPECT_EQ(encodeBinlogChainRecord(full),
            "{\"start_seq\":12,\"start_file\":\"bin.000012\",\"after_seq\":9,\"anchored\":true,\"anchor_seq\":13}\n");
  EXPECT_EQ(encodeBinlogChainRecord({}), "{\"anchored\":false}\n");
  // Comparing the optionals directly also checks that an absent sequence comes back absent, not as
  // 0.
  for (const binlogChainRecord& c : {full, binlogChainRecord{}}) {
    auto back = decodeBinlogChainRecord(encodeBinlogChainRecord(c));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->startSeq, c.startSeq);
    EXPECT_EQ(back->startFile, c.startFile);
    EXPECT_EQ(back->afterSeq, c.afterSeq);
    EXPECT_EQ(back->anchored, c.anchored);
    EXPECT_EQ(back->anchorSeq, c.anchorSeq);
  }
  // Only the array gets the bare "not an object"; the others must start with "json: ". The last
  // text is valid JSON whose start_file alone takes up the whole 4096 byte limit, so it fails on
  // size.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[]", "not an object"},
      {"{", "json: "},
      {R"({"start_seq":"12"})", "json: "},
      {R"({"anchored":1})", "json: "},
      {"{\"start_file\":\"" + std::string(kBinlogChainRecordLimit, 'b') + "\"}", "json: "},
  };
  for (const Case& c : cases) {
    auto r = decodeBinlogChainRecord(c.text);
    // The text is cut to 40 characters in the output to keep the oversized case readable.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.text.substr(0, 40) << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace pellomar::wire
