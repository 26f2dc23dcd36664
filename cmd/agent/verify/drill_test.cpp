// Drills and the chunked download against a scripted console on loopback.
#include "cmd/agent/verify/drill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/rowcount/rowcount_testing.hpp"
#include "cmd/agent/verify/drill_testing.hpp"
#include "cmd/agent/verify/job_runners.hpp"
#include "cmd/agent/verify/mysql_dump_splitter.hpp"
#include "cmd/agent/verify/native_restore.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedConsole;

// Used as the backup id in claims, download paths and manifests, and the chunked test puts the
// same value in the manifest's tenant_id, so nothing here depends on the two differing.
constexpr const char* kBackup = "0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59";

// Gives each test a console on loopback, an agent pointed at it with a fixed encryption key, and
// an empty directory set as TMPDIR. Tests script the console's answers, run a drill or a download,
// then look at the reports the console received and at what is left in the work directory. A test
// that replaces the server URL changes only its own agent, since each test gets a new fixture.
class DrillTest : public ::testing::Test {
 protected:
  // The work directory lies below TMPDIR; the scratch directories are made
  // before it changes, and it is put back after.
  void SetUp() override {
    // getenv returns null for an unset variable, and oldTmp_ then stays empty. TearDown relies on
    // that difference: it removes TMPDIR again rather than leaving it set to an empty string.
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", work_.path().c_str(), 1);
    agent_ = link::testing::testAgent(console_.url());
    dbclient::ToolEnvironment env;
    // The queue directory is set to state_, which lies apart from work_, so files kept there do
    // not show up in workFiles() and cannot disturb the checks that a drill left nothing behind.
    env.entries = {"PELLOMAR_COMPLETION_QUEUE_DIR=" + state_.path()};
    agent_->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
    // The tests seal their artifacts through this same object, so what the console serves decrypts
    // in the download under test.
    agent_->encryption =
        std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
  }
  // Files the work directory (below TMPDIR) holds.
  std::vector<std::string> workFiles() {
    std::vector<std::string> out;
    // The walk is recursive so that a file left in a subdirectory is found too. Only file names
    // are returned, which is enough for the checks on emptiness and count.
    for (const auto& e : std::filesystem::recursive_directory_iterator(work_.path())) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  struct plainDump {
    std::string path, bytes;
  };
  // The drill's download of an artifact stored as `stored`: its plain dump,
  // or, with `error`, none after checking that the failure starts with it
  // and left no file.
  std::optional<plainDump> downloadOrRefusal(const std::string& stored, const std::string& error) {
    // A table test calls this once per case with the same path, so the answer set last has to be
    // the one served.
    console_.on(std::string("/api/v1/agent/backups/") + kBackup + "/download", 200, stored);
    drillClaim claim;
    claim.BackupID = kBackup;
    claim.DatabaseName = "app";
    auto got = downloadDrillBackup(*agent_, Context::background(), claim);
    if (!error.empty()) {
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        EXPECT_THAT(got.error().message(), ::testing::StartsWith(error));
      }
      // This looks at the whole work directory and not just at this download. A caller that runs
      // several cases must therefore remove the file of each successful one before the next, as
      // the loops below do.
      EXPECT_THAT(workFiles(), ::testing::IsEmpty());
      return std::nullopt;
    }
    EXPECT_TRUE(got.ok()) << got.error().message();
    // The fatal ASSERT macros can only be used in functions returning void, so an unexpected
    // failure is recorded by the EXPECT above and then ends here. Callers get nullopt both for
    // this and for an expected refusal, and simply go on to their next case.
    if (!got.ok()) return std::nullopt;
    std::ifstream in(*got, std::ios::binary);
    return plainDump{*got, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  static constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

  // Members are destroyed in reverse order: the agent goes before the console it talks to, and
  // both go before the directories.
  link::testing::ScratchDir work_, state_;
  std::optional<std::string> oldTmp_;
  ScriptedConsole console_;
  std::unique_ptr<link::AgentClient> agent_;
};

std::string claimBody(const std::string& drillID, const std::string& db, const std::string& backup,
                      const std::string& extra = "") {
  // The body is joined as text without escaping, so the arguments must not contain quotes or
  // backslashes. `extra` goes in just before the closing brace and has to bring its own leading
  // comma, as in ,"paused":true.
  return R"({"drill_id":")" + drillID + R"(","database_name":")" + db + R"(","backup_id":")" + backup +
         R"(","backup_format":"blob","engine":"postgresql","started_at":"x")" + extra + "}";
}

// A claim the console may have answered without the answer arriving (no
// answer at all, or a failure of the console) is asked again with the same
// token, which hands out the same drill; an answer settles the token, and
// the next claim has a fresh one.
TEST(ClaimDrill, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  // Four claims are made but only three answers are scripted, because the second claim goes to a
  // console that is gone. This console sees token A with the 503, A again with the first 204, and
  // B with the second 204, which gives the pattern "A A B" at the end.
  link::testing::ScriptedConsole console({{503, ""}, {204, ""}, {204, ""}});
  auto a = link::testing::testAgent(console.url());
  auto failed = claimDrill(*a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "request /api/v1/agent/drill/claim: HTTP 503: ");
  {
    // The inner console is destroyed at the end of this block, so by the next claim its address
    // has no listener and the request fails without any HTTP status.
    link::testing::ScriptedConsole closed;
    a->cfg.ServerURL = closed.url();
  }
  ASSERT_FALSE(claimDrill(*a).ok()) << "no console to answer";
  a->cfg.ServerURL = console.url();
  auto none = claimDrill(*a);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(claimDrill(*a).ok());
  // The claim without an answer is asked again; an answered one's token
  // is not sent again.
  EXPECT_EQ(link::testing::claimTokenPattern(console), "A A B");
}

TEST_F(DrillTest, ClaimAnswersEndInTheirReportOrNone) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string log;    // a line that must be logged; empty: none at all
    std::string error;  // the report's error; empty: no report
    // The report's cleanup_status. In these cases it is "not_started" when the drill ends before
    // its download begins and "not_created" when the download itself fails.
    std::string cleanup;
  };
  // The cases follow the order of decisions in a drill. A cancel wins over a pause, and is
  // reported while a pause is not. "App" does not match the local "app", so names are compared
  // with case. The engine is quoted in the messages as it was sent, spaces included. The last case
  // scripts no download route, so the console answers 404; "download backup: " appears twice
  // because the download adds it and the drill adds it again.
  const Case cases[] = {
      {"nothing to do", 204, "", "", "", ""},
      {"no drill id", 200, claimBody("", "app", kBackup), "warning: drill claim failed: invalid drill claim", "", ""},
      {"no backup id", 200, claimBody("d1", "app", ""), "warning: drill claim failed: invalid drill claim", "", ""},
      {"no database", 200, claimBody("d1", "", kBackup), "warning: drill claim failed: invalid drill claim", "", ""},
      {"refused", 500, "boom", "warning: drill claim failed: request /api/v1/agent/drill/claim: HTTP 500: boom", "",
       ""},
      {"paused", 200, claimBody("d1", "app", kBackup, R"(,"paused":true)"),
       "restore-drill: d1 paused by server — skipping this tick (drill not pausable mid-run)", "", ""},
      {"cancelled and paused", 200, claimBody("d1", "app", kBackup, R"(,"cancel":true,"paused":true)"),
       "restore-drill: d1 cancelled by server before start — reporting cancelled", "cancelled by server",
       "not_started"},
      {"not local", 200, claimBody("d1", "App", kBackup), "restore-drill: App not found in local database set",
       "database not found on this agent", "not_started"},
      {"engine", 200, R"({"drill_id":"d1","database_name":"app","backup_id":"b","engine":" Oracle "})",
       "restore-drill: claimed drill d1 for app (priority=normal, engine= Oracle )",
       "restore drill does not support engine  Oracle ", "not_started"},
      {"download refused", 200, claimBody("d1", "app", kBackup),
       "restore-drill: download failed for app: download backup: download backup: HTTP 404: {\"error\":\"not "
       "found\"}",
       "download backup: download backup: HTTP 404: {\"error\":\"not found\"}", "not_created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console;
    console.on("/api/v1/agent/drill/claim", c.status, c.body);
    // The agent is shared by all cases but each has its own console, so the reports read below can
    // only come from the current case.
    agent_->cfg.ServerURL = console.url();
    platform::base::testing::LogCapture logs;
    runPendingDrill(*agent_, Context::background(), {{"app", "postgresql", std::nullopt}});
    const auto lines = logs.lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines.front());
    } else {
      // Contains compares whole lines, so the text has to match exactly, though other lines may be
      // logged beside it.
      EXPECT_THAT(lines, ::testing::Contains(c.log));
    }
    const auto reports = console.reports();
    if (c.error.empty()) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    const nlohmann::json& r = reports[0];
    // The whole object is compared, so a key that should be left out, such as row_count_ok when
    // nothing was verified, fails the test. The error goes through dump() because the 404 text
    // contains quotes that have to be escaped inside JSON.
    EXPECT_EQ(r, nlohmann::json::parse(R"({"success":false,"rto_ms":0,"rows_asserted":0,"error":)" +
                                       nlohmann::json(c.error).dump() + R"(,"cleanup_status":")" + c.cleanup + "\"}"));
    EXPECT_TRUE(workFiles().empty());
  }
}

TEST_F(DrillTest, ReportKeysFollowWhatTheVerificationDetermined) {
  restoreVerifyDetails d;
  d.RowsAsserted = 12;
  d.RowCountOK = true;
  // A check that was made and failed must appear in the report as false, while a check that was
  // never made has no key at all. Setting this one to false tells the two apart.
  d.ObjectCountOK = false;
  d.SourceTableCount = 3;
  struct Case {
    const char* name;
    const restoreVerifyDetails* details;
    std::string want;
  };
  // rows_asserted comes from the function's argument and not from the details: the first case
  // passes no details and still reports 12.
  const Case cases[] = {
      {"nothing determined", nullptr,
       R"({"success":true,"rto_ms":5,"rows_asserted":12,"error":"","cleanup_status":"removed"})"},
      {"some determined", &d,
       R"({"success":true,"rto_ms":5,"rows_asserted":12,"error":"","object_count_ok":false,"row_count_ok":true,)"
       R"("cleanup_status":"removed","source_table_count":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are parsed before they are compared, so the order of keys and the spacing of the
    // body do not matter.
    EXPECT_EQ(nlohmann::json::parse(drillReportBody(true, 5, 12, "", c.details, "removed")),
              nlohmann::json::parse(c.want));
  }
}

TEST(DrillRowCountManifest, KeysFollowTheEngineAndTheDeclaredCountStays) {
  drillClaim c;
  c.DatabaseName = "shop";
  EXPECT_FALSE(drillRowCountManifest(&c, "postgresql")) << "no manifest";
  EXPECT_FALSE(drillRowCountManifest(nullptr, "postgresql"));
  // Two schemas hold a table named "orders", with 5 and 7 rows. With the schema in the key these
  // are separate entries; with the table name alone they fall on one key.
  c.RowCountManifest = wire::RowCountManifest{1, 3, {{"s1", "orders", 5}, {"s2", "orders", 7}, {"s1", "items", 1}}};
  // The spaces and capitals are deliberate input: the engine name still has to select the
  // PostgreSQL form of the keys.
  auto pg = drillRowCountManifest(&c, " PostgreSQL ");
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->TableCount, 3);
  EXPECT_EQ(pg->RowCounts, (std::map<std::string, int64_t>{{wire::postgresTableKey("s1", "orders"), 5},
                                                           {wire::postgresTableKey("s2", "orders"), 7},
                                                           {wire::postgresTableKey("s1", "items"), 1}}));
  // Keyed by name alone, orders is set to 5 and then to 7, so two keys remain while the table
  // count stays at the declared 3.
  auto my = drillRowCountManifest(&c, "MariaDB");
  ASSERT_TRUE(my);
  EXPECT_EQ(my->TableCount, 3) << "the declared count, not the number of keys";
  EXPECT_EQ(my->RowCounts, (std::map<std::string, int64_t>{{"orders", 7}, {"items", 1}})) << "a later table wins";

  // An unsupported version makes the whole manifest invalid. The drill then goes without expected
  // counts and logs one line, instead of failing.
  c.RowCountManifest->version = 2;
  platform::base::testing::LogCapture logs;
  EXPECT_FALSE(drillRowCountManifest(&c, "postgresql"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], ::testing::StartsWith("restore-drill: ignoring row-count manifest for shop: "));
}

TEST_F(DrillTest, ContentDecidesTheExtension) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* ext;
  };
  // Strings holding a NUL byte are given with their length, since a plain literal would end at it.
  // Three of the four zstd magic bytes are not enough and count as SQL. The bare zstd and gzip
  // headers cannot be unpacked to anything, so they keep the .sql forms; only a stream that really
  // unpacks to PGDMP gets a .dump form.
  const Case cases[] = {
      {"custom archive", "PGDMP\x01\x0e", ".dump"},
      {"zstd", std::string("\x28\xB5\x2F\xFD\x00", 5), ".sql.zst"},
      {"zstd magic cut short", std::string("\x28\xB5\x2F", 3), ".sql"},
      {"gzip", std::string("\x1F\x8B\x08", 3), ".sql.gz"},
      // A PostgreSQL archive the agent compressed, by what it holds.
      {"zstd archive", rowcount::testing::zstded("PGDMP\x01\x0e"), ".dump.zst"},
      {"gzip archive", rowcount::testing::gzipped("PGDMP\x01\x0e"), ".dump.gz"},
      {"zstd SQL", rowcount::testing::zstded("-- dump\n"), ".sql.zst"},
      {"plain", "-- dump\n", ".sql"},
      {"empty", "", ".sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file starts without an extension, so the first naming call always has to move it;
    // removing the moved file below lets the next case start from the same name.
    const std::string p = work_.write("f", c.bytes);
    EXPECT_EQ(detectBackupExtension(p), c.ext);
    auto named = ensureDetectedBackupExtension(p);
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, p + c.ext);
    EXPECT_TRUE(std::filesystem::exists(*named));
    EXPECT_EQ(*ensureDetectedBackupExtension(*named), *named) << "a right name stays";
    std::filesystem::remove(*named);
  }
  // A file that cannot be opened is named like unknown content, not reported as an error.
  EXPECT_EQ(detectBackupExtension(work_.path() + "/missing"), ".sql");
}

TEST(ChunkedTransport, ChunkRoutesNeedHttpsOrLoopback) {
  EXPECT_TRUE(checkChunkedTransport("https://console.example").ok());
  // Plain http passes here only because the host is a loopback address; the same scheme with
  // another host is refused below.
  EXPECT_TRUE(checkChunkedTransport("http://127.0.0.1:8080").ok());
  Status plain = checkChunkedTransport("http://console.example:8080");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "chunked download needs https: chunks are stored without agent encryption");
}

// A chunk as the manifest lists it.
struct chunk {
  int idx;
  std::string bytes;
  int64_t offset;
  std::string hash;   // empty: of the bytes
  std::string serve;  // the body served; empty: the bytes
  // With any status other than 200 the test serves the body "gone" and ignores `serve`.
  int status = 200;
};

TEST_F(DrillTest, TheChunkedDownloadChecksEveryChunkAndTheWhole) {
  // The first text has 24 bytes and the second 28, so the second chunk belongs at offset 24 and
  // the whole is 52 bytes long. The cases below shift these numbers by one.
  const std::string a = "CREATE TABLE t (a int);\n", b = "COPY t (a) FROM stdin;\n1\n\\.\n";
  const std::string wholeHash = platform::crypto::sha256_hex(a + b);
  const auto h = [](const std::string& s) { return platform::crypto::sha256_hex(s); };
  std::string upper = h(a);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wholeUpper = wholeHash;
  for (char& ch : wholeUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<chunk> chunks;
    int64_t total;
    std::string sha;
    std::string error;  // empty: success
  };
  const int64_t n = static_cast<int64_t>((a + b).size());
  const int64_t na = static_cast<int64_t>(a.size());
  // Chunks of more bytes than the download writes or reads back at once.
  std::string big[3];
  // Each line carries the chunk number and a counter, so bytes written at a wrong offset or taken
  // from another chunk change the result. The last line is cut to make exactly 300000 bytes, which
  // puts the chunks at 0, 300000 and 600000.
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; big[i].size() < 300000; ++k) big[i] += strf("%d:%d\n", i, k);
    big[i].resize(300000);
  }
  const int64_t nb = static_cast<int64_t>(big[0].size());
  // In the gap case the second chunk starts at 25 with a total of 53; in the overlap it starts at
  // 23 with a total of 51. Both end exactly at the total, so only checking each start against the
  // previous end finds them. A long chunk reports its full 4124 bytes against 28, although only a
  // bounded part is kept. The chunk of 'y' has the right length, so just its hash gives it away.
  const Case cases[] = {
      {"two chunks", {{0, a, 0}, {1, b, na}}, n, wholeHash, ""},
      {"listed out of order", {{1, b, na}, {0, a, 0}}, n, wholeHash, ""},
      {"nothing at all", {}, 0, h(""), ""},
      {"large chunks listed backwards",
       {{2, big[2], 2 * nb}, {1, big[1], nb}, {0, big[0], 0}},
       3 * nb,
       h(big[0] + big[1] + big[2]),
       ""},
      {"a gap", {{0, a, 0}, {1, b, na + 1}}, n + 1, wholeHash, "manifest chunks do not cover the dump"},
      {"an overlap", {{0, a, 0}, {1, b, na - 1}}, n - 1, wholeHash, "manifest chunks do not cover the dump"},
      {"past the end", {{0, a, 0}, {1, b, na}}, n - 1, wholeHash, "manifest chunks do not cover the dump"},
      {"an upper-case hash", {{0, a, 0, upper}, {1, b, na}}, n, wholeHash, "chunk 0: invalid hash"},
      {"a hash that steers the URL",
       {{0, a, 0, "../../backups/x/download"}, {1, b, na}},
       n,
       wholeHash,
       "chunk 0: invalid hash"},
      {"a short chunk",
       {{0, a, 0}, {1, b, na, "", b.substr(1)}},
       n,
       wholeHash,
       strf("chunk 1: length mismatch got=%d want=%d", b.size() - 1, b.size())},
      {"a long chunk",
       {{0, a, 0}, {1, b, na, "", b + std::string(4096, 'x')}},
       n,
       wholeHash,
       strf("chunk 1: length mismatch got=%d want=%d", b.size() + 4096, b.size())},
      {"a chunk with other bytes",
       {{0, a, 0}, {1, b, na, "", std::string(b.size(), 'y')}},
       n,
       wholeHash,
       "chunk 1: hash mismatch"},
      {"a missing chunk",
       {{0, a, 0, "", "", 404}, {1, b, na}},
       n,
       wholeHash,
       "chunk 0: chunk " + h(a).substr(0, 8) + " HTTP 404: gone"},
      {"an upper-case whole hash",
       {{0, a, 0}, {1, b, na}},
       n,
       wholeUpper,
       "sha256 mismatch: got=" + wholeHash + " want=" + wholeUpper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console;
    agent_->cfg.ServerURL = console.url();
    nlohmann::json m = {{"backup_id", kBackup},  {"tenant_id", kBackup}, {"chunk_count", c.chunks.size()},
                        {"total_size", c.total}, {"sha256", c.sha},      {"chunks", nlohmann::json::array()}};
    for (const auto& ch : c.chunks) {
      // The route is registered under the hash as the manifest lists it, even an invalid one. A
      // refusal therefore comes from the manifest check and not from a 404. The listed length is
      // that of `bytes`, so a different `serve` makes the answer disagree with the manifest.
      const std::string hash = ch.hash.empty() ? h(ch.bytes) : ch.hash;
      m["chunks"].push_back({{"idx", ch.idx}, {"hash", hash}, {"offset", ch.offset}, {"length", ch.bytes.size()}});
      console.on("/api/v1/agent/chunks/" + hash, ch.status,
                 ch.status != 200 ? "gone" : (ch.serve.empty() ? ch.bytes : ch.serve));
    }
    console.on(std::string("/api/v1/agent/backups/") + kBackup + "/manifest", 200, m.dump());
    auto got = downloadChunkedBackupParallel(*agent_, Context::background(), kBackup);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_THAT(*got, ::testing::EndsWith(".sql"));
      std::ifstream in(*got, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<const chunk*> byOffset;
      for (const auto& ch : c.chunks) byOffset.push_back(&ch);
      // The manifest may list chunks in any order, so the expected content is put together by
      // offset.
      std::sort(byOffset.begin(), byOffset.end(), [](auto* x, auto* y) { return x->offset < y->offset; });
      std::string want;
      for (const chunk* ch : byOffset) want += ch->bytes;
      EXPECT_TRUE(content == want) << "the assembled file differs from its chunks in offset order";
      std::filesystem::remove(*got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // A successful file was removed above, so both outcomes must now leave an empty directory;
    // this catches partial files as well as forgotten ones.
    const auto left = workFiles();
    EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
    // A hash becomes part of a request path, so the manifest has to be refused before any chunk is
    // asked for; the case with "../" in its hash would otherwise show up here.
    for (const auto& p : console.asked()) EXPECT_THAT(p, ::testing::Not(HasSubstr("..")));
  }
}

TEST_F(DrillTest, AChunkedDrillNeverAsksForTheWholeArtifact) {
  console_.on("/api/v1/agent/drill/claim", 200,
              R"({"drill_id":"d1","database_name":"app","backup_id":")" + std::string(kBackup) +
                  R"(","backup_format":"chunked","engine":"postgresql"})");
  // Failing at the manifest is the point where falling back to the whole artifact would be
  // tempting; the drill has to report the failure instead and never request /download.
  console_.on(std::string("/api/v1/agent/backups/") + kBackup + "/manifest", 500, "down");
  runPendingDrill(*agent_, Context::background(), {{"app", "postgresql", std::nullopt}});
  const auto reports = console_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("error", ""), "download backup: fetch manifest: manifest HTTP 500: down");
  EXPECT_EQ(reports[0].value("cleanup_status", ""), "not_created");
  for (const auto& p : console_.asked()) EXPECT_THAT(p, ::testing::Not(::testing::EndsWith("/download")));
}

TEST_F(DrillTest, OneDrillRunsBesideTheLoopAndShutdownNamesItsCause) {
  console_.on("/api/v1/agent/drill/claim", 200, claimBody("d1", "app", kBackup));
  const std::string download = std::string("/api/v1/agent/backups/") + kBackup + "/download";
  // The held download keeps the drill running, so the second start and the shutdown both meet it
  // in the middle of its work.
  console_.hold(download);
  auto [process, shutdown] = Context::background().with_cancel();
  // The error text is chosen by whether the process context has ended. Without this assignment the
  // cancel below would not be recognized as the agent's own shutdown.
  agent_->processContext = process;
  jobRunners runners(*agent_);
  const std::vector<link::DatabaseInfo> local{{"app", "postgresql", std::nullopt}};
  runners.startDrill(process, local);
  const auto count = [&](const std::string& path) {
    const auto asked = console_.asked();
    return std::count(asked.begin(), asked.end(), path);
  };
  // The drill runs on its own task, so the test polls every 20 ms, for at most 60 seconds, until
  // the download request has arrived.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count(download) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(count(download), 1) << "the drill reached its download";
  runners.startDrill(process, local);
  EXPECT_EQ(count("/api/v1/agent/drill/claim"), 1) << "a second call while one runs does nothing";

  // The cancel has to come before wait(), which would otherwise wait for a drill stuck in the held
  // download. The report must still arrive although the context it ran under has ended.
  shutdown.cancel();
  runners.wait();
  const auto reports = console_.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("error", ""), "cancelled: agent shutting down");
  EXPECT_EQ(reports[0].value("cleanup_status", ""), "not_created");
  EXPECT_TRUE(workFiles().empty());
}

TEST_F(DrillTest, BytesThatDoNotDecryptFailTheDrillWithTheDecryptionsError) {
  console_.on("/api/v1/agent/drill/claim", 200, claimBody("d1", "app", kBackup));
  // The answer is a complete 200, so only the decryption can fail. The drill's error has to carry
  // that cause, not the "http client" wording of a transfer broken off because its receiver gave
  // up.
  console_.on(std::string("/api/v1/agent/backups/") + kBackup + "/download", 200, std::string(300000, 'x'));
  runPendingDrill(*agent_, Context::background(), {{"app", "postgresql", std::nullopt}});
  const auto reports = console_.reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string error = reports[0].value("error", "");
  EXPECT_THAT(error, ::testing::StartsWith("download backup: ")) << error;
  EXPECT_THAT(error, ::testing::AnyOf(HasSubstr("decrypt"), HasSubstr("header"))) << error;
  EXPECT_THAT(error, ::testing::Not(HasSubstr("http client"))) << error;
  EXPECT_TRUE(workFiles().empty());
}

// What the console stores for `plain` under the agent's key.
std::string sealed(const crypto::Encryption& enc, std::string_view plain) {
  platform::io::StringWriter out;
  auto w = enc.newEncryptWriter(out);
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE((*w)->write(plain).ok());
  // The writer has to be closed before the output is read, since the sealed stream is only
  // complete then.
  EXPECT_TRUE((*w)->close().ok());
  return out.str();
}

// The error that decrypting `stored` ends with.
std::string decryptionError(const crypto::Encryption& enc, const std::string& stored) {
  // Expected errors are taken from the decryption itself, so the tests follow its wording. A
  // stream refused at its start gets the prefix that the download uses for that step. If the bytes
  // did decrypt, the result "none" matches no real error and the case fails.
  platform::io::StringReader src(stored);
  auto r = enc.newDecryptReader(src);
  if (!r.ok()) return "new decrypt reader: " + r.error().message();
  auto all = platform::io::read_all(**r, stored.size() * 2 + 1024);
  return all.ok() ? std::string("none") : all.error().message();
}

// The download leaves exactly the plain dump: a zstd artifact arrives
// decompressed, every other form as it is stored; a stream that does not
// decrypt fails as it always has, a damaged zstd stream as such, and
// neither leaves a file.
TEST_F(DrillTest, TheDownloadLeavesThePlainDumpOrNothing) {
  // Several MiB of text that compresses: more than one buffer of the copy,
  // many sealed chunks, several zstd blocks.
  std::string archive = "PGDMP\x01\x0e\x00";
  std::string sql = "-- dump\n";
  // A fixed start value gives the same text on every run. The unsigned multiplication wraps modulo
  // 2^64, and the shifts pick a number below 2^24, one below 1000 and one below 97 for each line.
  uint64_t x = 42;
  while (archive.size() < (size_t{5} << 20)) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const std::string line = strf("%d\t%d\tname %d\n", x >> 40, (x >> 20) % 1000, (x >> 8) % 97);
    archive += line;
    sql += line;
  }
  const crypto::Encryption& enc = *agent_->encryption;
  const std::string zstdArchive = rowcount::testing::zstded(archive);
  std::string damaged = zstdArchive;
  // This byte is changed before sealing, so the stream decrypts without complaint and only the
  // decompression can notice. `altered` below is changed after sealing, so there the decryption
  // must refuse it.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  const std::string sealedZstd = sealed(enc, zstdArchive);
  std::string altered = sealedZstd;
  altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
  const std::string cut = sealedZstd.substr(0, sealedZstd.size() / 2);
  struct Case {
    const char* name;
    std::string stored;
    std::string plain;  // the file's bytes; with `error`: none
    const char* ext;
    std::string error;  // the start of the error; empty: success
  };
  // The "zstd cut short" case loses 100 bytes before sealing and so ends cleanly for the
  // decryption but inside a zstd frame. In "download cut short" the sealed stream itself is
  // halved, and although the decompression is left unfinished too, the error has to be the
  // decryption's. An empty artifact is a valid empty dump.
  const Case cases[] = {
      {"zstd archive", sealedZstd, archive, ".dump", ""},
      {"zstd SQL", sealed(enc, rowcount::testing::zstded(sql)), sql, ".sql", ""},
      {"uncompressed archive", sealed(enc, archive), archive, ".dump", ""},
      {"gzip SQL stays as stored", sealed(enc, rowcount::testing::gzipped(sql)), rowcount::testing::gzipped(sql),
       ".sql.gz", ""},
      {"empty", sealed(enc, ""), "", ".sql", ""},
      {"damaged zstd", sealed(enc, damaged), "", "", "decompress backup: "},
      {"zstd cut short", sealed(enc, zstdArchive.substr(0, zstdArchive.size() - 100)), "", "",
       "decompress backup: unexpected EOF"},
      {"download cut short", cut, "", "", "decrypt copy: " + decryptionError(enc, cut)},
      {"altered ciphertext", altered, "", "", "decrypt copy: " + decryptionError(enc, altered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = downloadOrRefusal(c.stored, c.error);
    if (!got) continue;
    EXPECT_THAT(got->path, ::testing::EndsWith(c.ext));
    EXPECT_TRUE(got->bytes == c.plain) << got->bytes.size() << " bytes, expected " << c.plain.size();
    EXPECT_EQ(workFiles().size(), 1u) << "the plain dump alone";
    std::filesystem::remove(got->path);
  }
}

// An artifact of many zstd frames (as backups are written now, here with
// small frames) arrives whole and in order, though its frames are decoded
// side by side; a damaged frame in the middle, or an end inside a frame,
// fails as a damaged stream and leaves no file, whatever the frames before
// it held.
TEST_F(DrillTest, AnArtifactOfManyFramesArrivesInOrderOrLeavesNothing) {
  // The archive grows to at least 24 frames and 999 bytes, so it ends in a partly filled 25th
  // frame. The first half takes exactly 12 frames, the second the remaining 13.
  constexpr size_t kFrame = 256 * 1024;
  std::string archive = "PGDMP\x01\x0e\x00";
  uint64_t x = 7;
  while (archive.size() < 24 * kFrame + 999) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    archive += strf("%d\t%d\tname %d\n", x >> 40, (x >> 20) % 1000, (x >> 8) % 97);
  }
  // Written in two halves, so that the second one's first frame is known.
  auto framed = [&](std::string_view plain) {
    auto f = platform::io::ZstdFilter::create(3, 2, kFrame);
    platform::io::StringWriter out;
    // The && chain runs finish() only after process() succeeded. zstd streams may be joined end to
    // end, so the two outputs together are again one valid artifact.
    EXPECT_TRUE(f.ok() && (*f)->process(plain, out).ok() && (*f)->finish(out).ok());
    return out.str();
  };
  const std::string first = framed(std::string_view(archive).substr(0, 12 * kFrame));
  const std::string z = first + framed(std::string_view(archive).substr(12 * kFrame));
  const size_t middle = first.size();
  std::string damaged = z;
  // `middle` is where the 13th frame begins, so this damages that frame and leaves the 12 before
  // it intact. Their output may already be written when the error is found, and the file must go
  // all the same.
  damaged[middle + 200] = static_cast<char>(damaged[middle + 200] ^ 0x5a);
  const crypto::Encryption& enc = *agent_->encryption;
  const std::string whole = sealed(enc, z);
  const std::string cut = whole.substr(0, whole.size() * 2 / 3);
  struct Case {
    const char* name;
    std::string stored;
    std::string error;  // the start of the error; empty: success
  };
  const Case cases[] = {
      {"every frame", whole, ""},
      {"a damaged frame in the middle", sealed(enc, damaged), "decompress backup: "},
      {"an end inside a frame", sealed(enc, z.substr(0, middle + 1000)), "decompress backup: unexpected EOF"},
      {"download cut short", cut, "decrypt copy: " + decryptionError(enc, cut)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = downloadOrRefusal(c.stored, c.error);
    if (!got) continue;
    EXPECT_TRUE(got->bytes == archive) << got->bytes.size() << " bytes, expected " << archive.size();
    std::filesystem::remove(got->path);
  }
}

// The engine's own dumps in frames are read where they lie by their
// restores: they arrive in their frames, as stored, while any other dump in
// frames arrives unpacked.
TEST_F(DrillTest, TheEnginesOwnDumpArrivesInItsFrames) {
  constexpr size_t kFrame = 64 * 1024;
  std::string rows;
  uint64_t x = 3;
  while (rows.size() < 10 * kFrame) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    rows += strf("%d\t%d\n", x >> 40, (x >> 20) % 1000);
  }
  auto framed = [&](std::string_view plain) {
    auto f = platform::io::ZstdFilter::create(3, 2, kFrame);
    platform::io::StringWriter out;
    EXPECT_TRUE(f.ok() && (*f)->process(plain, out).ok() && (*f)->finish(out).ok());
    return out.str();
  };
  const std::string native = std::string(kNativePostgresDumpHead) + rows;
  const std::string sql = "-- dump\n" + rows;
  const std::string archive = "PGDMP\x01\x0e\x00" + rows;
  // Here the maker's mark comes after a SET NAMES line, so recognizing this dump takes more than a
  // look at its very first bytes.
  const std::string mysqlNative = "/*!40101 SET NAMES utf8mb4 */;\n" + std::string(kNativeMySQLDumpMaker) + rows;
  const crypto::Encryption& enc = *agent_->encryption;
  struct Case {
    const char* name;
    std::string stored;  // before it was sealed
    std::string arrives;
    const char* ext;
  };
  // Both conditions are needed to keep the frames: the engine's own head and frames that state
  // their size. Foreign SQL and archives fail the first, the last case fails the second, and all
  // of these arrive unpacked. The framed cases compress the same text twice and compare the
  // results, which works because equal input and settings give equal bytes.
  const Case cases[] = {
      {"the engine's own dump", framed(native), framed(native), ".sql.zst"},
      {"the engine's own MySQL dump", framed(mysqlNative), framed(mysqlNative), ".sql.zst"},
      {"another maker's SQL", framed(sql), sql, ".sql"},
      {"an archive", framed(archive), archive, ".dump"},
      {"the engine's own dump in one frame of unknown size", rowcount::testing::zstded(native), native, ".sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every form is accepted here, so the expected error is always empty, and a nullopt means a
    // failure that has already been recorded.
    auto got = downloadOrRefusal(sealed(enc, c.stored), "");
    if (!got) continue;
    EXPECT_THAT(got->path, ::testing::EndsWith(c.ext));
    EXPECT_TRUE(got->bytes == c.arrives) << got->bytes.size() << " bytes, expected " << c.arrives.size();
    std::filesystem::remove(got->path);
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
