/*
 * Calls the doctor's checks and its whole command line against replaced probes and made-up
 * environments, and compares complete results, so the wording of each compared message is pinned
 * too. Cases mostly start from goodConfig or FakeHost, which describe a healthy host, and break
 * one thing. The temp, last-backup and client-major tests work on real files and scripts in
 * scratch directories instead, because the code under test reads the file system or starts
 * programs itself. The command-line tests hand FakeHost's probes to runAgentDoctorCLI by pointer
 * and look at the exit status, the output streams and the log.
 */
#include "cmd/agent/doctor/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/json/parse.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::doctor {
namespace {

namespace fs = std::filesystem;
using platform::base::seconds;
using test::TempDir;
using test::writeFile;

// 64 hex digits make the 32 bytes of a 256-bit key. The short-key case shows that fewer digits are
// refused.
constexpr const char* kGoodKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The shift is done in int64_t so that products such as the 10 * kGiB below stay in 64 bits; 10
// GiB does not fit a 32-bit int.
constexpr int64_t kGiB = int64_t{1} << 30;

// A fixed instant keeps the skew arithmetic exact: ClockSkewBands passes it as the local time and
// offsets the console's time from it. Code that reads the real clock needs onTheWallClock instead.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

// The lookup holds its own copy of the map, so it stays valid after the caller's temporary is
// gone. A name that is absent gives nullopt, while a name mapped to an empty string counts as set,
// so tests can tell the two apart.
platform::base::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Passes checkConfigConsistency as it stands. Upload is on, so the encryption key is required; the
// dedup fields are left to UploadReadiness, which sets them itself.
link::Config goodConfig() {
  link::Config c{};
  c.APIKey = "key";
  c.ServerURL = "https://console.example";
  c.EncryptionKey = kGoodKey;
  c.HeartbeatInterval = seconds(60);
  c.BackupInterval = seconds(3600);
  c.Upload = true;
  return c;
}

// Probes that all succeed: a reachable console with the same clock, the
// tools in `tools`, plenty of room.
struct FakeHost {
  std::set<std::string> tools = {"psql", "pg_dump", "pg_restore"};
  doctorDeps deps;
  FakeHost() {
    deps.dbProbe = [](const Context&) { return Status(); };
    deps.tlsProbe = [](const std::string&) { return Status(); };
    deps.httpProbe = [](const Context&, const std::string&) { return Status(); };
    // With a last backup of 1000 bytes the requirement is the 1 GiB floor, not 2000 bytes, so 10
    // GiB free passes the disk check.
    deps.freeBytes = [](const std::string&) -> Result<int64_t> { return 10 * kGiB; };
    deps.lastBackupBytes = []() -> Result<int64_t> { return 1000; };
    // Capturing `this` lets a test replace `tools` after construction and have the probe see the
    // new set. It also ties the probe to this object: a copy's probe would still read the
    // original's set, so a FakeHost should stay where it was made.
    deps.toolVersion = [this](const Context&, const std::string& tool) -> Result<std::string> {
      if (!tools.contains(tool)) return Error("exec: not found");
      // The second line is there to show that engine_tooling reports just the first line of a
      // version text; the messages expected below contain no "more".
      return tool + " 1.0\nmore";
    };
    deps.serverTime = [](const Context&, const std::string&) -> Result<TimePoint> { return kNow; };
    // The client major check turns a query error into FAIL, so a command-line case that ends with
    // status 0 on these probes also shows that this query did not decide the result.
    deps.pgQuery = [](const Context&, const std::string&) -> Result<std::string> { return Error("unused"); };
  }
};

// All problems are gathered into one message, in a fixed order and joined by ", ", so an operator
// can mend them in one go. Each `change` gets a fresh goodConfig, so nothing carries over between
// cases.
TEST(Doctor, ConfigProblemsAreListedInOrder) {
  struct Case {
    const char* name;
    std::function<void(link::Config&)> change;
    doctorCheck want;
  };
  const Case cases[] = {
      {"complete", [](link::Config&) {}, {"config", kPass, "required fields are set"}},
      {"upload off needs no key",
       [](link::Config& c) {
         c.Upload = false;
         c.EncryptionKey = "";
       },
       {"config", kPass, "required fields are set"}},
      {"everything wrong",
       [](link::Config& c) {
         // Two blanks are not an API key: the value counts as missing, just like one that was not
         // set.
         c.APIKey = "  ";
         c.ServerURL = "";
         c.EncryptionKey = " ";
         // Zero is already invalid for the heartbeat, which must be above 0, whereas the backup
         // interval may be 0. The next line therefore needs a negative value to provoke its fault.
         c.HeartbeatInterval = Duration::zero();
         c.BackupInterval = -seconds(1);
       },
       {"config", kFail,
        "missing or invalid: PELLOMAR_API_KEY (set agent API key; do not pass it on a shared command line), "
        "PELLOMAR_SERVER (set the https:// URL of the console), PELLOMAR_ENCRYPTION_KEY (set 64 hex chars; keep in "
        "env/file, "
        "never logs), heartbeat interval > 0, backup interval >= 0"}},
      {"short key",
       [](link::Config& c) { c.EncryptionKey = "0011"; },
       {"config", kFail, "missing or invalid: PELLOMAR_ENCRYPTION_KEY must be a valid 256-bit hex key"}},
      {"backup interval zero is allowed",
       [](link::Config& c) { c.BackupInterval = Duration::zero(); },
       {"config", kPass, "required fields are set"}},
  };
  for (const auto& c : cases) {
    link::Config cfg = goodConfig();
    c.change(cfg);
    EXPECT_EQ(checkConfigConsistency(cfg), c.want) << c.name;
  }
}

// Switching upload off is a choice, so it gives WARN and leaves the exit status at 0; settings
// that could not work while upload is on give FAIL.
TEST(Doctor, UploadReadiness) {
  // Ends each FAIL message of this check, after the faults themselves have been joined by "; ".
  const std::string fix = "; fix agent upload flags/env before first backup";
  struct Case {
    const char* name;
    std::function<void(link::Config&)> change;
    doctorCheck want;
  };
  const Case cases[] = {
      {"ready",
       [](link::Config&) {},
       {"upload_pipeline", kPass,
        "upload config can encrypt and stream backup objects; first real backup still verifies remote object-store "
        "writes"}},
      {"upload off",
       [](link::Config& c) { c.Upload = false; },
       {"upload_pipeline", kWarn,
        "upload disabled; object-store upload and restore-proof cannot run until --upload=true"}},
      {"blank key",
       [](link::Config& c) { c.EncryptionKey = ""; },
       {"upload_pipeline", kFail, "invalid encryption key" + fix}},
      {"dedup off ignores chunk sizes",
       [](link::Config& c) { c.DedupChunkMinSize = -1; },
       {"upload_pipeline", kPass,
        "upload config can encrypt and stream backup objects; first real backup still verifies remote object-store "
        "writes"}},
      {"dedup faults",
       [](link::Config& c) {
         // Two independent faults at once: 10 <= 5 breaks min <= avg, and 0 workers breaks the
         // worker rule. Both must appear in the one message.
         c.Dedup = true;
         c.DedupChunkMinSize = 10;
         c.DedupChunkAvgSize = 5;
         c.DedupChunkMaxSize = 20;
         c.DedupUploadWorkers = 0;
       },
       {"upload_pipeline", kFail,
        "dedup chunk sizes must satisfy min <= avg <= max and all >0; dedup upload workers must be >0" + fix}},
  };
  for (const auto& c : cases) {
    link::Config cfg = goodConfig();
    // A valid dedup baseline, 1 <= 2 <= 3 with one worker. It has to be set before c.change, or it
    // would overwrite the faults a case puts in.
    cfg.DedupChunkMinSize = 1;
    cfg.DedupChunkAvgSize = 2;
    cfg.DedupChunkMaxSize = 3;
    cfg.DedupUploadWorkers = 1;
    c.change(cfg);
    EXPECT_EQ(checkUploadReadiness(cfg), c.want) << c.name;
  }
}

// Runs the same three checks first on succeeding and then on failing probes. The probe's error
// text must survive in each message: the database check appends advice, the health check wraps the
// error on both sides, and the TLS check passes it through unchanged.
TEST(Doctor, ProbeOutcomesBecomeTheirChecks) {
  const Context ctx = Context::background();
  FakeHost h;
  const std::string url = "https://console.example/prefix";
  EXPECT_EQ(checkDBPermissions(ctx, h.deps),
            (doctorCheck{"db_permissions", kPass, "SELECT and CREATE TEMP TABLE succeeded"}));
  EXPECT_EQ(checkTLS(h.deps, url), (doctorCheck{"backend_tls", kPass, "TLS handshake succeeded"}));
  EXPECT_EQ(checkBackendHealth(ctx, h.deps, url),
            (doctorCheck{"backend_network", kPass, "console health endpoint reachable"}));

  h.deps.dbProbe = [](const Context&) { return Status(Error("psql SELECT/CREATE TABLE probe failed: boom")); };
  h.deps.tlsProbe = [](const std::string&) { return Status(Error("server URL must use https, got \"http\"")); };
  h.deps.httpProbe = [](const Context&, const std::string&) { return Status(Error("HTTP 404")); };
  EXPECT_EQ(checkDBPermissions(ctx, h.deps),
            (doctorCheck{"db_permissions", kFail,
                         "psql SELECT/CREATE TABLE probe failed: boom; fix DB host/user/password and grant SELECT plus "
                         "temporary object privileges"}));
  EXPECT_EQ(checkTLS(h.deps, url), (doctorCheck{"backend_tls", kFail, "server URL must use https, got \"http\""}));
  EXPECT_EQ(checkBackendHealth(ctx, h.deps, url),
            (doctorCheck{"backend_network", kFail,
                         "console health probe failed: HTTP 404; check DNS, firewall, proxy and PELLOMAR_SERVER"}));
}

// The edges matter most here: 60 s is still PASS, 300 s is still WARN and 301 s is FAIL. The sign
// is dropped, so a console 301 s behind reads as "5m1s", and fractions are kept, so 90500 ms reads
// as "1m30.5s". A console time that cannot be read gives WARN, since it proves nothing about the
// local clock.
TEST(Doctor, ClockSkewBands) {
  struct Case {
    Duration serverAhead;
    bool fail;
    doctorCheck want;
  };
  const Case cases[] = {
      {Duration::zero(), false, {"clock", kPass, "clock skew <= 0s"}},
      {-seconds(60), false, {"clock", kPass, "clock skew <= 1m0s"}},
      {std::chrono::milliseconds(90500),
       false,
       {"clock", kWarn, "local clock differs from the console by 1m30.5s; check NTP/chrony"}},
      {seconds(300), false, {"clock", kWarn, "local clock differs from the console by 5m0s; check NTP/chrony"}},
      {-seconds(301),
       false,
       {"clock", kFail, "local clock differs from the console by 5m1s; fix NTP/chrony before backups"}},
      {Duration::zero(),
       true,
       {"clock", kWarn,
        "could not compare clock with the console's Date header: console response has no Date header; verify "
        "NTP/chrony "
        "manually"}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    // The local time passed below is kNow as well, so the skew the check computes is exactly
    // serverAhead.
    h.deps.serverTime = [&c](const Context&, const std::string&) -> Result<TimePoint> {
      if (c.fail) return Error("console response has no Date header");
      return kNow + c.serverAhead;
    };
    EXPECT_EQ(checkClockSkew(Context::background(), h.deps, "https://x", kNow), c.want) << c.want.Message;
  }
}

// An unknown last backup gives WARN even with 1 GiB free, because the real need cannot be worked
// out; failing to read the free space gives FAIL.
TEST(Doctor, DiskSpaceNeedsTwiceTheLastBackupOrOneGiB) {
  struct Case {
    Result<int64_t> last;
    Result<int64_t> free;
    doctorCheck want;
  };
  // First case: 2 x 512 MiB is 1 GiB, exactly what is free, and equality passes. Second case: 2 x
  // 600 MiB is 1200 MiB, above the 1 GiB floor and above the 1 GiB free, so it fails.
  const Case cases[] = {
      {512 << 20,
       kGiB,
       {"disk_space", kPass, strf("free %d bytes >= required %d bytes (max(2x last backup, 1GiB))", kGiB, kGiB)}},
      {600 << 20,
       kGiB,
       {"disk_space", kFail,
        strf("free %d bytes < required %d bytes (max(2x last backup, 1GiB)); free space or move temp/spool dirs "
             "before first backup",
             kGiB, int64_t{1200} << 20)}},
      {Error("no previous backup file found"),
       kGiB,
       {"disk_space", kWarn, "last backup volume unknown: no previous backup file found"}},
      {1000, Error("statfs : No such file or directory"), {"disk_space", kFail, "statfs : No such file or directory"}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.deps.lastBackupBytes = [&c] { return c.last; };
    h.deps.freeBytes = [&c](const std::string&) { return c.free; };
    EXPECT_EQ(checkDiskSpace("/somewhere", h.deps), c.want) << c.want.Message;
  }
}

// The environment decides which engines are examined: PG* variables ask for the PostgreSQL tools,
// MYSQL_* for the MySQL or MariaDB ones, and with neither the PostgreSQL tools are required. A
// MYSQL_* variable alone does not bring in the PostgreSQL tools.
TEST(Doctor, EngineToolsByConfiguredEngines) {
  const std::string install = "; install matching PostgreSQL/MySQL/MariaDB client packages";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> tools;
    doctorCheck want;
  };
  // A tool appears as its name followed by its version line, hence "psql psql 1.0". Dump and
  // binlog tools count only as a pair of one family: mysqldump with mariadb-binlog satisfies
  // neither pair, so that case reports the pair as missing although one half of each is there.
  const Case cases[] = {
      {"nothing configured needs PostgreSQL",
       {},
       {"psql", "pg_dump", "pg_restore"},
       {"engine_tooling", kPass,
        "backup/restore tools available: psql psql 1.0; pg_dump pg_dump 1.0; pg_restore pg_restore 1.0"}},
      {"PostgreSQL tool missing",
       {{"PGHOST", "db"}},
       {"psql", "pg_restore"},
       {"engine_tooling", kFail, "missing required backup/restore tool(s): pg_dump" + install}},
      {"MariaDB tools only",
       {{"MYSQL_HOST", "db"}},
       {"mariadb", "mariadb-dump", "mariadb-binlog", "mysqldump"},
       {"engine_tooling", kPass,
        "backup/restore tools available: mariadb mariadb 1.0; mariadb-dump mariadb-dump 1.0; mariadb-binlog "
        "mariadb-binlog 1.0"}},
      {"no MySQL client and half pairs",
       {{"MYSQL_USER", "u"}},
       {"mysqldump", "mariadb-binlog"},
       {"engine_tooling", kFail,
        "missing required backup/restore tool(s): mysql or mariadb, mysqldump+mysqlbinlog or "
        "mariadb-dump+mariadb-binlog" +
            install}},
      {"both engines",
       {{"PGUSER", "u"}, {"MYSQL_USER", "u"}},
       {"mysql", "mysqldump", "mysqlbinlog"},
       {"engine_tooling", kFail, "missing required backup/restore tool(s): psql, pg_dump, pg_restore" + install}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.tools = c.tools;
    EXPECT_EQ(checkEngineTooling(Context::background(), h.deps, envOf(c.env)), c.want) << c.name;
  }
}

// Missing parent directories are created along with the path, which is why the nested path does
// not exist beforehand.
TEST(Doctor, TempPathIsCreatedAndWritten) {
  TempDir dir("plm-doctor-temp");
  const std::string nested = dir / "a/b";
  EXPECT_EQ(checkTempWritable(nested, envOf({})), (doctorCheck{"temp_writable", kPass, "temp path is writable"}));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::is_empty(nested));  // the probe file is gone again

  // A blank path checks TMPDIR.
  const std::string tmp = dir / "tmpdir";
  // Only the status is compared, and the directory assertion that follows proves that TMPDIR was
  // the path used, since it did not exist before the call.
  EXPECT_EQ(checkTempWritable("  ", envOf({{"TMPDIR", tmp}})).Status, kPass);
  EXPECT_TRUE(fs::is_directory(tmp));

  // A regular file used as a parent directory makes creation fail even for root, which a directory
  // without write permission would not.
  writeFile(dir / "file", "x");
  const doctorCheck blocked = checkTempWritable(dir / "file/sub", envOf({}));
  EXPECT_EQ(blocked.Status, kFail);
  // The message is compared by its beginning and end, because the part between them is the
  // system's own error text.
  EXPECT_TRUE(blocked.Message.starts_with("cannot create temp path " + (dir / "file/sub") + ": ")) << blocked.Message;
  EXPECT_TRUE(blocked.Message.ends_with("; set --disk-path/PELLOMAR_*_DIR to writable storage")) << blocked.Message;
}

void setMtime(const std::string& path, time_t t) {
  // Access and modification time both become `t` seconds after the epoch, so which file is newest
  // does not depend on the order or speed of the writes.
  utimbuf b{t, t};
  ::utime(path.c_str(), &b);
}

// Each file that must be ignored gets a later time than the valid ones, so accepting it by mistake
// would change the answer. The sizes all differ, so the returned number tells which file was
// chosen.
TEST(Doctor, LastBackupIsTheNewestBackupNamedFile) {
  TempDir disk("plm-doctor-disk"), home("plm-doctor-home"), tmp("plm-doctor-tmp");
  fs::create_directories(home / "db_backups");
  fs::create_directories(disk / "backups_dir");
  // HOME and TMPDIR point into scratch directories, so backups belonging to whoever runs the test
  // are not found through them.
  const auto env = envOf({{"HOME", home.path()}, {"TMPDIR", tmp.path()}});
  EXPECT_EQ(detectLastBackupBytes(disk.path(), env).error().message(), "no previous backup file found");

  writeFile(disk / "nightly-backup.sql", std::string(10, 'x'));
  setMtime(disk / "nightly-backup.sql", 1000);
  // The expected answer: it is newer than the dump in the disk path, 2000 against 1000, and its
  // name lacks "backup", so the name rule accepts more than that one word.
  writeFile(home / "db_backups/pellomar-db.dump", std::string(20, 'x'));
  setMtime(home / "db_backups/pellomar-db.dump", 2000);
  writeFile(tmp / "Backup-upper.sql", std::string(30, 'x'));  // the match is case-sensitive
  setMtime(tmp / "Backup-upper.sql", 3000);
  // Its name fits and it is newer than the valid files, but a size of 0 tells nothing about the
  // space a backup needs, so it is passed over.
  writeFile(tmp / "empty-backup", "");
  setMtime(tmp / "empty-backup", 4000);
  // The directory holding this file is itself named like a backup and was modified just now, so
  // the result also shows that directories are not taken for backup files.
  writeFile(disk / "backups_dir/backup-inside", std::string(40, 'x'));  // no descent
  setMtime(disk / "backups_dir/backup-inside", 5000);
  auto got = detectLastBackupBytes(disk.path(), env);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 20);
}

TEST(Doctor, SmallHelpers) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // The whole trimmed text must be a decimal number: "12kb" is not read as 12, nor "0x10" as 16;
  // both give the fallback 7.
  const Case cases[] = {{std::nullopt, 7}, {"", 7}, {" 42 ", 42}, {"-3", -3}, {"12kb", 7}, {"0x10", 7}};
  for (const auto& c : cases) {
    auto env = c.value ? envOf({{"N", *c.value}}) : envOf({});
    EXPECT_EQ(envInt64(env, "N", 7), c.want) << c.value.value_or("unset");
  }

  dbclient::ToolEnvironment tools;
  tools.entries = {"PGHOST=db.local", "PGUSER=backup", "PGPORT=", "PGDATABASE=app"};
  // The empty PGPORT produces no option at all, and PGDATABASE arrives as a quoted connection
  // string, dbname='app', rather than as the bare name.
  EXPECT_EQ(psqlArgs(tools, ""), (std::vector<std::string>{"-v", "ON_ERROR_STOP=1", "-q", "--host", "db.local",
                                                           "--username", "backup", "--dbname", "dbname='app'"}));
  tools.entries = {};
  EXPECT_EQ(psqlArgs(tools, ""), (std::vector<std::string>{"-v", "ON_ERROR_STOP=1", "-q"}));

  // Options before the subcommand start the agent, not the doctor.
  EXPECT_EQ(link::doctorCommandArgs({"doctor", "--json"}), (std::vector<std::string>{"--json"}));
  // An empty list means "doctor without options", while nullopt in the next assertion means the
  // doctor was not asked for; callers have to keep the two apart.
  EXPECT_EQ(link::doctorCommandArgs({"agent", "doctor"}), (std::vector<std::string>{}));
  EXPECT_EQ(link::doctorCommandArgs({"--json", "doctor"}), std::nullopt);
}

// The worst status wins wherever it stands in the list: a WARN after a FAIL does not soften it,
// and no checks at all count as PASS.
TEST(Doctor, OverallStatusAndOutputForms) {
  const std::vector<doctorCheck> pass = {{"a", kPass, "x"}};
  const std::vector<doctorCheck> warn = {{"a", kPass, "x"}, {"b", kWarn, "y"}};
  const std::vector<doctorCheck> fail = {{"a", kWarn, "x"}, {"b", kFail, "y"}, {"c", kWarn, "z"}};
  EXPECT_EQ(overallDoctorStatus({}), kPass);
  EXPECT_EQ(overallDoctorStatus(pass), kPass);
  EXPECT_EQ(overallDoctorStatus(warn), kWarn);
  EXPECT_EQ(overallDoctorStatus(fail), kFail);
  // A status outside the three known ones is shown as it is rather than dropped.
  EXPECT_EQ(doctorStatusLabel("OTHER"), "OTHER");

  // One report goes through both forms: the text form keeps "<" and "&" and uses the coloured
  // labels, while the JSON form escapes those characters and uses the bare status words.
  const doctorReport report{kFail, {{"clock", kPass, "clock skew <= 1s"}, {"disk_space", kFail, "a < b & c"}}};
  EXPECT_EQ(
      doctorText(report),
      "overall: red/FAIL\n- clock: green/PASS \u2014 clock skew <= 1s\n- disk_space: red/FAIL \u2014 a < b & c\n");
  EXPECT_EQ(*doctorJSON(report),
            "{\n"
            "  \"overall\": \"FAIL\",\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"clock\",\n"
            "      \"status\": \"PASS\",\n"
            "      \"message\": \"clock skew \\u003c= 1s\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"disk_space\",\n"
            "      \"status\": \"FAIL\",\n"
            "      \"message\": \"a \\u003c b \\u0026 c\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// A fake client program that prints `version` for --version.
void fakeTool(const std::string& dir, const std::string& name, const std::string& version) {
  const std::string path = dir + "/" + name;
  // The single quotes stop the shell from interpreting the parentheses in a version such as "psql
  // (PostgreSQL) 16.4"; `version` must therefore contain no single quote itself.
  writeFile(path, "#!/bin/sh\necho '" + version + "'\n");
  ::chmod(path.c_str(), 0755);
}

// Only the server's answer is faked; the client programs are real scripts that the check finds and
// runs, so both the lookup and the parsing of version output are exercised.
TEST(Doctor, PostgresClientsMustMatchTheServerMajor) {
  TempDir bin("plm-doctor-bin");
  fakeTool(bin.path(), "psql", "psql (PostgreSQL) 16.4");
  fakeTool(bin.path(), "pg_dump", "pg_dump (PostgreSQL) 15.2");
  fakeTool(bin.path(), "pg_restore", "pg_restore (PostgreSQL) 16.4");
  dbclient::ToolEnvironment tools;
  // PATH holds nothing but the scratch directory, so PostgreSQL clients installed on the test
  // machine cannot be picked up from it. The scripts still start because they name /bin/sh in
  // full.
  tools.entries = {"PATH=" + bin.path()};
  // This directory is never created, so no client can be found under it and the fake ones on the
  // PATH are used.
  tools.postgresRoot = bin / "versions";
  struct Case {
    Result<std::string> answer;
    doctorCheck want;
  };
  // 160004 / 10000 gives major 16. psql and pg_restore report 16.4 and match, so only pg_dump, at
  // 15, is named. In the other two cases there is no usable server major to compare with, and the
  // message carries just that error.
  const Case cases[] = {
      {std::string("160004"),
       {"postgres_client_major", kFail,
        "target PostgreSQL major 16; pg_dump: pg_dump major mismatch: target PostgreSQL 16, client reports 15 "
        "(pg_dump (PostgreSQL) 15.2)"}},
      {Error("psql query failed: exit status 2: down"),
       {"postgres_client_major", kFail, "could not read server_version_num: psql query failed: exit status 2: down"}},
      {std::string("abc"),
       {"postgres_client_major", kFail,
        "parse server_version_num \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax"}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.deps.pgQuery = [&c](const Context&, const std::string&) { return c.answer; };
    EXPECT_EQ(checkPostgresClientMajorTooling(Context::background(), h.deps, tools), c.want) << c.want.Message;
  }

  // Rewriting this one script removes the only mismatch, so the same server answer now passes.
  fakeTool(bin.path(), "pg_dump", "pg_dump (PostgreSQL) 16.4");
  FakeHost h;
  h.deps.pgQuery = [](const Context&, const std::string&) -> Result<std::string> { return std::string("160004"); };
  EXPECT_EQ(checkPostgresClientMajorTooling(Context::background(), h.deps, tools),
            (doctorCheck{"postgres_client_major", kPass,
                         "target PostgreSQL major 16; clients: psql=" + (bin / "psql") + " psql (PostgreSQL) 16.4; " +
                             "pg_dump=" + (bin / "pg_dump") + " pg_dump (PostgreSQL) 16.4; pg_restore=" +
                             (bin / "pg_restore") + " pg_restore (PostgreSQL) 16.4"}));
}

// The command line reads the real clock, so the console's clock must too.
void onTheWallClock(FakeHost& h) {
  // With kNow the console would seem far from the real clock, the clock check would fail, and
  // cases that expect status 0 would end with 1.
  h.deps.serverTime = [](const Context&, const std::string&) -> Result<TimePoint> {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  };
}

// The key files the daemon prefers: read as it reads them, winning over
// the keys themselves; a file that cannot be read stops the doctor.
TEST(Doctor, KeyFilesAsTheDaemonReadsThem) {
  TempDir dir("plm-doctor-keys");
  const std::string keyFile = dir.path() + "/agent.key", encFile = dir.path() + "/encryption.key";
  // Both files end in a newline, as editors and echo leave them. The encryption key can only pass
  // as 64 hex digits if that newline is stripped.
  test::writeFile(keyFile, "file-key\n");
  test::writeFile(encFile, std::string(kGoodKey) + "\n");
  ::chmod(keyFile.c_str(), 0600);
  ::chmod(encFile.c_str(), 0600);
  FakeHost h;
  onTheWallClock(h);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int want;
    std::string errHas;
  };
  // "zz" is not a valid key, so the third case reaches status 0 only if the file replaces it. An
  // unreadable file gives 2, the status of a bad command line, and not 1, which would mean that a
  // check had failed.
  const Case cases[] = {
      {"flags", {"--api-key-file", keyFile, "--encryption-key-file", encFile, "--disk-path", dir.path()}, {}, 0, ""},
      {"environment",
       {"--disk-path", dir.path()},
       {"PELLOMAR_API_KEY_FILE=" + keyFile, "PELLOMAR_ENCRYPTION_KEY_FILE=" + encFile},
       0,
       ""},
      {"file wins over a bad key",
       {"--encryption-key", "zz", "--encryption-key-file", encFile, "--disk-path", dir.path()},
       {"PELLOMAR_API_KEY=k"},
       0,
       ""},
      {"missing file", {"--api-key-file", dir.path() + "/none"}, {}, 2, "read --api-key-file: "},
  };
  for (const auto& c : cases) {
    dbclient::ToolEnvironment env;
    env.entries = {"PELLOMAR_SERVER=https://console.example"};
    env.entries.insert(env.entries.end(), c.env.begin(), c.env.end());
    platform::io::StringWriter out, err;
    EXPECT_EQ(runAgentDoctorCLI(c.args, out, err, env, &h.deps), c.want) << c.name << ": " << err.str() << out.str();
    EXPECT_NE(err.str().find(c.errHas), std::string::npos) << c.name << ": " << err.str();
    // The config check words a missing API key as "PELLOMAR_API_KEY (set ...", so the absence of
    // this text shows that the key from the file reached the configuration.
    EXPECT_EQ(out.str().find("PELLOMAR_API_KEY ("), std::string::npos) << c.name << ": " << out.str();
  }
}

// Separates the three exit statuses: help ends with 0, an unknown flag with 2, and a malformed
// interval in the environment with 1, because it is reported as a failure rather than as a usage
// error.
TEST(Doctor, CommandLineStatuses) {
  TempDir disk("plm-doctor-cli");
  dbclient::ToolEnvironment tools;
  tools.entries = {"PELLOMAR_API_KEY=key", std::string("PELLOMAR_ENCRYPTION_KEY=") + kGoodKey,
                   "PELLOMAR_SERVER=https://console.example"};
  FakeHost h;
  onTheWallClock(h);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> extraEnv;
    int want;
  };
  const Case cases[] = {
      {"help", {"--help"}, {}, 0},
      {"short help", {"-h"}, {}, 0},
      {"unknown flag", {"--bogus"}, {}, 2},
      {"all pass", {"--json", "--disk-path", disk.path()}, {}, 0},
      {"blank key fails", {"--disk-path", disk.path(), "--encryption-key", ""}, {}, 1},
      {"malformed interval", {}, {"PELLOMAR_HEARTBEAT_INTERVAL=soon"}, 1},
  };
  for (const auto& c : cases) {
    dbclient::ToolEnvironment env = tools;
    for (const auto& e : c.extraEnv) env.entries.insert(env.entries.begin(), e);
    platform::io::StringWriter out, err;
    std::vector<std::string> logged;
    // The sink writes into this iteration's `logged`, so it must be removed before that vector
    // goes out of scope. EXPECT_EQ does not leave the function when it fails, so the reset below
    // is reached.
    log::set_sink([&logged](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(runAgentDoctorCLI(c.args, out, err, env, &h.deps), c.want) << c.name << ": " << err.str();
    log::set_sink({});
    // A secret on the command line draws the agent's warning.
    const bool keyOnCommandLine = std::find(c.args.begin(), c.args.end(), "--encryption-key") != c.args.end();
    // Compared in both directions: the warning must appear with the flag and must not appear
    // without it, although every case also has the key in its environment.
    EXPECT_EQ(std::find(logged.begin(), logged.end(), link::kEncryptionKeyCommandLineWarning) != logged.end(),
              keyOnCommandLine)
        << c.name;
    // The conversion to std::string makes this compare the characters; two const char* would be
    // compared by address.
    if (std::string(c.name) == "all pass") {
      auto parsed = platform::json::parse(out.str(), 1 << 20);
      // ASSERT rather than EXPECT, because the lines below dereference the parsed value.
      ASSERT_TRUE(parsed.ok()) << out.str();
      EXPECT_EQ((*parsed)["overall"], "PASS");
      EXPECT_EQ((*parsed)["checks"].size(), 9u) << out.str();  // neither engine configured
    }
  }
}

}  // namespace
}  // namespace pellomar::agent::doctor
