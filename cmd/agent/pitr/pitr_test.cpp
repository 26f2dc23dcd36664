/*
 * Runs the agent's point-in-time recovery code against scripted peers: a shell script in the role
 * of pg_receivewal, loopback HTTP consoles with prepared answers, and clocks whose waits pass at
 * once. The first tests check parsers and limits alone; later ones drive the receive loop, the
 * base backup upload, the claimed backup job and the sweep of the WAL spool. Effects are read from
 * outside, through recorded requests, files left in a scratch directory and captured log lines. A
 * console script is consumed in order, so it has to list its answers in the order the code sends
 * its requests.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "cmd/agent/pitr/wal_archive.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::agent::pitr {
namespace {

namespace fs = std::filesystem;
using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;
using ::testing::HasSubstr;

// Blanks around the value are tolerated, as in " 512MB ", but none between digits and unit. Units
// are case-sensitive: kB passes while KB and gb fail. A bare 0 needs no unit, and a sign, a lone
// unit or an empty value is refused.
TEST(KeepSize, OnlyDigitsWithOneUnitAsWritten) {
  const struct {
    const char* value;
    bool valid;
  } cases[] = {{"4GB", true},   {" 512MB ", true}, {"0", true},   {"16kB", true}, {"4gb", false},
               {"4 GB", false}, {"", false},       {"GB", false}, {"4KB", false}, {"-1", false}};
  for (const auto& c : cases) EXPECT_EQ(isValidKeepSize(c.value), c.valid) << c.value;
}

// The result is the matched phrase itself, not the message around it, because walReceiveLoop
// quotes it in its fatal error. A text with no listed phrase, such as a refused connection, yields
// nothing.
TEST(TerminalWALError, FirstPhraseOfTheListWins) {
  const struct {
    const char* text;
    const char* phrase;  // null: transient
  } cases[] = {
      {"pg_receivewal: error: unexpected termination of replication stream: ERROR:  requested WAL segment "
       "000000010000000000000003 has already been removed",
       "has already been removed"},
      {"ERROR:  replication slot \"pellomar_pitr\" does not exist", "does not exist"},
      {"This slot has been invalidated because it exceeded the maximum reserved size.", "has been invalidated"},
      {"LOG: invalidating slot \"x\" because its restart_lsn exceeds max_slot_wal_keep_size", "invalidating"},
      {"could not connect to server: Connection refused", nullptr},
  };
  for (const auto& c : cases) {
    auto got = terminalWALError(c.text);
    if (c.phrase == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // Asserting first keeps the next line from dereferencing an empty result; it also leaves the
      // test, so the remaining cases are skipped.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.phrase);
    }
  }
}

// PGHOST and PGUSER become options, while PGPASSWORD must not, since other processes can read a
// command line. With --no-password the tool fails instead of prompting, and --no-loop makes it
// exit on a lost connection, which leaves the retry delays to walReceiveLoop.
TEST(WALArgs, SlotNameAndConnectionFromTheEnvironment) {
  dbclient::ToolEnvironment env;
  env.entries = {"PGHOST=/run/pg", "PGUSER=agent", "PGPASSWORD=secret"};
  EXPECT_EQ(pgReceivewalArgs(env, "pellomar_pitr", "/spool"),
            (std::vector<std::string>{"--slot", "pellomar_pitr", "--directory", "/spool", "--no-password", "--verbose",
                                      "--no-loop", "--host", "/run/pg", "--username", "agent"}));
  // A single quote inside the value is doubled, so a'b becomes 'a''b' and cannot end the literal
  // early.
  EXPECT_EQ(dbclient::sqlLiteral("a'b"), "'a''b'");
  link::Config cfg;
  // An empty slot setting falls back to the default name, so the tool is not started with an empty
  // --slot.
  cfg.WALSlot = "";
  EXPECT_EQ(cfg.walSlotName(), "pellomar_pitr");
}

// A clock whose waits pass at once and are recorded; the `stopAfter`-th
// wait cancels the run instead.
class CountingClock final : public Clock {
 public:
  // The clock keeps its own Canceler so that a wait can end the loop from inside. stopAfter bounds
  // the number of waits and with it the run of a loop that would otherwise retry for good.
  CountingClock(Canceler c, size_t stopAfter) : cancel_(std::move(c)), stopAfter_(stopAfter) {}
  TimePoint now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Records the length of the wait, then moves the clock to its end, so the next wait is measured
  // from there. With stopAfter 7, waits one to six return true; the seventh is recorded as well,
  // then cancels and returns false. A context that is already done also gives false.
  bool sleep_until(const Context& ctx, TimePoint t) const override {
    std::lock_guard l(mu_);
    waits.push_back(t - now_);
    now_ = t;
    if (waits.size() >= stopAfter_) {
      cancel_.cancel();
      return false;
    }
    return !ctx.done();
  }
  // Mutable because sleep_until is const in the Clock interface. The tests read it without the
  // lock, after walReceiveLoop has returned.
  mutable std::vector<Duration> waits;

 private:
  Canceler cancel_;
  size_t stopAfter_;
  mutable std::mutex mu_;
  // Starts at the zero point of the time type and moves only in sleep_until, so a run reads zero
  // until its first wait.
  mutable TimePoint now_{};
};

// An agent whose pg_receivewal is a script printing `stderrText` and
// exiting 1.
std::unique_ptr<link::AgentClient> agentWithReceiver(const ScratchDir& dir, const std::string& stderrText) {
  const std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  const std::string tool = bin + "/pg_receivewal";
  // The text sits between single quotes in the script, so stderrText must not contain one. The
  // temporary stream closes at the end of the statement, which completes the script before it is
  // made executable and run.
  std::ofstream(tool) << "#!/bin/sh\necho '" << stderrText << "' >&2\nexit 1\n";
  ::chmod(tool.c_str(), 0755);
  auto a = link::testing::testAgent("http://127.0.0.1:1");
  dbclient::ToolEnvironment env;
  // The scratch directory comes first in PATH, so the lookup finds the script before an installed
  // pg_receivewal.
  env.entries = {"PATH=" + bin + ":/usr/bin:/bin"};
  // The agent holds its environment as a shared const object, so it is replaced whole and not
  // edited in place.
  a->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  return a;
}

// The delay doubles after a failure: 2, 4, 8, 16 seconds. The next step would be 32 and is cut to
// 30, where it stays.
TEST(WALReceiveLoop, TransientFailuresBackOffFromTwoToThirtySeconds) {
  ScratchDir dir;
  auto a = agentWithReceiver(dir, "could not connect to server");
  auto [ctx, cancel] = Context::background().with_cancel();
  CountingClock clock(cancel, 7);
  walArchiveTiming t;
  t.clock = &clock;
  base::testing::LogCapture logs;
  // Cancelling is a normal end: the loop returns ok although the receiver failed before each of
  // the seven waits.
  EXPECT_TRUE(walReceiveLoop(*a, ctx, dir.path(), t).ok());
  EXPECT_EQ(clock.waits, (std::vector<Duration>{base::seconds(2), base::seconds(4), base::seconds(8), base::seconds(16),
                                                base::seconds(30), base::seconds(30), base::seconds(30)}));
  EXPECT_TRUE(road::testing::logged(logs,
                                    "wal-archive: pg_receivewal transient failure (exit status 1): could not "
                                    "connect to server — retry in 2s"));
}

TEST(WALReceiveLoop, ATerminalPhraseEndsTheRunAsAGap) {
  ScratchDir dir;
  auto a = agentWithReceiver(dir, "ERROR:  requested WAL segment 000000010000000000000003 has already been removed");
  auto [ctx, cancel] = Context::background().with_cancel();
  // Were the phrase taken as transient, the first wait would cancel the loop and the status would
  // be ok. A mistake therefore shows as a failed assertion and not as a hang.
  CountingClock clock(cancel, 1);
  walArchiveTiming t;
  t.clock = &clock;
  Status st = walReceiveLoop(*a, ctx, dir.path(), t);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrWALArchiveFatal));
  EXPECT_THAT(st.error().message(), HasSubstr("FATAL WAL gap — pg_receivewal cannot resume without data loss "
                                              "(\"has already been removed\")"));
  // The run has to end before any backoff, because waiting cannot bring back a segment the server
  // has already removed.
  EXPECT_TRUE(clock.waits.empty());
}

TEST(WALReceiveLoop, ADamagedPartialSegmentIsSetAside) {
  ScratchDir dir;
  const std::string partial = "000000010000000000000010.partial";
  auto a = agentWithReceiver(dir, "pg_receivewal: error: write-ahead log file \"" + partial +
                                      "\" has 12550144 bytes, should be 0 or 16777216");
  // The file holds four bytes, not the 12550144 the message speaks of, so the move cannot depend
  // on the two agreeing. The name is what links message and file.
  dir.write(partial, "half");
  auto [ctx, cancel] = Context::background().with_cancel();
  CountingClock clock(cancel, 1);
  walArchiveTiming t;
  t.clock = &clock;
  EXPECT_TRUE(walReceiveLoop(*a, ctx, dir.path(), t).ok());
  EXPECT_FALSE(fs::exists(dir.path() + "/" + partial));
  // The file is renamed, not deleted, and its old name becomes free for the receiver. The clock
  // still reads zero before the first wait, so a suffix taken from it then is 0.
  EXPECT_TRUE(fs::exists(dir.path() + "/" + partial + ".damaged-0"));
  // A name with a path in it is refused and gives an empty result. The name comes out of a tool's
  // output, and accepting "../x.partial" would let the rename reach outside the spool.
  EXPECT_EQ(damagedPartial("write-ahead log file \"../x.partial\" has 3 bytes, should be 0 or 16777216"), "");
}

// A manifest with the WAL ranges given; none: no ranges key.
void writeManifest(const ScratchDir& dir, const std::string& ranges) {
  // ranges is a complete key with its value, spliced in after a comma, so the caller has to pass
  // valid JSON. Without it the object still closes properly.
  std::ofstream(dir.path() + "/backup_manifest")
      << R"({"PostgreSQL-Backup-Manifest-Version": 1, "Files": [])" << (ranges.empty() ? "" : ", " + ranges) << "}";
}

// With several ranges the start comes from the first and the end from the last, blanks trimmed.
// Each of the two values falls back to the tool's output on its own: "start only" takes 0/3000028
// from the manifest and 0/2000100 from the output. The sources use different numbers, so the
// result shows which one was read.
TEST(BasebackupLSN, ManifestFirstTheOutputForWhatItLacks) {
  const std::string bothLines =
      "pg_basebackup: write-ahead log start point: 0/2000028 on timeline 1\n"
      "pg_basebackup: write-ahead log end point: 0/2000100\n";
  const struct {
    const char* name;
    std::string ranges;  // empty: no manifest
    std::string output;
    // An empty error marks a case that must succeed. For the others start and end stay unread, and
    // error is a part of the expected message.
    std::string start, end, error;
  } cases[] = {
      {"two ranges",
       R"("WAL-Ranges": [{"Timeline": 1, "Start-LSN": "0/3000028", "End-LSN": "0/4000000"},
                         {"Timeline": 2, "Start-LSN": "0/4000000", "End-LSN": " 0/5000100 "}])",
       bothLines, "0/3000028", "0/5000100", ""},
      {"no ranges", R"("WAL-Ranges": [])", bothLines, "0/2000028", "0/2000100", ""},
      {"start only", R"("WAL-Ranges": [{"Timeline": 1, "Start-LSN": "0/3000028"}])", bothLines, "0/3000028",
       "0/2000100", ""},
      {"no manifest, no end", "", "write-ahead log start point: 0/2000028 on timeline 1\n", "", "",
       "no stop LSN in backup_manifest or pg_basebackup output"},
      {"invalid start", "", "write-ahead log start point: 0/ZZ on timeline 1\nwrite-ahead log end point: 0/2000100\n",
       "", "", "start LSN \"0/ZZ\" invalid: "},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // No ranges text means that no manifest file exists at all, which differs from the "no ranges"
    // case, where the file is there with an empty list.
    if (!c.ranges.empty()) writeManifest(dir, c.ranges);
    auto got = captureBasebackupLSN(dir.path(), c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first, c.start) << c.name;
    EXPECT_EQ(got->second, c.end) << c.name;
  }
  // The value ends at the next blank, so "on timeline 1" is not part of it, and text before the
  // phrase does not matter.
  EXPECT_EQ(lsnAfter("x: write-ahead log start point: 0/2000028 on timeline 1", "write-ahead log start point:"),
            "0/2000028");
  // Blanks alone after the phrase count as no value. An empty string returned here would look like
  // an LSN that was found.
  EXPECT_FALSE(lsnAfter("write-ahead log start point:   ", "write-ahead log start point:"));
}

// Only the start of the hint is compared. An output that matches no rule starts with its own text,
// without an invented cause.
TEST(BasebackupFailureHint, FirstMatchingRuleNamesTheCause) {
  const struct {
    const char* output;
    const char* prefix;
  } cases[] = {
      {"FATAL:  must be superuser or replication role to start walsender",
       "replication privilege required (grant REPLICATION to the agent role): "},
      {"FATAL:  WAL senders require wal_level \"replica\" or \"logical\"", "wal_level must be >= replica: "},
      {"FATAL:  no pg_hba.conf entry for replication connection from host \"10.0.0.1\"",
       "pg_hba.conf has no replication entry for the agent role: "},
      {"FATAL:  number of requested standby connections exceeds max_wal_senders (currently 0)",
       "max_wal_senders exhausted or zero: "},
      {"could not connect to server", "could not connect to server"},
  };
  for (const auto& c : cases) EXPECT_THAT(basebackupFailureHint(c.output), ::testing::StartsWith(c.prefix));
  // A long output keeps its last 400 characters behind "...", which makes 403 in total. The end is
  // kept because a tool's final error usually stands there.
  const std::string longOut(1000, 'x');
  EXPECT_EQ(basebackupFailureHint(longOut), "..." + std::string(400, 'x'));
}

// Thirty minutes are raised to one hour and ten hours cut to six, while two hours pass unchanged.
// Zero gives four hours, so it has to be recognised before the lower bound is applied, which would
// otherwise turn it into one hour.
TEST(BasebackupJobLimit, AtLeastOneHourAtMostSix) {
  const struct {
    Duration option, limit;
  } cases[] = {{base::kMinute * 30, base::kHour},
               {Duration::zero(), base::kHour * 4},
               {base::kHour * 2, base::kHour * 2},
               {base::kHour * 10, base::kHour * 6}};
  for (const auto& c : cases) {
    link::Config cfg;
    cfg.BackupTimeout = c.option;
    EXPECT_EQ(basebackupJobLimit(cfg), c.limit);
  }
}

// The entries are created in another order than the expected listing, so the order must come from
// sorting and not from the directory. The names carry no leading path.
TEST(TarDirectory, TopLevelEntriesInNameOrder) {
  ScratchDir dir;
  const std::string src = dir.path() + "/work";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/pg_wal.tar") << "wal";
  std::ofstream(src + "/base.tar") << "base";
  std::ofstream(src + "/backup_manifest") << "{}";
  // The archive is written beside the packed directory and not into it, so it cannot become one of
  // its own entries.
  ASSERT_TRUE(tarDirectory(src, dir.path() + "/out.tar").ok());
  platform::proc::Command tar;
  tar.argv = {"tar", "-tf", dir.path() + "/out.tar"};
  // The system's tar lists the result, which checks the format with a reader independent of the
  // packer.
  auto run = dbclient::runCaptured(Context::background(), tar);
  ASSERT_TRUE(run.status.ok()) << run.err;
  EXPECT_EQ(run.out, "backup_manifest\nbase.tar\npg_wal.tar\nsub/\n");
}

// The stream the upload encrypts is the archive the file version writes,
// however the reader asks for it; a file larger than one read of the
// packer and an empty one are in it.
TEST(TarDirectory, TheStreamReadInAnyPiecesIsTheArchive) {
  ScratchDir dir;
  const std::string src = dir.path() + "/work";
  fs::create_directories(src + "/sub");
  // The size is 1572864 + 77 bytes. It is no multiple of tar's 512-byte block, so the last block
  // needs 435 bytes of padding.
  std::string big((size_t{3} << 19) + 77, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks of 512 or
  // 4096. A block that is lost, doubled or swapped changes the content instead of going unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(src + "/base.tar", std::ios::binary) << big;
  std::ofstream(src + "/empty");
  std::ofstream(src + "/sub/backup_manifest") << "{}";
  ASSERT_TRUE(tarDirectory(src, dir.path() + "/out.tar").ok());
  std::ifstream in(dir.path() + "/out.tar", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), big.size());
  // The pieces are one byte, one less than a tar block, a whole number of blocks, and slightly
  // over 1 MiB. Headers, data and padding thus get split at many different places.
  for (const size_t piece : {size_t{1}, size_t{511}, size_t{4096}, (size_t{1} << 20) + 3}) {
    // A reader is used up by one pass, so each piece size opens its own.
    auto tar = TarReader::open(src);
    ASSERT_TRUE(tar.ok()) << tar.error().message();
    std::string got, buf(piece, '\0');
    for (;;) {
      // A read may return fewer bytes than asked for, so just the first *n bytes of the buffer
      // count. Zero means the end of the archive.
      auto n = (*tar)->read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of more than 1.5 MB;
    // the sizes are reported instead.
    EXPECT_TRUE(got == file) << "read in pieces of " << piece << ": " << got.size() << " bytes, not " << file.size();
  }
}

// The window is kept per database, so db-2 passes while db-1 is held back. The refused call at
// five hours does not extend it, or the call at six hours would fail too. Exactly six hours is
// already enough.
TEST(ColdStart, OneRequestPerDatabaseInSixHours) {
  auto a = link::testing::testAgent("http://127.0.0.1:1");
  const TimePoint t0 = real_clock().now();
  EXPECT_TRUE(allowColdStartEnqueue(*a, "db-1", t0));
  EXPECT_FALSE(allowColdStartEnqueue(*a, "db-1", t0 + base::kHour * 5));
  EXPECT_TRUE(allowColdStartEnqueue(*a, "db-2", t0 + base::kHour));
  EXPECT_TRUE(allowColdStartEnqueue(*a, "db-1", t0 + base::kHour * 6));

  ScriptedConsole console({{409, R"({"error":"pending"})"}});
  // A second agent starts with no window for db-1 although the first has used one, so the limit
  // belongs to the agent object and is not shared by the process.
  auto b = link::testing::testAgent(console.url());
  base::testing::LogCapture logs;
  // The first call sends the request and uses up the window even though the answer is 409. The
  // other two stop at the rate limit and do not reach the console, whose script has a single
  // answer.
  for (int i = 0; i < 3; ++i) requestColdStartBasebackup(*b, Context::background(), "db-1");
  ASSERT_EQ(console.count(), 1u);
  EXPECT_EQ(console.received()[0].body, R"({"database_id":"db-1"})");
  EXPECT_TRUE(road::testing::logged(logs, "already pending/in-progress for database db-1"));
  EXPECT_TRUE(road::testing::logged(logs, "skipped (rate limit 6h0m0s)"));
}

// --- upload ---------------------------------------------------------------

class UploadTest : public ::testing::Test {
 protected:
  std::unique_ptr<link::AgentClient> agentFor(const ScriptedConsole& c) {
    auto a = road::testing::roadAgent(c.url(), dbclient::ToolEnvironment::fromProcess());
    return a;
  }
  // Writes size bytes in chunks of 1 MiB with the last one cut to the rest. For 5000 there is one
  // write of 5000 bytes, after which left is negative and the loop ends; for 0 the file is created
  // empty.
  std::string file(const std::string& name, int64_t size) {
    const std::string p = dir_.path() + "/" + name;
    std::ofstream out(p, std::ios::binary);
    std::string chunk(1 << 20, 'p');
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(chunk.size())) {
      out.write(chunk.data(), std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    }
    return p;
  }
  static std::vector<std::string> routes(const ScriptedConsole& c) {
    std::vector<std::string> out;
    for (const auto& r : c.received()) out.push_back(r.method + " " + r.path);
    return out;
  }
  link::testing::InstantClock clock_{real_clock().now()};
  link::testing::FixedRandom random_{0};
  // The result points at the fixture's clock and random source, so it must not be used after the
  // test object is gone.
  link::retryWaits waits() {
    link::retryWaits w;
    w.clock = &clock_;
    w.random = &random_;
    return w;
  }
  ScratchDir dir_;
};

TEST_F(UploadTest, ThresholdEqualIsOnePutOneByteMoreIsMultipart) {
  ScriptedConsole sizing;
  auto probe = agentFor(sizing);
  const std::string archive = file("a.tar", 5000);
  // The sealed size is found by encrypting the same archive once beforehand. The threshold cases
  // rely on a later encryption giving the same size, which the check of up->size confirms.
  auto encSize = road::encryptToTemp(*probe, archive, dir_.path() + "/probe.enc");
  ASSERT_TRUE(encSize.ok());

  for (const bool multipart : {false, true}) {
    ScriptedConsole console;
    if (multipart) {
      // The answers follow the order of the calls: init, one part, complete. The part size is left
      // at its default, and a file of about 5000 bytes fits into one part.
      console.push({200, R"({"upload_id":"u-1"})"});
      console.push({200, R"({"etag":"e-1"})"});
      console.push({201, "{}"});
    } else {
      console.push({201, R"({"bytes":1})"});
    }
    auto a = agentFor(console);
    // The comparison is against the encrypted size, not the size of the archive. A threshold equal
    // to it still allows the single PUT; one byte less makes the file one byte too large and
    // selects multipart.
    a->cfg.MultipartThreshold = multipart ? *encSize - 1 : *encSize;
    auto up = uploadBasebackupArchive(*a, Context::background(), "job-1", archive, waits());
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_EQ(up->size, *encSize);
    // SHA-256 has 32 bytes, written as 64 hex digits.
    EXPECT_EQ(up->checksum.size(), 64u);
    if (multipart) {
      EXPECT_EQ(routes(console),
                (std::vector<std::string>{"POST /api/v1/agent/pitr/basebackups/job-1/upload/init",
                                          "PUT /api/v1/agent/pitr/basebackups/job-1/upload/part/1",
                                          "POST /api/v1/agent/pitr/basebackups/job-1/upload/complete"}));
    } else {
      EXPECT_EQ(routes(console), std::vector<std::string>{"PUT /api/v1/agent/pitr/basebackups/job-1/upload"});
      const auto sent = console.received()[0];
      EXPECT_FALSE(std::filesystem::exists(archive + ".enc")) << "the encrypted file is removed";
      // The checksum taken during the encryption is that of the bytes sent.
      EXPECT_EQ(up->checksum, platform::crypto::sha256_hex(sent.body));
      EXPECT_EQ(std::string(sent.headers.get("Content-Length")), std::to_string(*encSize));
    }
  }
}

// The two 503 answers both hit part 2, which is sent three times in total before the upload moves
// on. Part 1 is not repeated.
TEST_F(UploadTest, FortyMiBGoInThreePartsAndARetriedPartIsSentAgain) {
  ScriptedConsole console({{200, R"({"upload_id":"u-1"})"},
                           {200, R"({"etag":"e-1"})"},
                           {503, "busy"},
                           {503, "busy"},
                           {200, R"({"etag":"e-2"})"},
                           {200, R"({"etag":"e-3"})"},
                           {201, "{}"}});
  auto a = agentFor(console);
  // With parts of 16 MiB, 40 MiB split into 16777216, 16777216 and a rest of 8388608 bytes.
  a->cfg.PartSize = 16LL << 20;
  const std::string enc = file("b.tar.enc", 40LL << 20);
  // This function takes a file that is already encrypted and sends its bytes as they are, so plain
  // filler data will do.
  ASSERT_TRUE(uploadBasebackupMultipart(*a, Context::background(), "job-2", enc, 40LL << 20, waits()).ok());
  const auto got = console.received();
  ASSERT_EQ(got.size(), 7u);
  std::vector<std::string> lengths;
  // Request 0 is the init and request 6 the completion; the five between them are the part
  // uploads, counting retries.
  for (size_t i = 1; i <= 5; ++i)
    lengths.push_back(got[i].path + " " + std::string(got[i].headers.get("Content-Length")));
  const std::string base = "/api/v1/agent/pitr/basebackups/job-2/upload/part/";
  EXPECT_EQ(lengths, (std::vector<std::string>{base + "1 16777216", base + "2 16777216", base + "2 16777216",
                                               base + "2 16777216", base + "3 8388608"}));
  // The completion lists the parts by ascending number, with the etag from the attempt that
  // succeeded. The failed attempts leave no entry.
  EXPECT_EQ(
      got[6].body,
      R"({"parts":[{"etag":"e-1","part_number":1},{"etag":"e-2","part_number":2},{"etag":"e-3","part_number":3}],"upload_id":"u-1"})");
  // A .resume file must not remain beside the upload once the console has accepted the completion.
  EXPECT_FALSE(fs::exists(enc + ".resume"));
}

// The exact request counts show that nothing is retried and nothing follows the failure: a refused
// part 2 means init, part 1 and part 2, and no completion.
TEST_F(UploadTest, ClientErrorsEndTheUploadAtOnce) {
  // 2 MiB, twice the limit on an answer. It arrives with status 200, so it is the size and not the
  // status that ends the upload.
  const std::string big(size_t{1} << 21, 'x');
  const struct {
    const char* name;
    std::vector<Answer> script;
    std::string error;
    size_t requests;
  } cases[] = {
      {"part 2 of 3 refused",
       {{200, R"({"upload_id":"u-1"})"}, {200, R"({"etag":"e-1"})"}, {400, "bad part"}},
       "upload basebackup part 2/3: HTTP 400: bad part",
       3},
      {"empty upload id",
       {{200, R"({"upload_id":""})"}},
       "basebackup multipart init: server returned empty upload_id",
       1},
      {"answer over 1 MiB", {{200, big}}, "basebackup multipart init: read response body: answer exceeds 1 MiB", 1},
  };
  for (const auto& c : cases) {
    ScriptedConsole console(c.script);
    auto a = agentFor(console);
    // Thirty bytes in parts of ten make three parts, which is where the "2/3" in the expected
    // message comes from.
    a->cfg.PartSize = 10;
    const std::string enc = file("c.enc", 30);
    Status st = uploadBasebackupMultipart(*a, Context::background(), "job-3", enc, 30, waits());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(console.count(), c.requests) << c.name;
    EXPECT_FALSE(fs::exists(enc + ".resume")) << c.name;
  }
}

// --- the job --------------------------------------------------------------

class BasebackupJobTest : public ::testing::Test {
 protected:
  std::unique_ptr<link::AgentClient> agentFor(const ScriptedConsole& c) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    // Reports and claim records go into the test's own scratch directory, so tests do not pick up
    // each other's files. The entry is put ahead of those inherited from the process.
    env.entries.insert(env.entries.begin(), "PELLOMAR_COMPLETION_QUEUE_DIR=" + state_.path());
    return road::testing::roadAgent(c.url(), std::move(env));
  }
  // Written afresh on each call, because a successful job deletes the archive and the loops below
  // use the same path again.
  std::string archive() {
    const std::string p = state_.path() + "/pellomar-basebackup-x.tar";
    std::ofstream(p) << "tar bytes";
    return p;
  }
  ScratchDir state_;
};

TEST_F(BasebackupJobTest, ClaimOutcomesReachTheConsole) {
  const struct {
    const char* name;
    std::string claim;
    bool execFails;
    bool cancelDuringExec;
    std::string report;  // a part of the completion body
  } cases[] = {
      {"paused", R"({"job_id":"j1","paused":true})", false, false,
       R"("status":"failed","size_bytes":0,"error":"paused by server before start — job not run")"},
      {"cancelled before start", R"({"job_id":"j1","cancel":true})", false, false,
       R"("status":"failed","size_bytes":0,"error":"cancelled by server")"},
      {"tool failed", R"({"job_id":"j1"})", true, false,
       R"("status":"failed","size_bytes":0,"error":"pg_basebackup: exit status 1: boom")"},
      {"cancelled while running", R"({"job_id":"j1"})", true, true,
       R"("status":"cancelled","size_bytes":0,"error":"cancelled by server")"},
      {"uploaded", R"({"job_id":"j1"})", false, false, R"("lsn_start":"0/2000028","lsn_end":"0/2000100")"},
  };
  for (const auto& c : cases) {
    // In the cases without an upload, the report is the second request and takes the 201. Hence
    // the checks look at the last request and not at a fixed position.
    ScriptedConsole console({{200, c.claim}, {201, "{}"}, {200, R"({"status":"x"})"}});
    auto a = agentFor(console);
    const std::string path = archive();
    auto exec = [&](const Context& ctx, const std::string& id) -> Result<basebackupArtifact> {
      EXPECT_EQ(id, "j1");
      // The cancellation arrives while exec is running, and exec then returns the same error as in
      // "tool failed". The tracker's mark outranks that error, so the console is told "cancelled"
      // and not "failed".
      if (c.cancelDuringExec) a->jobTracker->applyControl("j1", true, false, "");
      if (c.execFails) return Error("pg_basebackup: exit status 1: boom");
      // The second field, the unpacked output directory, stays empty here because the archive in
      // the first field is already packed.
      return basebackupArtifact{path, "", "0/2000028", "0/2000100"};
    };
    base::testing::LogCapture logs;
    runPendingBasebackup(*a, Context::background(), exec);
    const auto got = console.received();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back().path, "/api/v1/agent/pitr/basebackups/complete") << c.name;
    EXPECT_THAT(got.back().body, HasSubstr(c.report)) << c.name;
    // This holds just for the "uploaded" case. For a paused or cancelled claim the job is not run,
    // so the archive written above was not handed over and may stay.
    if (!c.execFails && c.claim == R"({"job_id":"j1"})") {
      EXPECT_FALSE(fs::exists(path)) << c.name << ": the archive is removed";
    }
  }
}

// While the job runs, its claim is recorded with the report that fails it
// without bytes, which the next instance sends if this one dies holding
// the claim (the console then queues the job again instead of leaving it
// to its watchdog); the record goes with the job's own end.
TEST_F(BasebackupJobTest, AClaimHeldWhileTheJobRunsIsRecordedWithItsFailure) {
  const struct {
    const char* name;
    bool execFails;
  } cases[] = {{"uploaded", false}, {"tool failed", true}};
  for (const auto& c : cases) {
    ScriptedConsole console({{200, R"({"job_id":"j4"})"}, {201, "{}"}, {200, R"({"status":"x"})"}});
    auto a = agentFor(console);
    const std::string path = archive();
    // Computed from the agent's own environment, so the test looks into the same directory the job
    // writes to.
    auto queue = link::backupCompletionQueueDir(*a, dbclient::toolEnvironment(*a).lookup());
    ASSERT_TRUE(queue.ok()) << queue.error().message();
    const std::string claims = *queue + "/claims";
    std::vector<std::string> recorded;
    auto exec = [&](const Context&, const std::string&) -> Result<basebackupArtifact> {
      // The error code overload turns a missing directory into an empty loop. The size check below
      // then fails with its own message, where an exception would have ended the job midway.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(claims, ec)) {
        std::ifstream in(e.path());
        recorded.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      if (c.execFails) return Error("pg_basebackup: exit status 1: boom");
      return basebackupArtifact{path, "", "0/2000028", "0/2000100"};
    };
    base::testing::LogCapture logs;
    runPendingBasebackup(*a, Context::background(), exec);
    ASSERT_EQ(recorded.size(), 1u) << c.name << ": no record of the claim while the job ran";
    EXPECT_THAT(recorded[0], HasSubstr("/api/v1/agent/pitr/basebackups/complete")) << c.name;
    // The backslashes are part of the record: the report body is stored as a string inside JSON,
    // so its quotes are escaped. The error text is the one for a restarted agent, as that is the
    // case the record is kept for.
    EXPECT_THAT(recorded[0], HasSubstr(R"(\"status\":\"failed\",\"size_bytes\":0,\"error\":\")" +
                                       std::string(verify::kAgentRestarted)))
        << c.name << ": " << recorded[0];
    std::error_code ec;
    // is_empty returns false when the directory cannot be read, so this also fails if the claims
    // directory itself has vanished.
    EXPECT_TRUE(fs::is_empty(claims, ec)) << c.name << ": the record outlived the job's end";
  }
}

// A claim the console may have answered without the answer arriving (no
// answer at all, or a failure of the console) is asked again with the same
// token, which hands out the same job; an answer settles the token, and the
// next claim has a fresh one.
TEST_F(BasebackupJobTest, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  auto a = road::testing::roadAgent("http://127.0.0.1:1", dbclient::ToolEnvironment::fromProcess());
  // In the last entry a letter stands for a token: "A A B" is one token used twice and then a
  // fresh one. The two "none" outcomes are claims that were answered without a job.
  const std::vector<std::string> want = {"failed: request /api/v1/agent/pitr/basebackups/claim: HTTP 503: ", "failed",
                                         "none", "none", "A A B"};
  EXPECT_EQ(link::testing::claimsAfterNoAnswer(*a, [](link::AgentClient& c) { return claimBasebackup(c); }), want);
}

// The job leaves pg_basebackup's output unpacked: the upload packs it on
// its way into the encryption, and the directory goes afterwards.
TEST_F(BasebackupJobTest, AnUnpackedOutputIsPackedOnTheWayAndRemoved) {
  ScriptedConsole console({{200, R"({"job_id":"j1"})"}, {201, "{}"}, {200, R"({"status":"x"})"}});
  auto a = agentFor(console);
  const std::string out = state_.path() + "/pellomar-basebackup-j1";
  fs::create_directories(out);
  std::ofstream(out + "/base.tar") << "base bytes";
  std::ofstream(out + "/pg_wal.tar") << "wal bytes";
  std::ofstream(out + "/backup_manifest") << "{}";
  auto exec = [&](const Context&, const std::string&) -> Result<basebackupArtifact> {
    // The archive field is empty and the directory is set, the reverse of the other tests, which
    // makes the upload pack the directory itself.
    return basebackupArtifact{"", out, "0/2000028", "0/2000100"};
  };
  base::testing::LogCapture logs;
  runPendingBasebackup(*a, Context::background(), exec);
  const auto got = console.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].path, "/api/v1/agent/pitr/basebackups/j1/upload");
  // The reported checksum covers the encrypted bytes the console received, so it can be compared
  // without the key.
  EXPECT_THAT(got[2].body, HasSubstr(R"("checksum":")" + platform::crypto::sha256_hex(got[1].body)));
  const std::string plain = state_.path() + "/sent.tar";
  // The body has to be decrypted before tar can list it, which also shows that the agent's own key
  // opens what was sent.
  std::ofstream(plain, std::ios::binary) << road::testing::decryptedArtifact(*a, got[1].body);
  platform::proc::Command tar;
  tar.argv = {"tar", "-tf", plain};
  auto list = dbclient::runCaptured(Context::background(), tar);
  ASSERT_TRUE(list.status.ok()) << list.err;
  EXPECT_EQ(list.out, "backup_manifest\nbase.tar\npg_wal.tar\n");
  EXPECT_FALSE(fs::exists(out)) << "the output is removed";
  // The encrypted file lies beside the directory and not in it, so removing the directory does not
  // take it along; it needs a removal of its own.
  EXPECT_FALSE(fs::exists(out + ".tar.enc")) << "the encrypted file is removed";
}

TEST_F(BasebackupJobTest, ALostAnswerKeepsTheReportForTheNextTry) {
  // A paused claim ends before the tool would start, so no exec function has to be passed. The 503
  // then answers the failure report.
  ScriptedConsole console({{200, R"({"job_id":"j2","paused":true})"}, {503, "down"}});
  auto a = agentFor(console);
  base::testing::LogCapture logs;
  runPendingBasebackup(*a, Context::background());
  EXPECT_TRUE(road::testing::logged(logs, "warning: basebackup fail-report failed for job j2"));
  // Added only after the run has ended, so this answer can go to nothing but the resend by
  // reconcileReports. Three requests in total mean that the run itself did not retry the report.
  console.push({200, R"({"status":"pending"})"});
  verify::reconcileReports(*a);
  const auto got = console.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, got[1].body) << "the kept report goes out again unchanged";
}

// A 204 means there is no job, which is normal: one request and not a single log line.
TEST_F(BasebackupJobTest, NoJobNoReportAndOnePollAtATime) {
  ScriptedConsole console({{204, ""}});
  auto a = agentFor(console);
  base::testing::LogCapture logs;
  runPendingBasebackup(*a, Context::background());
  EXPECT_EQ(console.count(), 1u);
  EXPECT_TRUE(logs.lines().empty());

  // A 200 with an empty job_id is a broken claim, not an absence of work, so it is logged as a
  // failure. Without an id there is no job to report on.
  ScriptedConsole empty({{200, R"({"job_id":""})"}});
  auto b = agentFor(empty);
  runPendingBasebackup(*b, Context::background());
  EXPECT_TRUE(road::testing::logged(logs, "warning: basebackup claim failed: invalid basebackup claim: empty job_id"));
}

// --- the spool ------------------------------------------------------------

// A WAL segment file of 16 MiB whose long page header names `sysid`.
void writeSegment(const std::string& path, uint64_t sysid) {
  // Only the two magic bytes and the system id at offset 24, lowest byte first, are set. Flags and
  // page address stay zero, so the cluster can be told from this file while its records cannot be
  // read.
  std::string head(40, '\0');
  head[0] = '\x10';
  head[1] = '\xd1';
  for (int i = 0; i < 8; ++i) head[24 + i] = static_cast<char>((sysid >> (8 * i)) & 0xff);
  std::ofstream(path, std::ios::binary) << head;
  // Extending the file fills it with zeros up to 16 MiB without writing them out. The stream above
  // is a temporary and is already closed, so no buffered bytes arrive late.
  ASSERT_EQ(::truncate(path.c_str(), 16 << 20), 0);
}

// A segment `name` of cluster `sysid` whose first page holds one commit
// stamped `commit` (none: no record at all), as the server writes it.
void writeWALSegment(const std::string& dir, const std::string& name, uint64_t sysid, std::optional<TimePoint> commit) {
  auto info = ::pellomar::pitr::ParseWALName(name);
  ASSERT_TRUE(info.ok());
  std::string page(8192, '\0');
  // Stores the low n bytes of v at offset at, lowest byte first: put(0, 0xD110, 2) gives the bytes
  // 10 d1, as in writeSegment.
  auto put = [&](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) page[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0, 0xD110, 2);          // magic
  put(2, 0x0002, 2);          // long header
  put(4, 1, 4);               // timeline
  // The address must match the file name. For a name ending in 03 and segments of 16 MiB it is 3 *
  // 0x1000000 = 0x3000000.
  put(8, info->LSNStart, 8);  // page address
  put(24, sysid, 8);
  put(32, 16 << 20, 4);
  put(36, 8192, 4);
  if (commit) {
    // PostgreSQL counts timestamps in microseconds from 2000-01-01, so the 946684800 seconds
    // between 1970 and that day are taken off.
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(commit->time_since_epoch()).count() -
                           int64_t{946684800} * 1000000;
    // The record starts at 40, right behind the long page header. Its length is 34: a record
    // header of 24 bytes, two bytes announcing short data, and the eight bytes of the timestamp.
    put(40, 24 + 2 + 8, 4);  // total length
    put(40 + 17, 1, 1);      // the transaction manager, commit
    // The marker byte is followed by a length of one byte, here 8, and then by the data. The three
    // pieces fill offsets 24 to 33 of the record.
    put(40 + 24, 0xFF, 1);   // main data, short
    put(40 + 25, 8, 1);
    put(40 + 26, static_cast<uint64_t>(micros), 8);
  }
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << page;
  ASSERT_EQ(::truncate(path.c_str(), 16 << 20), 0);
}

// A console that lists `archived` and takes every upload.
class SegmentConsole {
 public:
  explicit SegmentConsole(std::vector<std::string> archived, int uploadStatus = 201)
      : archived_(std::move(archived)), status_(uploadStatus), server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  // Returns a copy taken under the lock, because the handler may add to the list from the server's
  // side while a test reads it.
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // The header each upload told the newest transaction end in.
  std::vector<std::string> lastXact() {
    std::lock_guard l(mu_);
    return lastXact_;
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    (void)r.read_body(64 << 20);
    std::string target = r.method() + " " + r.path();
    // Only the listing shows its query string, as that is where the database and the starting LSN
    // are checked. Uploads are recorded by path alone.
    if (r.method() == "GET") target += "?" + r.raw_query();
    {
      std::lock_guard l(mu_);
      seen_.push_back(target);
      // An upload without the header adds an empty string, so the list keeps one entry per upload
      // in the order of arrival.
      if (r.method() == "PUT") lastXact_.emplace_back(r.header("X-WAL-Last-Xact-At"));
    }
    if (r.method() == "GET") {
      std::string body = "[";
      for (size_t i = 0; i < archived_.size(); ++i) {
        body += (i ? "," : "") + std::string(R"({"segment_name":")") + archived_[i] + "\"}";
      }
      w.write_header(200);
      (void)w.write(body + "]");
      return;
    }
    // Whatever is not a GET gets the status chosen in the constructor, which lets one class play
    // both an accepting and a refusing console.
    w.write_header(status_);
    (void)w.write("{}");
  }
  std::vector<std::string> archived_;
  int status_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> lastXact_;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them. Moving it up would let a request reach members that do not exist yet or any more.
  test::LoopbackServer server_;
};

constexpr const char* kDB = "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
// Eight hex digits each for timeline, high part and segment. With segments of 16 MiB these two are
// neighbours, starting at 0/3000000 and 0/4000000, and sorting by name gives WAL order.
constexpr const char* kSeg1 = "000000010000000000000003";
constexpr const char* kSeg2 = "000000010000000000000004";

TEST(UploadSpooledWAL, OnlyFinishedSegmentsOfThisClusterGoUp) {
  ScratchDir spool;
  writeSegment(spool.path() + "/" + kSeg1, 7001);
  writeSegment(spool.path() + "/" + kSeg2, 7001);
  spool.write("000000010000000000000005.partial", "being written");
  spool.write("00000002.history", "1\t0/5000000\tno recovery target specified\n");
  SegmentConsole console({kSeg1});
  auto a = road::testing::roadAgent(console.url(), dbclient::ToolEnvironment::fromProcess());
  base::testing::LogCapture logs;
  ASSERT_TRUE(uploadSpooledWAL(*a, Context::background(), spool.path(), kDB, "7001").ok());
  // One listing serves the whole pass. It starts at the oldest finished segment, 0/03000000 for
  // kSeg1, with the slash escaped as %2F. The listed kSeg1 causes no PUT.
  EXPECT_EQ(console.seen(),
            (std::vector<std::string>{
                std::string("GET /api/v1/agent/pitr/wal/segments?database_id=") + kDB + "&from_lsn=0%2F03000000",
                std::string("PUT /api/v1/agent/pitr/wal/") + kSeg2,
            }));
  EXPECT_FALSE(fs::exists(spool.path() + "/" + kSeg1)) << "listed: deleted without upload";
  EXPECT_FALSE(fs::exists(spool.path() + "/" + kSeg2));
  // The receiver is still writing the partial file, so the pass must neither send nor delete it.
  // The history file is not a segment and stays too.
  EXPECT_TRUE(fs::exists(spool.path() + "/000000010000000000000005.partial"));
  EXPECT_TRUE(fs::exists(spool.path() + "/00000002.history"));
  EXPECT_TRUE(road::testing::logged(logs, std::string("wal-archive: archived segment ") + kSeg2));
}

// The console cannot read a sealed segment: each upload says how far its
// transactions reach, which bounds the restore targets; a file that does
// not read as the segment says nothing.
TEST(UploadSpooledWAL, TellsTheNewestTransactionEnd) {
  ScratchDir spool;
  const TimePoint commit = *platform::text::parse_rfc3339("2026-03-04T12:39:55.123456Z");
  writeWALSegment(spool.path(), kSeg1, 7001, commit);
  writeWALSegment(spool.path(), kSeg2, 7001, std::nullopt);
  // This header has no page address, so the file does not read as the segment it is named after.
  writeSegment(spool.path() + "/000000010000000000000005", 7001);
  SegmentConsole console({});
  auto a = road::testing::roadAgent(console.url(), dbclient::ToolEnvironment::fromProcess());
  ASSERT_TRUE(uploadSpooledWAL(*a, Context::background(), spool.path(), kDB, "7001").ok());
  // "none" says that the segment was read and holds no transaction end; an empty entry says that
  // nothing is known. The console must be able to tell them apart, and all three segments are
  // uploaded regardless.
  EXPECT_EQ(console.lastXact(), (std::vector<std::string>{"2026-03-04T12:39:55.123456Z", "none", ""}));
}

// An agent killed while it uploaded a segment leaves the segment's
// encrypted copy beside it; the next pass takes it away, and only such
// copies.
TEST(UploadSpooledWAL, ThePassRemovesTheEncryptedCopiesAKilledUploadLeft) {
  ScratchDir spool;
  writeSegment(spool.path() + "/" + kSeg1, 7001);
  // What decides is the name: a full segment name followed by .enc is removed, whether or not the
  // segment itself is still there. Copies of a partial or a history file do not fit that form and
  // stay.
  const struct {
    std::string name;
    bool left;  // still there after the pass
  } entries[] = {
      {std::string(kSeg1) + ".enc", false},  // the upload killed; the segment waits for its next one
      {std::string(kSeg2) + ".enc", false},  // the upload killed after the console took it
      {"000000010000000000000005.partial.enc", true},
      {"00000002.history.enc", true},
  };
  for (const auto& e : entries) spool.write(e.name, "sealed");
  SegmentConsole console({});
  auto a = road::testing::roadAgent(console.url(), dbclient::ToolEnvironment::fromProcess());
  ASSERT_TRUE(uploadSpooledWAL(*a, Context::background(), spool.path(), kDB, "7001").ok());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(spool.path() + "/" + e.name), e.left) << e.name;
  EXPECT_FALSE(fs::exists(spool.path() + "/" + kSeg1)) << "uploaded";
}

// A receiver ended while it pre-allocated a segment leaves a damaged
// partial, moved aside; the slot streams the segment again, and once that
// segment is archived the copies aside hold nothing more and go.
TEST(UploadSpooledWAL, DamagedPartialsGoOnceTheirSegmentIsArchived) {
  for (const int status : {201, 500}) {
    SCOPED_TRACE(status == 201 ? "the upload is taken" : "the upload fails");
    ScratchDir spool;
    writeSegment(spool.path() + "/" + kSeg1, 7001);  // listed as archived
    writeSegment(spool.path() + "/" + kSeg2, 7001);  // uploaded by the pass
    spool.write("000000010000000000000005.partial", "being written");
    // kSeg1 is listed as archived, so its damaged copy goes whatever the upload does. Those of
    // kSeg2 go only if the console takes the segment, and both of them at once. Segment 5 exists
    // just as a partial, so its copy has to stay.
    const struct {
      std::string name;
      bool left;  // still there after the pass
    } entries[] = {
        {std::string(kSeg1) + ".partial.damaged-1797774231", false},
        {std::string(kSeg2) + ".partial.damaged-1797774231", status != 201},
        {std::string(kSeg2) + ".partial.damaged-1797774299", status != 201},
        {"000000010000000000000005.partial.damaged-1797774231", true},  // streamed again, not archived yet
    };
    for (const auto& e : entries) spool.write(e.name, "");
    // With status 500 the pass returns an error. The result is ignored below, because what matters
    // here is which files are left.
    SegmentConsole console({kSeg1}, status);
    auto a = road::testing::roadAgent(console.url(), dbclient::ToolEnvironment::fromProcess());
    (void)uploadSpooledWAL(*a, Context::background(), spool.path(), kDB, "7001");
    for (const auto& e : entries) EXPECT_EQ(fs::exists(spool.path() + "/" + e.name), e.left) << e.name;
    EXPECT_EQ(fs::exists(spool.path() + "/" + kSeg2), status != 201);
  }
}

TEST(UploadSpooledWAL, ASegmentOfAnotherClusterEndsTheRunAndStays) {
  ScratchDir spool;
  writeSegment(spool.path() + "/" + kSeg1, 7001);
  writeSegment(spool.path() + "/" + kSeg2, 9002);
  // Both names are listed as archived, so the pass would have no reason to keep kSeg2 if it went
  // by names alone.
  SegmentConsole console({kSeg1, kSeg2});
  auto a = road::testing::roadAgent(console.url(), dbclient::ToolEnvironment::fromProcess());
  Status st = uploadSpooledWAL(*a, Context::background(), spool.path(), kDB, "7001");
  ASSERT_FALSE(st.ok());
  // The run ends as fatal because another cluster's WAL in this spool is no condition that a retry
  // could clear.
  EXPECT_TRUE(is(st.error(), ErrWALArchiveFatal));
  EXPECT_EQ(st.error().message(),
            std::string("wal-archive: FATAL — segment ") + kSeg2 + " belongs to cluster 9002, not 7001");
  // The pass works in name order, so kSeg1 was checked and deleted before kSeg2 stopped it.
  EXPECT_FALSE(fs::exists(spool.path() + "/" + kSeg1));
  EXPECT_TRUE(fs::exists(spool.path() + "/" + kSeg2)) << "a listed name alone never deletes";
}

TEST(UploadSpooledWAL, AFailedUploadStopsTheSweepInOrder) {
  // Both answers stop the sweep at kSeg1, but they return differently: 500 is an error the caller
  // sees, while 409 is logged and the pass returns ok.
  for (const int status : {500, 409}) {
    ScratchDir spool;
    writeSegment(spool.path() + "/" + kSeg1, 7001);
    writeSegment(spool.path() + "/" + kSeg2, 7001);
    SegmentConsole console({}, status);
    auto a = road::testing::roadAgent(console.url(), dbclient::ToolEnvironment::fromProcess());
    base::testing::LogCapture logs;
    Status st = uploadSpooledWAL(*a, Context::background(), spool.path(), kDB, "7001");
    // The listing and one PUT. Sending kSeg2 after kSeg1 was turned down would leave a hole in the
    // archived WAL, and the single PUT also shows that a pass does not repeat a failed upload.
    EXPECT_EQ(console.seen().size(), 2u) << "the newer segment waits";
    EXPECT_TRUE(fs::exists(spool.path() + "/" + kSeg1));
    EXPECT_TRUE(fs::exists(spool.path() + "/" + kSeg2));
    if (status == 409) {
      EXPECT_TRUE(st.ok());
      EXPECT_TRUE(road::testing::logged(logs, std::string("wal-archive: console refuses segment ") + kSeg1 +
                                                  " (already archived with other content)"));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), HasSubstr(std::string("upload segment ") + kSeg1 + ": HTTP 500"));
    }
  }
}

TEST(RetiredSpools, OlderThanSevenDaysAreRemoved) {
  ScratchDir dir;
  const std::string spool = dir.path() + "/pellomar_pitr";
  const int64_t now = 1'800'000'000;
  // The directories are created just now, so their file times are fresh. The age of eight or six
  // days can come only from the number in the name, measured against the clock passed in.
  fs::create_directories(strf("%s.stale-%d", spool, now - 8 * 86400));
  fs::create_directories(strf("%s.stale-%d", spool, now - 6 * 86400));
  link::testing::InstantClock clock{TimePoint(std::chrono::seconds(now))};
  base::testing::LogCapture logs;
  removeOldRetiredSpools(spool, clock);
  EXPECT_FALSE(fs::exists(strf("%s.stale-%d", spool, now - 8 * 86400)));
  EXPECT_TRUE(fs::exists(strf("%s.stale-%d", spool, now - 6 * 86400)));
  EXPECT_TRUE(road::testing::logged(logs, "(older than 7 days)"));
}

}  // namespace
}  // namespace pellomar::agent::pitr
