/*
 * Runs the agent's backup steps against consoles living in the test process, from engine choice
 * and start decision through dump, upload and completion report to a cycle over many databases.
 * Most tests walk a table of cases: a console is given its answers in order, an agent is pointed
 * at its address, the code under test runs, and the returned value, the requests received, the log
 * lines and the files left behind are compared. Scripted answers are used up in the order of
 * requests, so one more or one fewer request shifts every later answer. Scratch directories reach
 * the agent through its tool environment, which keeps dumps and queues where the test can list
 * them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "cmd/agent/backuprun/completion.hpp"
#include "cmd/agent/backuprun/cycle.hpp"
#include "cmd/agent/backuprun/engine_choice.hpp"
#include "cmd/agent/backuprun/read_privilege.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/backuprun/row_count_report.hpp"
#include "cmd/agent/backuprun/run_one.hpp"
#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/config.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/backup.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::road {
namespace {

using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::logged;

// The row-count tests spell this id out again inside their expected paths and log lines, so a new
// value here must be copied there.
constexpr const char* kTestBackupID = "5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21";

// Names come back sorted, because a directory is read in no fixed order and the callers compare
// exact lists. A directory that cannot be opened sets `ec` and gives an empty list, so an IsEmpty
// check also passes when the directory was never made.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a symbolic link would report its own bits and not those of its target. The mask
// drops the file type and keeps the permission bits; a failed call gives 0, which matches neither
// the 0700 nor the 0600 expected by the callers.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// --- Engine choice --------------------------------------------------------

TEST(EngineChoice, ModeWords) {
  // Blank input is a valid way to say off, while a word outside the three or a list of words is an
  // error. Outer spaces and case do not matter: " PREFER " gives "prefer".
  struct Case {
    const char* in;
    const char* want;  // empty: rejected
  } cases[] = {
      {"off", "off"},         {"", "off"}, {"  ", "off"}, {" PREFER ", "prefer"},
      {"Require", "require"}, {"on", ""},  {"tools", ""}, {"prefer,require", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = link::nativeEngineModeFromString(c.in);
    if (*c.want == '\0') {
      // ASSERT and not EXPECT, since the next line reads the error, which only a failed result
      // has.
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), "PELLOMAR_AGENT_NATIVE_ENGINE must be off, prefer, or require");
    } else {
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(*m, c.want);
    }
  }
}

TEST(EngineChoice, PreflightKindsGiveTheFallbackReasonAndExtension) {
  // `reason` also steers the checks: when it is empty the preflight must pass, otherwise it must
  // fail with exactly that fallback reason. `ext` is what a client with untouched settings gives.
  struct Case {
    const char* engine;
    const char* reason;
    const char* ext;
  } cases[] = {
      // PostgreSQL, MySQL and MariaDB have their engine in this build and
      // pass.
      {"postgres", "", ".sql.zst"},
      {"mysql", "", ".sql.zst"},
      {"mariadb", "", ".sql.zst"},
      {"sqlite", "native_preflight_unsupported", ".dump"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    Status st = nativeEnginePreflight(Context::background(), native::cliNativeBackupEngine(env),
                                      {"db", c.engine, "/tmp/x", false});
    if (*c.reason == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(nativeFallbackReason(st.error()), c.reason);
    }
    // The extension is asked for with only the client settings and the database entry, apart from
    // the preflight above, so both must agree on which engines are native.
    link::AgentClient a;
    EXPECT_EQ(nativeBackupOutputExt(a, {"db", c.engine, std::nullopt}), c.ext);
    // Deduplicated chunks are cut from the plain text.
    a.cfg.Dedup = true;
    // Deduplication turns ".sql.zst" into ".sql" for the native engines. The sqlite row stays at
    // ".dump" with or without it.
    EXPECT_EQ(nativeBackupOutputExt(a, {"db", c.engine, std::nullopt}), *c.reason == '\0' ? ".sql" : ".dump");
  }
  // An error of any other kind has no fallback reason. That empty answer matters in prefer mode,
  // where a later test shows such a preflight failure ending the backup and not switching engines.
  EXPECT_EQ(nativeFallbackReason(Error("connection refused")), "");
}

TEST(EngineChoice, RequireFailsBeforeAnyFileAndAnUnknownModeStops) {
  ScratchDir tmp;
  // The mysql row would pass the native preflight, so its error can only come from the unknown
  // mode word. The sqlite row has a valid mode and fails on the engine instead.
  struct Case {
    const char* mode;
    const char* engine;
    const char* want;
  } cases[] = {
      {"require", "sqlite", "native engine preflight: native engine unsupported: sqlite"},
      {"sometimes", "mysql", "PELLOMAR_AGENT_NATIVE_ENGINE must be off, prefer, or require"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.engine);
    // TMPDIR points into the scratch directory, so that the scan at the end of the test would see
    // a dump file begun by either case.
    auto a = testing::roadAgent("http://127.0.0.1:1", testing::processEnvWith("TMPDIR", tmp.path()));
    a->cfg.NativeEngineMode = c.mode;
    backupExecutionResult r;
    Status st = executePellomarBackupWithMetadata(*a, Context::background(), {"shop", c.engine, std::nullopt}, r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    // The empty path tells the caller that there is nothing to upload or remove.
    EXPECT_TRUE(r.Path.empty());
  }
  // No dump file was begun anywhere under the work directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    // Only regular files count as leftovers; a directory made on the way is allowed to stay.
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

// --- Row-count report -----------------------------------------------------

// An agent whose kept reports go under `queueDir`.
std::unique_ptr<link::AgentClient> rowCountAgent(const std::string& url, const std::string& queueDir) {
  // Starts from an empty environment and not that of the process, so the queue directory is the
  // one variable the agent finds here and the developer's own settings cannot leak in.
  dbclient::ToolEnvironment env;
  env.entries = {"PELLOMAR_COMPLETION_QUEUE_DIR=" + queueDir};
  auto a = link::testing::testAgent(url);
  a->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  return a;
}

TEST(RowCountReport, SendsTheStoredCountsOnceAndNeverFailsTheBackup) {
  const std::string path = "/work/pellomar-backup-shop-1.sql";
  // The engine decides how a stored key is read. For PostgreSQL it carries schema and table, and
  // the report is ordered by them: public.b given before app.z is sent after it. For MySQL and
  // MariaDB the key is the table alone and the database name serves as schema, so items in shop
  // becomes shop.items. The key with an embedded NUL is built with an explicit length of 3, since
  // a plain literal would end at "a".
  struct Case {
    const char* name;
    link::DatabaseInfo db;
    std::optional<wire::backupRowCountManifest> stored;
    std::string backupID;
    int status;
    const char* sentBody;  // empty: nothing sent
    const char* log;
  } cases[] = {
      {"postgres tables under their schemas, in order",
       {"sales", "postgresql", std::nullopt},
       wire::rowCountManifestOf({{wire::postgresTableKey("public", "b"), 2}, {wire::postgresTableKey("app", "z"), 0}}),
       kTestBackupID,
       200,
       R"({"version":1,"table_count":2,"tables":[{"schema":"app","table":"z","rows":0},)"
       R"({"schema":"public","table":"b","rows":2}]})",
       "row-count manifest reported for sales: backup=5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21 tables=2"},
      {"mysql tables under the database",
       {"shop", "MariaDB", std::nullopt},
       wire::rowCountManifestOf({{"items", 3}}),
       kTestBackupID,
       200,
       R"({"version":1,"table_count":1,"tables":[{"schema":"shop","table":"items","rows":3}]})",
       "row-count manifest reported for shop: backup=5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21 tables=1"},
      {"an empty database sends an empty list",
       {"shop", "mysql", std::nullopt},
       wire::rowCountManifestOf({}),
       kTestBackupID,
       200,
       R"({"version":1,"table_count":0,"tables":[]})",
       "tables=0"},
      {"a console error keeps it for later",
       {"shop", "mysql", std::nullopt},
       wire::rowCountManifestOf({{"items", 3}}),
       kTestBackupID,
       500,
       R"({"version":1,"table_count":1,"tables":[{"schema":"shop","table":"items","rows":3}]})",
       "row-count manifest for shop queued for a later try: request /api/v1/agent/backup/"
       "5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21/row-count-manifest: HTTP 500"},
      {"a refusal is only logged",
       {"shop", "mysql", std::nullopt},
       wire::rowCountManifestOf({{"items", 3}}),
       kTestBackupID,
       404,
       R"({"version":1,"table_count":1,"tables":[{"schema":"shop","table":"items","rows":3}]})",
       "row-count manifest not reported for shop: request /api/v1/agent/backup/5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21/"
       "row-count-manifest: HTTP 404"},
      {"no snapshot",
       {"shop", "mysql", std::nullopt},
       std::nullopt,
       kTestBackupID,
       200,
       "",
       "row-count manifest not reported for shop: no backup-time snapshot captured"},
      {"a manifest the rules refuse is not sent",
       {"shop", "mysql", std::nullopt},
       wire::rowCountManifestOf({{std::string("a\0b", 3), 1}}),
       kTestBackupID,
       200,
       "",
       "row-count manifest not reported for shop: row-count manifest entry shop.a"},
      {"another engine",
       {"x", "sqlite", std::nullopt},
       wire::rowCountManifestOf({{"t", 1}}),
       kTestBackupID,
       200,
       "",
       ""},
      {"no backup id", {"shop", "mysql", std::nullopt}, wire::rowCountManifestOf({{"t", 1}}), "", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case, otherwise the report kept after the HTTP 500 would still be
    // waiting when the following cases check that nothing is queued.
    ScratchDir queue;
    ScriptedConsole console({Answer{c.status, "{}"}});
    auto a = rowCountAgent(console.url(), queue.path());
    platform::base::testing::LogCapture logs;
    // The outcome is read from three places: the request the console got, the log line, and
    // whether a report is still queued afterwards.
    reportBackupRowCountManifest(*a, c.db, c.backupID, path, c.stored);
    const auto got = console.received();
    if (*c.sentBody == '\0') {
      EXPECT_THAT(got, IsEmpty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, "POST");
      EXPECT_EQ(got[0].path, "/api/v1/agent/backup/5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21/row-count-manifest");
      EXPECT_EQ(got[0].body, c.sentBody);
    }
    if (*c.log != '\0') {
      EXPECT_TRUE(logged(logs, c.log)) << c.log;
    }
    // Only an answer worth another try leaves a report waiting.
    EXPECT_EQ(verify::reportsQueued(*a), c.status == 500);
  }
}

TEST(RowCountReport, AManifestMadeWhileTheConsoleIsAwayArrivesWhenItIsBack) {
  const std::string path = "/work/pellomar-backup-sales-2.dump";
  const std::string want = R"({"version":1,"table_count":1,"tables":[{"schema":"public","table":"orders","rows":7}]})";
  ScratchDir queue;
  // Two answers serve five attempts. The first report and the first reconcile go to the address
  // without a listener and use up none; the next reconcile gets the 503 and keeps the report, the
  // one after gets the 200 and removes it, and the last finds an empty queue and sends nothing.
  ScriptedConsole console({Answer{503, "{}"}, Answer{200, "{}"}});
  // One console address throughout (the queue belongs to it); the name
  // first leads where nothing listens, later to the console.
  const std::string port = console.url().substr(console.url().rfind(':') + 1);
  const std::string url = "http://console.test:" + port;
  // A resolve entry reads name:port:address and fixes where the client connects for that name.
  // Swapping the client therefore moves the console while the agent's URL, which the queue is tied
  // to, stays the same.
  auto reachVia = [&](const std::string& address) {
    platform::http::ClientOptions o;
    o.resolve = {"console.test:" + port + ":" + address};
    return std::make_shared<platform::http::Client>(o);
  };
  auto a = rowCountAgent(url, queue.path());

  a->client = reachVia("127.0.0.2");
  const auto counts = wire::rowCountManifestOf({{wire::postgresTableKey("public", "orders"), 7}});
  {
    platform::base::testing::LogCapture logs;
    reportBackupRowCountManifest(*a, {"sales", "postgres", std::nullopt}, kTestBackupID, path, counts);
    EXPECT_TRUE(logged(logs, "row-count manifest for sales queued for a later try"));
  }
  verify::reconcileReports(*a);
  EXPECT_TRUE(verify::reportsQueued(*a));
  // Zero requests proves that both attempts so far really went to the other address, so neither
  // scripted answer has been spent.
  EXPECT_EQ(console.count(), 0u);

  // Back, but overloaded at first: the report stays until it is taken,
  // and is not sent again afterwards.
  a->client = reachVia("127.0.0.1");
  verify::reconcileReports(*a);
  EXPECT_TRUE(verify::reportsQueued(*a));
  verify::reconcileReports(*a);
  EXPECT_FALSE(verify::reportsQueued(*a));
  verify::reconcileReports(*a);
  const auto got = console.received();
  // Two requests, the 503 and the 200, both with the same body: the queued report is sent again
  // unchanged.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/agent/backup/5f0c8d2e-2b7a-4c1e-9d3f-7a6b5c4d3e21/row-count-manifest");
    EXPECT_EQ(r.body, want);
  }
}

// An engine whose preflight answers `supports` and whose dump writes
// `dump`, then answers `fails`.
class fakeNativeEngine final : public nativeBackupEngine {
 public:
  // `fails` defaults to a good Status, so an engine built from two arguments dumps successfully.
  fakeNativeEngine(Status supports, std::string dump, Status fails = Status())
      : supports_(std::move(supports)), dump_(std::move(dump)), fails_(std::move(fails)) {}
  Status Backup(const Context&, const nativeBackupOptions& opts, Writer& out,
                native::nativeBackupResult& r) const override {
    // Counted before anything is written, so a dump that fails later still counts as one.
    backups_.fetch_add(1);
    PLM_TRY(out.write(dump_));
    // The failure comes after the dump text was written, which leaves the caller with partial
    // output to clear away. The result is still untouched at this point, so an EngineUsed seen
    // after a failed dump was set by the caller and not by this engine.
    if (!fails_.ok()) return fails_;
    r.EngineUsed = "native-library";
    // The database name is put into the version so that a test can see that the options passed in
    // were those of the chosen database.
    r.EngineVersion = "pellomar-nativeengine module=pellomar@devel db=" + opts.DatabaseName;
    return Status();
  }
  Status Supports(const Context&, const nativeBackupOptions&) const override { return supports_; }
  int backups() const { return backups_.load(); }

 private:
  Status supports_;
  std::string dump_;
  Status fails_;
  // Mutable because Backup is const in the interface, and atomic so that the count holds whichever
  // thread runs the dump.
  mutable std::atomic<int> backups_{0};
};

TEST(EngineChoice, APassingPreflightTakesTheNativeRoadWhoseFailureIsFinal) {
  ScratchDir tmp;
  const std::string dump = "CREATE DATABASE `shop`;\nUSE `shop`;\nCREATE TABLE `t` (a int);\n";
  struct Case {
    const char* name;
    const char* mode;
    Status supports;
    Status fails;
    const char* err;  // empty: the native dump succeeds
    const char* engineUsed;
  } cases[] = {
      {"prefer, native dump", "prefer", Status(), Status(), "", "native-library"},
      {"require, native dump", "require", Status(), Status(), "", "native-library"},
      {"prefer, the native dump fails: no fallback", "prefer", Status(),
       errorf("%w: nativeengine: connection failed: mysql://u:pw@db", Error(errNativeEngineUnavailable)),
       "native engine backup: native engine unavailable: nativeengine: connection failed: mysql://redacted@db",
       "native-library"},
      {"prefer, a preflight failure of another kind: no fallback", "prefer", Error("probe said TOKEN=abc"), Status(),
       "native engine preflight: probe said TOKEN=[redacted]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = testing::roadAgent("http://127.0.0.1:1", testing::processEnvWith("TMPDIR", tmp.path()));
    a->cfg.NativeEngineMode = c.mode;
    const fakeNativeEngine engine(c.supports, dump, c.fails);
    backupExecutionResult r;
    Status st =
        executePellomarBackupWithMetadata(*a, Context::background(), {"shop", "mysql", std::nullopt}, engine, r);
    // Checked before success and failure part ways, because a dump that failed midway must still
    // name its engine. It is empty only in the row whose preflight failed, where no dump was
    // begun.
    EXPECT_EQ(r.EngineUsed, c.engineUsed);
    EXPECT_EQ(r.EngineFallbackReason, "");
    if (*c.err != '\0') {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
      // The partial dump is not handed on. Together with the scan after the loop this shows that
      // it was also deleted.
      EXPECT_TRUE(r.Path.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.EngineVersion, "pellomar-nativeengine module=pellomar@devel db=shop");
    // Stored compressed by the agent's default (zstd).
    EXPECT_TRUE(r.Path.ends_with(".sql.zst")) << r.Path;
    auto text = rowcount::openMySQLDumpReader(r.Path);
    ASSERT_TRUE(text.ok()) << text.error().message();
    // Read back through the dump reader, the text no longer has the CREATE DATABASE and USE lines
    // the engine wrote; the table statement is all that is left of the three.
    EXPECT_EQ(platform::io::read_all(**text, 1 << 20).value_or(""), "CREATE TABLE `t` (a int);\n");
    // Drops the reader before the file under it is removed.
    text->reset();
    EXPECT_EQ(engine.backups(), 1);
    // A successful dump belongs to the caller, so the test deletes it; otherwise the scan below
    // would take it for a leftover.
    std::filesystem::remove(r.Path);
  }
  // Nothing was left in the work directory by any of them.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

TEST(RunOneBackup, RequireWithoutAnEngineReportsTheFailedPreflight) {
  ScratchDir tmp;
  // The first answer lets the backup start and gives its id, and the second accepts the completion
  // report that tells of the failure.
  ScriptedConsole console({{201, std::string(R"({"decision":"proceed","id":")") + kTestBackupID + "\"}"}, {200, "{}"}});
  auto a = testing::roadAgent(console.url(), testing::processEnvWith("TMPDIR", tmp.path()));
  a->cfg.NativeEngineMode = "require";
  const backupOutcome o = runOneBackup(*a, Context::background(), {"shop", "sqlite", std::nullopt});
  // With neither flag set the outcome means failed, which is how the cycle counts it further down.
  // Skipped would hide the failure from that count.
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(o.skipped);
  // The report of the failed preflight follows the registration.
  const auto got = console.received();
  ASSERT_FALSE(got.empty());
  // The last request is taken and not a fixed position, so the test depends only on the completion
  // report coming at the end.
  EXPECT_EQ(got.back().path, "/api/v1/agent/backup/complete");
  auto c = wire::decodeBackupCompletion(got.back().body);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->status, "failed");
  EXPECT_EQ(c->error, "native engine preflight: native engine unsupported: sqlite");
  // No engine ran, so none is named, and require mode never falls back, so there is no fallback
  // reason to give.
  EXPECT_EQ(c->engine_used, "");
  EXPECT_EQ(c->engine_fallback_reason, "");
}

TEST(ReadPrivilege, MissingRelationsAreTheTrimmedNonEmptyLines) {
  // Each line is trimmed of spaces, tabs and carriage returns and dropped if nothing remains.
  // Spaces inside quotes survive, as in sales."Line Items", the order is kept, and the last line
  // needs no newline.
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n  \n\t\n", {}},
      {"public.orders\n", {"public.orders"}},
      {"  sales.\"Line Items\"  \n\npublic.a\r\n public.b", {"sales.\"Line Items\"", "public.a", "public.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseReadPrivilegeMissing(c.in), c.want);
  }
}

// --- Start decision -------------------------------------------------------

TEST(StartDecision, AnswersOfTheConsole) {
  // A known decision in the body outranks the HTTP status, so 404, 409 and 410 are good answers
  // when they carry one. An id without a decision counts as proceed, but proceed without an id is
  // an error. For an unknown decision the status settles the message: 200 gives "empty backup_id",
  // 503 gives "HTTP 503".
  struct Case {
    const char* what;
    Answer answer;
    const char* decision;  // empty: an error
    const char* id;
    const char* error;
  } cases[] = {
      {"proceed", {201, R"({"decision":"proceed","id":"b-1","reason":"scheduled"})"}, "proceed", "b-1", ""},
      {"an id without a decision", {200, R"({"id":"b-2"})"}, "proceed", "b-2", ""},
      {"proceed without an id",
       {201, R"({"decision":"proceed"})"},
       "",
       "",
       "request /api/v1/agent/backup/start: empty backup_id for proceed"},
      {"skip-clean with 409",
       {409, R"({"decision":"skip-clean","reason":"backup_schedule_window"})"},
       "skip-clean",
       "",
       ""},
      {"skip-permanent with 410",
       {410, R"({"decision":"skip-permanent","reason":"database_archived"})"},
       "skip-permanent",
       "",
       ""},
      {"register-if-allowed with 404", {404, R"({"decision":"register-if-allowed"})"}, "register-if-allowed", "", ""},
      {"only an error key",
       {404, R"({"error":"database not found"})"},
       "",
       "",
       "request /api/v1/agent/backup/start: HTTP 404"},
      {"an unknown decision below 400",
       {200, R"({"decision":"later"})"},
       "",
       "",
       "request /api/v1/agent/backup/start: empty backup_id"},
      {"an unknown decision with 503",
       {503, R"({"decision":"later"})"},
       "",
       "",
       "request /api/v1/agent/backup/start: HTTP 503"},
      {"a blank body", {500, "  \n"}, "", "", "request /api/v1/agent/backup/start: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({c.answer});
    auto a = link::testing::testAgent(console.url());
    auto d = startBackupDecision(*a, "shop");
    if (*c.decision == '\0') {
      // On failure the whole message is compared, as it must name the request path as well as the
      // cause.
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->decision, c.decision);
      EXPECT_EQ(d->backupID, c.id);
    }
    auto got = console.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/v1/agent/backup/start");
    // The exact body also proves that no request_id key is sent when the caller gives no request.
    EXPECT_EQ(got[0].body, R"({"database_name":"shop"})");
    EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(got[0].headers.get("X-API-Key"), "install-key");
  }

  // A backup for an on-demand request names it.
  ScriptedConsole named({{201, R"({"decision":"proceed","id":"b-1"})"}});
  auto forRequest = link::testing::testAgent(named.url());
  ASSERT_TRUE(startBackupDecision(*forRequest, "shop", "7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6").ok());
  ASSERT_EQ(named.count(), 1u);
  // The request id follows the database name as a second key; the rest of the body is the same as
  // for a scheduled backup.
  EXPECT_EQ(named.received()[0].body,
            R"({"database_name":"shop","request_id":"7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6"})");

  // A body that is not JSON, and a console that is not there.
  ScriptedConsole html({{200, "<html>"}});
  auto a = link::testing::testAgent(html.url());
  auto d = startBackupDecision(*a, "shop");
  ASSERT_FALSE(d.ok());
  // Only the start is compared, since the rest is the parser's own wording. The same goes for the
  // network error below.
  EXPECT_THAT(d.error().message(), ::testing::StartsWith("request /api/v1/agent/backup/start: decode: "));
  auto gone = link::testing::testAgent("http://127.0.0.1:1");
  auto e = startBackupDecision(*gone, "shop");
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("request /api/v1/agent/backup/start: http client: "));
}

TEST(RunOneBackup, DecisionsWithoutADumpSendNoReport) {
  // `script` holds the answers in request order and `requests` how many must be used. In the third
  // row the start gets 404 with register-if-allowed, the registration gets 200, and the second
  // start gets 409: three requests. A skip-clean at that stage is a failure, while the same
  // decision on the first start is a skip. A registration refused because another agent has the
  // database is a skip too.
  struct Case {
    const char* what;
    std::vector<Answer> script;
    bool skipped;
    const char* log;
    size_t requests;
  } cases[] = {
      {"skip-clean",
       {{409, R"({"decision":"skip-clean","reason":"backup_schedule_window"})"}},
       true,
       "skipping backup for shop: backup_schedule_window",
       1},
      {"skip-permanent",
       {{410, R"({"decision":"skip-permanent","reason":"gone"})"}},
       true,
       "skipping backup for shop permanently: gone",
       1},
      {"registered, then skip-clean",
       {{404, R"({"decision":"register-if-allowed"})"}, {200, "{}"}, {409, R"({"decision":"skip-clean"})"}},
       false,
       "backup for shop not started after register retry: decision=skip-clean reason=",
       3},
      {"registration refused: another agent's",
       {{404, R"({"decision":"register-if-allowed"})"}, {409, R"({"error":"assigned to a different agent"})"}},
       true,
       "skipping shop: assigned to a different agent",
       2},
      {"start failed", {{500, R"({"error":"boom"})"}}, false, "could not start backup for shop: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console(c.script);
    auto a = link::testing::testAgent(console.url());
    platform::base::testing::LogCapture logs;
    const backupOutcome o = runOneBackup(*a, Context::background(), {"shop", "postgresql", std::nullopt});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.skipped, c.skipped);
    EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(console.count(), c.requests);
    // The request count alone could not tell a completion report from another request, so the
    // paths are checked as well.
    for (const auto& r : console.received()) EXPECT_NE(r.path, "/api/v1/agent/backup/complete");
  }
}

TEST(CleanupUploadedBackupFile, RemovesQuietlyAndWarnsOnOtherFailures) {
  ScratchDir tmp;
  const std::string f = tmp.write("dump.sql", "x");
  // One capture covers all the calls: the first three must log nothing, so the warning found at
  // the end can only come from the directory.
  platform::base::testing::LogCapture logs;
  // The path is trimmed before use, so the padded name still removes the file. A blank one is
  // passed over without a warning.
  cleanupUploadedBackupFile("  " + f + "\n");
  EXPECT_NE(::access(f.c_str(), F_OK), 0);
  cleanupUploadedBackupFile(f);  // already gone: no warning
  cleanupUploadedBackupFile("   ");
  EXPECT_THAT(logs.lines(), IsEmpty());
  // A directory cannot be unlinked.
  cleanupUploadedBackupFile(tmp.path());
  // The text after the last colon is the system's reason and is left out of the comparison.
  EXPECT_TRUE(logged(logs, "warning: could not remove uploaded backup file " + tmp.path() + ": "));
}

// --- Upload ---------------------------------------------------------------

// Keeps the body of an upload, or refuses it at once without reading it.
class UploadConsole {
 public:
  // 0 means accept; any other value is the HTTP status given to each upload. The handler runs on
  // the server's side while the test reads through the accessors, which is why both take the
  // mutex.
  explicit UploadConsole(int refuse = 0)
      : refuse_(refuse), server_([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          if (refuse_ != 0) {
            w.write_header(refuse_);
            (void)w.write("no room");
            return;
          }
          // Lifts the server's own body limit, leaving the 64 MiB cap of the next line as the only
          // bound, far above the 5 MiB and 3 MiB dumps used here.
          r.set_body_limit(platform::http::kNoBodyLimit);
          auto body = r.read_body(size_t{64} << 20);
          // The lock is taken after the body has been read, so an accessor does not wait for an
          // upload in progress.
          std::lock_guard l(mu_);
          path_ = r.path();
          // A request without a Content-Length is taken to be chunked.
          chunked_ = !r.content_length().has_value();
          // A body that breaks off before its proper end fails to read and is kept as an empty
          // string. The tests rely on this to tell a cut upload from a whole one.
          body_ = body.ok() ? *body : "";
          w.write_header(body.ok() ? 200 : 500);
          (void)w.write("{}");
        }) {}
  std::string url() const { return "http://" + server_.address(); }
  std::string body() {
    std::lock_guard l(mu_);
    return body_;
  }
  std::string path() {
    std::lock_guard l(mu_);
    return path_;
  }
  bool chunked() {
    std::lock_guard l(mu_);
    return chunked_;
  }

 private:
  const int refuse_;
  std::mutex mu_;
  std::string body_, path_;
  bool chunked_ = false;
  // Must stay the last member. Members are built in order and destroyed in reverse, so the mutex
  // and strings that the handler uses exist before the server starts and outlive it.
  test::LoopbackServer server_;
};

// What the console stored is the artifact of `plain`, sent chunked, and
// the upload named its size and digest.
void expectStored(const link::AgentClient& a, UploadConsole& console, const uploadResult& r, const std::string& plain) {
  const std::string stored = console.body();
  EXPECT_EQ(console.path(), "/api/v1/agent/backup/" + std::string(kTestBackupID) + "/upload");
  EXPECT_TRUE(console.chunked());
  // The size is checked twice: against the bytes that arrived, and against what the encryption
  // foretells from the plain size alone. The two differ if either the stream or the forecast is
  // off.
  EXPECT_EQ(r.storedSize, static_cast<int64_t>(stored.size()));
  EXPECT_EQ(r.storedSize, a.encryption->prepareEncryption(static_cast<int64_t>(plain.size()))->storedSize);
  // The digest is over the encrypted bytes as stored, not over the dump.
  EXPECT_EQ(r.artifactSHA256, platform::crypto::sha256_hex(stored));
  platform::io::StringReader src(stored);
  auto dec = a.encryption->newDecryptReader(src);
  ASSERT_TRUE(dec.ok());
  auto back = platform::io::read_all(**dec, size_t{64} << 20);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(*back == plain);
}

TEST(Upload, StreamsTheEncryptedDumpAndNamesItsSizeAndDigest) {
  // The dump is 5,255,225 bytes. Being odd, that size is no multiple of a power-of-two chunk, so
  // the last chunk is a partial one.
  ScratchDir tmp;
  // Several encryption chunks and more than the pipe holds.
  auto plain = platform::crypto::random_bytes((size_t{5} << 20) + 12345);
  ASSERT_TRUE(plain.ok());
  const std::string dump = tmp.write("dump.sql.zst", *plain);
  UploadConsole console;
  auto a = testing::roadAgent(console.url(), {});
  auto r = uploadBackupSinglePart(*a, kTestBackupID, dump);
  ASSERT_TRUE(r.ok()) << r.error().message();
  expectStored(*a, console, *r, *plain);
}

TEST(Upload, AStreamedArtifactEndsOnlyWhenItsProducerSaysItIsWhole) {
  auto plain = platform::crypto::random_bytes((size_t{3} << 20) + 7);
  ASSERT_TRUE(plain.ok());
  const Error cut("mariadb-dump: exit status 2: Lost connection");
  // In all three rows the producer first writes every byte, so the byte count cannot tell them
  // apart; only what it does after the last byte differs. `end` and `raise` are not combined, and
  // `raise` is looked at first.
  struct Case {
    const char* what;
    std::optional<Error> end;  // the producer's verdict after all its bytes
    bool raise;                // it raises instead
  } cases[] = {{"whole", std::nullopt, false}, {"failed after its bytes", cut, false}, {"raised", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadConsole console;
    auto a = testing::roadAgent(console.url(), {});
    // The return type is written out because the body returns both an Error and a Status, from
    // which a lambda could not deduce one type.
    auto produce = [&](platform::io::Writer& w) -> Status {
      // substr shortens the last piece by itself: 3,145,735 bytes make 31 pieces of 100,000 and
      // one of 45,735.
      for (size_t i = 0; i < plain->size(); i += 100000) PLM_TRY(w.write(std::string_view(*plain).substr(i, 100000)));
      if (c.raise) throw std::runtime_error("fault in the dump");
      if (c.end) return *c.end;
      return Status();
    };
    if (c.raise) {
      // The fault reaches the caller's task, where the run's guard is.
      EXPECT_THROW((void)uploadBackupStreamed(*a, kTestBackupID, base::kHour, produce), std::runtime_error);
      // Holds whether or not the console's handler has finished, since the kept body starts empty
      // and a cut one is stored as empty.
      EXPECT_EQ(console.body(), "");
      continue;
    }
    auto r = uploadBackupStreamed(*a, kTestBackupID, base::kHour, produce);
    if (c.end) {
      // Every byte was sent, but the body never ended: the console keeps
      // nothing, and the producer's failure is what the upload says.
      ASSERT_FALSE(r.ok());
      // The producer's message is passed on whole behind the step name, in place of the broken
      // connection that it caused.
      EXPECT_EQ(r.error().message(), "upload: " + cut.message());
      EXPECT_EQ(console.body(), "");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    expectStored(*a, console, *r, *plain);
  }
}

TEST(Upload, FailuresNameTheirStep) {
  ScratchDir tmp;
  const std::string dump = tmp.write("dump.sql", std::string(size_t{3} << 20, 'x'));
  UploadConsole refusing(507);
  auto a = testing::roadAgent(refusing.url(), {});
  // The answer comes before the body is read: the upload ends, not hangs.
  auto r = uploadBackupSinglePart(*a, kTestBackupID, dump);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("upload: "));

  // Uses the agent of the refusing console again: the prefix is what separates a file that cannot
  // be opened from an upload that was turned away.
  auto missing = uploadBackupSinglePart(*a, kTestBackupID, tmp.path() + "/gone.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open backup file: "));

  auto gone = testing::roadAgent("http://127.0.0.1:1", {});
  auto unreachable = uploadBackupSinglePart(*gone, kTestBackupID, dump);
  ASSERT_FALSE(unreachable.ok());
  // Both the step and the client's own prefix are kept, so the message shows that it was the
  // upload's PUT that found no console.
  EXPECT_THAT(unreachable.error().message(), ::testing::StartsWith("upload: http client: PUT "));
}

// --- Completion and its queue --------------------------------------------

wire::backupCompletion report(std::string id, std::string status, std::string error = "") {
  // Only the id, status and error vary. The rest is fixed, so a second call with the same
  // arguments gives an equal report, and tests can build the expected JSON anew and compare it
  // with what the console received.
  wire::backupCompletion c;
  c.backup_id = std::move(id);
  c.status = std::move(status);
  c.size_bytes = 4242;
  c.duration_ms = 1500;
  c.error = std::move(error);
  c.engine_used = "pg_dump";
  c.engine_version = "pg_dump (PostgreSQL) 15.8";
  return c;
}

// The ids differ only in the last digit, but queue files are named by the hash of the id, so their
// order in a listing says nothing about the order of the ids.
constexpr const char* kID1 = "0b7e5bd0-4f0e-4f3c-9a51-5d1d8f0c1a01";
constexpr const char* kID2 = "0b7e5bd0-4f0e-4f3c-9a51-5d1d8f0c1a02";

// Google Test builds a new fixture for each test, so every one starts with an empty queue
// directory and a clock without recorded sleeps.
class CompletionQueueTest : public ::testing::Test {
 protected:
  // Two agents made with the same URL share the same queue, which lets a test stand in for a
  // restart by building a second one.
  std::unique_ptr<link::AgentClient> agent(const std::string& url) {
    return testing::roadAgent(url, testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", queue_.path()));
  }
  // Dereferences the result without a check, so it is meant for agents whose queue directory is
  // set, as agent() does.
  std::string instanceDir(const link::AgentClient& a) { return *backupCompletionQueueDir(a); }

  ScratchDir queue_;
  link::testing::InstantClock clock_{TimePoint{}};
  link::testing::FixedRandom random_{0};
  // Built from the clock and the random source, so it must be declared after both. Waits go to
  // that clock, which records them and lets the tests run through the whole schedule without
  // delay.
  completionRetry retry_ = testing::instantRetry(clock_, random_);
};

TEST_F(CompletionQueueTest, RetriesServerErrorsThenDelivers) {
  ScriptedConsole console({{503, ""}, {503, ""}, {503, ""}, {200, "{}"}});
  auto a = agent(console.url());
  Status st = completeBackupWithMetadataAndRetry(*a, report(kID1, "success"), retry_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(console.count(), 4u);
  // Four attempts have three waits between them: 200 ms, 1 s and 5 s. The fixed random source
  // makes the values exact.
  EXPECT_THAT(clock_.sleeps, ElementsAre(base::milliseconds(200), base::seconds(1), base::seconds(5)));
  const auto got = console.received();
  EXPECT_EQ(got[3].path, "/api/v1/agent/backup/complete");
  EXPECT_EQ(got[3].body, link::mustJSON(report(kID1, "success")));
  // The base directory itself is empty, so a report that gets through on a retry leaves not even
  // an instance directory behind.
  EXPECT_THAT(listDir(queue_.path()), IsEmpty());
}

// The console answers 503 while it cannot look at the storage the report
// names: the report outlasts the retries in the queue until it is taken.
TEST_F(CompletionQueueTest, AnOutlastingServiceUnavailableKeepsTheReportQueued) {
  const Answer unavailable{503, R"({"error":"backup artifact cannot be checked now"})"};
  // Eight equal answers cover four attempts for the first send and four for the replay; the one
  // that finally accepts is pushed later.
  ScriptedConsole console(std::vector<Answer>(8, unavailable));
  auto a = agent(console.url());
  Status st = completeBackupWithMetadataAndRetry(*a, report(kID1, "success"), retry_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(console.count(), 4u);
  // The file name comes from the backup id alone, which gives one queued report per backup.
  const std::string queued = platform::crypto::sha256_hex(kID1) + ".json";
  EXPECT_THAT(listDir(instanceDir(*a)), ElementsAre(queued));

  // Replay goes through the same four attempts as a first send, and when they all fail the file
  // stays for the next call.
  reconcileBackupCompletions(*a, retry_);
  EXPECT_EQ(console.count(), 8u);
  EXPECT_THAT(listDir(instanceDir(*a)), ElementsAre(queued));

  // The ninth answer is the first good one. It takes one request, after which the file is gone.
  console.push({200, R"({"status":"updated"})"});
  reconcileBackupCompletions(*a, retry_);
  const auto got = console.received();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[8].body, link::mustJSON(report(kID1, "success")));
  EXPECT_THAT(listDir(instanceDir(*a)), IsEmpty());
}

TEST_F(CompletionQueueTest, ARefusedReportIsQueuedAndTheLaterOneReplacesIt) {
  ScriptedConsole console({{400, R"({"error":"bad"})"}});
  auto a = agent(console.url());
  Status st = completeBackupWithMetadataAndRetry(*a, report(kID1, "failed", "upload: first"), retry_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "request /api/v1/agent/backup/complete: HTTP 400");
  EXPECT_EQ(console.count(), 1u);  // no retry of a 400

  // Same backup, newer error text. The script holds no second answer, and the test asks only that
  // this send fails too, so that it reaches the queue.
  Status again = completeBackupWithMetadataAndRetry(*a, report(kID1, "failed", "upload: second"), retry_);
  ASSERT_FALSE(again.ok());
  const std::string dir = instanceDir(*a);
  const std::string name = platform::crypto::sha256_hex(kID1) + ".json";
  EXPECT_THAT(listDir(dir), ElementsAre(name));
  // Directory and file are open to their owner only.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/" + name), 0600u);
  auto text = platform::fs::read_file(dir + "/" + name, 1 << 20);
  ASSERT_TRUE(text.ok());
  // The file holds the indented form of the later report, so nothing of the first one is left.
  EXPECT_EQ(*text, *wire::writeJSONIndented(report(kID1, "failed", "upload: second")));
}

TEST_F(CompletionQueueTest, UnreachableAndUncreatableGivesBothCauses) {
  // A regular file stands where the base directory should be, so no directory can be made below
  // it. Unlike taking away permissions, this also blocks a test running as root.
  const std::string blocker = queue_.write("not-a-dir", "file");
  auto a = testing::roadAgent("http://127.0.0.1:1", testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", blocker));
  Status st = completeBackupWithMetadataAndRetry(*a, report(kID1, "failed", "x"), retry_);
  ASSERT_FALSE(st.ok());
  // The send error comes first and the queue error is joined to it, so neither hides the other
  // when a report can be neither delivered nor kept.
  EXPECT_THAT(st.error().message(), HasSubstr("backup completion: "));
  EXPECT_THAT(st.error().message(), HasSubstr("; queue completion: create completion queue dir: "));
}

TEST_F(CompletionQueueTest, QueuesUnderTheTrimmedBaseInTheInstanceDirectory) {
  auto a = testing::roadAgent("https://console.example",
                              testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", "  " + queue_.path() + " \t"));
  // Set before the report is queued, because the machine id is part of the directory name.
  a->machineID = "m-1";
  ASSERT_TRUE(queueBackupCompletion(*a, report(kID1, "failed", "x")).ok());
  // The instance directory is named by the first 16 hex digits of a hash over console URL, a NUL
  // and machine id. The length is given by hand, 23 + 1 + 3 = 27, since the literal would
  // otherwise stop at the NUL.
  const std::string key = platform::crypto::sha256_hex(std::string("https://console.example\0m-1", 27)).substr(0, 16);
  EXPECT_THAT(listDir(queue_.path()), ElementsAre(key));
  EXPECT_THAT(listDir(queue_.path() + "/" + key), ElementsAre(platform::crypto::sha256_hex(kID1) + ".json"));
}

TEST_F(CompletionQueueTest, ReplaySendsCompleteReportsAndLeavesTheRest) {
  // Refused twice (queued), then the console takes the first replayed
  // report and refuses the second for now.
  ScriptedConsole console(
      {{400, ""}, {400, ""}, {200, "{}"}, {404, R"({"error":"backup not found or already completed"})"}});
  auto queuing = agent(console.url());
  // Two refusals with 400 put one file per id into the queue and use up the first two of the four
  // answers.
  ASSERT_FALSE(completeBackupWithMetadataAndRetry(*queuing, report(kID1, "success"), retry_).ok());
  ASSERT_FALSE(completeBackupWithMetadataAndRetry(*queuing, report(kID2, "failed", "dump: boom"), retry_).ok());
  const std::string dir = instanceDir(*queuing);
  const std::string tmpLeft = platform::crypto::sha256_hex("crashed") + ".json.tmp";
  // Three things that replay must get past are planted beside the real reports: a half-written
  // temporary file, a directory whose name ends in .json, and a .json file that does not parse.
  ASSERT_TRUE(platform::fs::write_file_atomic(dir + "/" + tmpLeft, "{\"backup_id\":", 0600).ok());
  ASSERT_TRUE(platform::fs::make_dirs(dir + "/sub.json", 0700).ok());
  const std::string broken = "0000-broken.json";
  ASSERT_TRUE(platform::fs::write_file_atomic(dir + "/" + broken, "{not json", 0600).ok());

  // The agent after a restart: the same instance, so the same queue.
  auto a = agent(console.url());
  ASSERT_TRUE(backupCompletionsQueued(*a));
  platform::base::testing::LogCapture logs;
  reconcileBackupCompletions(*a, retry_);
  auto got = console.received();
  // Two requests from queueing and two from replay. This shows that the planted entries were not
  // sent and that the 404 was not tried again.
  ASSERT_EQ(got.size(), 4u);
  got.erase(got.begin(), got.begin() + 2);
  // Compared as a set, because the test does not rely on the order in which the queued files are
  // replayed.
  std::set<std::string> bodies{got[0].body, got[1].body};
  EXPECT_EQ(bodies, (std::set<std::string>{link::mustJSON(report(kID1, "success")),
                                           link::mustJSON(report(kID2, "failed", "dump: boom"))}));
  EXPECT_TRUE(logged(logs, "warning: decode queued backup completion " + broken + ": "));

  // What stays: the refused report, the broken file, the temporary file
  // and the subdirectory.
  std::vector<std::string> left = listDir(dir);
  // The first replayed report got the 200 and is gone, the second got the 404 and stays. Which id
  // came first is worked out from the body, and the name of the remaining file follows from it.
  const bool firstWasID1 = got[0].body == link::mustJSON(report(kID1, "success"));
  const std::string refused = platform::crypto::sha256_hex(firstWasID1 ? kID2 : kID1) + ".json";
  std::vector<std::string> want{broken, refused, tmpLeft, "sub.json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(logged(logs, "reconciled queued backup completion: "));
  EXPECT_TRUE(logged(logs, "warning: replay queued backup completion "));
}

TEST_F(CompletionQueueTest, BackfillOnlyWithAKey) {
  ScriptedConsole console({{200, R"({"rows_updated":3})"}});
  auto withKey = agent(console.url());
  platform::base::testing::LogCapture logs;
  backfillKeyHash(*withKey);
  auto got = console.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/v1/agent/backfill-key-hash");
  EXPECT_EQ(got[0].body, R"({"encryption_key_hash":")" + withKey->encryption->keyIdentityHash() + "\"}");
  EXPECT_TRUE(logged(logs, "key hash backfill complete"));

  auto withoutKey = agent(console.url());
  withoutKey->cfg.EncryptionKey.clear();
  withoutKey->encryption =
      std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, "", crypto::StreamVersion::V3);
  backfillKeyHash(*withoutKey);
  // This agent talks to the same console, so a count still at 1 means that it sent nothing.
  EXPECT_EQ(console.count(), 1u);
}

// --- Cycle ----------------------------------------------------------------

databaseList names(std::initializer_list<const char*> list) {
  // Every entry is PostgreSQL without a scheduled hour, the third field being left unset.
  databaseList out;
  for (const char* n : list) out.push_back({n, "postgresql", std::nullopt});
  return out;
}

TEST(Cycle, WorkerCount) {
  // A local count wins only if it was set explicitly and is above zero: 2 set against 4 from the
  // console gives 2, but 0 set gives 4. An unset local value yields to the console, 1 becoming 4.
  // A console value of 0 is ignored, leaving 3, and with nothing usable the result is 1.
  struct Case {
    int64_t local;
    bool localSet;
    std::optional<int64_t> console;
    int want;
  } cases[] = {
      {1, false, std::nullopt, 1}, {1, false, 4, 4}, {2, true, 4, 2}, {0, true, 4, 4},
      {0, false, std::nullopt, 1}, {3, false, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.local << " " << c.localSet);
    auto a = link::testing::testAgent("http://127.0.0.1:1");
    a->cfg.BackupWorkers = c.local;
    a->localBackupWorkersSet = c.localSet;
    if (c.console) {
      link::consoleConfig cc;
      cc.parallel_jobs = *c.console;
      // Applied only when the case has a console value, so the other cases see a console
      // configuration that never arrived.
      a->consoleConfig->apply(cc);
    }
    EXPECT_EQ(backupWorkers(*a), c.want);
  }
}

TEST(Cycle, CountsOutcomesAndRunsAtMostOneWorkerPerDatabase) {
  auto a = link::testing::testAgent("http://127.0.0.1:1");
  a->cfg.BackupWorkers = 8;
  a->localBackupWorkersSet = true;
  // An empty list must return without calling the backup function, which is null here.
  EXPECT_EQ(runBackupsWith(*a, Context::background(), {}, nullptr).failures, 0);

  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::string> seen;
  // The fields of the outcome are ok and then skipped, so the empty one counts as a failure. The
  // function runs on several workers at once, hence the lock around the shared lists.
  const cycleCounts c = runBackupsWith(*a, Context::background(), names({"ok1", "fail", "skip", "ok2"}),
                                       [&](const Context&, const link::DatabaseInfo& db) {
                                         std::lock_guard l(mu);
                                         threads.insert(std::this_thread::get_id());
                                         seen.push_back(db.Name);
                                         if (db.Name == "fail") return backupOutcome{};
                                         if (db.Name == "skip") return backupOutcome{false, true};
                                         return backupOutcome{true, false};
                                       });
  EXPECT_EQ(c.failures, 1);
  EXPECT_EQ(c.skipped, 1);
  // Eight workers are allowed but there are four databases. Fewer than four threads is fine too,
  // as a quick worker may take a second database before the others start.
  EXPECT_LE(threads.size(), 4u);
  // The order in which workers finish is not fixed, so the names are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"fail", "ok1", "ok2", "skip"}));
}

TEST(Cycle, AnEndedContextHandsOutNothingMore) {
  auto a = link::testing::testAgent("http://127.0.0.1:1");
  // With one worker the databases go strictly one after another, so cancelling inside "a" happens
  // before "b" could be handed out. It also means that `ran` needs no lock.
  a->cfg.BackupWorkers = 1;
  auto [ctx, cancel] = Context::background().with_cancel();
  std::vector<std::string> ran;
  const cycleCounts c = runBackupsWith(*a, ctx, names({"a", "b", "c", "d", "e"}),
                                       [&, cancel = cancel](const Context& runCtx, const link::DatabaseInfo& db) {
                                         ran.push_back(db.Name);
                                         cancel();
                                         // The context handed to the backup ends together with the
                                         // caller's, so a running backup can notice the cancel.
                                         EXPECT_TRUE(runCtx.done());
                                         return backupOutcome{};
                                       });
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  // Only the database that ran is counted. The four that were never handed out are neither
  // failures nor skips.
  EXPECT_EQ(c.failures, 1);
  EXPECT_EQ(c.skipped, 0);
}

TEST(Cycle, AnOnDemandBackupRunsBetweenTwoDatabases) {
  auto a = link::testing::testAgent("http://127.0.0.1:1");
  // One worker makes "first" and "second" follow each other, so the only place left for the
  // on-demand backup is the gap between them.
  a->cfg.BackupWorkers = 1;
  std::atomic<bool> writerWaiting{false};
  std::vector<std::string> order;
  std::mutex mu;
  std::jthread onDemand;
  runBackupsWith(*a, Context::background(), names({"first", "second"}),
                 [&](const Context&, const link::DatabaseInfo& db) {
                   {
                     std::lock_guard l(mu);
                     order.push_back(db.Name);
                   }
                   if (db.Name == "first") {
                     onDemand = std::jthread([&] {
                       // Raised just before the lock is asked for, so the flag alone does not
                       // prove that this thread is already queued.
                       writerWaiting = true;
                       std::unique_lock w(a->backupExclusive);
                       std::lock_guard l(mu);
                       order.push_back("on-demand");
                     });
                     // Hold the shared side until the on-demand backup queues
                     // for the exclusive side.
                     while (!writerWaiting) std::this_thread::yield();
                     // Probes until a new shared lock is refused, the sign that the writer is now
                     // waiting. Each lock the probe does get is given back at once, otherwise the
                     // writer could never get in. Without this wait the worker might go on to
                     // "second" first and the order would vary.
                     while (a->backupExclusive.try_lock_shared()) {
                       a->backupExclusive.unlock_shared();
                       std::this_thread::yield();
                     }
                   }
                   return backupOutcome{true, false};
                 });
  // Joined before `order` is read, because the check below takes no lock.
  onDemand.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "on-demand", "second"}));
}

TEST(Cycle, ScheduledChoiceByHour) {
  // The third field is the scheduled hour: one database has none, one has 3 and one has 4. The
  // choice is made for hour 3.
  databaseList known = names({"none"});
  known.push_back({"at3", "mysql", 3});
  known.push_back({"at4", "mysql", 4});
  // Puts the console's entries after the known ones, which is why at3 is expected before new3.
  auto merge = [](const databaseList& base, const databaseList& console) {
    databaseList out = base;
    out.insert(out.end(), console.begin(), console.end());
    return out;
  };
  platform::base::testing::LogCapture logs;
  auto fromConsole = selectScheduledBackups(
      known,
      [] {
        return Result<databaseList>(databaseList{{"new3", "postgresql", 3}});
      },
      merge, 3);
  // The hour filter applies to both sources: at3 comes from the known list and new3 from the
  // console, while the entry for hour 4 and the one without an hour are left out.
  ASSERT_EQ(fromConsole.size(), 2u);
  EXPECT_EQ(fromConsole[0].Name, "at3");
  EXPECT_EQ(fromConsole[1].Name, "new3");
  EXPECT_THAT(logs.lines(), IsEmpty());

  // When the refresh fails the known list is filtered alone, so due backups still run while the
  // console is away. The warning must stem from this call, as the log was empty just before it.
  auto lastKnown = selectScheduledBackups(
      known, [] { return Result<databaseList>(Error("connection refused")); }, merge, 3);
  ASSERT_EQ(lastKnown.size(), 1u);
  EXPECT_EQ(lastKnown[0].Name, "at3");
  EXPECT_TRUE(logged(logs,
                     "scheduled backup: cloud refresh failed (connection refused); filtering last-known "
                     "database list"));
}

}  // namespace
}  // namespace pellomar::agent::road
