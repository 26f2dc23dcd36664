/*
 * Drives loadConfig() with an argument vector and a lookup over an Env table, and checks what
 * comes back: a Config to run with, or an exit with its code and text. Built-in values give way to
 * the environment and that to the command line; validation follows in a fixed order, and the tests
 * pin its messages word for word. Most of them are tables whose rows run through one loop under a
 * SCOPED_TRACE that tells a failing row from the others. The later tests call the environment
 * readers, the small helpers and the Config accessors directly. The last two depend on the CPU
 * affinity of the calling thread, and one of them changes it for a moment.
 */
#include "cmd/agent/link/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "cmd/agent/link/link_testing.hpp"

namespace pellomar::agent::link {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Env = testing::EnvTable;
using testing::lookup;
using testing::ScratchDir;
using Outcome = LoadedConfig::Outcome;

// Without a key loadConfig() exits with "API key required", so cases about anything else start
// from this table.
const Env kKey = {{"PELLOMAR_API_KEY", "k"}};

// The base is a copy, so kKey stays as it is for the next case; where both tables hold a name, the
// value from `more` wins.
Env with(Env base, const Env& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// A row's check runs only after the outcome proved to be Run. A row that exits instead fails an
// ASSERT, which leaves the whole test and skips the rows after it.
TEST(LoadConfig, DefaultsThenEnvironmentThenCommandLine) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    std::function<void(const LoadedConfig&)> check;
  };
  const Case cases[] = {
      {"built-in defaults",
       kKey,
       {},
       [](const LoadedConfig& r) {
         const Config& c = r.config;
         EXPECT_EQ(c.ServerURL, "http://127.0.0.1:8080");
         EXPECT_EQ(c.HeartbeatInterval, base::seconds(60));
         EXPECT_EQ(c.BackupInterval, base::kHour);
         EXPECT_EQ(c.BackupSplay, base::kMinute * 5);
         EXPECT_EQ(c.RestorePollInterval, base::seconds(30));
         EXPECT_EQ(c.BackupTimeout, base::kHour * 4);
         EXPECT_EQ(c.APIRequestTimeout, base::seconds(30));
         EXPECT_EQ(c.StallTimeout, base::seconds(60));
         EXPECT_EQ(c.BackupWorkers, 1);
         EXPECT_EQ(c.BackupEngine, "tools");
         EXPECT_EQ(c.NativeEngineMode, "off");
         EXPECT_TRUE(c.Upload);
         // The sizes are plain byte counts: 104857600 is 100 * 1048576, 16777216 is 16 * 1048576,
         // and 262144 is 2^18, a power of two as the average chunk size has to be.
         EXPECT_EQ(c.MultipartThreshold, 104857600);
         EXPECT_EQ(c.PartSize, 16777216);
         EXPECT_EQ(c.DedupChunkAvgSize, 262144);
         EXPECT_EQ(c.DedupUploadWorkers, 4);
         EXPECT_EQ(c.WALSlot, "pellomar_pitr");
         EXPECT_EQ(c.PITRRestoreOSUser, "postgres");
         EXPECT_TRUE(c.DiscoveryInclude.empty());
         EXPECT_FALSE(r.once);
         // The count is 1 here and still reads as not set. effectiveParallelJobs() lets a local
         // count beat the console's only when it was given explicitly, so a default must stay
         // distinguishable from a chosen 1.
         EXPECT_FALSE(r.localBackupWorkersSet);
         EXPECT_TRUE(r.warnings.empty());
       }},
      {"environment replaces the defaults",
       with(kKey, {{"PELLOMAR_HEARTBEAT_INTERVAL", "1m30s"},
                   {"PELLOMAR_SERVER", "https://console.example"},
                   {"PELLOMAR_BACKUP_WORKERS", " 3 "},
                   {"PELLOMAR_DEDUP", " yes "},
                   {"PELLOMAR_INCLUDE_SYSTEM_DBS", "ON"},
                   {"PELLOMAR_DISCOVERY_INCLUDE", " app, ,billing ,,"},
                   {"PELLOMAR_AGENT_NATIVE_ENGINE", " Prefer "},
                   {"PELLOMAR_MACHINE_ID", " m1 "},
                   {"PELLOMAR_STALL_TIMEOUT", "90s"}}),
       {},
       [](const LoadedConfig& r) {
         EXPECT_EQ(r.config.HeartbeatInterval, base::seconds(90));
         EXPECT_EQ(r.config.StallTimeout, base::seconds(90));
         EXPECT_EQ(r.config.ServerURL, "https://console.example");
         // Integers are trimmed before parsing, and a count from the environment is as explicit as
         // one from the command line.
         EXPECT_EQ(r.config.BackupWorkers, 3);
         EXPECT_TRUE(r.localBackupWorkersSet);
         EXPECT_TRUE(r.config.Dedup);
         EXPECT_TRUE(r.config.IncludeSystemDBs);
         // Splitting " app, ,billing ,," at the commas gives five pieces; trimming them and
         // dropping the empty ones leaves two.
         EXPECT_EQ(r.config.DiscoveryInclude, (std::vector<std::string>{"app", "billing"}));
         // The mode is trimmed and put in lower case, so later comparisons can use the exact words
         // off, prefer and require.
         EXPECT_EQ(r.config.NativeEngineMode, "prefer");
         EXPECT_EQ(r.config.MachineID, " m1 ");  // kept as given
       }},
      {"an unknown boolean word keeps the default",
       with(kKey, {{"PELLOMAR_DEDUP", "enabled"}, {"PELLOMAR_BACKUP_WORKERS", "  "}}),
       {},
       [](const LoadedConfig& r) {
         // "enabled" is not among the accepted words, so the default of false stays and no warning
         // tells of it. The blank worker count in the same row is treated as unset, not as a
         // malformed integer.
         EXPECT_FALSE(r.config.Dedup);
         EXPECT_TRUE(r.warnings.empty());
         EXPECT_FALSE(r.localBackupWorkersSet);
       }},
      {"the command line replaces the environment",
       with(kKey,
            {{"PELLOMAR_HEARTBEAT_INTERVAL", "90s"}, {"PELLOMAR_DEDUP", "yes"}, {"PELLOMAR_STALL_TIMEOUT", "90s"}}),
       {"--heartbeat-interval=2m", "-dedup=false", "--backup-workers", "0x10", "--upload=false", "-once",
        "--stall-timeout=1s"},
       [](const LoadedConfig& r) {
         // One dash or two introduce an option, and its value follows either "=" or as the next
         // argument; this row mixes all of these forms.
         EXPECT_EQ(r.config.HeartbeatInterval, base::kMinute * 2);
         EXPECT_EQ(r.config.StallTimeout, base::seconds(1));
         EXPECT_FALSE(r.config.Dedup);
         // A 0x prefix selects base 16, so "0x10" is 16 and not an error.
         EXPECT_EQ(r.config.BackupWorkers, 16);
         EXPECT_TRUE(r.localBackupWorkersSet);
         EXPECT_FALSE(r.config.Upload);
         EXPECT_TRUE(r.once);
       }},
      {"parsing stops at the first argument that is not an option",
       kKey,
       {"agent", "--once", "--bogus"},
       [](const LoadedConfig& r) { EXPECT_FALSE(r.once); }},
      {"--interval alone is the backup interval, with a warning",
       kKey,
       {"--interval", "2h"},
       [](const LoadedConfig& r) {
         // The old option fills the same field as --backup-interval. Together the two are fatal,
         // as FatalMessages shows, so this warning belongs to --interval on its own.
         EXPECT_EQ(r.config.BackupInterval, base::kHour * 2);
         EXPECT_EQ(r.warnings, (std::vector<std::string>{"warning: --interval is deprecated; use --backup-interval"}));
       }},
      {"--api-key on the command line warns",
       {},
       {"--api-key", "k"},
       [](const LoadedConfig& r) {
         // The environment is empty in this row, so the key can only have come from the option.
         EXPECT_EQ(r.config.APIKey, "k");
         // An ASSERT, because the next line indexes the vector and must not run on an empty one.
         ASSERT_EQ(r.warnings.size(), 1u);
         EXPECT_THAT(r.warnings[0], StartsWith("warning: --api-key passes the secret via process arguments"));
       }},
      {"--encryption-key on the command line warns",
       kKey,
       {"--encryption-key=abcd"},
       [](const LoadedConfig& r) {
         EXPECT_EQ(r.config.EncryptionKey, "abcd");
         ASSERT_EQ(r.warnings.size(), 1u);
         EXPECT_THAT(r.warnings[0], StartsWith("warning: --encryption-key passes the secret via process arguments"));
       }},
      {"a backup engine other than tools warns in lower case",
       kKey,
       {"--backup-engine", " Native "},
       [](const LoadedConfig& r) {
         // The value is trimmed and lowered before it is compared and quoted: " Native " appears
         // as "native".
         EXPECT_EQ(r.warnings, (std::vector<std::string>{
                                   "warning: --backup-engine=native is ignored; agent selects backup engine per "
                                   "database"}));
       }},
      {"TOOLS in capitals is the default engine",
       kKey,
       {"--backup-engine=TOOLS"},
       [](const LoadedConfig& r) { EXPECT_TRUE(r.warnings.empty()); }},
      {"chunk sizes of 0 or below mean the defaults and are kept as given",
       kKey,
       {"--dedup-chunk-avg-size=0", "--dedup-chunk-min-size=-1"},
       [](const LoadedConfig& r) {
         // validateDedupChunkSizes() refuses sizes of 0 or below, yet the configuration loads.
         // Code that reads these fields must therefore expect 0 and -1 and put the default in
         // their place itself.
         EXPECT_EQ(r.config.DedupChunkAvgSize, 0);
         EXPECT_EQ(r.config.DedupChunkMinSize, -1);
       }},
      {"accepted options that change nothing",
       kKey,
       {"--wal-cleanup", "--wal-retention-days=7"},
       [](const LoadedConfig& r) {
         EXPECT_TRUE(r.config.WALCleanup);
         EXPECT_EQ(r.config.WALRetentionDays, 7);
       }},
      {"a negative splay and a zero restore-poll interval pass",
       kKey,
       {"--backup-splay=-1m", "--restore-poll-interval=0", "--part-size=1"},
       [](const LoadedConfig& r) {
         // Only the backup interval has to be 0 or more; the splay may be negative. The poll
         // interval also shows that a bare "0" is a valid duration, while "90" without a unit is
         // not.
         EXPECT_EQ(r.config.BackupSplay, -base::kMinute);
         EXPECT_EQ(r.config.RestorePollInterval, Duration::zero());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedConfig r = loadConfig(c.args, lookup(c.env));
    // The exit text goes into the failure message, since it names the reason a row did not run.
    ASSERT_EQ(r.outcome, Outcome::Run) << r.fatal << r.stderrText;
    c.check(r);
  }
}

// Each row has to end the process with code 1 and exactly the given message, so a change of
// wording in loadConfig() needs the same change here.
TEST(LoadConfig, FatalMessages) {
  ScratchDir dir;
  // Secret files are trimmed before use, so one that holds nothing but whitespace counts as empty.
  const std::string blank = dir.write("blank", " \n\t ");
  // This path is never written, which makes the open fail with the system's "No such file or
  // directory".
  const std::string missing = dir.path() + "/missing";
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::string fatal;
  };
  // 300000 lies between 2^18 = 262144 and 2^19 = 524288 and so is no power of two; 600000 as the
  // minimum exceeds the default average of 262144. An API key variable that is set but empty
  // counts as missing.
  const Case cases[] = {
      // A malformed variable ends the process before the command line is read.
      {with(kKey, {{"PELLOMAR_HEARTBEAT_INTERVAL", "90"}}),
       {"--version"},
       "PELLOMAR_HEARTBEAT_INTERVAL must be a duration (example: 60s, 1h): time: missing unit in duration \"90\""},
      {with(kKey, {{"PELLOMAR_BACKUP_WORKERS", "3x"}}),
       {},
       "PELLOMAR_BACKUP_WORKERS must be an integer: strconv.ParseInt: parsing \"3x\": invalid syntax"},
      {{}, {"--api-key-file", blank}, "read --api-key-file: secret file " + blank + " is empty"},
      {{}, {"--api-key-file", missing}, "read --api-key-file: open " + missing + ": No such file or directory"},
      {kKey, {"--encryption-key-file", blank}, "read --encryption-key-file: secret file " + blank + " is empty"},
      {{{"PELLOMAR_API_KEY", ""}}, {}, "API key required: --api-key-file, --api-key, or PELLOMAR_API_KEY env"},
      {kKey,
       {"--interval=2h", "--backup-interval=1h"},
       "--interval is deprecated; use only --backup-interval when both are present"},
      {kKey, {"--dedup-chunk-avg-size=300000"}, "dedup chunk avg size must be a power of two"},
      {kKey, {"--dedup-chunk-min-size=600000"}, "dedup chunk min size must be <= avg size"},
      {kKey, {"--native-engine=fast"}, "PELLOMAR_AGENT_NATIVE_ENGINE must be off, prefer, or require"},
      {with(kKey, {{"PELLOMAR_COMPRESSION_THREADS", "four"}}),
       {},
       "PELLOMAR_COMPRESSION_THREADS must be an integer: strconv.ParseInt: parsing \"four\": invalid syntax"},
      {with(kKey, {{"PELLOMAR_COMPRESSION_THREADS", "-2"}}), {}, "PELLOMAR_COMPRESSION_THREADS must be >= 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LoadedConfig r = loadConfig(c.args, lookup(c.env));
    ASSERT_EQ(r.outcome, Outcome::Exit);
    // Faults in the configuration exit with 1; a command line that cannot be parsed exits with 2,
    // as HelpVersionAndParseErrors checks.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

// Each step is checked before the next: with every fault from one step on
// present at once, the message is that step's.
TEST(LoadConfig, ValidationOrder) {
  // The order of the rows is the order of the checks, so a new check needs its row at the matching
  // place. Each argument is a fault by itself except the first, which needs a --backup-interval
  // beside it. The chunk maximum of 1000 fails because it is below the default average of 262144.
  const std::pair<std::string, std::string> faults[] = {
      {"--interval=1h", "--interval is deprecated; use only --backup-interval when both are present"},
      {"--heartbeat-interval=0", "heartbeat interval must be > 0"},
      {"--backup-interval=-1s", "backup interval must be >= 0"},
      {"--backup-timeout=0", "backup timeout must be > 0"},
      {"--api-timeout=-1s", "api timeout must be > 0"},
      {"--upload-timeout=0", "upload timeout must be > 0"},
      {"--download-timeout=0", "download timeout must be > 0"},
      {"--stall-timeout=0", "stall timeout must be > 0"},
      {"--backup-workers=0", "backup workers must be > 0"},
      {"--dedup-chunk-max-size=1000", "dedup chunk avg size must be <= max size"},
      {"--dedup-upload-workers=0", "dedup upload workers must be > 0"},
      {"--part-size=0", "part size must be > 0"},
      {"--native-engine=x", "PELLOMAR_AGENT_NATIVE_ENGINE must be off, prefer, or require"},
      {"--server=http://console.example",
       "server URL http://console.example uses plain http; use https, or set PELLOMAR_INSECURE_HTTP=1 to accept it "
       "(loopback is always allowed)"},
  };
  const size_t n = std::size(faults);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(faults[i].second);
    // The interval conflict needs --backup-interval on the line too; the
    // one given here is itself a later fault.
    std::vector<std::string> args;
    // The line carries fault i and all later ones. With i = 12 that is --native-engine=x and the
    // plain http server, and the engine's message has to win.
    for (size_t j = i; j < n; ++j) args.push_back(faults[j].first);
    // Up to i = 2 the line still holds the --backup-interval=-1s of row 2, and a second value
    // would compete with it. From i = 3 on that row is gone, and so is --interval, so a valid
    // value causes no conflict.
    if (i > 2) args.push_back("--backup-interval=1h");
    LoadedConfig r = loadConfig(args, lookup(kKey));
    ASSERT_EQ(r.outcome, Outcome::Exit);
    EXPECT_EQ(r.fatal, faults[i].second);
  }
}

// Dedup narrows the rule for plain http: PELLOMAR_INSECURE_HTTP=1 is enough for an ordinary upload
// to another host, but not for chunks. Loopback servers pass either way.
TEST(LoadConfig, DedupOnlyOverHTTPSOrToThisHost) {
  struct Case {
    std::string server;
    bool runs;
  } cases[] = {
      {"http://console.example", false},
      {"https://console.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // The plain http acceptance is set for every row; otherwise the general refusal could end the
    // load and the dedup rule would go untested.
    LoadedConfig r = loadConfig({"--dedup", "--server=" + c.server},
                                lookup({{"PELLOMAR_API_KEY", "k"}, {"PELLOMAR_INSECURE_HTTP", "1"}}));
    if (c.runs) {
      EXPECT_EQ(r.outcome, Outcome::Run) << r.fatal;
      // The rest of the loop body concerns refused servers only.
      continue;
    }
    ASSERT_EQ(r.outcome, Outcome::Exit);
    EXPECT_EQ(r.fatal, "dedup needs https: chunks are sent without agent encryption");
    // Without dedup the operator's acceptance of plain http stands.
    EXPECT_EQ(loadConfig({"--server=" + c.server}, lookup({{"PELLOMAR_API_KEY", "k"}, {"PELLOMAR_INSECURE_HTTP", "1"}}))
                  .outcome,
              Outcome::Run);
  }
}

TEST(LoadConfig, SecretFiles) {
  ScratchDir dir;
  // The blanks and newlines around both secrets are there to be stripped: "  file-key\n" has to
  // come out as "file-key".
  const std::string keyFile = dir.write("api.key", "  file-key\n");
  const std::string encFile = dir.write("enc.key", "\tabcdef\n\n");
  // The files win over the command line and the environment, and a secret
  // replaced by its file draws no warning.
  LoadedConfig r = loadConfig({"--api-key", "flag-key", "--api-key-file", keyFile, "--encryption-key", "x"},
                              lookup({{"PELLOMAR_API_KEY", "env-key"}, {"PELLOMAR_ENCRYPTION_KEY_FILE", encFile}}));
  ASSERT_EQ(r.outcome, Outcome::Run) << r.fatal;
  EXPECT_EQ(r.config.APIKey, "file-key");
  EXPECT_EQ(r.config.EncryptionKey, "abcdef");
  EXPECT_TRUE(r.warnings.empty());

  // The key itself is taken as given, blanks included.
  r = loadConfig({}, lookup({{"PELLOMAR_API_KEY", " spaced "}}));
  ASSERT_EQ(r.outcome, Outcome::Run);
  EXPECT_EQ(r.config.APIKey, " spaced ");
}

TEST(LoadConfig, PlainHTTPOnlyToLoopbackUnlessAccepted) {
  struct Case {
    std::string server;
    bool insecure;
    bool refused;
  };
  const Case cases[] = {
      {"http://console.example", false, true},
      {"HTTP://Console.Example:8080/base", false, true},
      {"http://10.0.0.5:8080", false, true},
      {"http://console.example", true, false},
      {"https://console.example", false, false},
      {"http://127.0.0.1:8080", false, false},
      {"http://127.3.4.5", false, false},
      {"http://[::1]:8080", false, false},
      {"http://localhost:8080", false, false},
      {"http://LOCALHOST", false, false},
      {"http://[::ffff:127.0.0.1]:8080", false, false},
      {"http://127.example.com", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Env env = with(kKey, {{"PELLOMAR_SERVER", c.server}});
    // The variable is added only where the row asks for it, so the other rows test its absence and
    // not some value that means no.
    if (c.insecure) env["PELLOMAR_INSECURE_HTTP"] = "1";
    LoadedConfig r = loadConfig({}, lookup(env));
    if (c.refused) {
      ASSERT_EQ(r.outcome, Outcome::Exit);
      EXPECT_EQ(r.exit_code, 1);
      // The message quotes the URL as it was given; the row with capitals in scheme and host would
      // fail if it were normalised first.
      EXPECT_THAT(r.fatal, StartsWith("server URL " + c.server + " uses plain http"));
    } else {
      EXPECT_EQ(r.outcome, Outcome::Run) << r.fatal;
    }
  }
}

// These endings differ in stream and code: help goes to stderr with 0, the version to stdout with
// 0, and parse errors to stderr with 2. Neither help nor the version needs an API key.
TEST(LoadConfig, HelpVersionAndParseErrors) {
  // --help shows an environment secret's default only as "[redacted]".
  LoadedConfig r = loadConfig({"--help"}, lookup({{"PELLOMAR_API_KEY", "s3cr3t-value"}}));
  ASSERT_EQ(r.outcome, Outcome::Exit);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.stderrText, StartsWith("Usage of pellomar-agent:\n"));
  EXPECT_THAT(r.stderrText, HasSubstr("the default from the environment is never printed) (default [redacted])\n"));
  EXPECT_THAT(r.stderrText,
              HasSubstr("  -heartbeat-interval duration\n    \tAgent heartbeat interval (default 1m0s)\n"));
  EXPECT_THAT(r.stderrText, HasSubstr("  -backup-engine string\n"));
  EXPECT_THAT(r.stderrText, HasSubstr("(default \"tools\")"));
  EXPECT_THAT(r.stderrText,
              HasSubstr("  -upload\n    \tUpload backups to the console's storage target (default true)\n"));
  // The sample value appears nowhere in the whole text, not just outside its own option's entry.
  EXPECT_THAT(r.stderrText, ::testing::Not(HasSubstr("s3cr3t")));
  // It says where the databases come from, in this product's words.
  EXPECT_THAT(r.stderrText, HasSubstr("PostgreSQL: through psql with the libpq variables (PGHOST, PGPORT,"));
  EXPECT_THAT(r.stderrText, HasSubstr("MySQL/MariaDB: when any of MYSQL_HOST,"));
  for (const char* foreign : {"cloud", "Cloud", "CEO"}) EXPECT_THAT(r.stderrText, ::testing::Not(HasSubstr(foreign)));

  r = loadConfig({"-h"}, lookup({}));
  EXPECT_EQ(r.exit_code, 0);
  // With no key in the environment the default is empty, so the line ends right after the
  // description and no "(default ...)" follows.
  EXPECT_THAT(r.stderrText, HasSubstr("never printed)\n"));
  EXPECT_THAT(r.stderrText, ::testing::Not(HasSubstr("[redacted]")));

  r = loadConfig({"--version"}, lookup({}));
  ASSERT_EQ(r.outcome, Outcome::Exit);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdoutText, versionLine());
  // Comparing with versionLine() alone would accept whatever that returns, so the shape is checked
  // too. MatchesRegex has to match the whole text, which makes the final newline part of the
  // check.
  EXPECT_THAT(r.stdoutText, ::testing::MatchesRegex("pellomar-agent [0-9.]+ \\(commit .+, built unknown\\)\n"));

  r = loadConfig({"--bogus"}, lookup(kKey));
  ASSERT_EQ(r.outcome, Outcome::Exit);
  EXPECT_EQ(r.exit_code, 2);
  // The option is reported with a single dash even though it was given with two, and the usage
  // text follows the error.
  EXPECT_THAT(r.stderrText, StartsWith("flag provided but not defined: -bogus\nUsage of pellomar-agent:\n"));

  r = loadConfig({"--backup-workers=many"}, lookup(kKey));
  // The same kind of mistake in an environment variable is a fatal message with code 1; here it is
  // a parse error with 2.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.stderrText, StartsWith("invalid value \"many\" for flag -backup-workers: parse error\n"));
}

TEST(SecretFlagValue, StoresInItsFieldAndNeverShowsIt) {
  std::string field;
  // The value writes through the pointer it is given, so the field has to outlive it.
  secretFlagValue v(&field);
  EXPECT_EQ(v.display(), "");
  ASSERT_TRUE(v.set("abc").ok());
  EXPECT_EQ(field, "abc");
  // display() separates only empty from filled. That is what lets help show "[redacted]" for a key
  // that is present and no default for one that is absent.
  EXPECT_EQ(v.display(), "[redacted]");

  // A missing target is reported as an error by set() and not dereferenced.
  secretFlagValue none(nullptr);
  auto st = none.set("abc");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "secret flag without target");
}

// envDuration() and envInt() return a Result because malformed text is an error. envBool() returns
// a plain bool, since a word it does not know just keeps the default.
TEST(EnvReaders, ReadTheirVariables) {
  const EnvLookup env = lookup(
      {{"D", "1.5h"}, {"D_BLANK", " 1s"}, {"I", " -42 "}, {"B1", " On "}, {"B2", "0"}, {"B3", "maybe"}, {"E", ""}});
  EXPECT_EQ(*envDuration(env, "D", {}), base::kHour + base::kMinute * 30);
  // A variable that is set but empty behaves like one that is unset: both give the default.
  EXPECT_EQ(*envDuration(env, "E", base::seconds(7)), base::seconds(7));
  EXPECT_EQ(*envDuration(env, "UNSET", base::seconds(7)), base::seconds(7));
  // Durations are not trimmed.
  EXPECT_FALSE(envDuration(env, "D_BLANK", {}).ok());
  EXPECT_EQ(*envInt(env, "I", 0), -42);
  EXPECT_EQ(*envInt(env, "E", 5), 5);
  EXPECT_TRUE(envBool(env, "B1", false));
  // The defaults here are the opposite of the expected answers or, for "maybe", equal to them,
  // which shows whether the word was recognised.
  EXPECT_FALSE(envBool(env, "B2", true));
  EXPECT_TRUE(envBool(env, "B3", true));
  EXPECT_FALSE(envBool(env, "E", false));
  EXPECT_TRUE(envBool(env, "UNSET", true));
}

TEST(Helpers, ListsSizesAndEngines) {
  EXPECT_TRUE(parseCSVList("  ").empty());
  // Blanks are trimmed around an item but kept inside it, so "c d" stays one item.
  EXPECT_EQ(parseCSVList(",a,, b ,c d,"), (std::vector<std::string>{"a", "b", "c d"}));

  // Each row is minimum, average, maximum and the expected message, empty for valid sizes. In {1,
  // 1, -1} the average also exceeds the maximum, so the check for positive sizes has to come
  // first. Three equal sizes are valid.
  const std::tuple<int64_t, int64_t, int64_t, std::string> chunks[] = {
      {0, 1, 1, "dedup chunk sizes must be > 0"},
      {1, 1, -1, "dedup chunk sizes must be > 0"},
      {3, 2, 4, "dedup chunk min size must be <= avg size"},
      {1, 8, 4, "dedup chunk avg size must be <= max size"},
      {1, 6, 8, "dedup chunk avg size must be a power of two"},
      {4, 4, 4, ""},
  };
  for (const auto& [mn, avg, mx, want] : chunks) {
    auto st = validateDedupChunkSizes(mn, avg, mx);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), want);
  }

  // Units step by 1024: 1023 stays in bytes, and 1536 / 1024 gives 1.5 KB. Negative counts are
  // printed as plain bytes.
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(-5), "-5 B");
  EXPECT_EQ(formatBytes(1536), "1.5 KB");
  EXPECT_EQ(formatBytes(1048576), "1.0 MB");
  EXPECT_EQ(formatBytes(int64_t{5} << 40), "5.0 TB");

  EXPECT_EQ(canonicalDatabaseEngine(" PostgreSQL "), "postgres");
  // An engine left empty means PostgreSQL, whereas an unknown one is only trimmed and lowered, so
  // it stays recognisable.
  EXPECT_EQ(canonicalDatabaseEngine(""), "postgres");
  EXPECT_EQ(canonicalDatabaseEngine("MariaDB"), "mariadb");
  EXPECT_EQ(canonicalDatabaseEngine(" Oracle "), "oracle");
  EXPECT_TRUE(isPostgresEngine(" Postgres15"));
  EXPECT_FALSE(isPostgresEngine("mysql"));

  // Outer blanks go first and the cut is made at the newline alone, so the carriage return before
  // it stays in the result.
  EXPECT_EQ(firstLine("  pg_dump (PostgreSQL) 15.4\r\nmore"), "pg_dump (PostgreSQL) 15.4\r");
  EXPECT_EQ(firstLine(" \n "), "(version output empty)");

  // One variable of the group is enough, but it has to be non-empty.
  EXPECT_TRUE(mysqlEnvConfigured(lookup({{"MYSQL_PWD", "x"}})));
  EXPECT_FALSE(mysqlEnvConfigured(lookup({{"MYSQL_HOST", ""}})));
  EXPECT_TRUE(postgresEnvConfigured(lookup({{"PGDATABASE", "app"}})));

  // The map is keyed by canonical engine names, so a name has to pass through
  // canonicalDatabaseEngine() before it is looked up here.
  EXPECT_EQ(systemDatabases().at("postgres"), (std::set<std::string>{"postgres", "template0", "template1"}));
  EXPECT_TRUE(systemDatabases().at("mariadb").count("performance_schema"));
}

// The fields keep the raw text; the accessors trim it and replace a blank or a 0 by the default.
// Code that reads a field directly gets neither.
TEST(ConfigAccessors, ApplyTheirDefaults) {
  Config c;
  c.DedupUploadWorkers = 0;
  c.PITRRestoreSuperuser = "  ";
  c.PITRRestoreOSUser = " pg ";
  c.WALSlot = "";
  c.WALKeepSize = " 10GB ";
  c.WALArchive = true;
  c.Upload = false;
  EXPECT_EQ(c.dedupUploadWorkers(), 4);
  EXPECT_EQ(c.pitrRestoreSuperuser(), "postgres");
  EXPECT_EQ(c.pitrRestoreOSUser(), "pg");
  EXPECT_EQ(c.pitrRestoreMySQLUser(), "mysql");
  EXPECT_EQ(c.walSlotName(), "pellomar_pitr");
  EXPECT_EQ(c.walKeepSize(), "10GB");
  // WALArchive is true, but Upload is false, and archiving is then not reported as enabled.
  EXPECT_FALSE(c.reportsPostgresWALArchivingEnabled());
}

TEST(ConfigAccessors, CompressionThreadsComeFromTheVariableElseTheUsableCPUs) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  // The automatic count is the number of usable CPUs held between 1 and 8: 2 CPUs give 2 threads,
  // 64 give 8.
  const int automatic = static_cast<int>(std::clamp<long>(CPU_COUNT(&mine), 1, 8));
  // The limit of 8 applies to the automatic count only: an explicit 12 stays 12, and 5000 is cut
  // to 200. Unset, empty and 0 all mean automatic.
  struct Case {
    const char* value;  // null: unset
    int want;
  } cases[] = {
      {nullptr, automatic}, {"", automatic}, {" 0 ", automatic}, {"1", 1}, {" 3 ", 3}, {"12", 12}, {"5000", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Env env = kKey;
    // A null pointer must not reach the string assignment; skipping it also leaves the variable
    // truly unset.
    if (c.value) env["PELLOMAR_COMPRESSION_THREADS"] = c.value;
    LoadedConfig r = loadConfig({}, lookup(env));
    ASSERT_EQ(r.outcome, Outcome::Run) << r.fatal;
    EXPECT_EQ(r.config.compressionThreads(), c.want);
  }
}

// An agent bound to fewer cores than the machine has (taskset, a cgroup's
// cpuset) runs no more workers than those cores.
TEST(ConfigAccessors, CompressionThreadsFollowTheAffinity) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  // The CPUs are picked from the current mask because the kernel refuses a mask without a single
  // CPU the thread may use.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  // Counted and not assumed to be 2, as the machine may offer the test only one CPU.
  const int want = CPU_COUNT(&two);
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  LoadedConfig r = loadConfig({}, lookup(kKey));
  // Asked while the narrow mask is still in force, so the test holds whether the affinity is read
  // during loading or by this call.
  const int got = r.config.compressionThreads();
  // Restored before the outcome is checked: a failing ASSERT returns at once, and the tests that
  // follow on this thread would stay bound to two CPUs.
  ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
  ASSERT_EQ(r.outcome, Outcome::Run) << r.fatal;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pellomar::agent::link
