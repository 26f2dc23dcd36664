// The backup road under SIGKILL and cut connections. Each round backs up
// one seeded database (PostgreSQL or MariaDB) once, through the console or
// written directly onto the directory target, or onto the S3 server, and
// breaks the run: the agent or the console dies at one of its crash points
// (platform/base/crash_point.hpp: the backup started; the console's
// temporary file half written; the artifact renamed into place; the
// artifact stored but not reported; the completion changed but not
// committed; the completion committed but not answered; a queued report
// delivered again but not yet taken off the queue), or is killed from
// outside at a random delay after the dump began to stream, or a server
// of the road dies at such a delay (the console's PostgreSQL, the
// customer PostgreSQL that holds "app", the customer MariaDB that holds
// "shop", the S3 server; each one of the test's own, so that no other
// test loses its server), or the proxy between agent and console
// (cutting_proxy.hpp) cuts a connection at a random byte, or black-holes
// it there for a while before the cut. What was killed is started again,
// the agent runs once more, the console's job watchdog passes, and then
// every invariant of the stored backups must hold:
//
//   stored-success   every "success" row has its artifact under its final
//                    name, with the recorded size and the recorded
//                    SHA-256 (hashed here from the stored bytes), and it
//                    decrypts in full with the agent's key;
//   no-stray-file    every file of the tenant's directory is the artifact
//                    of a row, or a writer's temporary file of an artifact
//                    whose broken run killed that writer; every object on
//                    the S3 server is the artifact of a row; the agent's
//                    work directory is empty; the customer servers hold
//                    no database but the test's own (no throwaway one
//                    of a verification);
//   unfinished       after a pass of the console's job watchdog on a
//                    clock past its limit, no backup is "pending" or
//                    "running"; one that did not finish is "failed" or
//                    "cancelled" with a reason, the watchdog's only when a
//                    broken run made it; never "success";
//   retry            the run after the break backs the database up;
//   queue-drained    no completion report is left queued after it;
//   final-stays      a "success" or "failed" row keeps its state, size
//                    and reason in every later round;
//   reports-once     the completion counter holds one count per row a
//                    report finished, however often its report arrived;
//   audit-chain      the tenant's audit chain verifies;
//   restores         every success of the round restores into a fresh
//                    database, and the restored copy has the tables and
//                    rows of the row-count manifest recorded with the
//                    backup, which is what the test seeded.
//
// The restore into a new database has rounds of its own (its invariants
// are listed with checkRestoreRoad below): a daemon claims the job and is
// killed while it holds the claim, or the console, the console's
// PostgreSQL or the server that receives the copy is killed, or the link
// is cut or stalled at a drawn byte, or the console's answer to the claim
// is lost on the way; the daemon is started again if it died, and the job
// must end by the agent's own report. Drills of a stored backup and the
// restore tests a user asks for have rounds of the same kind (their
// invariants are listed with checkDrillRoad and checkRestoreTestRoad).
//
// Rounds are seeded: round i takes entry i of the point list and draws
// the database, the path and the delay from its seed, the first seed plus
// i; every round prints its plan, a failed one how to run it again.
// PELLOMAR_FAULT_SEED sets the first seed (default fixed, so the suite is
// repeatable), PELLOMAR_FAULT_ROUNDS the rounds on each target (default
// six on the directory and two on S3, which reach every victim;
// bench/faults/run asks for many), PELLOMAR_FAULT_RESTORE_ROUNDS the
// restore rounds (default five) and PELLOMAR_FAULT_RESTORE_VICTIM one
// victim for all of them; PELLOMAR_FAULT_DRILL_ROUNDS and
// PELLOMAR_FAULT_DRILL_VICTIM the same for drills,
// PELLOMAR_FAULT_RESTORETEST_ROUNDS and PELLOMAR_FAULT_RESTORETEST_VICTIM
// for restore tests.
// A kill from outside falls at the drawn share (the drawn delay over
// PELLOMAR_FAULT_MAX_DELAY_MS) of the shortest whole run of the same road
// seen so far, counted from the line after which the dump streams; before
// any was seen, at the drawn delay. It still falls by timing, so a rerun
// takes the same plan but not necessarily the same byte. PELLOMAR_FAULT_VERBOSE prints
// the log of every broken run.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/core/server_core.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/faults/cutting_proxy.hpp"
#include "test/faults/mariadb_process.hpp"
#include "test/faults/s3rver_process.hpp"
#include "test/support/pg_cluster.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The rows seeded into "app" and "shop", and the longest delay of a kill
// from outside: small for the suite, large in the bench
// (PELLOMAR_FAULT_APP_ROWS, PELLOMAR_FAULT_SHOP_ROWS,
// PELLOMAR_FAULT_MAX_DELAY_MS), where a dump, an upload and a verification
// each take seconds and a timed kill lands inside them.
int64_t appRows() { return static_cast<int64_t>(envNumber("PELLOMAR_FAULT_APP_ROWS", 20000)); }
int64_t shopRows() { return static_cast<int64_t>(envNumber("PELLOMAR_FAULT_SHOP_ROWS", 3000)); }
uint64_t maxDelayMs() { return std::max<uint64_t>(1, envNumber("PELLOMAR_FAULT_MAX_DELAY_MS", 300)); }
// What the job watchdog writes on a backup it fails.
constexpr const char* kWatchdogReason = "timed out: no completion from the agent";

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The lowercase hex SHA-256 of the file's bytes, read here and not by the
// product's code.
Result<std::string> fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open %s", path);
  platform::crypto::Sha256 h;
  std::vector<char> buf(size_t{1} << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return errorf("read %s", path);
  return platform::crypto::digest_hex(h.finish());
}

constexpr const char* kReplayedPoint = "agent.completion.replayed";

// Where a round breaks the road: a crash point of the victim
// (platform/base/crash_point.hpp), or, with no point, a SIGKILL from outside
// at a random delay after the stream began; the victims "consoledb",
// "customerdb", "customermariadb" and "s3server" are servers, killed and
// started again at once, as their service manager would; the victim
// "link" is the agent's connection to the console, cut by the proxy every
// agent talks through, at a random byte of what a whole run of the same
// database and path sent and received; the victim "stall" is the same
// connection gone silent at such a byte, as through a route that drops
// its packets, for a drawn while before it is cut.
struct faultPoint {
  const char* victim;
  const char* point;
  bool throughConsole;  // only the console's upload reaches the point
};
// In the order the rounds take them, so that the suite's few rounds cover
// the first ones.
constexpr faultPoint kFaultPoints[] = {
    {"console", "console.upload.partial", true},  // temporary file half written
    // The console dies with the row committed and the answer not sent, the
    // agent queues the report, and a later agent dies between delivering it
    // again and taking it off the queue: the report arrives three times.
    {"agent", kReplayedPoint, false},
    {"link", "", false},                             // a connection to the console cut at a random byte
    {"consoledb", "", false},                        // the console's database server mid-road
    {"customerdb", "", false},                       // the server being dumped ("app")
    {"console", "console.backup.recorded", false},   // row changed, count and commit not done
    {"agent", "", false},                            // anywhere in dump, compression, encryption, upload
    {"console", "console.backup.completed", false},  // row committed, answer not sent
    {"agent", "agent.stored", false},                // artifact stored, completion not sent
    {"console", "console.upload.stored", true},      // artifact renamed, upload not answered
    {"agent", "agent.dump", false},                  // backup started, nothing written
    {"console", "", false},
    {"stall", "", false},            // a connection to the console black-holed at a random byte, then cut
    {"customermariadb", "", false},  // the server being dumped ("shop")
};

// On the S3 target the agent writes through a presigned URL, so only the
// points on its side and the completion are on the road.
constexpr faultPoint kS3FaultPoints[] = {
    {"s3server", "", false},
    {"agent", "", false},
    {"console", "console.backup.completed", false},
    {"agent", "agent.stored", false},
    {"agent", "agent.dump", false},
    {"console", "", false},
    {"console", "console.backup.recorded", false},
    {"link", "", false},
    {"consoledb", "", false},
    {"stall", "", false},
    {"customermariadb", "", false},
};

// What one round does, drawn from its number and seed.
struct plan {
  uint64_t seed = 0;
  faultPoint fault{};
  bool s3 = false;      // onto the S3 server, else the directory target
  bool direct = false;  // the agent writes onto the target itself
  std::string database;
  int delayMs = 0;      // of a kill from outside
  int cutPerMille = 0;  // of a cut link, where in the bytes of a whole run
  int holdMs = 0;       // of a stalled link, how long before it is cut
  std::string road() const { return database + (s3 ? " s3" : direct ? " direct" : " console"); }
  bool stallsLink() const { return std::string_view(fault.victim) == "stall"; }
  // The directory target's file system holds only a drawn share
  // (cutPerMille) of the artifact's bytes more than it already does.
  bool fillsDisk() const { return std::string_view(fault.victim) == "disk"; }
  bool cutsLink() const { return std::string_view(fault.victim) == "link" || stallsLink(); }
  std::string text() const {
    return strf("seed=%d database=%s target=%s path=%s victim=%s point=%s ", seed, database, s3 ? "s3" : "directory",
                direct ? "direct" : "console", fault.victim,
                *fault.point   ? fault.point
                : stallsLink() ? "(stall)"
                : cutsLink()   ? "(cut)"
                : fillsDisk()  ? "(full)"
                               : "(timed)") +
           (stallsLink()  ? strf("at=%d/1000 hold=%dms", cutPerMille, holdMs)
            : cutsLink()  ? strf("at=%d/1000", cutPerMille)
            : fillsDisk() ? strf("room=%d/1000", cutPerMille)
                          : strf("delay=%dms", delayMs));
  }
};

plan planFor(bool s3, uint64_t round, uint64_t seed) {
  std::mt19937_64 rng(seed);
  plan p;
  p.seed = seed;
  p.s3 = s3;
  p.fault = s3 ? kS3FaultPoints[round % std::size(kS3FaultPoints)] : kFaultPoints[round % std::size(kFaultPoints)];
  p.direct = s3 || (!p.fault.throughConsole && rng() % 2 == 0);
  p.database = rng() % 2 == 0 ? "app" : "shop";
  // Only "app" lives on the server of the test's own.
  if (std::string_view(p.fault.victim) == "customerdb") p.database = "app";
  if (std::string_view(p.fault.victim) == "customermariadb") p.database = "shop";
  p.delayMs = static_cast<int>(rng() % maxDelayMs());
  p.cutPerMille = static_cast<int>(rng() % 1000) + 1;
  p.holdMs = 500 + static_cast<int>(rng() % 4500);
  return p;
}

// A round of the filling directory target: the console's upload or the
// agent's own write in turn, either database, the room drawn.
plan diskPlanFor(uint64_t round, uint64_t seed) {
  std::mt19937_64 rng(seed);
  plan p;
  p.seed = seed;
  p.fault = {"disk", "", false};
  p.direct = round % 2 == 1;
  p.database = rng() % 2 == 0 ? "app" : "shop";
  p.cutPerMille = static_cast<int>(rng() % 1000) + 1;
  return p;
}

// --- The two engines' archive and point-in-time roads ---
//
// PostgreSQL's WAL archiving, base backups and restores to a point in
// time, and MySQL's binlog archiving, base dumps and restores, run the
// same rounds and keep the same invariants; what differs is named here.
struct engineRoad {
  bool mysql;
  // The archive road ("<road> round <i>: ..."), a base copy in its
  // messages, and what the archive holds.
  const char* archiveRoad = mysql ? "binlog" : "wal";
  const char* baseNoun = mysql ? "base dump" : "base backup";
  const char* archived = mysql ? "binlog files" : "segments";
  // The server that holds the database, a victim of both roads.
  const char* customerServer = mysql ? "customermariadb" : "customerdb";
  // The archive road's victims in the order its rounds take them.
  std::array<const char*, 7> archiveVictims{"agent", "console", "claim", customerServer, "link", "stall", "consoledb"};
  // The daemon's log line of a base copy's claim, before the job's id.
  std::string baseClaimLine() const {
    return std::string(mysql ? "pitr-mysql-basebackup" : "pitr-basebackup") + ": claimed job ";
  }
  // What only the answer of a base copy's claim names; then the same of a
  // restore's claim, after the restore road's victims.
  const char* baseClaimAnswer = mysql ? "\"logical_engine\"" : "\"allow_existing_pgdata\"";
  std::array<const char*, 8> pitrVictims{"agent", "console", "pitrtarget", "claim",
                                         "link",  "stall",   "consoledb",  customerServer};
  const char* pitrClaimAnswer = mysql ? "\"base_gtid_executed\"" : "\"recovery_target_time\"";
  // The road of restores to a point in time, the jobs' table and their
  // type in the token API's job list.
  const char* pitrRoad = mysql ? "mysqlpitr" : "pitr";
  const char* pitrTable = mysql ? "mysql_pitr_restore_jobs" : "pitr_jobs";
  const char* pitrJobType = mysql ? "MySQL-PITR" : "PITR-Restore";
  // A restore in the messages, the agent's log prefix of one, and the
  // data directory it keeps below the restore base.
  std::string pitrNoun() const { return std::string(mysql ? "MySQL " : "") + "PITR restore"; }
  std::string pitrLabel() const { return std::string(mysql ? "mysql-" : "") + "pitr-restore"; }
  std::string dataPrefix() const { return "pellomar-" + pitrLabel() + "-"; }
  // A recovering server's socket directory there, and its program.
  const char* sockPrefix = mysql ? "pmys-sock-" : "ppg-sock-";
  const char* server = mysql ? "mariadbd" : "postgres";
  const char* database = mysql ? "shop" : "app";  // restored, and confirmed by its name
};
static constexpr engineRoad kPostgres{.mysql = false}, kMySQL{.mysql = true};
// The variable that sets the rounds ("ROUNDS") or the one victim
// ("VICTIM") of the fault road `road`.
std::string roadVariable(std::string_view road, std::string_view what) {
  std::string name = "PELLOMAR_FAULT_";
  for (char c : road) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + "_" + std::string(what);
}

// The size limit of the directory target's file system between the
// filling runs: room for every artifact the test stores.
constexpr const char* kDiskSize = "4g";

class BackupRoadUnderFaults : public AgentFixture {
 protected:
  struct row {
    std::string id, database, status, size, error, path, sha256, manifest;
  };
  // What `sql` (the tenant as $1) yields, each row as its texts; a NULL
  // is "".
  std::vector<std::vector<std::string>> texts(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto q = inst_->db().query(ctx(), sql, tenant_);
    EXPECT_TRUE(q.ok()) << q.error().message();
    if (!q.ok()) return out;
    for (const auto r : *q) {
      std::vector<std::string> fields;
      for (int i = 0; i < q->columns(); ++i) fields.push_back(r.get<std::string>(i).value_or(""));
      out.push_back(std::move(fields));
    }
    return out;
  }
  std::vector<row> rows() {
    std::vector<row> out;
    for (auto& f : texts("SELECT b.id::text, d.name, b.status, COALESCE(b.size_bytes, -1)::text, "
                         "COALESCE(b.error_message, ''), COALESCE(b.storage_path, ''), b.artifact_sha256, "
                         "COALESCE(b.row_count_manifest::text, '') FROM backups b "
                         "JOIN databases d ON d.id = b.database_id WHERE b.tenant_id = $1::uuid "
                         "ORDER BY b.created_at")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return out;
  }
  void SetUp() override {
    for (auto* server : {&consoleServer_, &customerServer_}) {
      auto started = test::PgCluster::start();
      ASSERT_TRUE(started.ok()) << started.error().message();
      *server = std::move(*started);
    }
    auto maria = faults::MariadbProcess::start();
    ASSERT_TRUE(maria.ok()) << maria.error().message();
    customerMariadb_ = std::move(*maria);
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    auto key = platform::crypto::random_hex(32);
    ASSERT_TRUE(key.ok());
    keyFile_ = inst_->dir() + "/backup.key";
    ASSERT_TRUE(platform::fs::write_file_atomic(keyFile_, *key + "\n", 0600).ok());
    ASSERT_TRUE(platform::fs::make_dirs(workDir(), 0700).ok());
    // The console comes back where the agents look for it.
    const std::string& url = inst_->console().base_url();
    port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    auto proxy = faults::CuttingProxy::start(port_);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    proxy_ = std::move(*proxy);
  }
  std::string console_server_url() override { return consoleServer_->url(); }
  // The URL of database `db` on the customer PostgreSQL of the test's own.
  std::string customerURL(const std::string& db) const {
    std::string url = customerServer_->url();
    return url.substr(0, url.rfind('/') + 1) + db;
  }
  AgentOptions agentOptions(const std::string& database, const std::string& crashAt = "") {
    AgentOptions o = once("faults-1", database);
    if (daemon_) {
      // A service that backs nothing up by itself and looks for restores
      // every second (drills and requests on every heartbeat).
      o.args.clear();
      o.env["PELLOMAR_BACKUP_INTERVAL"] = "0";
      o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
    }
    o.server = proxy_->url();
    const std::string url = customerServer_->url();
    const size_t port = url.rfind(':');
    o.env["PGHOST"] = "127.0.0.1";
    o.env["PGPORT"] = url.substr(port + 1, url.rfind('/') - port - 1);
    o.env["MYSQL_HOST"] = "127.0.0.1";
    o.env["MYSQL_PORT"] = std::to_string(customerMariadb_->port());
    o.env["MYSQL_USER"] = "root";
    // One host, one backup key, whichever run made an artifact.
    o.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = keyFile_;
    o.env["PELLOMAR_AGENT_WORK_DIR"] = workDir();
    if (!crashAt.empty()) o.env[platform::base::kCrashPointVariable] = crashAt;
    return throughConsole_ ? on_another_host(o) : o;
  }
  bool consoleAnswers() {
    auto h = inst_->console().request("GET", "/health");
    return h.ok() && h->status == 200;
  }
  // Starts the console again, armed with the crash point `armed` (empty:
  // none).
  void restartConsole(const std::string& armed) {
    inst_->kill_console();
    std::map<std::string, std::string> env = console_env();
    if (!armed.empty()) env[platform::base::kCrashPointVariable] = armed;
    Status st = inst_->start_console(port_, env);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  // A directory target is written by the agent itself when it runs on the
  // console's host; through the console, it runs as an agent of another
  // host.
  void setPath(bool direct) { throughConsole_ = !direct; }
  // The queued completion reports of the agents of this test.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path dir = inst_->dir() + "/host/agent-completions";
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".json") continue;
      // A claim token waits for the next claim of its kind, which a daemon
      // killed earlier asks only at that claim: it is queued work only once
      // it names a job that was handed out and never recorded.
      if (it->path().parent_path().filename() == "claim-tokens") {
        auto text = platform::fs::read_file(it->path().string(), 1 << 16);
        if (text.ok() && text->find("\"job_id\":\"\"") != std::string::npos) continue;
      }
      out.push_back(it->path().string());
    }
    return out;
  }
  // The name of the queued completion report of backup `id`.
  static std::string completionFile(const std::string& id) { return platform::crypto::sha256_hex(id) + ".json"; }
  bool queuedHas(const std::string& name) {
    for (const std::string& f : queued()) {
      if (!name.empty() && fs::path(f).filename() == name) return true;
    }
    return false;
  }

  // Makes the S3 test server the tenant's target for the rest of the test.
  void useS3() {
    auto server = faults::S3rverProcess::start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    s3Process_ = std::move(*server);
    s3srv_ = s3Process_->server();
    ASSERT_EQ(saveS3Target(s3srv_), "/admin/storage?success=saved");
    s3_ = true;
    s3From_ = rows().size();
  }
  // A local file with the stored bytes of backup `id`, the row at `index`;
  // "" when there are none.
  std::string stored(size_t index, const std::string& id) {
    if (auto at = storedAt_.find(id); at != storedAt_.end()) return storedCopy(at->second, id);
    if (!s3_ || index < s3From_) return artifact(id);
    const std::string file = inst_->dir() + "/" + id + ".downloaded";
    return download(tenant_ + "/" + id + ".backup", file).ok() ? file : "";
  }
  // The object `key` of the S3 test server streamed into `file`: artifacts
  // of the bench's size do not fit in memory.
  Status download(const std::string& key, const std::string& file) {
    PLM_ASSIGN_OR_RETURN(auto s3, s3Client(s3srv_));
    PLM_ASSIGN_OR_RETURN(auto object, s3->Read(ctx(), key));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return errorf("create %s", file);
    std::vector<char> buf(size_t{1} << 20);
    for (;;) {
      PLM_ASSIGN_OR_RETURN(size_t n, object->read(buf.data(), buf.size()));
      if (n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(n));
    }
    out.close();
    if (!out) return errorf("write %s", file);
    return Status();
  }

  // The keys of the tenant's objects on the S3 server.
  Result<std::vector<std::string>> s3Keys() {
    PLM_ASSIGN_OR_RETURN(auto s3, s3Client(s3srv_));
    std::vector<std::string> keys;
    PLM_TRY(s3->ListObjectsWithPrefix(ctx(), tenant_ + "/", [&](std::string_view key) {
      keys.emplace_back(key);
      return Status();
    }));
    return keys;
  }

  // One pass of the console's job watchdog over the console's database on
  // a clock set just past the longest limit a job of these agents may run
  // under (the agents' reported backup timeout and the grace, or the
  // watchdog's own longest limit): a stuck row is then one the watchdog
  // missed, not one it has yet to reach.
  // `early` sets the clock back by as much, as a watchdog would run whose
  // limit is that much too long.
  void runWatchdog(Duration early = Duration::zero()) {
    auto longest = inst_->db().query_value<int64_t>(
        ctx(), "SELECT COALESCE(max(backup_timeout_seconds), 0)::bigint FROM agents WHERE tenant_id = $1::uuid",
        tenant_);
    ASSERT_TRUE(longest.ok()) << longest.error().message();
    // Past every limit of the watchdog, so that a claimed restore counts too.
    Duration limit = base::seconds(*longest) + api::kWatchdogAgentGrace;
    for (const auto& [key, timeout] : api::watchdogTimeouts()) limit = std::max(limit, timeout);
    if (watchdog_ == nullptr) {
      const std::string dir = inst_->dir() + "/watchdog";
      ASSERT_TRUE(platform::fs::make_dirs(dir, 0700).ok());
      auto core = api::ServerCore::New(inst_->db(), config::Config{}, dir, api::BuildInfo{});
      ASSERT_TRUE(core.ok()) << core.error().message();
      watchdogCore_ = std::move(*core);
      watchdogClock_ = std::make_unique<base::FakeClock>(base::real_clock().now());
      watchdogCore_->setClock(*watchdogClock_);
      watchdog_ =
          std::make_unique<api::JobsRoutes>(*watchdogCore_, restoretodb::Store(inst_->db(), watchdogCore_->clock()),
                                            tablepitr::Store(inst_->db(), watchdogCore_->clock()));
    }
    watchdogClock_->set(base::real_clock().now() + limit + base::kMinute - early);
    watchdog_->runWatchdogCheck(ctx());
  }

  // no-stray-file on the directory target and in the agent's work
  // directory, by rules of this test's own: below the root only the
  // tenant's directory, in it only "<row id>.backup", and a writer's
  // temporary file of an artifact ("<artifact>.upload-" and six letters or
  // digits, the console's; "<artifact>.tmp-" and 16 lowercase hex digits,
  // an agent's) only for a row of a broken run that killed that writer, as
  // one that lives cleans up after itself. The work directory is empty once
  // an agent of the same instance ran to its end.
  void checkStrayFiles(const std::set<std::string>& ids) {
    static const std::regex artifactName("([0-9a-f-]{36})\\.backup");
    static const std::regex consoleTemp("([0-9a-f-]{36})\\.backup\\.upload-[A-Za-z0-9]{6}");
    static const std::regex agentTemp("([0-9a-f-]{36})\\.backup\\.tmp-[0-9a-f]{16}");
    const fs::path root = inst_->dir() + "/backups";
    std::error_code ec;
    // The console makes the root with the first artifact it stores.
    if (!fs::exists(root, ec) && !ec) return checkWorkDir();
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), root);
      if (rel == fs::path(tenant_) && it->is_directory()) continue;
      std::smatch m;
      const std::string name = it->path().filename().string();
      const bool inTenant = rel.parent_path() == fs::path(tenant_) && it->is_regular_file();
      const auto killed = [&](const char* writer) { return killedWriters_[m[1].str()].count(writer) == 1; };
      if (inTenant && std::regex_match(name, m, artifactName)) {
        EXPECT_EQ(ids.count(m[1].str()), 1u) << "no-stray-file: " << rel.string() << " is the artifact of no row";
      } else if (inTenant && std::regex_match(name, m, consoleTemp)) {
        EXPECT_TRUE(killed("console")) << "no-stray-file: " << rel.string()
                                       << " is a temporary file of the console, which no broken run killed there";
      } else if (inTenant && std::regex_match(name, m, agentTemp)) {
        EXPECT_TRUE(killed("agent")) << "no-stray-file: " << rel.string()
                                     << " is a temporary file of an agent, which no broken run killed there";
      } else {
        ADD_FAILURE() << "no-stray-file: " << rel.string() << " on the storage target is nothing a writer makes";
      }
    }
    EXPECT_FALSE(ec) << "no-stray-file: " << root.string() << ": " << ec.message();
    checkWorkDir();
  }
  void checkWorkDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(workDir(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ADD_FAILURE() << "no-stray-file: " << it->path().string() << " is left in the agent's work directory";
    }
    EXPECT_FALSE(ec) << "no-stray-file: " << workDir() << ": " << ec.message();
  }
  // The databases on a PostgreSQL server (`url` names one of them).
  static Result<std::set<std::string>> pgDatabases(const std::string& url) {
    auto [c, cancel] = Context::background().with_timeout(base::seconds(60));
    PLM_ASSIGN_OR_RETURN(platform::pg::Conn conn, platform::pg::Conn::connect(c, url));
    PLM_ASSIGN_OR_RETURN(std::string names,
                         conn.query_value<std::string>(c, "SELECT string_agg(datname, ',') FROM pg_database"));
    std::set<std::string> out;
    std::stringstream in(names);
    for (std::string n; std::getline(in, n, ',');) out.insert(n);
    return out;
  }
  // Runs `sql` in database `db` ("" for none) on the customer MariaDB of
  // the test's own; what it printed, tab-separated without column names.
  Result<std::string> ownMariadb(const std::string& db, const std::string& sql) {
    return mariadbAt(customerMariadb_->port(), db, sql);
  }
  // The same on the MariaDB of the test's own on `port`.
  static Result<std::string> mariadbAt(int port, const std::string& db, const std::string& sql) {
    platform::proc::Command cmd;
    cmd.argv = {"mariadb",    "--no-defaults", "--host", "127.0.0.1", "--port", std::to_string(port),
                "--protocol", "TCP",           "--user", "root",      "-N",     "-B"};
    if (!db.empty()) cmd.argv.push_back("--database=" + db);
    cmd.argv.insert(cmd.argv.end(), {"-e", sql});
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto [c, cancel] = Context::background().with_timeout(base::seconds(600));
    auto ran = platform::proc::run_streaming(c, cmd, out);
    if (!ran.status.ok()) return errorf("mariadb: %w: %s", ran.status.error(), ran.err);
    return out.str();
  }
  // The databases of the shared customer MariaDB, or with `own` of the
  // test's own.
  Result<std::set<std::string>> mariadbDatabases(bool own) {
    PLM_ASSIGN_OR_RETURN(std::string names,
                         own ? ownMariadb("", "SHOW DATABASES") : CustomerDatabases::mariadb_in("", "SHOW DATABASES"));
    std::set<std::string> out;
    std::stringstream in(names);
    for (std::string n; std::getline(in, n);) {
      if (!n.empty()) out.insert(n);
    }
    return out;
  }
  // The customer servers' databases as the test found them, with the ones
  // it makes itself: nothing else may be there after a round.
  void rememberDatabases() {
    auto shared = pgDatabases(CustomerDatabases::postgres_url("postgres"));
    auto maria = mariadbDatabases(false);
    auto ownMaria = mariadbDatabases(true);
    ASSERT_TRUE(shared.ok()) << shared.error().message();
    ASSERT_TRUE(maria.ok()) << maria.error().message();
    ASSERT_TRUE(ownMaria.ok()) << ownMaria.error().message();
    knownDatabases_["customer PostgreSQL"] = {"postgres", "template0", "template1", "app"};
    knownDatabases_["shared customer PostgreSQL"] = *shared;
    knownDatabases_["shared customer PostgreSQL"].insert("faults_restored_app");
    knownDatabases_["shared customer MariaDB"] = *maria;
    knownDatabases_["shared customer MariaDB"].insert("faults_restored_shop");
    knownDatabases_["customer MariaDB"] = *ownMaria;
    knownDatabases_["customer MariaDB"].insert("shop");
  }
  // no-stray-file on the customer servers: a throwaway database of a
  // verification or a drill, or a restore target, is gone once the round
  // is over, whatever the broken run left.
  void checkStrayDatabases() {
    const std::vector<std::pair<std::string, Result<std::set<std::string>>>> seen = {
        {"customer PostgreSQL", pgDatabases(customerServer_->url())},
        {"shared customer PostgreSQL", pgDatabases(CustomerDatabases::postgres_url("postgres"))},
        {"customer MariaDB", mariadbDatabases(true)},
        {"shared customer MariaDB", mariadbDatabases(false)},
    };
    for (const auto& [server, names] : seen) {
      if (!names.ok()) {
        ADD_FAILURE() << "no-stray-file: " << server << ": " << names.error().message();
        continue;
      }
      for (const std::string& n : *names) {
        EXPECT_EQ(knownDatabases_[server].count(n), 1u)
            << "no-stray-file: database " << n << " is left on the " << server;
      }
    }
  }
  // The agents' work directory, of the test's own.
  std::string workDir() const { return inst_->dir() + "/work"; }

  // Rows by table, keyed "<schema>.<table>" as the row-count manifest
  // names them (a MySQL or MariaDB table in the schema of its database).
  using tableRows = std::map<std::string, int64_t>;
  // The manifest recorded with a backup, read from its JSON here.
  static Result<tableRows> recordedManifest(const std::string& text) {
    if (text.empty()) return errorf("no row-count manifest recorded");
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("tables") || !doc["tables"].is_array()) {
      return errorf("row-count manifest %s is not one", text);
    }
    tableRows out;
    for (const auto& t : doc["tables"]) {
      if (!t.is_object() || !t.value("schema", nlohmann::json()).is_string() ||
          !t.value("table", nlohmann::json()).is_string() || !t.value("rows", nlohmann::json()).is_number_integer()) {
        return errorf("row-count manifest entry %s is not one", t.dump());
      }
      out[t["schema"].get<std::string>() + "." + t["table"].get<std::string>()] = t["rows"].get<int64_t>();
    }
    if (doc.value("table_count", int64_t{-1}) != static_cast<int64_t>(out.size())) {
      return errorf("row-count manifest %s counts other tables than it lists", text);
    }
    return out;
  }
  // The stored artifact `file` of backup `r` decrypted with the agent's key
  // and restored into a fresh database of the test's own, with the
  // database's own tools; its tables and their rows, counted there.
  Result<tableRows> restoredTables(CustomerDatabases& dbs, const row& r, const std::string& file) {
    tableRows out;
    const std::string fresh = "faults_restored_" + r.database;
    if (r.database == "app") {
      PLM_TRY(dbs.postgres(fresh));
      PLM_TRY(pipeline("\"$1\" \"$2\" \"$3\" | pg_restore --no-owner --exit-on-error -d \"$4\"",
                       {decrypt_binary(), keyFile_, file, CustomerDatabases::postgres_url(fresh)}));
      PLM_ASSIGN_OR_RETURN(
          std::string listed,
          CustomerDatabases::postgres_value(
              fresh,
              "SELECT COALESCE(string_agg(n.nspname || '.' || c.relname, ',' ORDER BY 1), '') "
              "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
              "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
              "AND n.nspname NOT LIKE 'pg_toast%'"));
      std::stringstream names(listed);
      for (std::string name; std::getline(names, name, ',');) {
        const size_t dot = name.find('.');
        PLM_ASSIGN_OR_RETURN(std::string schema, platform::pg::quote_identifier(name.substr(0, dot)));
        PLM_ASSIGN_OR_RETURN(std::string table, platform::pg::quote_identifier(name.substr(dot + 1)));
        PLM_ASSIGN_OR_RETURN(std::string n, CustomerDatabases::postgres_value(
                                                fresh, "SELECT count(*)::text FROM " + schema + "." + table));
        out[name] = std::stoll(n);
      }
      return out;
    }
    PLM_TRY(dbs.mariadb_database(fresh));
    PLM_ASSIGN_OR_RETURN(auto env, customer_server_env());
    PLM_TRY(
        pipeline("\"$1\" \"$2\" \"$3\" | zstd -dcf | mariadb --host \"$4\" --port \"$5\" --protocol TCP --user \"$6\" "
                 "--database=\"$7\"",
                 {decrypt_binary(), keyFile_, file, env["MYSQL_HOST"], env["MYSQL_PORT"], env["MYSQL_USER"], fresh}));
    PLM_ASSIGN_OR_RETURN(std::string listed,
                         CustomerDatabases::mariadb_in(fresh,
                                                       "SELECT table_name FROM information_schema.tables WHERE "
                                                       "table_schema = DATABASE() AND table_type = 'BASE TABLE'"));
    std::stringstream names(listed);
    for (std::string name; std::getline(names, name);) {
      if (name.empty()) continue;
      std::string quoted = "`";
      for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
      PLM_ASSIGN_OR_RETURN(std::string n, CustomerDatabases::mariadb_in(fresh, "SELECT count(*) FROM " + quoted + "`"));
      // The manifest names the source's schema, not the copy's.
      out[r.database + "." + name] = std::stoll(n);
    }
    return out;
  }
  // restores: every success from row `from` on restores, table by table
  // as its recorded manifest says, and that manifest is what was seeded.
  void checkRestores(size_t from) {
    const auto all = rows();
    CustomerDatabases dbs;
    for (size_t i = from; i < all.size(); ++i) {
      const row& r = all[i];
      if (r.status != "success") continue;
      const std::string what = "restores: " + r.database + " " + r.id;
      auto recorded = recordedManifest(r.manifest);
      if (!recorded.ok()) {
        ADD_FAILURE() << what << ": " << recorded.error().message();
        continue;
      }
      EXPECT_EQ(*recorded, seeded_[r.database]) << what << ": the recorded manifest is not what the database held";
      const std::string file = stored(i, r.id);
      auto restored = restoredTables(dbs, r, file);
      if (!restored.ok()) {
        ADD_FAILURE() << what << " does not restore: " << restored.error().message();
        continue;
      }
      for (const auto& [table, n] : *recorded) {
        auto got = restored->find(table);
        if (got == restored->end()) {
          ADD_FAILURE() << what << ": the restored copy has no table " << table;
        } else {
          EXPECT_EQ(got->second, n) << what << ": rows of " << table << " in the restored copy";
        }
      }
      for (const auto& [table, n] : *restored) {
        EXPECT_EQ(recorded->count(table), 1u) << what << ": the restored copy has table " << table << " (" << n
                                              << " rows) that its manifest does not name";
      }
    }
  }
  // What the test seeded, by database, as a manifest names it.
  std::map<std::string, tableRows> seeded_;

  // The tenant's count of recorded completions with `result`.
  int64_t completionCount(const std::string& result) {
    auto n = inst_->db().query_value<int64_t>(ctx(),
                                              "SELECT COALESCE(sum(value), 0)::bigint FROM metric_counters "
                                              "WHERE tenant_id = $1::uuid AND name = 'pellomar_backup_completed_total' "
                                              "AND labels LIKE $2",
                                              tenant_, "%result=\"" + result + "\"%");
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  // What playing one round left.
  struct played {
    size_t before = 0, retryFrom = 0;  // the first row of the round, of its retry
    std::set<std::string> cut;         // the rows of the broken run
    std::chrono::steady_clock::time_point broken, retried;
    bool complete = false;  // the retry ran to its end
  };
  // The broken run of `p`, then the run that retries; no checks.
  played playRound(const plan& p);
  // The seeded rounds on the tenant's current target, `roundsVariable`
  // rounds of `planner`'s plans (by default planFor's).
  void runRounds(uint64_t defaultRounds, const char* roundsVariable = "PELLOMAR_FAULT_ROUNDS",
                 const std::function<plan(uint64_t round, uint64_t seed)>& planner = {});
  // The customer databases "app" and "shop" with the rows the test seeds.
  void seedCustomers();
  // A prune on the directory target that the console dies in.
  void pruneKilledMidway();
  // A prune that the console dies in on an S3 target with object lock,
  // some artifacts under a retention that has not run out.
  void pruneKilledUnderObjectLock();
  // The successes not marked pruned, by database, newest first.
  std::map<std::string, std::vector<std::string>> unprunedSuccesses();
  // Dates every success back past a one-day retention; the database
  // `held`, if any, on legal hold.
  void expireAll(const std::string& held);
  // Runs a prune that the console dies in after its first removal, checks,
  // runs the prune again and checks; `has` tells whether a backup's
  // artifact is on the target.
  void pruneTwiceKilledOnce(const std::set<std::string>& inPlay, const std::set<std::string>& kept,
                            const std::function<bool(const std::string&)>& has, std::set<std::string>& leftover);
  // The prune invariants over the rows `inPlay`; `leftover` the present
  // rows without artifact that a killed prune may leave (the ones it had
  // removed).
  // `killedLeft`, for a killed run whose point tells, is how many rows
  // it left without artifact and unmarked, and how many it marked.
  void checkPrune(const std::set<std::string>& inPlay, const std::set<std::string>& kept,
                  const std::function<bool(const std::string&)>& has, std::set<std::string>& leftover, bool killed,
                  std::optional<std::pair<size_t, size_t>> killedLeft = std::nullopt);
  // The clock of the console's database, which dates the prune's marks.
  std::string markClock() {
    auto now = inst_->db().query_value<std::string>(ctx(), "SELECT clock_timestamp()::text");
    EXPECT_TRUE(now.ok()) << now.error().message();
    return now.ok() ? *now : "";
  }
  // prune-answer: the page a whole prune sends to counts as pruned the
  // rows it marked, those marked since `since`.
  void checkPruneAnswer(const std::string& answer, const std::string& since) {
    static const std::regex pruned("/admin/retention\\?success=pruned&pruned=([0-9]+)&skipped=[0-9]+");
    std::smatch m;
    if (!std::regex_match(answer, m, pruned)) {
      ADD_FAILURE() << "prune-answer: the prune answered " << answer;
      return;
    }
    auto marked = inst_->db().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM backups WHERE tenant_id = $1::uuid AND pruned_at >= $2::timestamptz", tenant_,
        since);
    ASSERT_TRUE(marked.ok()) << marked.error().message();
    EXPECT_EQ(m[1].str(), std::to_string(*marked))
        << "prune-answer: the page counts " << m[1] << " pruned, the run marked " << *marked;
  }

  // Kills server `victim` and starts it again.
  void killServer(std::string_view victim) {
    Status killed, again;
    if (victim == "pitrtarget") return killRecoveryInstance(pitrAsked_);
    if (victim == "s3server") {
      killed = s3Process_->kill();
      again = s3Process_->start_again();
    } else if (victim == "customermariadb") {
      killed = customerMariadb_->kill();
      again = customerMariadb_->start_again();
    } else {
      test::PgCluster& server = victim == "consoledb" ? *consoleServer_ : *customerServer_;
      killed = server.kill();
      again = server.start_again();
    }
    EXPECT_TRUE(killed.ok()) << victim << ": " << killed.error().message();
    ASSERT_TRUE(again.ok()) << victim << " did not start again: " << again.error().message();
  }

  std::unique_ptr<api::ServerCore> watchdogCore_;
  std::unique_ptr<base::FakeClock> watchdogClock_;
  std::unique_ptr<api::JobsRoutes> watchdog_;  // after its core and clock, so it goes first
  std::unique_ptr<test::PgCluster> consoleServer_, customerServer_;
  std::unique_ptr<faults::MariadbProcess> customerMariadb_;  // holds "shop"
  std::unique_ptr<faults::S3rverProcess> s3Process_;
  // The file system of the test's own under the directory target, when a
  // test fills it.
  std::unique_ptr<storage::testing::TmpfsMount> disk_;
  std::string keyFile_;
  int port_ = 0;
  std::unique_ptr<faults::CuttingProxy> proxy_;
  // The fewest bytes through the proxy of a whole run seen so far, by
  // plan::road(): runs of one road differ by a heartbeat or a retried call,
  // by a fifth on the short direct road.
  std::map<std::string, uint64_t> wholeRun_;
  void sawWholeRun(const plan& p, uint64_t bytes) {
    auto [it, fresh] = wholeRun_.emplace(p.road(), bytes);
    if (!fresh) it->second = std::min(it->second, bytes);
  }
  // The shortest time seen from killLine() to the end of a whole run, by
  // plan::road().
  std::map<std::string, long long> wholeRunMs_;
  // The line of the agent's log a kill from outside counts its delay from:
  // the dump streams from there on.
  static std::string killLine(const plan& p) {
    return p.direct ? "storage target: direct-write enabled" : "uploading ";
  }
  // The delay of a kill from outside: the drawn share of the whole run of
  // the same road once one was seen, so that a kill lands inside the run
  // whatever its size; before that the drawn delay itself.
  long long killDelayMs(const plan& p) {
    auto whole = wholeRunMs_.find(p.road());
    if (whole == wholeRunMs_.end()) return p.delayMs;
    return whole->second * p.delayMs / static_cast<long long>(maxDelayMs());
  }
  std::set<std::string> cutOff_;  // rows of broken runs, left to the watchdog
  // The writers ("console", "agent") killed by the broken run that made a
  // row, by its id: only they may leave a temporary file of its artifact.
  std::map<std::string, std::set<std::string>> killedWriters_;
  std::map<std::string, std::set<std::string>> knownDatabases_;  // by server
  std::map<std::string, row> finals_;                            // every row as first seen success or failed
  bool s3_ = false;
  bool throughConsole_ = false;  // the agent runs as one of another host
  size_t s3From_ = 0;            // the rows from this one on are on the S3 server
  test::S3Server s3srv_;
  // Where the prune road wrote each backup ("directory", "s3" for the S3
  // test server, "locked" for the stand-in with object lock), as its
  // target changes from round to round.
  std::map<std::string, std::string> storedAt_;
  std::unique_ptr<test::S3StandIn> locking_;
  std::string objectKey(const std::string& id) const { return tenant_ + "/" + id + ".backup"; }
  // A local file with the bytes of backup `id` stored at `place`; "" when
  // there are none.
  std::string storedCopy(const std::string& place, const std::string& id) {
    if (place == "directory") return artifact(id);
    const std::string file = inst_->dir() + "/" + id + ".downloaded";
    if (place == "s3") return download(objectKey(id), file).ok() ? file : "";
    auto bytes = locking_ ? locking_->object(objectKey(id)) : std::nullopt;
    if (!bytes || !platform::fs::write_file_atomic(file, *bytes, 0600).ok()) return "";
    return file;
  }

  // The ids of the rows from the one at `index` on.
  std::set<std::string> rowsSince(size_t index) {
    std::set<std::string> ids;
    const auto all = rows();
    for (size_t i = index; i < all.size(); ++i) ids.insert(all[i].id);
    return ids;
  }

  // Runs the broken run of `p`; the ids of the rows it made. The console
  // is unarmed again at the end, for the run that retries.
  std::set<std::string> brokenRun(const plan& p) {
    setPath(p.s3 || p.direct);
    if (std::string_view(p.fault.point) == kReplayedPoint) return replayedRun(p);
    if (p.cutsLink()) return cutRun(p);
    if (p.fillsDisk()) return fullDiskRun(p);
    const size_t before = rows().size();
    const bool atPoint = *p.fault.point != '\0';
    const bool console = std::string(p.fault.victim) == "console";
    if (atPoint && console) restartConsole(p.fault.point);
    if (!inst_->console_running()) return {};
    AgentProcess* a = start(agentOptions(p.database, atPoint && !console ? p.fault.point : ""));
    if (a == nullptr) return {};
    if (atPoint && console) {
      // The console ends itself at the point, or the run ends without
      // reaching it.
      const auto until = std::chrono::steady_clock::now() + kGenerousWait;
      while (a->running() && consoleAnswers() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(consoleAnswers()) << "the console never reached " << p.fault.point;
    } else if (!atPoint) {
      const std::string seen = a->wait_line({killLine(p)});
      if (!seen.empty()) {
        const long long delay = killDelayMs(p);
        std::cerr << "timed kill: " << delay << " ms after the line"
                  << (wholeRunMs_.count(p.road()) == 1 ? strf(" (of %d ms in a whole run)", wholeRunMs_[p.road()]) : "")
                  << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      if (console) {
        inst_->kill_console();
      } else if (std::string_view(p.fault.victim) == "agent") {
        ::kill(a->process().pid(), SIGKILL);
      } else {
        killServer(p.fault.victim);
      }
    }
    if (console) restartConsole("");
    if (!inst_->console_running()) return {};
    auto exit = a->wait_exit();
    if (::getenv("PELLOMAR_FAULT_VERBOSE") != nullptr) std::cerr << a->log();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    if (atPoint && !console && exit.ok()) {
      EXPECT_EQ(exit->signal, SIGKILL) << "the agent never reached " << p.fault.point;
    }
    return rowsSince(before);
  }

  // The run of a cut link: the agent runs once through the proxy, which
  // cuts the connection that carries the drawn byte, or stalls it first.
  std::set<std::string> cutRun(const plan& p) {
    if (wholeRun_.count(p.road()) == 0) {
      // A mark drawn against a guessed size may lie past the end of the
      // run, which would then break nothing: a whole run is measured first.
      proxy_->cut_at(0);
      AgentProcess* whole = start(agentOptions(p.database));
      if (whole == nullptr) return {};
      auto exit = whole->wait_exit();
      EXPECT_TRUE(exit.ok() && exit->code == 0) << whole->log();
      sawWholeRun(p, proxy_->forwarded());
    }
    const size_t before = rows().size();
    const uint64_t bytes = wholeRun_[p.road()];
    const uint64_t mark = std::max<uint64_t>(1, bytes * static_cast<uint64_t>(p.cutPerMille) / 1000);
    if (p.stallsLink()) {
      proxy_->stall_at(mark, std::chrono::milliseconds(p.holdMs));
    } else {
      proxy_->cut_at(mark);
    }
    AgentProcess* a = start(agentOptions(p.database));
    if (a == nullptr) return {};
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    if (::getenv("PELLOMAR_FAULT_VERBOSE") != nullptr) std::cerr << a->log();
    std::cerr << (p.stallsLink() ? "stalled link: byte " : "cut link: byte ") << mark << " of " << bytes
              << (proxy_->cut() ? " cut" : strf(", not reached (%d bytes)", proxy_->forwarded())) << "\n";
    // A mark well inside the shortest whole run must be reached.
    if (p.cutPerMille <= 750) {
      EXPECT_TRUE(proxy_->cut()) << "cut link: the run ended before byte " << mark;
    }
    proxy_->cut_at(0);
    return rowsSince(before);
  }

  // The stored size of the newest success of `database`; 0 for none.
  uint64_t newestArtifactBytes(const std::string& database) {
    const auto all = rows();
    for (auto r = all.rbegin(); r != all.rend(); ++r) {
      if (r->database == database && r->status == "success") return std::stoull(r->size);
    }
    return 0;
  }
  // The run of a filling target: the file system under the directory
  // target is limited to what it holds now and the drawn share of the
  // database's artifact, for this run only.
  std::set<std::string> fullDiskRun(const plan& p) {
    EXPECT_TRUE(disk_ != nullptr && disk_->mounted()) << "no file system of the test's own under the target";
    if (disk_ == nullptr || !disk_->mounted()) return {};
    if (newestArtifactBytes(p.database) == 0) {
      AgentProcess* whole = start(agentOptions(p.database));
      if (whole == nullptr) return {};
      auto exit = whole->wait_exit();
      EXPECT_TRUE(exit.ok() && exit->code == 0) << whole->log();
    }
    const uint64_t artifact = newestArtifactBytes(p.database);
    EXPECT_GT(artifact, 0u) << "no whole run of " << p.database << " to measure";
    struct statvfs v {};
    const std::string root = inst_->dir() + "/backups";
    EXPECT_EQ(::statvfs(root.c_str(), &v), 0) << root << ": " << std::strerror(errno);
    const uint64_t used = static_cast<uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
    // The file system counts whole pages: the room is the drawn share
    // rounded down to them.
    const uint64_t page = 4096;
    const uint64_t room = artifact * static_cast<uint64_t>(p.cutPerMille) / 1000 / page * page;
    const uint64_t limit = used + room;
    EXPECT_TRUE(disk_->resize(std::to_string(limit))) << "the target's file system could not be limited";
    const size_t before = rows().size();
    AgentProcess* a = start(agentOptions(p.database));
    if (a != nullptr) {
      auto exit = a->wait_exit();
      EXPECT_TRUE(exit.ok()) << exit.error().message();
      if (::getenv("PELLOMAR_FAULT_VERBOSE") != nullptr) std::cerr << a->log();
    }
    EXPECT_TRUE(disk_->resize(kDiskSize)) << "the target's file system could not be given room again";
    const std::set<std::string> made = rowsSince(before);
    std::cerr << "filled target: room for " << room << " of " << artifact << " bytes\n";
    // A page or more short of the artifact, the run must have met the
    // full disk (a new artifact differs from the last by a few bytes).
    if (room + page <= artifact) {
      for (const row& r : rows()) {
        if (made.count(r.id) == 1) {
          EXPECT_NE(r.status, "success") << "filled target: " << r.id << " was stored in " << room << " bytes";
          // The operator reads why: the full target, not a lost connection.
          EXPECT_THAT(r.error, ::testing::HasSubstr("no space left on device"))
              << "filled target: " << r.id << " failed for another reason";
        }
      }
    }
    return made;
  }

  // The run of kReplayedPoint: the console dies once the completion is
  // committed and stays away until the agent has queued the report and
  // ended; then an agent armed with the point delivers the report again
  // and dies before it takes it off the queue, which the retry replays.
  std::set<std::string> replayedRun(const plan& p) {
    const size_t before = rows().size();
    restartConsole("console.backup.completed");
    if (!inst_->console_running()) return {};
    AgentProcess* a = start(agentOptions(p.database));
    if (a == nullptr) return {};
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (a->running() && consoleAnswers() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(consoleAnswers()) << "the console never reached console.backup.completed";
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    if (::getenv("PELLOMAR_FAULT_VERBOSE") != nullptr) std::cerr << a->log();
    const auto made = rows();
    EXPECT_EQ(made.size(), before + 1) << "the run made no backup";
    const std::string report = made.size() > before ? completionFile(made[before].id) : "";
    EXPECT_TRUE(queuedHas(report)) << "the report of the unanswered completion was not queued";
    restartConsole("");
    if (!inst_->console_running()) return {};
    AgentProcess* replayer = start(agentOptions(p.database, kReplayedPoint));
    if (replayer == nullptr) return {};
    auto ended = replayer->wait_exit();
    EXPECT_TRUE(ended.ok()) << ended.error().message();
    if (ended.ok()) {
      EXPECT_EQ(ended->signal, SIGKILL) << "the agent never reached " << kReplayedPoint;
    }
    EXPECT_TRUE(queuedHas(report)) << "the delivered report left the queue";
    return rowsSince(before);
  }

  // The invariants over every row, the artifacts of the rows from `from`
  // on read back in full.
  // stored-success: every success from `from` on is stored under its
  // key with the size and SHA-256 its row records, and decrypts.
  void checkStoredSuccesses(size_t from, const std::vector<row>& all) {
    const std::string& keyFile = keyFile_;
    for (size_t i = from; i < all.size(); ++i) {
      const row& r = all[i];
      if (r.status != "success") continue;
      EXPECT_EQ(r.path, tenant_ + "/" + r.id + ".backup") << "stored-success: " << r.id << " " << r.database;
      const std::string file = stored(i, r.id);
      struct stat st {};
      if (file.empty() || ::stat(file.c_str(), &st) != 0) {
        ADD_FAILURE() << "stored-success: " << r.database << " " << r.id << " is a success without its artifact";
        continue;
      }
      EXPECT_EQ(std::to_string(st.st_size), r.size) << "stored-success: " << r.database << " " << r.id;
      // The hash is what a later download, drill or proof is checked
      // against: a row that names other bytes than the stored ones lies.
      auto hashed = fileSha256(file);
      if (!hashed.ok()) {
        ADD_FAILURE() << "stored-success: " << r.database << " " << r.id << ": " << hashed.error().message();
      } else {
        EXPECT_EQ(r.sha256, *hashed) << "stored-success: " << r.database << " " << r.id
                                     << " records another SHA-256 than its stored bytes have";
      }
      Status whole = pipeline("\"$1\" \"$2\" \"$3\" > /dev/null", {decrypt_binary(), keyFile, file});
      EXPECT_TRUE(whole.ok()) << "stored-success: " << r.database << " " << r.id
                              << " does not decrypt: " << whole.error().message();
    }
  }

  void checkInvariants(size_t from, const std::set<std::string>& cutOff, size_t retryFrom,
                       const std::string& database) {
    checkInvariants(from, cutOff, retryFrom, std::set<std::string>{database});
  }
  // The same where the rows from `retryFrom` on are one backup of each of
  // `databases`.
  void checkInvariants(size_t from, const std::set<std::string>& cutOff, size_t retryFrom,
                       const std::set<std::string>& databases) {
    const auto all = rows();
    std::set<std::string> ids;
    for (const row& r : all) ids.insert(r.id);
    checkStoredSuccesses(from, all);
    // no-stray-file
    if (s3_) {
      // A PUT is whole or absent: every object is an artifact of a row.
      auto listed = s3Keys();
      ASSERT_TRUE(listed.ok()) << listed.error().message();
      for (const std::string& key : *listed) {
        const std::string name = key.substr(key.rfind('/') + 1);
        EXPECT_TRUE(name.size() == 36 + 7 && name.ends_with(".backup") && ids.count(name.substr(0, 36)) == 1)
            << "no-stray-file: " << key << " is no artifact of a row";
      }
    }
    checkStrayFiles(ids);
    checkStrayDatabases();
    // unfinished and retry
    std::map<std::string, int> retried;
    for (size_t i = 0; i < all.size(); ++i) {
      const row& r = all[i];
      if (i >= retryFrom) {
        EXPECT_EQ(r.status, "success") << "retry: " << r.database << " " << r.id << ": " << r.error;
        ++retried[r.database];
        continue;
      }
      if (r.status == "success") continue;
      if (r.status == "failed" || r.status == "cancelled") {
        EXPECT_NE(r.error, "") << "unfinished: " << r.database << " " << r.id << " " << r.status << " without a reason";
        EXPECT_TRUE(r.error != kWatchdogReason || cutOff.count(r.id) == 1)
            << "unfinished: the watchdog failed " << r.database << " " << r.id << ", which no broken run made";
      } else {
        ADD_FAILURE() << "unfinished: " << r.database << " " << r.id << " is still " << r.status
                      << " past the watchdog's limit";
      }
    }
    for (const std::string& database : databases) EXPECT_EQ(retried[database], 1) << "retry";
    EXPECT_EQ(retried.size(), databases.size()) << "retry";
    // queue-drained
    EXPECT_EQ(queued(), std::vector<std::string>{}) << "queue-drained";
    // final-stays: a report delivered again changes nothing.
    for (const row& r : all) {
      if (r.status != "success" && r.status != "failed") continue;
      auto [seen, fresh] = finals_.emplace(r.id, r);
      if (fresh) continue;
      EXPECT_TRUE(seen->second.status == r.status && seen->second.size == r.size && seen->second.error == r.error)
          << "final-stays: " << r.database << " " << r.id << " was " << seen->second.status << " (" << seen->second.size
          << " bytes, \"" << seen->second.error << "\"), is now " << r.status << " (" << r.size << " bytes, \""
          << r.error << "\")";
    }
    // reports-once: the completion counter counts every recorded report
    // once; the watchdog's failures are no reports.
    for (const char* result : {"success", "failed"}) {
      int reported = 0;
      for (const row& r : all) reported += r.status == result && r.error != kWatchdogReason;
      EXPECT_EQ(completionCount(result), reported) << "reports-once: completions counted as " << result;
    }
    // audit-chain
    auto tenant = platform::id::UUID::parse(tenant_);
    ASSERT_TRUE(tenant.ok());
    auto broken = auditchain::VerifyTenantChain(ctx(), inst_->db(), *tenant);
    ASSERT_TRUE(broken.ok()) << broken.error().message();
    EXPECT_FALSE(broken->has_value()) << "audit-chain: breaks at entry " << (*broken)->EntryID << ": "
                                      << (*broken)->Reason;
  }

  // --- The restore into a new database ---
  //
  // A daemon of the agent, on another host than the console so that the
  // backup it restores crosses the proxy, claims the job; the round breaks
  // it once the claim is held. Then:
  //
  //   restore-ends       every job ends by a report of an agent, within a
  //                      bounded wait, never by the watchdog: a daemon that
  //                      died holding the claim closes it when it starts
  //                      again;
  //   restore-unfinished after a pass of the watchdog past its limit no
  //                      job is "pending" or "running";
  //   restore-success    a job reported "success" left a target that holds
  //                      exactly the row-count manifest of its backup,
  //                      table by table, counted here, and reports the
  //                      manifest's tables and rows;
  //   restore-failed     a job that did not succeed has a reason and left
  //                      no target database, half restored or not;
  //   restore-retry      the job asked after a failed one succeeds;
  //   claim-once         every job was claimed by exactly one run of an
  //                      agent (the daemons' logs say so);
  //   api-rows           what the token API lists of backups and restores
  //                      is what their rows hold;
  //
  // and no-stray-file as on the backup road (the agent's work directory,
  // the customer servers).
  struct restoreRow {
    std::string id, database, target, status, error, tables, rows, backup;
  };
  std::vector<restoreRow> restoreRows() {
    std::vector<restoreRow> out;
    for (auto& f : texts("SELECT id::text, database_name, target_name, status, COALESCE(error_message, ''), "
                         "table_count::text, total_rows::text, backup_id::text FROM restore_to_db_jobs "
                         "WHERE tenant_id = $1::uuid ORDER BY created_at, id")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return out;
  }
  // The daemon that restores; started again when a round killed it.
  AgentProcess* restorer_ = nullptr;
  bool daemon_ = false;  // agentOptions() makes a daemon
  std::string apiToken_;
  void startRestorer() {
    setPath(false);
    daemon_ = true;
    restorer_ = start(agentOptions("app,shop"));
    daemon_ = false;
  }
  // A restore of the newest success of `database` into `target` asked for
  // through the token API; the job's id, "" with the failure recorded.
  std::string askRestore(const std::string& database, const std::string& target) {
    if (apiToken_.empty()) apiToken_ = operatorToken("faults");
    auto found = inst_->db().query_value<std::string>(
        ctx(), "SELECT id::text FROM databases WHERE tenant_id = $1::uuid AND name = $2", tenant_, database);
    const std::string id = found.ok() ? *found : "";
    const std::string asked =
        call(apiToken_, "POST", "/api/v1/databases/" + id + "/restore-to-db", R"({"target_name":")" + target + R"("})");
    const auto doc = nlohmann::json::parse(asked.substr(std::min<size_t>(4, asked.size())), nullptr, false);
    if (!asked.starts_with("202 ") || !doc.is_object() || !doc.value("job_id", nlohmann::json()).is_string()) {
      ADD_FAILURE() << "restore of " << database << " into " << target << " not taken: " << asked;
      return "";
    }
    return doc["job_id"].get<std::string>();
  }
  // Whether database `name` is on the server that the agent restores
  // `database` onto; an error when the server does not answer.
  Result<bool> targetExists(const std::string& database, const std::string& name) {
    if (database == "app") {
      PLM_ASSIGN_OR_RETURN(auto names, pgDatabases(customerServer_->url()));
      return names.count(name) == 1;
    }
    PLM_ASSIGN_OR_RETURN(auto names, mariadbDatabases(true));
    return names.count(name) == 1;
  }
  // The tables of the target `name` of a restore of `database` and their
  // rows, counted there, keyed as the source's manifest names them.
  Result<tableRows> targetTables(const std::string& database, const std::string& name) {
    tableRows out;
    if (database == "app") {
      const std::string url = customerURL(name);
      auto [c, cancel] = Context::background().with_timeout(base::seconds(60));
      PLM_ASSIGN_OR_RETURN(platform::pg::Conn conn, platform::pg::Conn::connect(c, url));
      PLM_ASSIGN_OR_RETURN(
          std::string listed,
          conn.query_value<std::string>(
              c,
              "SELECT COALESCE(string_agg(n.nspname || '.' || c.relname, ',' ORDER BY 1), '') "
              "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
              "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
              "AND n.nspname NOT LIKE 'pg_toast%'"));
      std::stringstream names(listed);
      for (std::string table; std::getline(names, table, ',');) {
        const size_t dot = table.find('.');
        PLM_ASSIGN_OR_RETURN(std::string schema, platform::pg::quote_identifier(table.substr(0, dot)));
        PLM_ASSIGN_OR_RETURN(std::string rel, platform::pg::quote_identifier(table.substr(dot + 1)));
        PLM_ASSIGN_OR_RETURN(int64_t n, conn.query_value<int64_t>(c, "SELECT count(*) FROM " + schema + "." + rel));
        out[table] = n;
      }
      return out;
    }
    PLM_ASSIGN_OR_RETURN(std::string listed, ownMariadb(name,
                                                        "SELECT table_name FROM information_schema.tables WHERE "
                                                        "table_schema = DATABASE() AND table_type = 'BASE TABLE'"));
    std::stringstream names(listed);
    for (std::string table; std::getline(names, table);) {
      if (table.empty()) continue;
      std::string quoted = "`";
      for (char ch : table) quoted += ch == '`' ? std::string("``") : std::string(1, ch);
      PLM_ASSIGN_OR_RETURN(std::string n, ownMariadb(name, "SELECT count(*) FROM " + quoted + "`"));
      out[database + "." + table] = std::stoll(n);
    }
    return out;
  }
  // Drops the target `name` of a restore of `database`, if it is there.
  void dropTarget(const std::string& database, const std::string& name) {
    if (database == "app") {
      auto q = platform::pg::quote_identifier(name);
      ASSERT_TRUE(q.ok());
      ASSERT_TRUE(test::server_exec(customerServer_->url(), "DROP DATABASE IF EXISTS " + *q + " WITH (FORCE)").ok());
    } else {
      ASSERT_TRUE(ownMariadb("", "DROP DATABASE IF EXISTS `" + name + "`").ok());
    }
    knownDatabases_[database == "app" ? "customer PostgreSQL" : "customer MariaDB"].erase(name);
  }
  // The lines of every agent's log that claim restore job `id`, and any
  // the fault switch adds.
  int claimsOf(const std::string& id) { return claimLines("restore-to-db: claimed job " + id + " "); }
  std::vector<std::string> extraClaimLogs_;
  std::set<std::string> unbroken_;  // restore jobs that ran without a break

  // The restore invariants over the jobs from the one at `from` on.
  void checkRestoreRoad(size_t from) {
    const auto jobs = restoreRows();
    std::map<std::string, int> succeeded;
    for (size_t i = from; i < jobs.size(); ++i) {
      const restoreRow& j = jobs[i];
      const std::string what = j.database + " " + j.id + " into " + j.target;
      if (j.status == "pending" || j.status == "running") {
        ADD_FAILURE() << "restore-unfinished: " << what << " is still " << j.status << " past the watchdog's limit";
        continue;
      }
      EXPECT_NE(j.status, "timed_out") << "restore-ends: " << what << " was left to the watchdog";
      EXPECT_EQ(claimsOf(j.id), 1) << "claim-once: " << what << " was claimed by as many runs of an agent";
      auto there = targetExists(j.database, j.target);
      if (!there.ok()) {
        ADD_FAILURE() << "restore-failed: " << what << ": " << there.error().message();
        continue;
      }
      if (j.status != "success") {
        EXPECT_NE(j.error, "") << "restore-failed: " << what << " " << j.status << " without a reason";
        EXPECT_FALSE(*there) << "restore-failed: " << what << " " << j.status << " (" << j.error
                             << ") left its target database";
        continue;
      }
      ++succeeded[j.database];
      knownDatabases_[j.database == "app" ? "customer PostgreSQL" : "customer MariaDB"].insert(j.target);
      const std::string manifest =
          value("SELECT COALESCE(row_count_manifest::text, '') FROM backups WHERE id = $1::uuid", j.backup);
      auto recorded = recordedManifest(manifest);
      if (!recorded.ok()) {
        ADD_FAILURE() << "restore-success: " << what << ": backup " << j.backup << ": " << recorded.error().message();
        continue;
      }
      EXPECT_EQ(*recorded, seeded_[j.database]) << "restore-success: " << what << ": the backup's manifest";
      int64_t total = 0;
      for (const auto& [table, n] : *recorded) total += n;
      EXPECT_EQ(j.tables, std::to_string(recorded->size())) << "restore-success: " << what << ": tables reported";
      EXPECT_EQ(j.rows, std::to_string(total)) << "restore-success: " << what << ": rows reported";
      if (!*there) {
        ADD_FAILURE() << "restore-success: " << what << " left no target database";
        continue;
      }
      auto restored = targetTables(j.database, j.target);
      if (!restored.ok()) {
        ADD_FAILURE() << "restore-success: " << what << ": " << restored.error().message();
        continue;
      }
      EXPECT_EQ(*restored, *recorded) << "restore-success: " << what
                                      << ": the target's tables and rows are not the backup's manifest";
    }
    for (size_t i = from; i < jobs.size(); ++i) {
      if (unbroken_.count(jobs[i].id) == 0) continue;
      EXPECT_EQ(jobs[i].status, "success") << "restore-retry: " << jobs[i].database << " " << jobs[i].id
                                           << " ran unbroken and ended " << jobs[i].status << ": " << jobs[i].error;
    }
    checkWorkDir();
    checkStrayDatabases();
    checkAPI();
  }

  // api-rows: the token API's lists of backups and of restores into a new
  // database against their rows.
  // The items of every page of the token API's list `path`; false, with
  // the failure recorded, when a page is not one.
  bool apiItems(const std::string& path, std::vector<nlohmann::json>& items) {
    if (apiToken_.empty()) apiToken_ = operatorToken("faults");
    std::string cursor;
    do {
      const std::string page =
          call(apiToken_, "GET", path + "?limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor), "");
      const auto doc = nlohmann::json::parse(page.substr(std::min<size_t>(4, page.size())), nullptr, false);
      if (!page.starts_with("200 ") || !doc.is_object() || !doc.value("items", nlohmann::json()).is_array()) {
        ADD_FAILURE() << "api-rows: " << path << " answered " << page;
        return false;
      }
      for (const auto& item : doc["items"]) items.push_back(item);
      cursor = doc.value("next_cursor", nlohmann::json()).is_string() ? doc["next_cursor"].get<std::string>() : "";
    } while (!cursor.empty());
    return true;
  }
  void checkAPI() {
    std::map<std::string, std::string> listed;  // id: "status size"
    std::vector<nlohmann::json> backups;
    if (!apiItems("/api/v1/backups", backups)) return;
    for (const auto& b : backups) {
      listed[b.value("id", "")] = b.value("status", "") + " " + std::to_string(b.value("size_bytes", int64_t{-1}));
    }
    const auto all = rows();
    // The API lists the newest 500.
    for (size_t i = all.size() > 500 ? all.size() - 500 : 0; i < all.size(); ++i) {
      const row& r = all[i];
      const std::string want = r.status + " " + (r.size == "-1" ? "0" : r.size);
      auto seen = listed.find(r.id);
      if (seen == listed.end()) {
        ADD_FAILURE() << "api-rows: backup " << r.database << " " << r.id << " (" << want << ") is not listed";
      } else {
        EXPECT_EQ(seen->second, want) << "api-rows: backup " << r.database << " " << r.id;
        listed.erase(seen);
      }
    }
    for (const auto& [id, what] : listed)
      ADD_FAILURE() << "api-rows: the API lists backup " << id << " (" << what << "), which no row holds";

    const std::string page = call(apiToken_, "GET", "/api/v1/restore-to-db/jobs", "");
    const auto doc = nlohmann::json::parse(page.substr(std::min<size_t>(4, page.size())), nullptr, false);
    if (!page.starts_with("200 ") || !doc.is_array()) {
      ADD_FAILURE() << "api-rows: /api/v1/restore-to-db/jobs answered " << page;
      return;
    }
    std::map<std::string, std::string> jobs;
    const auto text = [](const nlohmann::json& v) { return v.is_null() ? std::string() : v.dump(); };
    for (const auto& j : doc) {
      jobs[j.value("id", "")] = j.value("status", "") + "|" + j.value("error_message", "") + "|" +
                                text(j.value("table_count", nlohmann::json())) + "|" +
                                text(j.value("total_rows", nlohmann::json()));
    }
    const auto restores = restoreRows();
    // The API lists the newest 20.
    for (size_t i = restores.size() > 20 ? restores.size() - 20 : 0; i < restores.size(); ++i) {
      const restoreRow& r = restores[i];
      const std::string want = r.status + "|" + r.error + "|" + r.tables + "|" + r.rows;
      auto seen = jobs.find(r.id);
      if (seen == jobs.end()) {
        ADD_FAILURE() << "api-rows: restore " << r.id << " (" << want << ") is not listed";
      } else {
        EXPECT_EQ(seen->second, want) << "api-rows: restore " << r.id;
        jobs.erase(seen);
      }
    }
    for (const auto& [id, what] : jobs)
      ADD_FAILURE() << "api-rows: the API lists restore " << id << " (" << what << "), which no row holds";
  }

  // What one restore round does, drawn from its number and seed.
  struct restorePlan {
    uint64_t seed = 0;
    // "claim": the console's answer to the claim cut off.
    std::string victim, database;
    int atPerMille = 0;  // where in a whole restore the break falls: its time, or its bytes for the link
    int holdMs = 0;      // of a stalled link
    std::string text() const {
      return strf("seed=%d road=restore database=%s victim=%s at=%d/1000", seed, database, victim, atPerMille) +
             (victim == "stall" ? strf(" hold=%dms", holdMs) : std::string());
    }
  };
  static restorePlan restorePlanFor(uint64_t round, uint64_t seed) {
    // In the order the rounds take them, so that the suite's few rounds
    // cover the first ones.
    static constexpr const char* victims[] = {"agent", "console", "customermariadb", "claim",
                                              "link",  "stall",   "consoledb",       "customerdb"};
    std::mt19937_64 rng(seed);
    restorePlan p;
    p.seed = seed;
    p.victim = victims[round % std::size(victims)];
    if (const char* only = ::getenv("PELLOMAR_FAULT_RESTORE_VICTIM"); only != nullptr && *only != '\0') p.victim = only;
    p.database = rng() % 2 == 0 ? "app" : "shop";
    if (p.victim == "customerdb") p.database = "app";
    if (p.victim == "customermariadb") p.database = "shop";
    p.atPerMille = static_cast<int>(rng() % 1000) + 1;
    p.holdMs = 500 + static_cast<int>(rng() % 4500);
    return p;
  }
  // A whole restore of each database, from its claim to its end: the
  // shortest time and the fewest bytes through the proxy seen.
  std::map<std::string, long long> wholeRestoreMs_;
  std::map<std::string, uint64_t> wholeRestoreBytes_;
  // One restore of `database` into `target`; with `p`, broken as it says
  // once the claim is held. The job's id.
  std::string restoreOnce(const std::string& database, const std::string& target, const restorePlan* p);
  // A backup of each database, and a whole restore of each, checked.
  void makeRestorable();
  // The seeded restore rounds, each checked.
  void runRestoreRounds(uint64_t defaultRounds);
  // One broken restore of `p` and, if it did not succeed, the one asked
  // after it; the index of the round's first job.
  size_t playRestoreRound(const restorePlan& p);

  // --- What the roads of jobs a daemon claims share ---
  //
  // A job of one kind, as the rounds ask for it and watch it.
  struct claimedJob {
    std::string noun;                   // in the messages
    std::string whole;                  // the key of its whole runs' measures
    std::string claimAnswer;            // what the console's answer to its claim names
    std::string statusSQL;              // its status, the job's id as $1
    std::vector<std::string> passing;   // its states on the way
    std::string succeeded = "success";  // its state once done well
    // Waits for what the job still does once its status is final, if set.
    std::function<void(const std::string& id)> settle;
    std::function<void()> startDaemon;
    std::function<std::string()> ask;                          // the job's id, "" with the failure recorded
    std::function<std::string(const std::string&)> claimLine;  // the daemon's log line of its claim
  };
  // Asks for job `j` of the daemon (started when it is not running) and,
  // with `p`, breaks it as the plan says once the claim is held; waits for
  // the job's end. Its id and status then ({} when it was not asked).
  std::pair<std::string, std::string> breakClaimedJob(const claimedJob& j, const restorePlan* p);
  // A backup of each database by an agent on the console's host.
  void backUpEach();
  // The seeded rounds of one road, each played, checked and printed.
  struct jobRounds {
    std::string road;            // "<road> round <i>: ..."
    const char* jobs;            // "the <jobs> ended ..."
    std::string roundsVariable;  // the number of rounds, when set
    uint64_t defaultRounds;
    std::function<restorePlan(uint64_t round, uint64_t seed)> planFor;
    std::function<std::string(const restorePlan&)> text;
    std::function<size_t(const restorePlan&)> play;  // the index of the round's first job
    std::function<void(size_t from)> check;
    std::function<std::vector<std::string>(size_t from)> statusesFrom;
    std::function<void(size_t from)> after;  // after a round that held, if set
  };
  void runJobRounds(const jobRounds& r);

  // --- The drill of a stored backup ---
  //
  // A daemon on another host than the console (its download crosses the
  // proxy) claims a drill asked for through the token API, and the round
  // breaks it while it holds the claim, with the victims of the restore
  // road. A drill that did not succeed is asked again. Then:
  //
  //   drill-ends        every drill ends by the agent's own report, never
  //                     by the watchdog;
  //   drill-unfinished  after a pass of the watchdog past its limit no
  //                     drill is "queued" or "running";
  //   drill-success     a succeeded drill restored the backup whose
  //                     row-count manifest is what was seeded, and reports
  //                     that manifest's rows, with its table and row
  //                     checks passed;
  //   drill-failed      a drill that did not succeed has a reason;
  //   drill-retry       the drill asked after a failed one succeeds;
  //   claim-once        every drill was claimed by exactly one run of an
  //                     agent;
  //   no-stray-file     the agent's work directory is empty and the
  //                     customer servers hold only the test's databases
  //                     (no throwaway database of the drill's restore);
  //   api-rows          what the token API lists and answers of each drill
  //                     is what its row holds.
  struct drillRow {
    std::string id, database, status, error, rows, rowCountOK, objectCountOK, backup;
  };
  std::vector<drillRow> drillRows() {
    std::vector<drillRow> out;
    for (auto& f : texts("SELECT drill_id::text, database_name, status, error, rows_asserted::text, "
                         "COALESCE(row_count_ok::text, ''), COALESCE(object_count_ok::text, ''), "
                         "COALESCE(backup_id::text, '') FROM drill_runs WHERE tenant_id = $1::uuid "
                         "ORDER BY started_at, drill_id")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return out;
  }
  // The daemon that drills, heartbeating (and so looking for drills)
  // every second.
  void startDriller() {
    setPath(false);
    daemon_ = true;
    AgentOptions o = agentOptions("app,shop");
    daemon_ = false;
    o.env["PELLOMAR_HEARTBEAT_INTERVAL"] = "1s";
    restorer_ = start(o);
  }
  // A drill of `database` asked for through the token API; its id, "" with
  // the failure recorded.
  std::string askDrill(const std::string& database) {
    if (apiToken_.empty()) apiToken_ = operatorToken("faults");
    auto found = inst_->db().query_value<std::string>(
        ctx(), "SELECT id::text FROM databases WHERE tenant_id = $1::uuid AND name = $2", tenant_, database);
    const std::string asked = call(apiToken_, "POST", "/api/v1/databases/" + (found.ok() ? *found : "") + "/drill", "");
    const auto doc = nlohmann::json::parse(asked.substr(std::min<size_t>(4, asked.size())), nullptr, false);
    if (!asked.starts_with("200 ") || !doc.is_object() || !doc.value("job_id", nlohmann::json()).is_string()) {
      ADD_FAILURE() << "drill of " << database << " not taken: " << asked;
      return "";
    }
    return doc["job_id"].get<std::string>();
  }
  // The lines of every agent's log that claim drill `id`.
  int drillClaimsOf(const std::string& id) { return claimLines("restore-drill: claimed drill " + id + " "); }
  // How often `line` is in every agent's log and in what the fault switch
  // adds.
  int claimLines(const std::string& line) {
    int n = 0;
    std::vector<std::string> logs = extraClaimLogs_;
    for (const auto& a : agents_) logs.push_back(a->log());
    for (const std::string& log : logs) {
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    }
    return n;
  }
  // Polls until the customer servers hold only the test's databases: a
  // throwaway database of a drill whose agent died, or whose drop failed
  // while its server was away, goes when the agent next looks for work,
  // and a child of the dead agent may still be making it when the job is
  // reported.
  void waitStrayDatabasesGone() {
    const auto until = std::chrono::steady_clock::now() + base::seconds(120);
    for (;;) {
      bool clean = true;
      for (const auto& [server, names] : std::vector<std::pair<std::string, Result<std::set<std::string>>>>{
               {"customer PostgreSQL", pgDatabases(customerServer_->url())},
               {"customer MariaDB", mariadbDatabases(true)}}) {
        if (!names.ok()) continue;
        for (const std::string& n : *names) clean = clean && knownDatabases_[server].count(n) == 1;
      }
      if (clean || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::set<std::string> unbrokenDrills_;  // drills that ran without a break
  // The drill invariants over the drills from the one at `from` on.
  void checkDrillRoad(size_t from) {
    const auto drills = drillRows();
    for (size_t i = from; i < drills.size(); ++i) {
      const drillRow& d = drills[i];
      const std::string what = d.database + " drill " + d.id;
      if (d.status == "queued" || d.status == "running") {
        ADD_FAILURE() << "drill-unfinished: " << what << " is still " << d.status << " past the watchdog's limit";
        continue;
      }
      EXPECT_NE(d.status, "timed_out") << "drill-ends: " << what << " was left to the watchdog: " << d.error;
      EXPECT_EQ(drillClaimsOf(d.id), 1) << "claim-once: " << what << " was claimed by as many runs of an agent";
      if (d.status != "success") {
        EXPECT_NE(d.error, "") << "drill-failed: " << what << " " << d.status << " without a reason";
        continue;
      }
      auto recorded = recordedManifest(
          value("SELECT COALESCE(row_count_manifest::text, '') FROM backups WHERE id = $1::uuid", d.backup));
      if (!recorded.ok()) {
        ADD_FAILURE() << "drill-success: " << what << ": backup " << d.backup << ": " << recorded.error().message();
        continue;
      }
      EXPECT_EQ(*recorded, seeded_[d.database]) << "drill-success: " << what << ": the backup's manifest";
      int64_t total = 0;
      for (const auto& [table, n] : *recorded) total += n;
      EXPECT_EQ(d.rows, std::to_string(total)) << "drill-success: " << what << ": rows asserted";
      EXPECT_EQ(d.rowCountOK, "true") << "drill-success: " << what << ": the row check";
      EXPECT_EQ(d.objectCountOK, "true") << "drill-success: " << what << ": the table check";
    }
    for (size_t i = from; i < drills.size(); ++i) {
      if (unbrokenDrills_.count(drills[i].id) == 0) continue;
      EXPECT_EQ(drills[i].status, "success")
          << "drill-retry: " << drills[i].database << " " << drills[i].id << " ran unbroken and ended "
          << drills[i].status << ": " << drills[i].error;
    }
    checkWorkDir();
    checkStrayDatabases();
    checkAPI();
    checkDrillAPI();
  }
  // api-rows for drills: the token API's job list and each drill's job
  // answer against the rows.
  void checkDrillAPI() {
    std::map<std::string, std::string> listed;  // id: status
    std::vector<nlohmann::json> jobs;
    if (!apiItems("/api/v1/jobs", jobs)) return;
    for (const auto& j : jobs) {
      if (j.value("type", "") == "Drill") listed[j.value("id", "")] = j.value("status", "");
    }
    for (const drillRow& d : drillRows()) {
      auto seen = listed.find(d.id);
      if (seen == listed.end()) {
        ADD_FAILURE() << "api-rows: drill " << d.database << " " << d.id << " (" << d.status << ") is not listed";
        continue;
      }
      EXPECT_EQ(seen->second, d.status) << "api-rows: drill " << d.id << " in /api/v1/jobs";
      listed.erase(seen);
      const std::string answer = call(apiToken_, "GET", "/api/v1/jobs/" + d.id + "?job_type=Drill", "");
      const auto doc = nlohmann::json::parse(answer.substr(std::min<size_t>(4, answer.size())), nullptr, false);
      if (!answer.starts_with("200 ") || !doc.is_object()) {
        ADD_FAILURE() << "api-rows: /api/v1/jobs/" << d.id << " answered " << answer;
        continue;
      }
      EXPECT_EQ(doc.value("status", ""), d.status) << "api-rows: drill " << d.id << " answered " << answer;
      if (!d.error.empty()) {
        EXPECT_NE(doc.value("details", "").find(d.error), std::string::npos)
            << "api-rows: drill " << d.id << " answered without its reason \"" << d.error << "\": " << answer;
      }
    }
    for (const auto& [id, status] : listed)
      ADD_FAILURE() << "api-rows: the API lists drill " << id << " (" << status << "), which no row holds";
  }
  // A round of the drill road: the restore road's plan, its victim from
  // PELLOMAR_FAULT_DRILL_VICTIM when set.
  // The restore road's plan with the victim of `variable` when set.
  static restorePlan planWithVictim(uint64_t round, uint64_t seed, const char* variable) {
    restorePlan p = restorePlanFor(round, seed);
    if (const char* only = ::getenv(variable); only != nullptr && *only != '\0') {
      p.victim = only;
      if (p.victim == "customerdb") p.database = "app";
      if (p.victim == "customermariadb") p.database = "shop";
    }
    return p;
  }
  // The restore road's plan text, named for `road`.
  static std::string planText(const restorePlan& p, const std::string& road) {
    std::string t = p.text();
    const std::string restore = "road=restore";
    if (const size_t at = t.find(restore); at != std::string::npos) t.replace(at, restore.size(), "road=" + road);
    return t;
  }
  static restorePlan drillPlanFor(uint64_t round, uint64_t seed) {
    return planWithVictim(round, seed, "PELLOMAR_FAULT_DRILL_VICTIM");
  }
  static std::string drillText(const restorePlan& p) { return planText(p, "drill"); }
  static restorePlan restoreTestPlanFor(uint64_t round, uint64_t seed) {
    return planWithVictim(round, seed, "PELLOMAR_FAULT_RESTORETEST_VICTIM");
  }
  static std::string restoreTestText(const restorePlan& p) { return planText(p, "restoretest"); }
  // One drill of `database`; with `p`, broken as it says once the claim
  // is held. The drill's id.
  std::string drillOnce(const std::string& database, const restorePlan* p);
  // One broken drill of `p` and, if it did not succeed, the one asked
  // after it; the index of the round's first drill.
  size_t playDrillRound(const restorePlan& p);
  // A backup of each database, and a whole drill of each, checked.
  void makeDrillable();
  // The seeded drill rounds, each checked.
  void runDrillRounds(uint64_t defaultRounds);

  // --- The restore test a user asks for ---
  //
  // Asked for on the database list, it files an on-demand backup and holds
  // the database in review; the daemon (heartbeating every second, with no
  // backups of its own) claims the request, backs the database up and
  // restores the fresh dump into a throwaway database, and its report ends
  // the review. The round breaks the daemon while it holds the claim, with
  // the victims of the restore road. A review still open once the request
  // ended waits for the database's next backup, which a one-shot run
  // stands in for, as the schedule would start it; a test that failed is
  // asked for again. Then:
  //
  //   restoretest-ends        every request ended by the agent's own
  //                           report, never by the watchdog, and a restore
  //                           test of its database was reported after it;
  //   restoretest-unfinished  after a pass of the watchdog past its limit
  //                           no request is "pending" or "claimed", and no
  //                           database is still in review;
  //   restoretest-success     a passed test names a stored backup of its
  //                           database whose row-count manifest is what was
  //                           seeded, and reports that manifest's tables
  //                           with its table and row checks passed;
  //   restoretest-failed      a failed test or request has a reason;
  //   restoretest-retry       the test asked after a failed one passes;
  //   claim-once              every request was claimed by exactly one run
  //                           of an agent (none for one a backup settled
  //                           before any claim);
  //   no-stray-file           as on the drill road;
  //   api-rows                the token API's restore tests and the
  //                           databases' review states are the rows'.
  struct testRequestRow {
    std::string id, database, status, error, tested;  // tested: a test of its database was reported after it
    std::string backup;                               // the backup an agent started for it
  };
  // The requests a restore test filed, or with `restoreTests` false the
  // on-demand backups a user asked for.
  std::vector<testRequestRow> testRequestRows(bool restoreTests = true) {
    std::vector<testRequestRow> out;
    for (auto& f : texts(std::string("SELECT r.request_id::text, r.database_name, r.status, COALESCE(r.error, ''), "
                                     "EXISTS (SELECT 1 FROM restore_tests t WHERE t.tenant_id = r.tenant_id "
                                     "AND t.database_name = r.database_name AND t.tested_at >= r.requested_at)::text, "
                                     "COALESCE(r.backup_id::text, '') FROM backup_requests r "
                                     "WHERE r.tenant_id = $1::uuid AND r.requested_by ") +
                         (restoreTests ? "= " : "<> ") + "'restore_test' ORDER BY r.requested_at, r.request_id")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    return out;
  }
  struct restoreTestRow {
    std::string id, database, success, error, backup, rowCountOK, objectCountOK, restoredTables;
  };
  std::vector<restoreTestRow> restoreTestRows() {
    std::vector<restoreTestRow> out;
    for (auto& f : texts("SELECT id::text, database_name, success::text, error, COALESCE(backup_id::text, ''), "
                         "COALESCE(row_count_ok::text, ''), COALESCE(object_count_ok::text, ''), "
                         "COALESCE(restored_table_count::text, '') FROM restore_tests WHERE tenant_id = $1::uuid "
                         "ORDER BY tested_at, id")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return out;
  }
  // The daemon that serves the requests, heartbeating every second.
  void startTester() { startDriller(); }
  // What the database list asks of the console for `database`: a restore
  // test (kRestoreTestRequest) or an on-demand backup (kBackupNowRequest).
  // The request it filed, "" with the failure recorded.
  struct requestKind {
    const char* trigger;  // the form's kind
    const char* answer;   // where the console sends the browser on
    const char* noun;     // in the messages
    bool restoreTest;     // what testRequestRows lists
  };
  static constexpr requestKind kRestoreTestRequest{"restore_test", "/admin/databases?success=review_queued",
                                                   "restore test", true};
  static constexpr requestKind kBackupNowRequest{"backup_now", "/admin/jobs?triggered=backup_now", "on-demand backup",
                                                 false};
  std::string askRequest(const requestKind& k, const std::string& database) {
    auto found = inst_->db().query_value<std::string>(
        ctx(), "SELECT id::text FROM databases WHERE tenant_id = $1::uuid AND name = $2", tenant_, database);
    const std::string asked = submit("/admin/databases", "/admin/jobs/trigger",
                                     {{"kind", k.trigger}, {"database_id", found.ok() ? *found : ""}});
    if (asked != k.answer) {
      ADD_FAILURE() << k.noun << " of " << database << " not taken: " << asked;
      return "";
    }
    auto request = inst_->db().query_value<std::string>(
        ctx(),
        std::string("SELECT request_id::text FROM backup_requests WHERE tenant_id = $1::uuid AND database_name = $2 "
                    "AND requested_by ") +
            (k.restoreTest ? "=" : "<>") + " 'restore_test' ORDER BY requested_at DESC LIMIT 1",
        tenant_, database);
    EXPECT_TRUE(request.ok()) << k.noun << " of " << database << " filed no request";
    return request.ok() ? *request : "";
  }
  // One request of kind `k` for `database`, claimed by the daemon and, with
  // `p`, broken as it says once the claim is held; waits for the daemon's
  // run to be over. The request's id, "" when none was filed.
  std::string breakClaimedRequest(const requestKind& k, const std::string& database, const restorePlan* p);
  // Whether an agent of the test keeps a report (a restore test's, a
  // row-count manifest) to send again.
  bool reportQueued() {
    std::error_code ec;
    const fs::path dir = inst_->dir() + "/host";
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().parent_path().filename() == "reports" && it->path().extension() == ".json") return true;
    }
    return false;
  }
  std::string lifecycle(const std::string& database) {
    auto v = inst_->db().query_value<std::string>(
        ctx(), "SELECT lifecycle_status::text FROM databases WHERE tenant_id = $1::uuid AND name = $2", tenant_,
        database);
    return v.ok() ? *v : "";
  }
  // The lines of every agent's log that claim backup request `id` of
  // `database`.
  int requestClaimsOf(const std::string& database, const std::string& id) {
    return claimLines("backup-request: starting on-demand backup for " + database + " (request " + id + ", ");
  }
  std::set<std::string> unbrokenTests_;  // requests that ran without a break
  // The restore test invariants over the requests and the tests from the
  // ones at `fromRequest` and `fromTest` on.
  void checkRestoreTestRoad(size_t fromRequest, size_t fromTest);
  // api-rows for restore tests: the token API's jobs and databases against
  // the rows.
  void checkRestoreTestAPI();
  // Waits until the daemon's run of on-demand request `id` of `database`
  // is over (its end logged, or no living run claimed it) and the agent
  // keeps nothing more to send. The console may show the request, or the
  // review it serves, ended while the daemon's last report is still on its
  // way: through a stalled link it holds the request's claim record, and
  // the dump it tests, until that report is answered.
  void waitRequestRunOver(const std::string& database, const std::string& id);
  // One restore test of `database`; with `p`, broken as it says once the
  // request is claimed. The request's id.
  std::string restoreTestOnce(const std::string& database, const restorePlan* p);
  // One broken restore test of `p` and, if its test failed, the one asked
  // after it; the indexes of the round's first request and test.
  std::pair<size_t, size_t> playRestoreTestRound(const restorePlan& p);
  // A backup of each database, and a whole restore test of each, checked.
  void makeRestoreTestable();
  // The seeded restore test rounds, each checked.
  void runRestoreTestRounds(uint64_t defaultRounds);

  // --- The on-demand backup a user asks for ---
  //
  // Asked for on the database list ("Backup jetzt"), it files a request
  // that the daemon of the restore test road claims and backs the
  // database up for; the round breaks the daemon while it holds the claim,
  // with the victims of the restore road, and a request that did not end
  // with a stored backup is asked for again. Then:
  //
  //   ondemand-ends        every request ended by the agent's own report
  //                        (or, before any claim, by a backup of its
  //                        database), never by the watchdog;
  //   ondemand-unfinished  after a pass of the watchdog past its limit no
  //                        request is "pending" or "claimed" and no backup
  //                        "pending" or "running";
  //   ondemand-stored      a completed request names a success of its own
  //                        database; every success is stored as its row
  //                        says (stored-success) and restores to the rows
  //                        seeded, table by table (restores);
  //   ondemand-failed      a request or backup that did not succeed has a
  //                        reason;
  //   ondemand-retry       the request asked after a failed one completes;
  //   claim-once           every request was claimed by exactly one run of
  //                        an agent (none for one a backup settled first);
  //   queue-drained, no-stray-file as on the drill road, and api-rows: the
  //                        token API's backups are the rows.
  static restorePlan onDemandPlanFor(uint64_t round, uint64_t seed) {
    return planWithVictim(round, seed, "PELLOMAR_FAULT_ONDEMAND_VICTIM");
  }
  static std::string onDemandText(const restorePlan& p) { return planText(p, "ondemand"); }
  // One on-demand backup of `database`; with `p`, broken as it says once
  // the request is claimed. The request's id.
  std::string backupNowOnce(const std::string& database, const restorePlan* p);
  std::set<std::string> unbrokenRequests_;  // on-demand requests that ran without a break
  // The on-demand invariants over the requests and the backups from the
  // ones at `fromRequest` and `fromBackup` on.
  void checkOnDemandRoad(size_t fromRequest, size_t fromBackup);
  // A backup of each database, and a whole on-demand backup of each,
  // checked.
  void makeOnDemandable();
  // One broken on-demand backup of `p` and, if its request did not
  // complete, the one asked after it; the index of the round's first
  // request.
  size_t playOnDemandRound(const restorePlan& p);
  // The seeded on-demand rounds, each checked.
  void runOnDemandRounds(uint64_t defaultRounds);

  std::map<std::string, std::string> archiverEnv_;  // more of the archivers' options

  // --- WAL archiving and base backups ---
  //
  // A daemon of the agent, on another host than the console so that all
  // it sends crosses the proxy, streams the WAL of the customer PostgreSQL
  // of the test's own from a slot into its spool and hands each finished
  // segment to the console, while the test writes rows into "app" and
  // switches segments; each round asks for a base backup, which the daemon
  // claims, and breaks the road while it runs: the daemon SIGKILLed alone
  // (pg_receivewal and pg_basebackup left running), the console, its
  // PostgreSQL or the customer PostgreSQL killed at a drawn share of a
  // whole base backup, the link cut or stalled at a drawn byte of it, or
  // the console's answer to the claim lost on the way. What died starts
  // again, the test switches more segments and waits for quiet, the
  // watchdog passes, and then:
  //
  //   wal-stored          every segment recorded is stored under its key
  //                       with the recorded size and SHA-256, hashed here
  //                       from the stored bytes, and decrypts with the
  //                       agent's key into a segment of 16 MiB whose page
  //                       header names the customer cluster;
  //   wal-contiguous      the token API's coverage lists exactly the
  //                       recorded segments, and a hole between two of
  //                       them only as a gap it names; none from the
  //                       oldest stored base backup's start on;
  //   wal-done            every segment that the customer server let go
  //                       of (wholly before its slot's restart position,
  //                       what the receiver reported flushed) from the
  //                       first recorded one on is recorded and stored;
  //   basebackup-stored   a base backup "uploaded" has its artifact with
  //                       the recorded size and SHA-256, and the artifact
  //                       decrypts into pg_basebackup's output, whose
  //                       backup_manifest PostgreSQL's own pg_verifybackup
  //                       confirms file by file;
  //   basebackup-ends     after a watchdog pass past its limit, no base
  //                       backup is "pending" or "uploading", none was
  //                       ended by the watchdog, a failed one has its
  //                       reason, and the round's last one was stored;
  //   basebackup-claims   each job was claimed by as many runs of an agent
  //                       (the daemons' logs say so) as the console
  //                       counts attempts: a claim whose answer was lost
  //                       is handed out again, never twice;
  //   wal-stray           in the agent's work directory only the spool of
  //                       the slot, holding only the segment being
  //                       received ("<24 hex digits>.partial") and
  //                       finished ones newer than the newest recorded,
  //                       and the mark that names the customer cluster;
  //                       no claim record or report left queued.
  //
  // Round i takes victim i (in turn) and draws the rest from its seed, the
  // first seed plus i; PELLOMAR_FAULT_WAL_ROUNDS sets the rounds (default
  // seven, one for each victim), PELLOMAR_FAULT_WAL_VICTIM one victim for
  // all of them.
  struct walRow {
    std::string name, size, key, sha256;
  };
  std::vector<walRow> walRows() {
    std::vector<walRow> out;
    for (auto& f : texts("SELECT segment_name, size_bytes::text, storage_key, sha256 FROM wal_segments "
                         "WHERE tenant_id = $1::uuid AND database_id = (SELECT id FROM databases WHERE tenant_id = "
                         "$1::uuid AND name = 'app') AND segment_name ~ '^[0-9A-F]{24}$' ORDER BY segment_name")) {
      out.push_back({f[0], f[1], f[2], f[3]});
    }
    return out;
  }
  struct basebackupRow {
    std::string id, status, error, checksum, size, attempts;
  };
  std::vector<basebackupRow> basebackupRows() {
    std::vector<basebackupRow> out;
    for (auto& f : texts("SELECT id::text, status, COALESCE(error_message, ''), COALESCE(checksum, ''), "
                         "COALESCE(bytes_uploaded, 0)::text, attempts::text FROM pitr_basebackups "
                         "WHERE tenant_id = $1::uuid ORDER BY created_at, id")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    return out;
  }
  // A segment's number (16 MiB segments) and name on timeline 1.
  static uint64_t segmentNumber(const std::string& name) {
    return std::stoull(name.substr(8, 8), nullptr, 16) * 0x100 + std::stoull(name.substr(16, 8), nullptr, 16);
  }
  static std::string segmentName(uint64_t n) { return strf("%08X%08X%08X", 1, n / 0x100, n % 0x100); }
  // The segment that holds position `lsn` ("X/Y").
  static uint64_t segmentOf(const std::string& lsn) {
    const size_t slash = lsn.find('/');
    const uint64_t pos =
        (std::stoull(lsn.substr(0, slash), nullptr, 16) << 32) | std::stoull(lsn.substr(slash + 1), nullptr, 16);
    return pos >> 24;
  }
  Result<std::string> customerValue(const std::string& sql) {
    auto [c, cancel] = Context::background().with_timeout(base::seconds(60));
    PLM_ASSIGN_OR_RETURN(platform::pg::Conn conn, platform::pg::Conn::connect(c, customerURL("app")));
    return conn.query_value<std::string>(c, sql);
  }
  // Rows written into "app" and the segment that holds them switched out;
  // its name, "" when the server did not answer.
  std::string switchSegment() {
    if (!test::server_exec(customerURL("app"),
                           "INSERT INTO items SELECT i, 'wal' FROM generate_series("
                           "(SELECT COALESCE(max(id), 0) + 1 FROM items), "
                           "(SELECT COALESCE(max(id), 0) + 500 FROM items)) i")
             .ok()) {
      return "";
    }
    auto name = customerValue("SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    if (!name.ok() || !customerValue("SELECT pg_switch_wal()::text").ok()) return "";
    return *name;
  }
  std::string walDB_, walShopDB_, walSlot_, walSysid_;
  AgentProcess* archiver_ = nullptr;
  // A daemon of another host than the console that archives `database`'s
  // log, heartbeating every two seconds, with archiverEnv_.
  AgentOptions archiverOptions(const std::string& database) {
    setPath(false);
    daemon_ = true;
    AgentOptions o = agentOptions(database);
    daemon_ = false;
    o.env["PELLOMAR_HEARTBEAT_INTERVAL"] = "2s";
    for (const auto& [name, v] : archiverEnv_) o.env[name] = v;
    return o;
  }
  void startArchiver() {
    AgentOptions o = archiverOptions("app");
    o.env["PELLOMAR_WAL_ARCHIVE"] = "true";
    o.env["PELLOMAR_DATABASE_ID"] = walDB_;
    o.env["PELLOMAR_WAL_SLOT"] = walSlot_;
    archiver_ = start(o);
  }
  // The spool of the slot.
  std::string walSpool() const { return workDir() + "/pellomar-wal/" + walSlot_; }
  // A whole base backup, from its claim to its end: the shortest time and
  // the fewest bytes through the proxy seen.
  long long wholeBasebackupMs_ = 0;
  uint64_t wholeBasebackupBytes_ = 0;
  std::string lastSwitched_;                                // the newest segment the test switched out
  std::set<std::string> walVerified_, basebackupVerified_;  // decrypted and judged already
  std::vector<std::string> extraBasebackupClaimLogs_;
  // A fault switch of the harness: a console whose coverage hides its gaps.
  bool coverageHidesGaps_ = false;
  std::string newestBasebackup() {
    return value("SELECT id::text FROM pitr_basebackups WHERE tenant_id = $1::uuid ORDER BY created_at DESC LIMIT 1",
                 tenant_);
  }
  // A base backup asked for on the PITR page; the job's id.
  std::string askBasebackup() {
    const std::string page = "/admin/databases/" + walDB_ + "/pitr";
    const std::string asked = submit(page, page + "/rebasebackup", {});
    EXPECT_EQ(asked, page + "?success=pitr_rebasebackup");
    return newestBasebackup();
  }
  std::string waitBasebackupEnd(const std::string& job) {
    return wait_past("SELECT status FROM pitr_basebackups WHERE id = $1::uuid", job, {"pending", "uploading", ""},
                     base::seconds(300));
  }
  // Registers "app" and "shop", starts the archiver and waits for the base
  // backup its first run asks for; then one asked for and measured.
  void prepareWALRoad();
  // Waits until the archive caught up with lastSwitched_, the spool and
  // the queues are quiet and every base backup ended.
  void waitWALQuiet();
  // Why the road is not quiet yet; "" when it is.
  std::string walNotQuiet();
  // What the agent's work directory holds against the harness's rule.
  std::vector<std::string> walStrays();
  void checkWALRoad();

  // --- Restores to a point in time ---
  //
  // The daemon that archives the server's log (the WAL of "app", the
  // binlogs of "shop") also restores to a point in time, keeping each
  // restored data directory (pitr-restore-keep) below a restore base of
  // the test's own, so that the test can start a server on it and count
  // what it holds. Each round takes a fresh base copy (a base backup, a
  // base dump), commits a batch of rows, records a target time strictly
  // after that commit on the customer server's clock, commits a second
  // batch after it, closes the log file that holds it and waits for it to
  // be archived; then asks for a restore to the target on the PITR page,
  // which the daemon claims and the round breaks: the daemon SIGKILLed
  // alone (the recovering server and its other children left running),
  // the console, its PostgreSQL, the customer server or the recovering
  // server itself killed at a drawn share of a whole restore, the link cut
  // or stalled at a drawn byte of it (the base copy's and the log's
  // download), or the claim's answer lost. What died starts again, a
  // restore that did not succeed is asked again, the watchdog passes, and
  // then:
  //
  //   pitr-rows        a restore reported "success" left a data directory
  //                    that, started here, holds exactly the batches the
  //                    test committed up to the target and none after;
  //   pitr-reported    the job's status, the token API's job list and the
  //                    job's own answer agree with the rows, and the
  //                    request is audited naming the job;
  //   pitr-ends        after a watchdog pass past its limit no job is
  //                    pending, claimed or running, none was ended by the
  //                    watchdog, and a failed one names what failed;
  //   pitr-claim-once  each job was claimed by exactly one run of an agent
  //                    (the daemons' logs say so);
  //   pitr-retry       the restore asked after a failed one succeeds;
  //   pitr-stray       the restore base holds only the data directories of
  //                    succeeded restores: no data directory of a failed
  //                    or killed one, no scratch, socket or lock entry, and
  //                    no process runs there any more; the work directory
  //                    holds only the archive road's own files, and no
  //                    report or claim record is left queued.
  //
  // Round i takes victim i (in turn) and draws the rest from its seed;
  // PELLOMAR_FAULT_PITR_ROUNDS (PELLOMAR_FAULT_MYSQLPITR_ROUNDS) sets the
  // rounds (default eight, one for each victim),
  // PELLOMAR_FAULT_PITR_VICTIM (PELLOMAR_FAULT_MYSQLPITR_VICTIM) one victim
  // for all of them.
  const engineRoad* pitr_ = &kPostgres;  // the engine a test restores
  struct pitrRow {
    std::string id, status, error, target;
  };
  std::vector<pitrRow> pitrRows() {
    std::vector<pitrRow> out;
    for (auto& f :
         texts(std::string("SELECT id::text, status, COALESCE(error_message, ''), "
                           "to_char(target_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM ") +
               pitr_->pitrTable + " WHERE tenant_id = $1::uuid ORDER BY created_at, id")) {
      out.push_back({f[0], f[1], f[2], f[3]});
    }
    return out;
  }
  std::string pitrStatusSQL() const {
    return std::string("SELECT status FROM ") + pitr_->pitrTable + " WHERE id = $1::uuid";
  }
  // A batch of rows committed into the restored database: its number and
  // the customer server's clock (microseconds) read just before and just
  // after it.
  struct pitrBatch {
    int n = 0;
    int64_t before = 0, after = 0;
  };
  std::vector<pitrBatch> pitrBatches_;
  // The target each restore was asked for, by job: its text and the
  // microseconds up to which it keeps what was committed.
  std::map<std::string, std::pair<std::string, int64_t>> pitrTargets_;
  std::set<std::string> pitrVerified_, unbrokenPITR_;
  std::string pitrAsked_;  // the job the round asked for last
  std::string restoreBase() const { return inst_->dir() + "/pitr-restore"; }
  std::string keptData(const std::string& job) const { return restoreBase() + "/" + pitr_->dataPrefix() + job; }
  // The customer server's clock in microseconds; 0 when it does not answer.
  int64_t customerMicros() {
    auto v = pitr_->mysql ? ownMariadb("", "SELECT CAST(UNIX_TIMESTAMP(SYSDATE(6)) * 1000000 AS UNSIGNED)")
                          : customerValue("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint::text");
    return v.ok() && !v->empty() ? std::stoll(*v) : 0;
  }
  // Commits batch `n` into the restored database; false when the server
  // did not take it.
  bool commitBatch(int n);
  // A target strictly between the newest batch and the next one: the
  // first whole second after the newest batch is waited out on the
  // server's clock, and the restore keeps what was committed before it.
  // Its text and that second's microseconds.
  std::pair<std::string, int64_t> targetAfterNewestBatch();
  // The batches (number: rows) a kept data directory holds, counted on a
  // server of the test's own started on it and stopped again.
  Result<std::map<int, int64_t>> keptBatches(const std::string& datadir);
  // `sql` in "app" of a PostgreSQL started on `pgdata`, as its owner.
  Result<std::string> keptQuery(const std::string& pgdata, const std::string& sql);
  // `sql` in "shop" of a MariaDB started on `datadir`.
  Result<std::string> keptMariadbQuery(const std::string& datadir, const std::string& sql);
  // Processes whose command line names the restore base.
  std::vector<std::string> restoreBaseProcesses();
  // What the restore base holds against the harness's rule.
  std::vector<std::string> pitrStrays();
  // Polls until pitrStrays() is empty, or gives up after a while.
  void waitPITRStraysGone();
  // SIGKILL to the recovering server of `job`, once it runs (or the job
  // ended first).
  void killRecoveryInstance(const std::string& job);
  // A fault switch of the harness: a console whose job list leaves out the
  // PITR restores.
  bool apiHidesPITRJobs_ = false;
  // The customers seeded, the restore base made, the daemon's options for
  // restores set and the archive road of engine `e` prepared; a whole
  // restore measured.
  void preparePITRRoad(const engineRoad& e);
  // The engine's archiving daemon, which restores.
  AgentProcess* pitrDaemon() {
    restorer_ = archiveDaemon(*pitr_);
    return restorer_;
  }
  // One restore of the newest round's target; with `p`, broken as it says.
  // The job's id.
  std::string pitrRestoreOnce(const std::string& target, int64_t micros, const restorePlan* p);
  // A fresh base copy, two batches around a target, the log file that
  // holds them archived: the target.
  std::pair<std::string, int64_t> preparePITRTarget();
  size_t playPITRRound(const restorePlan& p);
  void checkPITRRoad(size_t from);
  restorePlan pitrPlanFor(uint64_t round, uint64_t seed) const {
    std::mt19937_64 rng(seed);
    restorePlan p;
    p.seed = seed;
    p.victim = pitr_->pitrVictims[round % std::size(pitr_->pitrVictims)];
    if (const char* only = ::getenv(roadVariable(pitr_->pitrRoad, "VICTIM").c_str()); only != nullptr && *only != '\0')
      p.victim = only;
    p.database = pitr_->database;
    p.atPerMille = static_cast<int>(rng() % 1000) + 1;
    // The recovering server lives until the restore's checks end, not to
    // its report (a PostgreSQL only for the last part of the restore): the
    // kill waits for it after the drawn time, so it falls early, before or
    // while the server loads and replays.
    if (p.victim == "pitrtarget") p.atPerMille = p.atPerMille * 3 / 5 + 1;
    p.holdMs = 500 + static_cast<int>(rng() % 4500);
    return p;
  }
  // The road of engine `e` prepared, then its seeded rounds, each checked.
  void runPITRRounds(const engineRoad& e, uint64_t defaultRounds);
  // The road of engine `e` prepared, then each invariant shown failing on
  // a wrong system.
  void showEachPITRInvariantFails(const engineRoad& e);

  // --- Binlog archiving and MySQL base dumps ---
  //
  // The customer MariaDB of the test's own writes row-based binary logs,
  // and point-in-time recovery is switched on for "shop" through the token
  // API: a daemon of the agent, on another host than the console so that
  // all it sends crosses the proxy, streams the server's binlogs into its
  // spool and hands each file the server closed to the console, while the
  // test writes rows into "shop" and rotates the server's binlog (FLUSH
  // BINARY LOGS). Each round asks for a base dump (switching recovery on
  // again queues one), which the daemon claims, and breaks the road while
  // it runs: the daemon SIGKILLed alone (its binlog streamer and dump tool
  // left running), the console, its PostgreSQL or the customer MariaDB
  // killed at a drawn share of a whole base dump, the link cut or stalled
  // at a drawn byte of it, or the console's answer to the claim lost on
  // the way. What died starts again, the test writes and rotates once
  // more and waits for quiet, the watchdog passes, and then:
  //
  //   binlog-stored      every file recorded is stored under its key with
  //                      the recorded size, and decrypts with the agent's
  //                      key into exactly the bytes of the customer
  //                      server's own closed file of that name as the
  //                      server sends it (both hashed here, read from the
  //                      target directory and the server's data
  //                      directory);
  //   binlog-contiguous  the token API's coverage lists exactly the
  //                      recorded files and names every hole between two
  //                      of them as a gap; with no hole from the first
  //                      stored base dump's file on, the restore window of
  //                      the PITR status ends at the newest event recorded
  //                      from there on;
  //   binlog-done        every file the customer server closed (all that
  //                      SHOW BINARY LOGS lists but its newest) from the
  //                      first recorded one, or the first base dump's
  //                      file, on is recorded;
  //   basedump-stored    a base dump "uploaded" has its artifact with the
  //                      recorded size and SHA-256; it decrypts and
  //                      decompresses into a whole dump ("-- Dump
  //                      completed") whose own coordinate lines are the
  //                      recorded GTID set, binlog file and position, and
  //                      it restores into a fresh database with the
  //                      seeded rows of "products";
  //   basedump-ends      after a watchdog pass past its limit no base dump
  //                      is "pending" or "uploading", none was ended by
  //                      the watchdog, a failed one has its reason, and the
  //                      round's last one was stored;
  //   basedump-claims    every base dump that left "pending" was claimed
  //                      by exactly one run of an agent (the daemons' logs
  //                      say so): a claim whose answer was lost is handed
  //                      out again to the same asker, never to a second;
  //   binlog-stray       in the agent's work directory only the spool of
  //                      "shop", holding only the chain record and binlog
  //                      files newer than the newest recorded (the one
  //                      being received among them); no claim record or
  //                      report left queued.
  //
  // Round i takes victim i (in turn) and draws the rest from its seed, the
  // first seed plus i; PELLOMAR_FAULT_BINLOG_ROUNDS sets the rounds
  // (default seven, one for each victim), PELLOMAR_FAULT_BINLOG_VICTIM one
  // victim for all of them.
  struct binlogRow {
    std::string name, seq, size, key, lastEventAt;
  };
  std::vector<binlogRow> binlogRows() {
    std::vector<binlogRow> out;
    for (auto& f : texts("SELECT binlog_file, file_seq::text, size_bytes::text, storage_key, "
                         "COALESCE(to_char(last_event_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), '') "
                         "FROM mysql_binlog_segments WHERE tenant_id = $1::uuid AND database_id = (SELECT id FROM "
                         "databases WHERE tenant_id = $1::uuid AND name = 'shop') ORDER BY "
                         "mysql_binlog_segments.file_seq, binlog_file")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
  }
  struct baseDumpRow {
    std::string id, status, error, checksum, size, gtid, binlogFile, binlogPos;
  };
  std::vector<baseDumpRow> baseDumpRows() {
    std::vector<baseDumpRow> out;
    for (auto& f : texts("SELECT id::text, status, COALESCE(error_message, ''), COALESCE(checksum, ''), "
                         "bytes_uploaded::text, gtid_executed, binlog_file, binlog_pos::text "
                         "FROM mysql_pitr_basebackups WHERE tenant_id = $1::uuid ORDER BY created_at, id")) {
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return out;
  }
  // The number after the last "." of a binlog file's name; -1 for none.
  static int64_t binlogSeq(const std::string& name) {
    static const std::regex numbered(".*\\.([0-9]{6,})");
    std::smatch m;
    return std::regex_match(name, m, numbered) ? std::stoll(m[1].str()) : -1;
  }
  // The binlog files the customer MariaDB lists, oldest first; its newest
  // is the one it writes.
  Result<std::vector<std::string>> serverBinlogs() {
    PLM_ASSIGN_OR_RETURN(std::string listed, ownMariadb("", "SHOW BINARY LOGS"));
    std::vector<std::string> out;
    std::stringstream in(listed);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line.substr(0, line.find('\t')));
    }
    return out;
  }
  // Rows written into "shop" and the binlog file that holds them closed;
  // its name, "" when the server did not answer.
  std::string rotateBinlog() {
    auto current = ownMariadb("", "SHOW MASTER STATUS");
    if (!current.ok() || current->find('\t') == std::string::npos) return "";
    if (!ownMariadb("shop", "INSERT INTO ticks (note) SELECT CONCAT('tick ', seq) FROM seq_1_to_300; FLUSH BINARY LOGS")
             .ok()) {
      return "";
    }
    return current->substr(0, current->find('\t'));
  }
  // The SHA-256 of the server's binlog file at `path` as the server sends
  // it to a binlog client: a server killed while it wrote the file left
  // the in-use flag of its format event set (bit 0 of the flags, byte 21
  // of the file), which it sends cleared.
  static Result<std::string> sentBinlogSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return errorf("open %s", path);
    platform::crypto::Sha256 h;
    std::vector<char> buf(size_t{1} << 20);
    for (bool head = true; in; head = false) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const size_t n = static_cast<size_t>(in.gcount());
      if (head && n > 21) buf[21] = static_cast<char>(buf[21] & ~0x01);
      h.update(std::string_view(buf.data(), n));
    }
    if (in.bad()) return errorf("read %s", path);
    return platform::crypto::digest_hex(h.finish());
  }
  std::string binlogDB_;
  AgentProcess* binlogArchiver_ = nullptr;
  void startBinlogArchiver() { binlogArchiver_ = start(archiverOptions("shop")); }
  // The spool of "shop".
  std::string binlogSpool() const { return workDir() + "/pellomar-mysql-binlog/" + binlogDB_; }
  // The stored base dump `id` on the directory target.
  std::string baseDumpFile(const std::string& id) const {
    return inst_->dir() + "/backups/" + tenant_ + "/mysql/basebackups/" + binlogDB_ + "/" + id;
  }
  // A whole base dump, from its claim to its end: the shortest time and
  // the fewest bytes through the proxy seen.
  long long wholeBaseDumpMs_ = 0;
  uint64_t wholeBaseDumpBytes_ = 0;
  std::string lastRotated_;                                  // the newest binlog file the test closed
  std::set<std::string> binlogVerified_, baseDumpVerified_;  // decrypted and judged already
  std::vector<std::string> extraBaseDumpClaimLogs_;
  // Fault switches of the harness: a console whose coverage hides its
  // gaps, one whose restore window reaches an hour past its archive.
  bool binlogCoverageHidesGaps_ = false, binlogWindowStretched_ = false;
  std::string newestBaseDump() {
    return value(
        "SELECT id::text FROM mysql_pitr_basebackups WHERE tenant_id = $1::uuid ORDER BY created_at DESC LIMIT 1",
        tenant_);
  }
  // A base dump asked for by switching recovery on again through the
  // token API; the job's id.
  std::string askBaseDump() {
    const std::string asked = call(apiToken_, "POST", "/api/v1/databases/" + binlogDB_ + "/pitr/activate", "");
    EXPECT_TRUE(asked.starts_with("202 ")) << "a base dump was not queued: " << asked;
    return newestBaseDump();
  }
  std::string waitBaseDumpEnd(const std::string& job) {
    return wait_past("SELECT status FROM mysql_pitr_basebackups WHERE id = $1::uuid", job, {"pending", "uploading", ""},
                     base::seconds(300));
  }
  // Switches binlogs on, registers "shop", switches recovery on, starts
  // the archiver and waits for the first base dump; then one asked for and
  // measured.
  void prepareBinlogRoad();
  // Waits until the archive holds lastRotated_ and every file the server
  // closed, the spool and the queues are quiet and every base dump ended.
  void waitBinlogQuiet();
  // Why the road is not quiet yet; "" when it is.
  std::string binlogNotQuiet();
  // What the agent's work directory holds against the harness's rule.
  std::vector<std::string> binlogStrays();
  // The files the server closed that the archive should hold and does
  // not, by the rows `rows`.
  std::vector<std::string> binlogsMissing(const std::vector<std::string>& server, const std::vector<binlogRow>& rows);
  void checkBinlogRoad();
  // basedump-stored for the base dump `b`, its artifact read back in full.
  void checkBaseDumpStored(const baseDumpRow& b);

  // --- What the two archive roads share ---
  //
  // A round of WAL or binlog archiving: the daemon archives the customer
  // server's log meanwhile; the round asks for a base copy (a base backup,
  // a base dump), which the daemon claims, and breaks it. The engine's
  // side of everything below is in an engineRoad.
  struct archivePlan {
    std::string road;  // the engine's archive road
    uint64_t seed = 0;
    std::string victim;  // "claim": the console's answer to the claim lost
    int atPerMille = 0;  // of a whole base copy: its time, or its bytes for the link
    int holdMs = 0;
    std::string text() const {
      return strf("seed=%d road=%s victim=%s at=%d/1000", seed, road, victim, atPerMille) +
             (victim == "stall" ? strf(" hold=%dms", holdMs) : std::string());
    }
  };
  static archivePlan archivePlanFor(const engineRoad& e, uint64_t round, uint64_t seed) {
    std::mt19937_64 rng(seed);
    archivePlan p;
    p.road = e.archiveRoad;
    p.seed = seed;
    p.victim = e.archiveVictims[round % std::size(e.archiveVictims)];
    if (const char* only = ::getenv(roadVariable(e.archiveRoad, "VICTIM").c_str()); only != nullptr && *only != '\0')
      p.victim = only;
    p.atPerMille = static_cast<int>(rng() % 1000) + 1;
    p.holdMs = 500 + static_cast<int>(rng() % 4500);
    return p;
  }
  // The engine's archiving daemon, started when it is not running.
  AgentProcess* archiveDaemon(const engineRoad& e) {
    AgentProcess*& daemon = e.mysql ? binlogArchiver_ : archiver_;
    if (daemon == nullptr || !daemon->running()) e.mysql ? startBinlogArchiver() : startArchiver();
    return daemon;
  }
  // Rows written and the server's current log file closed (a segment
  // switched out, a binlog rotated); it is what the archive must reach.
  void advanceArchive(const engineRoad& e) {
    std::string& last = e.mysql ? lastRotated_ : lastSwitched_;
    if (std::string s = e.mysql ? rotateBinlog() : switchSegment(); !s.empty()) last = s;
  }
  std::string askBaseCopy(const engineRoad& e) { return e.mysql ? askBaseDump() : askBasebackup(); }
  std::string waitBaseCopyEnd(const engineRoad& e, const std::string& job) {
    return e.mysql ? waitBaseDumpEnd(job) : waitBasebackupEnd(job);
  }
  void waitArchiveQuiet(const engineRoad& e) { e.mysql ? waitBinlogQuiet() : waitWALQuiet(); }
  // One broken base copy of `p` with the log closed around it, the one
  // asked after it if it did not end stored, and the wait for quiet.
  void playArchiveRound(const engineRoad& e, const archivePlan& p);
  void runArchiveRounds(const engineRoad& e, uint64_t defaultRounds);
};

BackupRoadUnderFaults::played BackupRoadUnderFaults::playRound(const plan& p) {
  played out;
  out.before = rows().size();
  out.cut = brokenRun(p);
  cutOff_.insert(out.cut.begin(), out.cut.end());
  for (const std::string& id : out.cut) {
    const std::string_view victim = p.fault.victim;
    if (victim == "console" || victim == "agent") killedWriters_[id].insert(std::string(victim));
    // The console dies after the commit, an agent while it reports again.
    if (std::string_view(p.fault.point) == kReplayedPoint) killedWriters_[id].insert("console");
  }
  EXPECT_TRUE(inst_->console_running()) << "the console did not start again";
  if (!inst_->console_running()) return out;
  out.broken = std::chrono::steady_clock::now();
  out.retryFrom = rows().size();
  proxy_->cut_at(0);
  AgentProcess* again = start(agentOptions(p.database));
  EXPECT_NE(again, nullptr);
  if (again == nullptr) return out;
  const bool lineSeen = !again->wait_line({killLine(p)}).empty();
  const auto fromLine = std::chrono::steady_clock::now();
  auto exit = again->wait_exit();
  EXPECT_TRUE(exit.ok()) << exit.error().message();
  if (!exit.ok()) return out;
  EXPECT_EQ(exit->code, 0) << again->log();
  sawWholeRun(p, proxy_->forwarded());
  out.retried = std::chrono::steady_clock::now();
  if (lineSeen && exit->code == 0) {
    const long long took = ms(out.retried - fromLine);
    auto [it, fresh] = wholeRunMs_.emplace(p.road(), took);
    if (!fresh) it->second = std::min(it->second, took);
  }
  out.complete = true;
  return out;
}

void BackupRoadUnderFaults::runRounds(uint64_t defaultRounds, const char* roundsVariable,
                                      const std::function<plan(uint64_t round, uint64_t seed)>& planner) {
  const uint64_t first = envNumber("PELLOMAR_FAULT_SEED", 59059);
  const uint64_t rounds = envNumber(roundsVariable, defaultRounds);
  for (uint64_t i = 0; i < rounds && !HasFatalFailure(); ++i) {
    const plan p = planner ? planner(i, first + i) : planFor(s3_, i, first + i);
    SCOPED_TRACE(p.text());
    const auto began = std::chrono::steady_clock::now();
    const played round = playRound(p);
    ASSERT_TRUE(round.complete) << "the round did not play to its end";
    runWatchdog();
    if (HasFatalFailure()) return;
    checkInvariants(round.before, cutOff_, round.retryFrom, p.database);
    checkRestores(round.before);
    checkAPI();
    std::string left;
    for (const auto& r : rows()) {
      if (round.cut.count(r.id) == 1) left += " " + r.status;
    }
    std::cerr << "round " << i << ": " << p.text() << ": the broken run left" << (left.empty() ? " nothing" : left)
              << " (" << ms(round.broken - began) << " ms, retry " << ms(round.retried - round.broken) << " ms, checks "
              << ms(std::chrono::steady_clock::now() - round.retried) << " ms)\n";
    if (HasFailure()) {
      std::cerr << "round " << i << " failed; it runs again with PELLOMAR_FAULT_SEED=" << first
                << " PELLOMAR_FAULT_ROUNDS=" << i + 1 << "\n";
      break;
    }
  }
}

std::map<std::string, std::vector<std::string>> BackupRoadUnderFaults::unprunedSuccesses() {
  std::map<std::string, std::vector<std::string>> byDatabase;
  auto q = inst_->db().query(ctx(),
                             "SELECT d.name, b.id::text FROM backups b JOIN databases d ON d.id = b.database_id "
                             "WHERE b.tenant_id = $1::uuid AND b.status = 'success' AND b.pruned_at IS NULL "
                             "ORDER BY b.completed_at DESC, b.id::text",
                             tenant_);
  EXPECT_TRUE(q.ok()) << q.error().message();
  if (!q.ok()) return byDatabase;
  for (const auto r : *q) byDatabase[r.get<std::string>(0).value_or("")].push_back(r.get<std::string>(1).value_or(""));
  return byDatabase;
}

void BackupRoadUnderFaults::expireAll(const std::string& held) {
  ASSERT_TRUE(
      inst_->db()
          .exec_params(ctx(),
                       "UPDATE databases SET retention_days = 1, gfs_daily = 0, gfs_weekly = 0, gfs_monthly = 0, "
                       "legal_hold = (name = $2) WHERE tenant_id = $1::uuid",
                       tenant_, held)
          .ok());
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE backups SET completed_at = completed_at - interval '10 days' "
                               "WHERE tenant_id = $1::uuid AND status = 'success'",
                               tenant_)
                  .ok());
}

void BackupRoadUnderFaults::pruneTwiceKilledOnce(const std::set<std::string>& inPlay, const std::set<std::string>& kept,
                                                 const std::function<bool(const std::string&)>& has,
                                                 std::set<std::string>& leftover) {
  restartConsole("console.prune.removed");
  if (HasFatalFailure()) return;
  (void)submit("/admin/retention", "/admin/retention/prune", {});
  EXPECT_FALSE(consoleAnswers()) << "the console never reached console.prune.removed";
  restartConsole("");
  if (HasFatalFailure()) return;
  // The console died at its first removal.
  checkPrune(inPlay, kept, has, leftover, true, std::pair<size_t, size_t>{1, 0});
  const std::string again = submit("/admin/retention", "/admin/retention/prune", {});
  EXPECT_TRUE(again.starts_with("/admin/retention?success=pruned&")) << again;
  checkPrune(inPlay, kept, has, leftover, false);
}

// Every success dated back past a one-day retention, the database with
// fewer successes (none, it may be) on legal hold, and a prune that the console dies in
// right after it removed the first artifact, before it marked the row;
// then the prune again. Throughout:
//
//   prune-kept       the newest success of each database, every one of
//                    the held database and every object under lock keeps
//                    its artifact and is not marked pruned;
//   prune-marked     a row marked pruned has no artifact left;
//   prune-leftover   a row neither marked nor with its artifact is one the
//                    killed run removed, and the next run marks it;
//   prune-stamp      after the run that finished, no unmarked row
//                    carries the stamp of a prune in progress.
void BackupRoadUnderFaults::pruneKilledMidway() {
  auto byDatabase = unprunedSuccesses();
  const bool appPrunes = byDatabase["app"].size() >= byDatabase["shop"].size();
  const std::string pruned = appPrunes ? "app" : "shop", held = appPrunes ? "shop" : "app";
  ASSERT_GE(byDatabase[pruned].size(), 2u) << "no backup to prune";
  std::set<std::string> kept(byDatabase[held].begin(), byDatabase[held].end()), inPlay = kept;
  inPlay.insert(byDatabase[pruned].begin(), byDatabase[pruned].end());
  kept.insert(byDatabase[pruned].front());
  expireAll(held);
  if (HasFatalFailure()) return;
  std::set<std::string> leftover;
  pruneTwiceKilledOnce(
      inPlay, kept,
      [this](const std::string& id) {
        struct stat st {};
        return ::stat(artifact(id).c_str(), &st) == 0;
      },
      leftover);
  if (HasFatalFailure()) return;
  // Later rounds back both databases up again.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(), "UPDATE databases SET legal_hold = false WHERE tenant_id = $1::uuid", tenant_)
                  .ok());
  std::cerr << "prune: " << byDatabase[pruned].size() - 1 << " of " << pruned << " expired, " << held
            << " held, the killed run left " << leftover.size() << " row(s) without artifact\n";
}

// The S3 test server has no object lock, so this prune runs on the
// stand-in: an object for every success not yet pruned, every second one
// of those past the newest under a retention of a day, no legal hold.
// The locked ones must outlive both runs, the killed one included.
void BackupRoadUnderFaults::pruneKilledUnderObjectLock() {
  test::S3StandIn locking;
  const auto cfg = storage::testing::standin_config(locking);
  const auto byDatabase = unprunedSuccesses();
  std::set<std::string> inPlay, kept, locked;
  for (const auto& [database, ids] : byDatabase) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const storage::S3WriteOptions lock{"COMPLIANCE", std::chrono::system_clock::now() + std::chrono::hours(24)};
      const bool underLock = i % 2 == 1;
      const std::string body = "artifact " + ids[i];
      platform::io::StringReader in(body);
      auto put = storage::S3Write(ctx(), cfg, tenant_ + "/" + ids[i] + ".backup", in, -1, underLock ? &lock : nullptr);
      ASSERT_TRUE(put.ok()) << put.error().message();
      inPlay.insert(ids[i]);
      if (i == 0 || underLock) kept.insert(ids[i]);
      if (underLock) locked.insert(ids[i]);
    }
  }
  ASSERT_GT(inPlay.size(), kept.size()) << "no unlocked backup to prune";
  ASSERT_FALSE(locked.empty()) << "no backup to lock";
  ASSERT_EQ(saveS3Target({.endpoint = locking.endpoint(),
                          .access_key = cfg.AccessKey,
                          .secret_key = cfg.SecretKey,
                          .bucket = locking.bucket()}),
            "/admin/storage?success=saved");
  expireAll("");
  if (HasFatalFailure()) return;
  std::set<std::string> leftover;
  pruneTwiceKilledOnce(
      inPlay, kept, [&](const std::string& id) { return locking.object(tenant_ + "/" + id + ".backup").has_value(); },
      leftover);
  std::cerr << "prune under object lock: " << inPlay.size() - kept.size() << " expired, " << locked.size()
            << " locked, the killed run left " << leftover.size() << " row(s) without artifact\n";
}

void BackupRoadUnderFaults::checkPrune(const std::set<std::string>& inPlay, const std::set<std::string>& kept,
                                       const std::function<bool(const std::string&)>& has,
                                       std::set<std::string>& leftover, bool killed,
                                       std::optional<std::pair<size_t, size_t>> killedLeft) {
  auto q = inst_->db().query(ctx(),
                             "SELECT d.name, b.id::text, b.pruned_at IS NOT NULL, b.prune_started_at IS NOT NULL "
                             "FROM backups b JOIN databases d ON d.id = b.database_id "
                             "WHERE b.tenant_id = $1::uuid AND b.status = 'success'",
                             tenant_);
  ASSERT_TRUE(q.ok()) << q.error().message();
  std::set<std::string> marked;
  for (const auto r : *q) {
    const std::string database = r.get<std::string>(0).value_or(""), id = r.get<std::string>(1).value_or("");
    if (inPlay.count(id) == 0) continue;
    const bool isMarked = r.get<bool>(2).value_or(false);
    // A row marked pruned keeps its stamp as history; only an unmarked one
    // still stamped would be taken for a prune in progress.
    EXPECT_TRUE(killed || isMarked || !r.get<bool>(3).value_or(false))
        << "prune-stamp: " << database << " " << id << " is still stamped after a whole run";
    const bool present = has(id);
    if (kept.count(id) == 1) {
      EXPECT_TRUE(present && !isMarked) << "prune-kept: " << database << " " << id
                                        << (present ? "" : " lost its artifact")
                                        << (isMarked ? " is marked pruned" : "");
      continue;
    }
    if (isMarked) {
      marked.insert(id);
      EXPECT_FALSE(present) << "prune-marked: " << database << " " << id << " is marked pruned, its artifact is there";
    } else if (!present) {
      if (killed) leftover.insert(id);
      EXPECT_TRUE(killed) << "prune-leftover: " << database << " " << id
                          << " lost its artifact and the run after the killed one left it unmarked";
    } else {
      EXPECT_TRUE(killed) << "prune-marked: " << database << " " << id << " expired and was not pruned";
    }
  }
  if (killed && killedLeft) {
    EXPECT_EQ(leftover.size(), killedLeft->first) << "prune-leftover";
  }
  if (killed && killedLeft) {
    EXPECT_EQ(marked.size(), killedLeft->second) << "prune-marked";
  }
  if (!killed) {
    for (const auto& id : leftover) {
      EXPECT_EQ(marked.count(id), 1u) << "prune-leftover: " << id << " not marked by the next run";
    }
  }
}

std::pair<std::string, std::string> BackupRoadUnderFaults::breakClaimedJob(const claimedJob& j, const restorePlan* p) {
  proxy_->cut_at(0);
  if (restorer_ == nullptr || !restorer_->running()) j.startDaemon();
  if (restorer_ == nullptr) return {};
  AgentProcess* claimer = restorer_;
  // A cut or a stall falls at a byte of what a whole job sends and
  // receives from its claim on (its download, its report), counted from
  // the request: the claim's answer may be the one cut.
  const bool breaksLink = p != nullptr && (p->victim == "link" || p->victim == "stall" || p->victim == "claim");
  if (p != nullptr && p->victim == "claim") {
    // The console hands the job out and its answer is lost on the way.
    proxy_->cut_answer_with(j.claimAnswer);
  } else if (breaksLink) {
    const uint64_t bytes = wholeRestoreBytes_.count(j.whole) == 1 ? wholeRestoreBytes_[j.whole] : 100000;
    const uint64_t mark = std::max<uint64_t>(1, bytes * static_cast<uint64_t>(p->atPerMille) / 1000);
    if (p->victim == "stall") {
      proxy_->stall_at(mark, std::chrono::milliseconds(p->holdMs));
    } else {
      proxy_->cut_at(mark);
    }
    std::cerr << p->victim << " link at byte " << mark << " of " << bytes << " of a whole " << j.noun << "\n";
  } else {
    proxy_->cut_at(0);
  }
  const std::string job = j.ask();
  if (job.empty()) return {};
  const bool claimed = !claimer->wait_line({j.claimLine(job)}, base::seconds(120)).empty();
  // Through a broken link the claim may never arrive, which claim-once
  // judges.
  EXPECT_TRUE(claimed || breaksLink) << "no daemon claimed " << j.noun << " " << job;
  const auto from = std::chrono::steady_clock::now();
  if (p != nullptr && claimed && !breaksLink) {
    const std::string& victim = p->victim;
    const long long whole = wholeRestoreMs_.count(j.whole) == 1 ? wholeRestoreMs_[j.whole] : 1000;
    const long long delay = whole * p->atPerMille / 1000;
    std::cerr << "timed kill: " << delay << " ms after the claim (of " << whole << " ms in a whole " << j.noun << ")\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (victim == "agent") {
      // SIGKILL to the daemon alone: its children are left running.
      ::kill(claimer->process().pid(), SIGKILL);
      auto exit = claimer->wait_exit();
      EXPECT_TRUE(exit.ok()) << exit.error().message();
      j.startDaemon();
    } else if (victim == "console") {
      restartConsole("");
    } else {
      killServer(victim);
    }
  }
  const std::string status = wait_past(j.statusSQL, job, j.passing, base::seconds(240));
  if (j.settle) j.settle(job);
  if (p != nullptr && p->victim == "claim") {
    EXPECT_TRUE(proxy_->cut()) << "no answer to a claim of " << j.claimAnswer << " passed the proxy";
  }
  if (p == nullptr && status == j.succeeded) {
    const long long took = ms(std::chrono::steady_clock::now() - from);
    auto [at, fresh] = wholeRestoreMs_.emplace(j.whole, took);
    if (!fresh) at->second = std::min(at->second, took);
    auto [bytes, first] = wholeRestoreBytes_.emplace(j.whole, proxy_->forwarded());
    if (!first) bytes->second = std::min(bytes->second, proxy_->forwarded());
  }
  proxy_->cut_at(0);
  return {job, status};
}

std::string BackupRoadUnderFaults::restoreOnce(const std::string& database, const std::string& target,
                                               const restorePlan* p) {
  const auto [job, status] =
      breakClaimedJob({.noun = "restore",
                       .whole = database,
                       .claimAnswer = target,
                       .statusSQL = "SELECT status FROM restore_to_db_jobs WHERE id = $1::uuid",
                       .passing = {"pending", "running", ""},
                       .startDaemon = [&] { startRestorer(); },
                       .ask = [&] { return askRestore(database, target); },
                       .claimLine = [](const std::string& id) { return "restore-to-db: claimed job " + id + " "; }},
                      p);
  if (job.empty()) return "";
  if (status != "success") {
    // What a failed job left is dropped when the daemon next looks for
    // work: the target may still be going when the job is reported.
    const auto until = std::chrono::steady_clock::now() + base::seconds(120);
    for (;;) {
      auto there = targetExists(database, target);
      if ((there.ok() && !*there) || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return job;
}

size_t BackupRoadUnderFaults::playRestoreRound(const restorePlan& p) {
  const size_t from = restoreRows().size();
  const std::string target = strf("%s_copy_%d", p.database, p.seed);
  const std::string job = restoreOnce(p.database, target, &p);
  if (job.empty() || HasFatalFailure()) return from;
  if (value("SELECT status FROM restore_to_db_jobs WHERE id = $1::uuid", job) != "success") {
    unbroken_.insert(restoreOnce(p.database, target + "_again", nullptr));
  }
  return from;
}

void BackupRoadUnderFaults::backUpEach() {
  setPath(true);
  for (const char* db : {"app", "shop"}) {
    AgentProcess* a = start(agentOptions(db));
    ASSERT_NE(a, nullptr);
    auto exit = a->wait_exit();
    ASSERT_TRUE(exit.ok() && exit->code == 0) << a->log();
  }
}

void BackupRoadUnderFaults::makeRestorable() {
  // A backup of each database to restore, and a whole restore of each,
  // measured.
  backUpEach();
  if (HasFatalFailure()) return;
  for (const char* db : {"app", "shop"}) {
    const size_t from = restoreRows().size();
    unbroken_.insert(restoreOnce(db, strf("%s_copy_whole", db), nullptr));
    runWatchdog();
    if (HasFatalFailure()) return;
    checkRestoreRoad(from);
    ASSERT_FALSE(HasFailure()) << "a whole restore of " << db << " fails the invariants";
  }
}

void BackupRoadUnderFaults::runJobRounds(const jobRounds& r) {
  const uint64_t first = envNumber("PELLOMAR_FAULT_SEED", 59059);
  const uint64_t rounds = envNumber(r.roundsVariable.c_str(), r.defaultRounds);
  for (uint64_t i = 0; i < rounds && !HasFatalFailure(); ++i) {
    const restorePlan p = r.planFor(i, first + i);
    const std::string text = r.text(p);
    SCOPED_TRACE(text);
    const auto began = std::chrono::steady_clock::now();
    const size_t from = r.play(p);
    if (HasFatalFailure()) return;
    const auto played = std::chrono::steady_clock::now();
    runWatchdog();
    if (HasFatalFailure()) return;
    r.check(from);
    std::string ended;
    for (const std::string& status : r.statusesFrom(from)) ended += " " + status;
    std::cerr << r.road << " round " << i << ": " << text << ": the " << r.jobs << " ended" << ended << " ("
              << ms(played - began) << " ms, checks " << ms(std::chrono::steady_clock::now() - played) << " ms)\n";
    if (HasFailure()) {
      std::cerr << r.road << " round " << i << " failed; it runs again with PELLOMAR_FAULT_SEED=" << first << " "
                << r.roundsVariable << "=" << i + 1 << "\n";
      break;
    }
    if (r.after) r.after(from);
  }
}

void BackupRoadUnderFaults::runRestoreRounds(uint64_t defaultRounds) {
  makeRestorable();
  if (HasFatalFailure()) return;
  runJobRounds({.road = "restore",
                .jobs = "jobs",
                .roundsVariable = "PELLOMAR_FAULT_RESTORE_ROUNDS",
                .defaultRounds = defaultRounds,
                .planFor = restorePlanFor,
                .text = [](const restorePlan& p) { return p.text(); },
                .play = [&](const restorePlan& p) { return playRestoreRound(p); },
                .check = [&](size_t from) { checkRestoreRoad(from); },
                .statusesFrom =
                    [&](size_t from) {
                      std::vector<std::string> out;
                      const auto jobs = restoreRows();
                      for (size_t j = from; j < jobs.size(); ++j) out.push_back(jobs[j].status);
                      return out;
                    },
                // The round's copies go, so that many rounds do not fill
                // the servers.
                .after =
                    [&](size_t from) {
                      const auto jobs = restoreRows();
                      for (size_t j = from; j < jobs.size(); ++j) {
                        if (jobs[j].status == "success") dropTarget(jobs[j].database, jobs[j].target);
                      }
                    }});
}

std::string BackupRoadUnderFaults::drillOnce(const std::string& database, const restorePlan* p) {
  const std::string drill =
      breakClaimedJob({.noun = "drill",
                       .whole = "drill " + database,
                       // Only the answer of a claim that hands a drill out names one.
                       .claimAnswer = "\"drill_id\"",
                       .statusSQL = "SELECT status FROM drill_runs WHERE drill_id = $1::uuid",
                       .passing = {"queued", "running", ""},
                       .startDaemon = [&] { startDriller(); },
                       .ask = [&] { return askDrill(database); },
                       .claimLine = [](const std::string& id) { return "restore-drill: claimed drill " + id + " "; }},
                      p)
          .first;
  if (!drill.empty()) waitStrayDatabasesGone();
  return drill;
}

size_t BackupRoadUnderFaults::playDrillRound(const restorePlan& p) {
  const size_t from = drillRows().size();
  const std::string drill = drillOnce(p.database, &p);
  if (drill.empty() || HasFatalFailure()) return from;
  if (value("SELECT status FROM drill_runs WHERE drill_id = $1::uuid", drill) != "success") {
    unbrokenDrills_.insert(drillOnce(p.database, nullptr));
  }
  return from;
}

void BackupRoadUnderFaults::makeDrillable() {
  backUpEach();
  if (HasFatalFailure()) return;
  for (const char* db : {"app", "shop"}) {
    const size_t from = drillRows().size();
    unbrokenDrills_.insert(drillOnce(db, nullptr));
    runWatchdog();
    if (HasFatalFailure()) return;
    checkDrillRoad(from);
    ASSERT_FALSE(HasFailure()) << "a whole drill of " << db << " fails the invariants";
  }
}

void BackupRoadUnderFaults::runDrillRounds(uint64_t defaultRounds) {
  makeDrillable();
  if (HasFatalFailure()) return;
  runJobRounds({.road = "drill",
                .jobs = "drills",
                .roundsVariable = "PELLOMAR_FAULT_DRILL_ROUNDS",
                .defaultRounds = defaultRounds,
                .planFor = drillPlanFor,
                .text = drillText,
                .play = [&](const restorePlan& p) { return playDrillRound(p); },
                .check = [&](size_t from) { checkDrillRoad(from); },
                .statusesFrom =
                    [&](size_t from) {
                      std::vector<std::string> out;
                      const auto drills = drillRows();
                      for (size_t j = from; j < drills.size(); ++j) out.push_back(drills[j].status);
                      return out;
                    },
                .after = nullptr});
}

void BackupRoadUnderFaults::checkRestoreTestRoad(size_t fromRequest, size_t fromTest) {
  const auto requests = testRequestRows();
  for (size_t i = fromRequest; i < requests.size(); ++i) {
    const testRequestRow& r = requests[i];
    const std::string what = r.database + " restore test request " + r.id;
    if (r.status == "pending" || r.status == "claimed") {
      ADD_FAILURE() << "restoretest-unfinished: " << what << " is still " << r.status << " past the watchdog's limit";
      continue;
    }
    EXPECT_TRUE(r.status != "timed_out" && r.status != "expired")
        << "restoretest-ends: " << what << " was left to the watchdog (" << r.status << ": " << r.error << ")";
    // A request that brought no backup ends the review with it, and no
    // test follows it; one whose backup was stored is answered by a test.
    if (r.status == "completed" || r.status == "superseded") {
      EXPECT_EQ(r.tested, "true") << "restoretest-ends: " << what << " ended " << r.status
                                  << " and no restore test of its database was reported after it";
    }
    // A request still pending when a backup of its database succeeded is
    // settled by that backup, unclaimed.
    EXPECT_EQ(requestClaimsOf(r.database, r.id), r.status == "superseded" ? 0 : 1)
        << "claim-once: " << what << " (" << r.status << ") was claimed by as many runs of an agent";
    if (r.status != "completed") {
      EXPECT_NE(r.error, "") << "restoretest-failed: " << what << " " << r.status << " without a reason";
    }
  }
  for (const char* db : {"app", "shop"}) {
    EXPECT_NE(lifecycle(db), "needs_review") << "restoretest-unfinished: " << db << " is still in review";
  }
  const auto tests = restoreTestRows();
  for (size_t i = fromTest; i < tests.size(); ++i) {
    const restoreTestRow& t = tests[i];
    const std::string what = t.database + " restore test " + t.id;
    if (t.success != "true") {
      EXPECT_NE(t.error, "") << "restoretest-failed: " << what << " failed without a reason";
      continue;
    }
    EXPECT_EQ(value("SELECT d.name || ' ' || b.status FROM backups b JOIN databases d ON d.id = b.database_id "
                    "WHERE b.id = $1::uuid",
                    t.backup),
              t.database + " success")
        << "restoretest-success: " << what << " names backup " << t.backup;
    auto recorded = recordedManifest(
        value("SELECT COALESCE(row_count_manifest::text, '') FROM backups WHERE id = $1::uuid", t.backup));
    if (!recorded.ok()) {
      ADD_FAILURE() << "restoretest-success: " << what << ": backup " << t.backup << ": " << recorded.error().message();
      continue;
    }
    EXPECT_EQ(*recorded, seeded_[t.database]) << "restoretest-success: " << what << ": the backup's manifest";
    EXPECT_EQ(t.restoredTables, std::to_string(recorded->size()))
        << "restoretest-success: " << what << ": tables restored";
    EXPECT_EQ(t.rowCountOK, "true") << "restoretest-success: " << what << ": the row check";
    EXPECT_EQ(t.objectCountOK, "true") << "restoretest-success: " << what << ": the table check";
  }
  for (size_t i = fromRequest; i < requests.size(); ++i) {
    if (unbrokenTests_.count(requests[i].id) == 0) continue;
    // The request's own backup carries the first test after it.
    const std::string first = value(
        "SELECT t.success::text || ' ' || t.error FROM restore_tests t JOIN backup_requests r "
        "ON r.tenant_id = t.tenant_id AND r.database_name = t.database_name WHERE r.request_id = $1::uuid "
        "AND t.tested_at >= r.requested_at ORDER BY t.tested_at, t.id LIMIT 1",
        requests[i].id);
    EXPECT_TRUE(first.starts_with("true")) << "restoretest-retry: " << requests[i].database << " " << requests[i].id
                                           << " ran unbroken and its test ended " << first;
  }
  checkWorkDir();
  checkStrayDatabases();
  checkAPI();
  checkRestoreTestAPI();
}

void BackupRoadUnderFaults::checkRestoreTestAPI() {
  std::map<std::string, std::string> listed;  // id: status
  std::vector<nlohmann::json> jobs;
  if (!apiItems("/api/v1/jobs", jobs)) return;
  for (const auto& j : jobs) {
    if (j.value("type", "") == "Restore-Test") listed[j.value("id", "")] = j.value("status", "");
  }
  for (const restoreTestRow& t : restoreTestRows()) {
    const std::string want = t.success == "true" ? "success" : "failed";
    auto seen = listed.find(t.id);
    if (seen == listed.end()) {
      ADD_FAILURE() << "api-rows: restore test " << t.database << " " << t.id << " (" << want << ") is not listed";
      continue;
    }
    EXPECT_EQ(seen->second, want) << "api-rows: restore test " << t.id << " in /api/v1/jobs";
    listed.erase(seen);
  }
  for (const auto& [id, status] : listed)
    ADD_FAILURE() << "api-rows: the API lists restore test " << id << " (" << status << "), which no row holds";
  std::vector<nlohmann::json> databases;
  if (!apiItems("/api/v1/databases", databases)) return;
  std::map<std::string, std::string> states;
  for (const auto& d : databases) states[d.value("name", "")] = d.value("lifecycle_status", "");
  for (const char* db : {"app", "shop"}) {
    EXPECT_EQ(states[db], lifecycle(db)) << "api-rows: the review state of " << db << " in /api/v1/databases";
  }
}

void BackupRoadUnderFaults::waitRequestRunOver(const std::string& database, const std::string& id) {
  const std::string claimed = "backup-request: starting on-demand backup for " + database + " (request " + id;
  const auto until = std::chrono::steady_clock::now() + base::seconds(240);
  while (std::chrono::steady_clock::now() < until) {
    const std::string log = restorer_ != nullptr ? restorer_->log() : "";
    const size_t at = log.find(claimed);
    // The daemon that holds the request ended it, or died with it.
    const bool over = at == std::string::npos ||
                      log.find("backup-request: on-demand backup for " + database + " ", at) != std::string::npos;
    if (over && queued().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string BackupRoadUnderFaults::breakClaimedRequest(const requestKind& k, const std::string& database,
                                                       const restorePlan* p) {
  return breakClaimedJob({.noun = k.noun,
                          .whole = std::string(k.noun) + " " + database,
                          // Only the answer of a claim that hands a request out names one.
                          .claimAnswer = "\"request_id\"",
                          .statusSQL = "SELECT status FROM backup_requests WHERE request_id = $1::uuid",
                          .passing = {"pending", "claimed", ""},
                          .succeeded = "completed",
                          // The request reads done once its backup is; the daemon's
                          // end of the run, a restore test and its report come after.
                          .settle = [&](const std::string& id) { waitRequestRunOver(database, id); },
                          .startDaemon = [&] { startTester(); },
                          .ask = [&] { return askRequest(k, database); },
                          .claimLine =
                              [database](const std::string& id) {
                                return "backup-request: starting on-demand backup for " + database + " (request " + id +
                                       ", ";
                              }},
                         p)
      .first;
}

std::string BackupRoadUnderFaults::restoreTestOnce(const std::string& database, const restorePlan* p) {
  const std::string request = breakClaimedRequest(kRestoreTestRequest, database, p);
  if (request.empty()) return "";
  if (lifecycle(database) == "needs_review") {
    // The review waits for the database's next backup. A daemon started
    // again sweeps what the killed one left only while no one-shot run
    // holds the backup lock: the next backup comes after that sweep, as a
    // scheduled one would.
    if (restorer_ != nullptr) restorer_->wait_line({"  server:"});
    setPath(false);
    AgentProcess* next = start(agentOptions(database));
    if (next != nullptr) {
      auto exit = next->wait_exit();
      EXPECT_TRUE(exit.ok()) << exit.error().message();
      if (::getenv("PELLOMAR_FAULT_VERBOSE") != nullptr) std::cerr << next->log();
    }
  }
  // A report kept while the console was away goes with a later
  // heartbeat: a backup may be recorded stored before its row-count
  // manifest arrives.
  const auto until = std::chrono::steady_clock::now() + base::seconds(240);
  while (reportQueued() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  waitStrayDatabasesGone();
  return request;
}

std::pair<size_t, size_t> BackupRoadUnderFaults::playRestoreTestRound(const restorePlan& p) {
  const std::pair<size_t, size_t> from = {testRequestRows().size(), restoreTestRows().size()};
  const std::string request = restoreTestOnce(p.database, &p);
  if (request.empty() || HasFatalFailure()) return from;
  const auto tests = restoreTestRows();
  bool failed = false;
  for (size_t i = from.second; i < tests.size(); ++i) {
    if (tests[i].database == p.database) failed = tests[i].success != "true";
  }
  if (failed && lifecycle(p.database) == "active") unbrokenTests_.insert(restoreTestOnce(p.database, nullptr));
  return from;
}

void BackupRoadUnderFaults::makeRestoreTestable() {
  backUpEach();
  if (HasFatalFailure()) return;
  for (const char* db : {"app", "shop"}) {
    const size_t fromRequest = testRequestRows().size(), fromTest = restoreTestRows().size();
    unbrokenTests_.insert(restoreTestOnce(db, nullptr));
    runWatchdog();
    if (HasFatalFailure()) return;
    checkRestoreTestRoad(fromRequest, fromTest);
    ASSERT_FALSE(HasFailure()) << "a whole restore test of " << db << " fails the invariants";
  }
}

void BackupRoadUnderFaults::runRestoreTestRounds(uint64_t defaultRounds) {
  makeRestoreTestable();
  if (HasFatalFailure()) return;
  // The round's first test, by its first request.
  std::map<size_t, size_t> testFrom;
  runJobRounds({.road = "restoretest",
                .jobs = "requests",
                .roundsVariable = "PELLOMAR_FAULT_RESTORETEST_ROUNDS",
                .defaultRounds = defaultRounds,
                .planFor = restoreTestPlanFor,
                .text = restoreTestText,
                .play =
                    [&](const restorePlan& p) {
                      const auto [request, test] = playRestoreTestRound(p);
                      testFrom[request] = test;
                      return request;
                    },
                .check = [&](size_t from) { checkRestoreTestRoad(from, testFrom[from]); },
                .statusesFrom =
                    [&](size_t from) {
                      std::vector<std::string> out;
                      const auto requests = testRequestRows();
                      for (size_t j = from; j < requests.size(); ++j) out.push_back(requests[j].status);
                      const auto tests = restoreTestRows();
                      for (size_t j = testFrom[from]; j < tests.size(); ++j) {
                        out.push_back(tests[j].success == "true" ? "passed" : "failed");
                      }
                      return out;
                    },
                .after = nullptr});
}

std::string BackupRoadUnderFaults::backupNowOnce(const std::string& database, const restorePlan* p) {
  const std::string request = breakClaimedRequest(kBackupNowRequest, database, p);
  if (request.empty()) return "";
  const auto until = std::chrono::steady_clock::now() + base::seconds(240);
  while (reportQueued() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  waitStrayDatabasesGone();
  return request;
}

void BackupRoadUnderFaults::checkOnDemandRoad(size_t fromRequest, size_t fromBackup) {
  const auto requests = testRequestRows(false);
  for (size_t i = fromRequest; i < requests.size(); ++i) {
    const testRequestRow& r = requests[i];
    const std::string what = r.database + " on-demand request " + r.id;
    if (r.status == "pending" || r.status == "claimed") {
      ADD_FAILURE() << "ondemand-unfinished: " << what << " is still " << r.status << " past the watchdog's limit";
      continue;
    }
    EXPECT_TRUE(r.status != "timed_out" && r.status != "expired")
        << "ondemand-ends: " << what << " was left to the watchdog (" << r.status << ": " << r.error << ")";
    EXPECT_EQ(requestClaimsOf(r.database, r.id), r.status == "superseded" ? 0 : 1)
        << "claim-once: " << what << " (" << r.status << ") was claimed by as many runs of an agent";
    if (r.status == "completed") {
      EXPECT_EQ(value("SELECT d.name || ' ' || b.status FROM backups b JOIN databases d ON d.id = b.database_id "
                      "WHERE b.id = $1::uuid",
                      r.backup),
                r.database + " success")
          << "ondemand-stored: " << what << " completed with backup " << r.backup;
    } else {
      EXPECT_NE(r.error, "") << "ondemand-failed: " << what << " " << r.status << " without a reason";
    }
    if (unbrokenRequests_.count(r.id) == 1) {
      EXPECT_EQ(r.status, "completed") << "ondemand-retry: " << what << " ran unbroken and ended " << r.status << ": "
                                       << r.error;
    }
  }
  const auto all = rows();
  std::set<std::string> ids;
  for (const row& r : all) ids.insert(r.id);
  for (size_t i = fromBackup; i < all.size(); ++i) {
    const row& r = all[i];
    const std::string what = r.database + " backup " + r.id;
    if (r.status == "pending" || r.status == "running") {
      ADD_FAILURE() << "ondemand-unfinished: " << what << " is still " << r.status << " past the watchdog's limit";
    } else if (r.status != "success") {
      EXPECT_NE(r.error, "") << "ondemand-failed: " << what << " " << r.status << " without a reason";
    }
  }
  checkStoredSuccesses(fromBackup, all);
  checkRestores(fromBackup);
  EXPECT_EQ(queued(), std::vector<std::string>{}) << "queue-drained";
  checkStrayFiles(ids);
  checkWorkDir();
  checkStrayDatabases();
  checkAPI();
}

void BackupRoadUnderFaults::makeOnDemandable() {
  backUpEach();
  if (HasFatalFailure()) return;
  for (const char* db : {"app", "shop"}) {
    const size_t fromRequest = testRequestRows(false).size(), fromBackup = rows().size();
    unbrokenRequests_.insert(backupNowOnce(db, nullptr));
    runWatchdog();
    if (HasFatalFailure()) return;
    checkOnDemandRoad(fromRequest, fromBackup);
    ASSERT_FALSE(HasFailure()) << "a whole on-demand backup of " << db << " fails the invariants";
  }
}

size_t BackupRoadUnderFaults::playOnDemandRound(const restorePlan& p) {
  const size_t from = testRequestRows(false).size(), fromBackup = rows().size();
  const std::string request = backupNowOnce(p.database, &p);
  // A writer killed in the round may leave its temporary file of the
  // round's backup.
  const auto all = rows();
  for (size_t j = fromBackup; j < all.size(); ++j) {
    if (p.victim == "console" || p.victim == "agent") killedWriters_[all[j].id].insert(p.victim);
  }
  if (request.empty() || HasFatalFailure()) return from;
  if (testRequestRows(false).back().status != "completed") {
    unbrokenRequests_.insert(backupNowOnce(p.database, nullptr));
  }
  return from;
}

void BackupRoadUnderFaults::runOnDemandRounds(uint64_t defaultRounds) {
  makeOnDemandable();
  if (HasFatalFailure()) return;
  // The round's first backup, by its first request.
  std::map<size_t, size_t> backupFrom;
  runJobRounds({.road = "ondemand",
                .jobs = "requests",
                .roundsVariable = "PELLOMAR_FAULT_ONDEMAND_ROUNDS",
                .defaultRounds = defaultRounds,
                .planFor = onDemandPlanFor,
                .text = onDemandText,
                .play =
                    [&](const restorePlan& p) {
                      const size_t backups = rows().size();
                      const size_t from = playOnDemandRound(p);
                      backupFrom[from] = backups;
                      return from;
                    },
                .check = [&](size_t from) { checkOnDemandRoad(from, backupFrom[from]); },
                .statusesFrom =
                    [&](size_t from) {
                      std::vector<std::string> out;
                      const auto requests = testRequestRows(false);
                      for (size_t j = from; j < requests.size(); ++j) out.push_back(requests[j].status);
                      const auto all = rows();
                      for (size_t j = backupFrom[from]; j < all.size(); ++j) out.push_back(all[j].status);
                      return out;
                    },
                .after = nullptr});
}

void BackupRoadUnderFaults::seedCustomers() {
  ASSERT_TRUE(test::server_exec(customerServer_->url(), "CREATE DATABASE app").ok());
  ASSERT_TRUE(ownMariadb("", "CREATE DATABASE shop").ok());
  ASSERT_TRUE(test::server_exec(customerURL("app"),
                                strf("CREATE TABLE items (id int PRIMARY KEY, name text); INSERT INTO items SELECT i, "
                                     "repeat(md5(i::text), 4) FROM generate_series(1, %d) i",
                                     appRows()))
                  .ok());
  auto seeded = ownMariadb(
      "shop", strf("CREATE TABLE products (id INT PRIMARY KEY, name VARCHAR(64)); INSERT INTO products SELECT seq, "
                   "CONCAT('product ', seq) FROM seq_1_to_%d",
                   shopRows()));
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  rememberDatabases();
  if (HasFatalFailure()) return;
  seeded_ = {{"app", {{"public.items", appRows()}}}, {"shop", {{"shop.products", shopRows()}}}};
}

// The rounds on the directory target, then on the S3 server (by default
// eight broken runs in all), the prune killed midway between the two, and
// last the prune killed under object lock.
TEST_F(BackupRoadUnderFaults, EveryInvariantHoldsAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runRounds(6);
  if (HasFatalFailure()) return;
  pruneKilledMidway();
  if (HasFatalFailure()) return;
  useS3();
  if (HasFatalFailure()) return;
  runRounds(2);
  if (HasFatalFailure()) return;

  if (HasFatalFailure()) return;
  pruneKilledUnderObjectLock();
}

// The directory target's file system full while an artifact is written,
// by the console's upload and by the agent's own write in turn: the backup
// fails, no part of its artifact stays, and with room again the next one
// is stored. Every invariant of the backup road holds.
TEST_F(BackupRoadUnderFaults, AFillingDirectoryTargetFailsTheBackupAndLeavesNothing) {
  seedCustomers();
  if (HasFatalFailure()) return;
  const std::string root = inst_->dir() + "/backups";
  std::error_code ec;
  fs::create_directories(root, ec);
  ASSERT_FALSE(ec) << root << ": " << ec.message();
  ASSERT_TRUE(fs::is_empty(root, ec)) << root << " holds files before the first backup";
  disk_ = std::make_unique<storage::testing::TmpfsMount>(root, kDiskSize);
  if (!disk_->mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs under the directory target (" << disk_->error()
                 << "): a filling target needs mount rights";
  }
  runRounds(4, "PELLOMAR_FAULT_DISK_ROUNDS", diskPlanFor);
}

// Restores into a new database of the backups, by a daemon that is
// broken while it holds the claim: killed, its console or its servers
// killed, its link cut or stalled.
TEST_F(BackupRoadUnderFaults, RestoreIntoANewDatabaseHoldsAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runRestoreRounds(5);
}

// A wrong system for one invariant: what it would leave, and how the
// test puts the state back.
struct wrongSystem {
  const char* invariant;
  const char* what;
  std::function<void()> make, undo;
};

// What `checks` reports after `wrong` (if any) made its state, caught
// instead of failing the test.
std::vector<std::string> caughtFailures(const std::function<void()>& wrong, const std::function<void()>& checks) {
  ::testing::TestPartResultArray caught;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &caught);
    if (wrong) wrong();
    checks();
  }
  std::vector<std::string> out;
  for (int i = 0; i < caught.size(); ++i) out.emplace_back(caught.GetTestPartResult(i).message());
  return out;
}

// Each case must fail `checks` with its invariant by name, and `checks`
// must pass again once the case put the state back (and `after` ran).
void expectEachCaught(const std::vector<wrongSystem>& cases, const std::function<void()>& checks,
                      const std::function<void(const wrongSystem&)>& after = nullptr) {
  const auto lines = [](const std::vector<std::string>& ms) {
    std::string text;
    for (const auto& m : ms) text += "\n  " + m;
    return text;
  };
  for (const wrongSystem& c : cases) {
    SCOPED_TRACE(std::string(c.invariant) + ": " + c.what);
    const std::vector<std::string> seen = caughtFailures(c.make, checks);
    const bool named = std::any_of(seen.begin(), seen.end(), [&](const std::string& m) {
      return m.find(std::string(c.invariant) + ":") != std::string::npos || m.ends_with(c.invariant);
    });
    EXPECT_TRUE(named) << c.invariant << " passed a wrong system; the checks reported:" << lines(seen);
    if (c.undo) c.undo();
    if (after) after(c);
    const std::vector<std::string> again = caughtFailures(nullptr, checks);
    EXPECT_TRUE(again.empty()) << "the state put back fails the checks:" << lines(again);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Each invariant shown failing on a wrong system, so that none can pass
// one: one round whose broken run leaves a backup running (the agent dies
// as its dump starts) and a retry, then, case by case, the state a wrong
// system would leave, the checks run with their failures caught, and the
// state put back. The checks pass on the state as the system left it, so
// each failure is the wrong system's. Then the same for the prune's
// invariants, after a whole prune.
TEST_F(BackupRoadUnderFaults, EachInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  const plan p{.seed = 0, .fault = {"agent", "agent.dump", false}, .direct = true, .database = "app"};
  SCOPED_TRACE(p.text());
  const played round = playRound(p);
  ASSERT_TRUE(round.complete);
  const auto all = rows();
  ASSERT_EQ(all.size(), round.retryFrom + 1) << "the retry made no backup";
  ASSERT_EQ(round.cut.size(), 1u) << "the broken run made no backup";
  const row stuck = all[round.before], retried = all[round.retryFrom];
  ASSERT_TRUE(stuck.status == "pending" || stuck.status == "running") << stuck.status;
  ASSERT_EQ(retried.status, "success");

  const auto checks = [&] {
    checkInvariants(round.before, cutOff_, round.retryFrom, p.database);
    checkRestores(round.before);
  };
  // `sql` with the tenant as $1 and `args` after it.
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto touch = [](const std::string& path) {
    ASSERT_TRUE(platform::fs::make_dirs(fs::path(path).parent_path().string(), 0700).ok()) << path;
    ASSERT_TRUE(platform::fs::write_file_atomic(path, "left behind", 0600).ok()) << path;
  };
  const std::string tenantDir = inst_->dir() + "/backups/" + tenant_ + "/";
  std::string auditID, auditDetails;  // the entry the audit case changes, as it was
  const std::vector<wrongSystem> cases = {
      {"unfinished", "a watchdog whose limit is a day too long leaves the stuck backup running",
       [&] { runWatchdog(base::kHour * 24); }, nullptr},
      // From here on the stuck backup is failed by the watchdog.
      {"stored-success", "the success records another SHA-256 than its stored bytes have",
       [&] {
         exec("UPDATE backups SET artifact_sha256 = $2 WHERE tenant_id = $1::uuid AND id = $3::uuid",
              platform::crypto::sha256_hex("other bytes"), retried.id);
       },
       [&] {
         exec("UPDATE backups SET artifact_sha256 = $2 WHERE tenant_id = $1::uuid AND id = $3::uuid", retried.sha256,
              retried.id);
       }},
      {"restores", "the recorded manifest counts a row more than the backup holds",
       [&] {
         exec(
             "UPDATE backups SET row_count_manifest = jsonb_set(row_count_manifest, '{tables,0,rows}', "
             "to_jsonb((row_count_manifest #>> '{tables,0,rows}')::bigint + 1)) WHERE tenant_id = $1::uuid "
             "AND id = $2::uuid",
             retried.id);
       },
       [&] {
         exec("UPDATE backups SET row_count_manifest = $2::jsonb WHERE tenant_id = $1::uuid AND id = $3::uuid",
              retried.manifest, retried.id);
       }},
      {"no-stray-file", "the console's temporary file of an upload that lived is left on the target",
       [&] { touch(tenantDir + retried.id + ".backup.upload-a1B2c3"); },
       [&] { fs::remove(tenantDir + retried.id + ".backup.upload-a1B2c3"); }},
      {"no-stray-file", "an agent's temporary file of a write that lived is left on the target",
       [&] { touch(tenantDir + retried.id + ".backup.tmp-0123456789abcdef"); },
       [&] { fs::remove(tenantDir + retried.id + ".backup.tmp-0123456789abcdef"); }},
      {"no-stray-file", "a dump is left in the agent's work directory",
       [&] { touch(workDir() + "/pellomar-backup-app-1.dump"); },
       [&] { fs::remove(workDir() + "/pellomar-backup-app-1.dump"); }},
      {"no-stray-file", "a throwaway database of a verification is left on the customer server",
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "CREATE DATABASE verify_app_1").ok()); },
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "DROP DATABASE verify_app_1").ok()); }},
      {"retry", "the run after the break failed",
       [&] {
         exec(
             "UPDATE backups SET status = 'failed', error_message = 'wrong' WHERE tenant_id = $1::uuid AND id = "
             "$2::uuid",
             retried.id);
       },
       [&] {
         exec(
             "UPDATE backups SET status = 'success', error_message = $3 WHERE tenant_id = $1::uuid AND id = "
             "$2::uuid",
             retried.id, retried.error);
       }},
      {"queue-drained", "a completion report is left queued",
       [&] { touch(inst_->dir() + "/host/agent-completions/" + completionFile(retried.id)); },
       [&] { fs::remove(inst_->dir() + "/host/agent-completions/" + completionFile(retried.id)); }},
      {"final-stays", "a report delivered again changes the reason of a failed backup",
       [&] {
         exec("UPDATE backups SET error_message = 'another reason' WHERE tenant_id = $1::uuid AND id = $2::uuid",
              stuck.id);
       },
       [&] {
         exec("UPDATE backups SET error_message = $2 WHERE tenant_id = $1::uuid AND id = $3::uuid",
              std::string(kWatchdogReason), stuck.id);
       }},
      {"reports-once", "a report arriving again is counted again",
       [&] {
         exec(
             "UPDATE metric_counters SET value = value + 1 WHERE tenant_id = $1::uuid AND "
             "name = 'pellomar_backup_completed_total' AND labels LIKE $2",
             "%result=\"success\"%");
       },
       [&] {
         exec(
             "UPDATE metric_counters SET value = value - 1 WHERE tenant_id = $1::uuid AND "
             "name = 'pellomar_backup_completed_total' AND labels LIKE $2",
             "%result=\"success\"%");
       }},
      {"audit-chain", "an audit entry is changed after it was chained",
       [&] {
         auditID = value("SELECT max(id)::text FROM audit_log WHERE tenant_id = $1::uuid", tenant_);
         auditDetails = value("SELECT details::text FROM audit_log WHERE id = $1::bigint", auditID);
         ASSERT_NE(auditDetails, "");
         exec(
             "UPDATE audit_log SET details = details || '{\"changed\": true}'::jsonb WHERE tenant_id = $1::uuid "
             "AND id = $2::bigint",
             auditID);
       },
       [&] {
         exec("UPDATE audit_log SET details = $2::jsonb WHERE tenant_id = $1::uuid AND id = $3::bigint", auditDetails,
              auditID);
       }},
  };
  expectEachCaught(cases, checks, [&](const wrongSystem& c) {
    if (std::string_view(c.invariant) == "unfinished") runWatchdog();
  });
  if (HasFatalFailure()) return;

  // The prune's invariants after a whole prune of "app": a second success,
  // both dated past the retention, the newer one kept.
  AgentProcess* second = start(agentOptions("app"));
  ASSERT_NE(second, nullptr);
  auto ended = second->wait_exit();
  ASSERT_TRUE(ended.ok() && ended->code == 0) << second->log();
  const std::vector<std::string> app = unprunedSuccesses()["app"];
  ASSERT_EQ(app.size(), 2u);
  const std::string keptID = app[0], prunedID = app[1];
  expireAll("shop");
  if (HasFatalFailure()) return;
  const std::string since = markClock();
  const std::string pruned = submit("/admin/retention", "/admin/retention/prune", {});
  ASSERT_TRUE(pruned.starts_with("/admin/retention?success=pruned&")) << pruned;
  const std::set<std::string> inPlay = {keptID, prunedID}, kept = {keptID};
  const auto has = [this](const std::string& id) {
    struct stat st {};
    return ::stat(artifact(id).c_str(), &st) == 0;
  };
  const auto pruneChecks = [&] {
    std::set<std::string> leftover;
    checkPrune(inPlay, kept, has, leftover, false);
    checkPruneAnswer(pruned, since);
  };
  const auto mark = [&](const std::string& id, const char* column, bool on) {
    const std::string sql = strf("UPDATE backups SET %s = CASE WHEN $3::boolean THEN now() END ", column);
    exec(sql + "WHERE tenant_id = $1::uuid AND id = $2::uuid", id, on);
  };
  const std::string aside = inst_->dir() + "/kept.aside";
  const std::string markedAt = value("SELECT pruned_at::text FROM backups WHERE id = $1::uuid", prunedID);
  const auto markAt = [&](const std::string& at) {
    exec("UPDATE backups SET pruned_at = $3::timestamptz WHERE tenant_id = $1::uuid AND id = $2::uuid", prunedID, at);
  };
  const std::vector<wrongSystem> pruneCases = {
      {"prune-kept", "the newest success lost its artifact", [&] { fs::rename(artifact(keptID), aside); },
       [&] { fs::rename(aside, artifact(keptID)); }},
      {"prune-marked", "a row marked pruned still has its artifact", [&] { touch(artifact(prunedID)); },
       [&] { fs::remove(artifact(prunedID)); }},
      {"prune-leftover", "a row lost its artifact and a whole run left it unmarked",
       [&] { mark(prunedID, "pruned_at", false); }, [&] { mark(prunedID, "pruned_at", true); }},
      {"prune-stamp", "a row kept carries the stamp of a prune in progress after a whole run",
       [&] { mark(keptID, "prune_started_at", true); }, [&] { mark(keptID, "prune_started_at", false); }},
      {"prune-answer", "the page counts as pruned a row an earlier run had marked",
       [&] { markAt(value("SELECT ($1::timestamptz - interval '1 hour')::text", since)); }, [&] { markAt(markedAt); }},
  };
  expectEachCaught(pruneCases, pruneChecks);
}

// The restore road's invariants shown failing on a wrong system: one
// round whose daemon dies right after it claimed the job, and the restore
// asked after it; then, case by case, what a wrong system would leave.
TEST_F(BackupRoadUnderFaults, EachRestoreInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  makeRestorable();
  if (HasFatalFailure()) return;
  const restorePlan p{.seed = 1, .victim = "agent", .database = "app", .atPerMille = 0};
  SCOPED_TRACE(p.text());
  const size_t from = playRestoreRound(p);
  if (HasFatalFailure()) return;
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto jobs = restoreRows();
  ASSERT_EQ(jobs.size(), from + 2) << "the killed restore succeeded, or none was asked after it";
  const restoreRow broken = jobs[from], retried = jobs[from + 1];
  ASSERT_EQ(broken.status, "failed") << broken.error;
  ASSERT_EQ(retried.status, "success") << retried.error;

  const auto checks = [&] { checkRestoreRoad(from); };
  // Each failure below is then the wrong system's.
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto job = [&](const std::string& set, const std::string& id) {
    exec("UPDATE restore_to_db_jobs SET " + set + " WHERE tenant_id = $1::uuid AND id = $2::uuid", id);
  };
  const auto inCopy = [&](const std::string& sql) {
    ASSERT_TRUE(test::server_exec(customerURL(retried.target), sql).ok()) << sql;
  };
  const std::vector<wrongSystem> cases = {
      {"restore-unfinished", "a watchdog whose limit is a day too long leaves a job the agent lost running",
       [&] {
         job("status = 'running', completed_at = NULL, claimed_at = now()", broken.id);
         runWatchdog(base::kHour * 24);
       },
       [&] { job("status = 'failed', completed_at = now()", broken.id); }},
      {"restore-ends", "the job of the killed daemon was closed by the watchdog",
       [&] { job("status = 'timed_out'", broken.id); }, [&] { job("status = 'failed'", broken.id); }},
      {"restore-failed", "the failed restore left its half-restored target",
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "CREATE DATABASE " + broken.target).ok()); },
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "DROP DATABASE " + broken.target).ok()); }},
      {"restore-failed", "the failed restore has no reason", [&] { job("error_message = ''", broken.id); },
       [&] {
         exec("UPDATE restore_to_db_jobs SET error_message = $3 WHERE tenant_id = $1::uuid AND id = $2::uuid",
              broken.id, broken.error);
       }},
      {"restore-success", "the target of the success lacks a row", [&] { inCopy("DELETE FROM items WHERE id = 1"); },
       [&] { inCopy("INSERT INTO items VALUES (1, repeat(md5('1'), 4))"); }},
      {"restore-success", "the success reports a row more than the backup holds",
       [&] { job("total_rows = total_rows + 1", retried.id); },
       [&] { job("total_rows = total_rows - 1", retried.id); }},
      {"restore-retry", "the restore asked after the failed one failed",
       [&] { job("status = 'failed', error_message = 'wrong'", retried.id); },
       [&] { job("status = 'success', error_message = ''", retried.id); }},
      {"claim-once", "a claimed job was handed out again and claimed by a second run",
       [&] { extraClaimLogs_.push_back("restore-to-db: claimed job " + retried.id + " for database \"app\"\n"); },
       [&] { extraClaimLogs_.clear(); }},
      {"api-rows", "the API leaves out the backups of a database",
       [&] { exec("UPDATE databases SET is_fixture = true WHERE tenant_id = $1::uuid AND name = 'app'"); },
       [&] { exec("UPDATE databases SET is_fixture = false WHERE tenant_id = $1::uuid AND name = 'app'"); }},
  };
  expectEachCaught(cases, checks);
}

// Drills of the stored backups by a daemon that is broken while it holds
// the claim: killed, its console or its servers killed, its link cut or
// stalled, the claim's answer lost.
TEST_F(BackupRoadUnderFaults, DrillOfAStoredBackupHoldsAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runDrillRounds(5);
}

// The drill road's invariants shown failing on a wrong system: one round
// whose daemon dies right after it claimed the drill, and the drill asked
// after it; then, case by case, what a wrong system would leave.
TEST_F(BackupRoadUnderFaults, EachDrillInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  makeDrillable();
  if (HasFatalFailure()) return;
  const restorePlan p{.seed = 1, .victim = "agent", .database = "app", .atPerMille = 0};
  SCOPED_TRACE(drillText(p));
  const size_t from = playDrillRound(p);
  if (HasFatalFailure()) return;
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto drills = drillRows();
  ASSERT_EQ(drills.size(), from + 2) << "the killed drill succeeded, or none was asked after it";
  const drillRow broken = drills[from], retried = drills[from + 1];
  ASSERT_EQ(broken.status, "failed") << broken.error;
  ASSERT_EQ(retried.status, "success") << retried.error;

  const auto checks = [&] { checkDrillRoad(from); };
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto drill = [&](const std::string& set, const std::string& id) {
    exec("UPDATE drill_runs SET " + set + " WHERE tenant_id = $1::uuid AND drill_id = $2::uuid", id);
  };
  const std::string leftover = workDir() + "/pellomar-drill-leftover.dump";
  const std::vector<wrongSystem> cases = {
      {"drill-unfinished", "a watchdog whose limit is a day too long leaves a drill the agent lost running",
       [&] {
         drill("status = 'running', completed_at = NULL, claimed_at = now()", broken.id);
         runWatchdog(base::kHour * 24);
       },
       [&] { drill("status = 'failed', completed_at = now()", broken.id); }},
      {"drill-ends", "the drill of the killed daemon was closed by the watchdog",
       [&] { drill("status = 'timed_out'", broken.id); }, [&] { drill("status = 'failed'", broken.id); }},
      {"drill-failed", "the failed drill has no reason", [&] { drill("error = ''", broken.id); },
       [&] {
         exec("UPDATE drill_runs SET error = $3 WHERE tenant_id = $1::uuid AND drill_id = $2::uuid", broken.id,
              broken.error);
       }},
      {"drill-success", "the success asserts a row more than the backup's manifest holds",
       [&] { drill("rows_asserted = rows_asserted + 1", retried.id); },
       [&] { drill("rows_asserted = rows_asserted - 1", retried.id); }},
      {"drill-success", "the success did not pass its row check", [&] { drill("row_count_ok = false", retried.id); },
       [&] { drill("row_count_ok = true", retried.id); }},
      {"drill-retry", "the drill asked after the failed one failed",
       [&] { drill("status = 'failed', success = false, error = 'wrong'", retried.id); },
       [&] { drill("status = 'success', success = true, error = ''", retried.id); }},
      {"claim-once", "a claimed drill was handed out again and claimed by a second run",
       [&] { extraClaimLogs_.push_back("restore-drill: claimed drill " + retried.id + " for app\n"); },
       [&] { extraClaimLogs_.clear(); }},
      {"no-stray-file", "the drill left its throwaway database on the customer server",
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "CREATE DATABASE faults_drill_leftover").ok()); },
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "DROP DATABASE faults_drill_leftover").ok()); }},
      {"no-stray-file", "the drill left its download in the agent's work directory",
       [&] { ASSERT_TRUE(platform::fs::write_file_atomic(leftover, "dump", 0600).ok()); },
       [&] { fs::remove(leftover); }},
      {"api-rows", "the API leaves out the drills of a database",
       [&] { exec("UPDATE databases SET is_fixture = true WHERE tenant_id = $1::uuid AND name = 'app'"); },
       [&] { exec("UPDATE databases SET is_fixture = false WHERE tenant_id = $1::uuid AND name = 'app'"); }},
  };
  expectEachCaught(cases, checks);
}

// Restore tests asked for on the database list, served by a daemon that
// is broken while it holds the request: killed, its console or its
// servers killed, its link cut or stalled, the claim's answer lost.
TEST_F(BackupRoadUnderFaults, RequestedRestoreTestHoldsAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runRestoreTestRounds(5);
}

// On-demand backups asked for on the database list, by a daemon that is
// broken while it holds the request's claim.
// A suite of its own, so that it runs beside the other roads.
class OnDemandBackupUnderFaults : public BackupRoadUnderFaults {};

TEST_F(OnDemandBackupUnderFaults, BackupAskedForHoldsAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runOnDemandRounds(4);
}

// The restore test road's invariants shown failing on a wrong system: a
// whole restore test of each database, one round whose daemon dies right
// after it claimed the request (the request fails, and its review ends
// with it); then, case by case, what a wrong system would leave.
TEST_F(BackupRoadUnderFaults, EachRestoreTestInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  makeRestoreTestable();
  if (HasFatalFailure()) return;
  const restorePlan p{.seed = 1, .victim = "agent", .database = "app", .atPerMille = 0};
  SCOPED_TRACE(restoreTestText(p));
  const auto [fromRequest, fromTest] = playRestoreTestRound(p);
  if (HasFatalFailure()) return;
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto requests = testRequestRows();
  ASSERT_EQ(requests.size(), fromRequest + 1) << "the round asked for no restore test, or for one more";
  const testRequestRow broken = requests[fromRequest], whole = requests[0];
  ASSERT_EQ(broken.status, "failed") << broken.error;
  ASSERT_EQ(unbrokenTests_.count(whole.id), 1u);
  EXPECT_EQ(lifecycle("app"), "active") << "the failed request left its database in review";
  EXPECT_EQ(restoreTestRows().size(), fromTest) << "a restore test was reported for a request that brought no backup";

  const auto checks = [&] { checkRestoreTestRoad(0, 0); };
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto request = [&](const std::string& set, const std::string& id) {
    exec("UPDATE backup_requests SET " + set + " WHERE tenant_id = $1::uuid AND request_id = $2::uuid", id);
  };
  const auto test = [&](const std::string& set, const std::string& id) {
    exec("UPDATE restore_tests SET " + set + " WHERE tenant_id = $1::uuid AND id = $2::uuid", id);
  };
  const auto review = [&](const char* state) {
    exec(std::string("UPDATE databases SET lifecycle_status = '") + state +
         "' WHERE tenant_id = $1::uuid AND name = 'app'");
  };
  const auto firstTestOf = [&](const testRequestRow& r) {
    return value(
        "SELECT t.id::text FROM restore_tests t JOIN backup_requests r ON r.tenant_id = t.tenant_id "
        "AND r.database_name = t.database_name WHERE r.request_id = $1::uuid AND t.tested_at >= r.requested_at "
        "ORDER BY t.tested_at, t.id LIMIT 1",
        r.id);
  };
  const std::string wholeTest = firstTestOf(whole);
  ASSERT_FALSE(wholeTest.empty());
  restoreTestRow passed;
  for (const restoreTestRow& t : restoreTestRows()) {
    if (t.id == wholeTest) passed = t;
  }
  ASSERT_EQ(passed.success, "true") << passed.error;
  const std::vector<wrongSystem> cases = {
      {"restoretest-unfinished", "a watchdog whose limit is a day too long leaves a request the agent lost claimed",
       [&] {
         request("status = 'claimed', completed_at = NULL, claimed_at = now()", broken.id);
         runWatchdog(base::kHour * 24);
       },
       [&] { request("status = 'failed', completed_at = now()", broken.id); }},
      {"restoretest-unfinished", "the review of the database is never ended", [&] { review("needs_review"); },
       [&] { review("active"); }},
      {"restoretest-ends", "the request of the killed daemon was closed by the watchdog",
       [&] { request("status = 'timed_out'", broken.id); }, [&] { request("status = 'failed'", broken.id); }},
      {"restoretest-ends", "the review ended with no restore test reported after the request",
       [&] { request("requested_at = requested_at + interval '1 day'", whole.id); },
       [&] { request("requested_at = requested_at - interval '1 day'", whole.id); }},
      {"restoretest-failed", "the failed request has no reason", [&] { request("error = ''", broken.id); },
       [&] {
         exec("UPDATE backup_requests SET error = $3 WHERE tenant_id = $1::uuid AND request_id = $2::uuid", broken.id,
              broken.error);
       }},
      {"restoretest-failed", "a failed restore test has no reason",
       [&] { test("success = false, error = ''", passed.id); }, [&] { test("success = true", passed.id); }},
      {"restoretest-success", "the passed test restored a table fewer than the backup's manifest holds",
       [&] { test("restored_table_count = restored_table_count - 1", passed.id); },
       [&] { test("restored_table_count = restored_table_count + 1", passed.id); }},
      {"restoretest-success", "the passed test did not pass its row check",
       [&] { test("row_count_ok = false", passed.id); }, [&] { test("row_count_ok = true", passed.id); }},
      {"restoretest-retry", "the test of a request that ran unbroken failed",
       [&] { test("success = false, error = 'wrong'", wholeTest); },
       [&] { test("success = true, error = ''", wholeTest); }},
      {"claim-once", "a claimed request was handed out again and claimed by a second run",
       [&] {
         extraClaimLogs_.push_back("backup-request: starting on-demand backup for app (request " + broken.id +
                                   ", priority=normal)\n");
       },
       [&] { extraClaimLogs_.clear(); }},
      {"no-stray-file", "the test left its throwaway database on the customer server",
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "CREATE DATABASE faults_test_leftover").ok()); },
       [&] { ASSERT_TRUE(test::server_exec(customerServer_->url(), "DROP DATABASE faults_test_leftover").ok()); }},
      {"api-rows", "the API leaves out the restore tests of a database",
       [&] { exec("UPDATE databases SET is_fixture = true WHERE tenant_id = $1::uuid AND name = 'app'"); },
       [&] { exec("UPDATE databases SET is_fixture = false WHERE tenant_id = $1::uuid AND name = 'app'"); }},
  };
  expectEachCaught(cases, checks);
}

// The on-demand road's invariants shown failing on a wrong system: a
// whole on-demand backup of each database, one round whose daemon dies
// right after it claimed the request; then, case by case, what a wrong
// system would leave.
TEST_F(OnDemandBackupUnderFaults, EachOnDemandInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  makeOnDemandable();
  if (HasFatalFailure()) return;
  const restorePlan p{.seed = 1, .victim = "agent", .database = "app", .atPerMille = 0};
  SCOPED_TRACE(onDemandText(p));
  const size_t fromRequest = playOnDemandRound(p);
  if (HasFatalFailure()) return;
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto requests = testRequestRows(false);
  ASSERT_GT(requests.size(), fromRequest) << "the round asked for no on-demand backup";
  const testRequestRow broken = requests[fromRequest], whole = requests[0];
  ASSERT_NE(broken.status, "completed") << "the daemon killed at its claim completed the request";
  ASSERT_EQ(unbrokenRequests_.count(whole.id), 1u);
  ASSERT_EQ(whole.status, "completed") << whole.error;
  const auto checks = [&] { checkOnDemandRoad(0, 0); };
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto request = [&](const std::string& set, const std::string& id) {
    exec("UPDATE backup_requests SET " + set + " WHERE tenant_id = $1::uuid AND request_id = $2::uuid", id);
  };
  const auto backup = [&](const std::string& set, const std::string& id) {
    exec("UPDATE backups SET " + set + " WHERE tenant_id = $1::uuid AND id = $2::uuid", id);
  };
  const std::string wholeSHA256 = value("SELECT artifact_sha256 FROM backups WHERE id = $1::uuid", whole.backup);
  ASSERT_EQ(wholeSHA256.size(), 64u) << "the whole request's backup " << whole.backup << " has no SHA-256";
  const std::vector<wrongSystem> cases = {
      {"ondemand-unfinished", "a watchdog whose limit is a day too long leaves a request the agent lost claimed",
       [&] {
         request("status = 'claimed', completed_at = NULL, claimed_at = now()", broken.id);
         runWatchdog(base::kHour * 24);
       },
       [&] {
         exec(
             "UPDATE backup_requests SET status = $3, completed_at = now() WHERE tenant_id = $1::uuid "
             "AND request_id = $2::uuid",
             broken.id, broken.status);
       }},
      {"ondemand-unfinished", "the request's backup is left running",
       [&] { backup("status = 'running'", whole.backup); }, [&] { backup("status = 'success'", whole.backup); }},
      {"ondemand-ends", "the request of the killed daemon was closed by the watchdog",
       [&] { request("status = 'timed_out'", broken.id); },
       [&] {
         exec("UPDATE backup_requests SET status = $3 WHERE tenant_id = $1::uuid AND request_id = $2::uuid", broken.id,
              broken.status);
       }},
      {"ondemand-stored", "the completed request names a backup of another database",
       [&] {
         exec(
             "UPDATE backup_requests SET backup_id = (SELECT b.id FROM backups b JOIN databases d "
             "ON d.id = b.database_id WHERE b.tenant_id = $1::uuid AND d.name = 'shop' AND b.status = 'success' "
             "LIMIT 1) WHERE tenant_id = $1::uuid AND request_id = $2::uuid",
             whole.id);
       },
       [&] {
         exec("UPDATE backup_requests SET backup_id = $3::uuid WHERE tenant_id = $1::uuid AND request_id = $2::uuid",
              whole.id, whole.backup);
       }},
      {"stored-success", "the request's backup records another SHA-256 than its stored bytes",
       [&] { backup("artifact_sha256 = repeat('0', 64)", whole.backup); },
       [&] {
         exec("UPDATE backups SET artifact_sha256 = $3 WHERE tenant_id = $1::uuid AND id = $2::uuid", whole.backup,
              wholeSHA256);
       }},
      {"ondemand-failed", "the failed request has no reason", [&] { request("error = ''", broken.id); },
       [&] {
         exec("UPDATE backup_requests SET error = $3 WHERE tenant_id = $1::uuid AND request_id = $2::uuid", broken.id,
              broken.error);
       }},
      {"ondemand-retry", "the request that ran unbroken failed",
       [&] { request("status = 'failed', error = 'wrong'", whole.id); },
       [&] { request("status = 'completed', error = ''", whole.id); }},
      {"claim-once", "a claimed request was handed out again and claimed by a second run",
       [&] {
         extraClaimLogs_.push_back("backup-request: starting on-demand backup for app (request " + whole.id +
                                   ", priority=normal)\n");
       },
       [&] { extraClaimLogs_.clear(); }},
      {"api-rows", "the API leaves out the backups of a database",
       [&] { exec("UPDATE databases SET is_fixture = true WHERE tenant_id = $1::uuid AND name = 'app'"); },
       [&] { exec("UPDATE databases SET is_fixture = false WHERE tenant_id = $1::uuid AND name = 'app'"); }},
  };
  expectEachCaught(cases, checks);
}

// --- WAL archiving and base backups under faults ---

void BackupRoadUnderFaults::prepareWALRoad() {
  // One run of the agent registers both databases.
  setPath(true);
  AgentProcess* first = start(agentOptions("app,shop"));
  ASSERT_NE(first, nullptr);
  auto exit = first->wait_exit();
  ASSERT_TRUE(exit.ok() && exit->code == 0) << first->log();
  walDB_ = value("SELECT id::text FROM databases WHERE tenant_id = $1::uuid AND name = 'app'", tenant_);
  walShopDB_ = value("SELECT id::text FROM databases WHERE tenant_id = $1::uuid AND name = 'shop'", tenant_);
  ASSERT_FALSE(walDB_.empty());
  ASSERT_FALSE(walShopDB_.empty());
  auto sysid = customerValue("SELECT system_identifier::text FROM pg_control_system()");
  ASSERT_TRUE(sysid.ok()) << sysid.error().message();
  walSysid_ = *sysid;
  walSlot_ = "pellomar_faults";
  // A slot may pin only so much WAL, or the agent refuses to archive.
  ASSERT_TRUE(test::server_exec(customerServer_->url(), "ALTER SYSTEM SET max_slot_wal_keep_size = '4GB'").ok());
  ASSERT_TRUE(customerValue("SELECT pg_reload_conf()::text").ok());
  if (apiToken_.empty()) apiToken_ = operatorToken("faults");
  startArchiver();
  ASSERT_NE(archiver_, nullptr);
  ASSERT_TRUE(archiver_->wait_log("wal-archive: started (slot=" + walSlot_)) << archiver_->log();
  // The base backup the archive's first run asks for.
  ASSERT_EQ(wait_value("SELECT (count(*) > 0)::text FROM pitr_basebackups WHERE tenant_id = $1::uuid", tenant_, "true"),
            "true")
      << archiver_->log();
  ASSERT_EQ(waitBasebackupEnd(newestBasebackup()), "uploaded") << archiver_->log();
  // One asked for, measured from its claim to its end.
  proxy_->cut_at(0);
  const std::string job = askBasebackup();
  ASSERT_FALSE(job.empty());
  ASSERT_NE(archiver_->wait_line({"pitr-basebackup: claimed job " + job + " "}), "") << archiver_->log();
  const auto from = std::chrono::steady_clock::now();
  ASSERT_EQ(waitBasebackupEnd(job), "uploaded") << archiver_->log();
  wholeBasebackupMs_ = std::max<long long>(1, ms(std::chrono::steady_clock::now() - from));
  wholeBasebackupBytes_ = std::max<uint64_t>(1, proxy_->forwarded());
  for (int i = 0; i < 2; ++i) lastSwitched_ = switchSegment();
  ASSERT_FALSE(lastSwitched_.empty());
  waitWALQuiet();
  runWatchdog();
  if (HasFatalFailure()) return;
  checkWALRoad();
  ASSERT_FALSE(HasFailure()) << "a whole road fails the invariants";
  std::cerr << "wal road: a whole base backup takes " << wholeBasebackupMs_ << " ms and " << wholeBasebackupBytes_
            << " bytes through the proxy\n";
}

std::vector<std::string> BackupRoadUnderFaults::walStrays() {
  static const std::regex finished("[0-9A-F]{24}"), partial("[0-9A-F]{24}\\.partial");
  const auto rows = walRows();
  const std::string newest = rows.empty() ? "" : rows.back().name;
  const fs::path spool = fs::relative(walSpool(), workDir());
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(workDir(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), workDir());
    if (it->is_directory() && (rel == spool || rel == spool.parent_path())) continue;
    const std::string name = it->path().filename().string();
    if (rel.parent_path() == spool && it->is_regular_file()) {
      if (std::regex_match(name, partial)) continue;
      if (std::regex_match(name, finished) && name > newest) continue;
      // The mark of the cluster the spool is filled from: this one.
      std::string mark = test::slurp(it->path());
      while (!mark.empty() && (mark.back() == '\n' || mark.back() == ' ')) mark.pop_back();
      if (name == "system_identifier" && mark == walSysid_) continue;
    }
    out.push_back(rel.string());
  }
  if (ec) out.push_back(workDir() + ": " + ec.message());
  return out;
}

std::string BackupRoadUnderFaults::walNotQuiet() {
  for (const basebackupRow& b : basebackupRows()) {
    if (b.status == "pending" || b.status == "uploading") return "base backup " + b.id + " is " + b.status;
  }
  const auto rows = walRows();
  if (!lastSwitched_.empty() &&
      std::none_of(rows.begin(), rows.end(), [&](const walRow& r) { return r.name == lastSwitched_; })) {
    return "segment " + lastSwitched_ + " is not recorded";
  }
  if (auto strays = walStrays(); !strays.empty()) return "the work directory holds " + strays.front();
  if (auto q = queued(); !q.empty()) return q.front() + " is queued";
  return "";
}

void BackupRoadUnderFaults::waitWALQuiet() {
  const auto until = std::chrono::steady_clock::now() + base::seconds(300);
  std::string why;
  while (!(why = walNotQuiet()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(why, "") << "the WAL road never became quiet";
}

void BackupRoadUnderFaults::checkWALRoad() {
  // Read before the rows: a segment the server let go of after this may
  // still be on its way.
  auto restart = customerValue(
      "SELECT COALESCE(max(restart_lsn)::text, '') FROM pg_replication_slots WHERE slot_name = 'pellomar_faults'");
  const auto rows = walRows();
  std::set<std::string> names;
  // wal-stored
  for (const walRow& r : rows) {
    names.insert(r.name);
    const std::string what = "wal-stored: segment " + r.name;
    const std::string file = inst_->dir() + "/backups/" + r.key;
    struct stat st {};
    if (r.key.empty() || ::stat(file.c_str(), &st) != 0) {
      ADD_FAILURE() << what << " is recorded and not stored (" << file << ")";
      continue;
    }
    EXPECT_EQ(std::to_string(st.st_size), r.size) << what << ": stored size";
    auto hashed = fileSha256(file);
    if (!hashed.ok() || *hashed != r.sha256) {
      ADD_FAILURE() << what << " records another SHA-256 (" << r.sha256 << ") than its stored bytes have ("
                    << (hashed.ok() ? *hashed : hashed.error().message()) << ")";
      continue;
    }
    if (walVerified_.count(r.name + " " + r.sha256) == 1) continue;
    const std::string plain = inst_->dir() + "/segment.plain";
    Status opened = pipeline("\"$1\" \"$2\" \"$3\" > \"$4\"", {decrypt_binary(), keyFile_, file, plain});
    if (!opened.ok()) {
      ADD_FAILURE() << what << " does not decrypt: " << opened.error().message();
      continue;
    }
    std::ifstream in(plain, std::ios::binary);
    std::string head(32, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    uint64_t sysid = 0;
    for (int i = 7; i >= 0; --i) sysid = sysid << 8 | static_cast<unsigned char>(head[24 + i]);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(plain, ec), uintmax_t{16} << 20) << what << ": decrypted size";
    EXPECT_EQ(std::to_string(sysid), walSysid_) << what << " is not a segment of the customer cluster";
    fs::remove(plain, ec);
    if (!HasFailure()) walVerified_.insert(r.name + " " + r.sha256);
  }
  // wal-contiguous: the token API's coverage against the rows. The agent
  // goes on archiving (an idle server's segment is switched out now and
  // then), so the rows are read just before and just after the coverage,
  // until both reads agree.
  const auto segmentNames = [](const std::vector<walRow>& of) {
    std::set<std::string> out;
    for (const walRow& r : of) out.insert(r.name);
    return out;
  };
  std::vector<walRow> seen = rows;
  std::string answer;
  for (int attempt = 0; attempt < 20; ++attempt) {
    answer = call(apiToken_, "GET", "/api/v1/databases/" + walDB_ + "/pitr-coverage", "");
    std::vector<walRow> after = walRows();
    const bool same = segmentNames(after) == segmentNames(seen);
    seen = std::move(after);
    if (same) break;
  }
  const std::set<std::string> seenNames = segmentNames(seen);
  const auto doc = nlohmann::json::parse(answer.substr(std::min<size_t>(4, answer.size())), nullptr, false);
  if (!answer.starts_with("200 ") || !doc.is_object()) {
    ADD_FAILURE() << "wal-contiguous: the coverage answered " << answer;
  } else {
    std::set<std::string> listed;
    std::set<std::pair<std::string, std::string>> gaps, holes;
    if (doc.value("segments", nlohmann::json()).is_array()) {
      for (const auto& s : doc["segments"]) listed.insert(s.value("name", ""));
    }
    if (doc.value("gaps", nlohmann::json()).is_array() && !coverageHidesGaps_) {
      for (const auto& g : doc["gaps"]) gaps.insert({g.value("after_segment", ""), g.value("before_segment", "")});
    }
    for (const std::string& n : listed) {
      EXPECT_EQ(seenNames.count(n), 1u) << "wal-contiguous: the coverage lists segment " << n << ", which no row holds";
    }
    for (const std::string& n : seenNames) {
      EXPECT_EQ(listed.count(n), 1u) << "wal-contiguous: the coverage leaves out recorded segment " << n;
    }
    for (size_t i = 1; i < seen.size(); ++i) {
      if (segmentNumber(seen[i].name) != segmentNumber(seen[i - 1].name) + 1)
        holes.insert({seen[i - 1].name, seen[i].name});
    }
    for (const auto& [after, before] : holes) {
      EXPECT_EQ(gaps.count({after, before}), 1u)
          << "wal-contiguous: the segments between " << after << " and " << before
          << " are missing and the coverage shows no gap there: " << answer;
    }
    for (const auto& [after, before] : gaps) {
      EXPECT_EQ(holes.count({after, before}), 1u) << "wal-contiguous: the coverage shows a gap between " << after
                                                  << " and " << before << " that the rows do not have";
    }
  }
  // wal-done
  if (!restart.ok()) {
    ADD_FAILURE() << "wal-done: the slot's position: " << restart.error().message();
  } else if (!restart->empty() && !rows.empty()) {
    const uint64_t released = segmentOf(*restart);
    for (uint64_t n = segmentNumber(rows.front().name); n < released && n <= segmentNumber(rows.back().name); ++n) {
      EXPECT_EQ(names.count(segmentName(n)), 1u)
          << "wal-done: segment " << segmentName(n) << ", which the customer server let go of (slot at " << *restart
          << "), is not recorded";
    }
  }
  // basebackup-stored, basebackup-ends, basebackup-claims
  std::vector<std::string> logs = extraBasebackupClaimLogs_;
  for (const auto& a : agents_) logs.push_back(a->log());
  const auto bbs = basebackupRows();
  for (const basebackupRow& b : bbs) {
    const std::string what = "base backup " + b.id;
    if (b.status == "pending" || b.status == "uploading") {
      ADD_FAILURE() << "basebackup-ends: " << what << " is still " << b.status << " past the watchdog's limit";
    }
    EXPECT_NE(b.status, "timed_out") << "basebackup-ends: " << what << " was left to the watchdog";
    if (b.status == "failed") {
      EXPECT_NE(b.error, "") << "basebackup-ends: " << what << " failed without a reason";
    }
    int claims = 0;
    const std::string line = "pitr-basebackup: claimed job " + b.id + " ";
    for (const std::string& log : logs) {
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++claims;
    }
    EXPECT_EQ(std::to_string(claims), b.attempts)
        << "basebackup-claims: " << what << " was claimed by as many runs of an agent, in as many attempts";
    if (b.status != "uploaded") continue;
    const std::string file = artifact(b.id);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      ADD_FAILURE() << "basebackup-stored: " << what << " is uploaded without its artifact";
      continue;
    }
    EXPECT_EQ(std::to_string(st.st_size), b.size) << "basebackup-stored: " << what << ": stored size";
    auto hashed = fileSha256(file);
    if (!hashed.ok() || *hashed != b.checksum) {
      ADD_FAILURE() << "basebackup-stored: " << what << " records another SHA-256 than its stored bytes have";
      continue;
    }
    if (basebackupVerified_.count(b.id + " " + b.checksum) == 1) continue;
    const std::string dir = inst_->dir() + "/basebackup.check";
    Status whole = pipeline(
        "d=\"$4\"; rm -rf \"$d\" && mkdir -p \"$d/data\" && \"$1\" \"$2\" \"$3\" | tar -x -C \"$d\" && "
        "tar -x -f \"$d/base.tar\" -C \"$d/data\" && cp \"$d/backup_manifest\" \"$d/data/\" && "
        "/usr/lib/postgresql/15/bin/pg_verifybackup -n -q \"$d/data\"",
        {decrypt_binary(), keyFile_, file, dir});
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!whole.ok()) {
      ADD_FAILURE() << "basebackup-stored: " << what << " is not a whole base backup: " << whole.error().message();
    } else {
      basebackupVerified_.insert(b.id + " " + b.checksum);
    }
  }
  EXPECT_TRUE(!bbs.empty() && bbs.back().status == "uploaded")
      << "basebackup-ends: the last base backup asked for was not stored";
  // wal-stray
  for (const std::string& s : walStrays())
    ADD_FAILURE() << "wal-stray: " << s << " is left in the agent's work directory";
  for (const std::string& q : queued()) ADD_FAILURE() << "wal-stray: " << q << " is left queued";
}

void BackupRoadUnderFaults::playArchiveRound(const engineRoad& e, const archivePlan& p) {
  proxy_->cut_at(0);
  AgentProcess* claimer = archiveDaemon(e);
  if (claimer == nullptr) return;
  advanceArchive(e);
  const long long wholeMs = e.mysql ? wholeBaseDumpMs_ : wholeBasebackupMs_;
  const uint64_t wholeBytes = e.mysql ? wholeBaseDumpBytes_ : wholeBasebackupBytes_;
  const bool breaksLink = p.victim == "link" || p.victim == "stall" || p.victim == "claim";
  if (p.victim == "claim") {
    proxy_->cut_answer_with(e.baseClaimAnswer);
  } else if (breaksLink) {
    const uint64_t mark = std::max<uint64_t>(1, wholeBytes * static_cast<uint64_t>(p.atPerMille) / 1000);
    if (p.victim == "stall") {
      proxy_->stall_at(mark, std::chrono::milliseconds(p.holdMs));
    } else {
      proxy_->cut_at(mark);
    }
    std::cerr << p.victim << " link at byte " << mark << " of " << wholeBytes << " of a whole " << e.baseNoun << "\n";
  }
  const std::string job = askBaseCopy(e);
  if (job.empty()) return;
  const bool claimed = !claimer->wait_line({e.baseClaimLine() + job + " "}, base::seconds(120)).empty();
  // Through a broken link the claim may arrive late, which the claims'
  // invariant judges.
  EXPECT_TRUE(claimed || breaksLink) << "no daemon claimed " << e.baseNoun << " " << job;
  if (claimed && !breaksLink) {
    const long long delay = wholeMs * p.atPerMille / 1000;
    std::cerr << "timed kill: " << delay << " ms after the claim (of " << wholeMs << " ms in a whole " << e.baseNoun
              << ")\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (p.victim == "agent") {
      // SIGKILL to the daemon alone: its log receiver and the base copy's
      // tool are left running.
      ::kill(claimer->process().pid(), SIGKILL);
      auto exit = claimer->wait_exit();
      EXPECT_TRUE(exit.ok()) << exit.error().message();
      (void)archiveDaemon(e);
    } else if (p.victim == "console") {
      restartConsole("");
    } else {
      killServer(p.victim);
    }
  }
  advanceArchive(e);
  const std::string status = waitBaseCopyEnd(e, job);
  if (p.victim == "claim") {
    EXPECT_TRUE(proxy_->cut()) << "no answer to a claim of a " << e.baseNoun << " passed the proxy";
  }
  proxy_->cut_at(0);
  if (status != "uploaded") {
    const std::string again = askBaseCopy(e);
    if (!again.empty()) (void)waitBaseCopyEnd(e, again);
  }
  advanceArchive(e);
  waitArchiveQuiet(e);
}

void BackupRoadUnderFaults::runArchiveRounds(const engineRoad& e, uint64_t defaultRounds) {
  e.mysql ? prepareBinlogRoad() : prepareWALRoad();
  if (HasFatalFailure() || HasFailure()) return;
  const uint64_t first = envNumber("PELLOMAR_FAULT_SEED", 59059);
  const uint64_t rounds = envNumber(roadVariable(e.archiveRoad, "ROUNDS").c_str(), defaultRounds);
  const auto archivedFiles = [&] { return e.mysql ? binlogRows().size() : walRows().size(); };
  for (uint64_t i = 0; i < rounds && !HasFatalFailure(); ++i) {
    const archivePlan p = archivePlanFor(e, i, first + i);
    SCOPED_TRACE(p.text());
    const auto began = std::chrono::steady_clock::now();
    const size_t from = e.mysql ? baseDumpRows().size() : basebackupRows().size();
    const size_t files = archivedFiles();
    playArchiveRound(e, p);
    if (HasFatalFailure()) return;
    const auto played = std::chrono::steady_clock::now();
    runWatchdog();
    if (HasFatalFailure()) return;
    e.mysql ? checkBinlogRoad() : checkWALRoad();
    std::string ended;
    if (e.mysql) {
      const auto dumps = baseDumpRows();
      for (size_t j = from; j < dumps.size(); ++j) ended += " " + dumps[j].status;
    } else {
      // With the claims each took, when it took more than one.
      const auto bbs = basebackupRows();
      for (size_t j = from; j < bbs.size(); ++j) {
        ended += " " + bbs[j].status + (bbs[j].attempts == "1" ? "" : ":" + bbs[j].attempts);
      }
    }
    std::cerr << e.archiveRoad << " round " << i << ": " << p.text() << ": the " << e.baseNoun << "s ended" << ended
              << " (" << archivedFiles() - files << " " << e.archived << " archived, " << ms(played - began)
              << " ms, checks " << ms(std::chrono::steady_clock::now() - played) << " ms)\n";
    if (HasFailure()) {
      std::cerr << e.archiveRoad << " round " << i << " failed; it runs again with PELLOMAR_FAULT_SEED=" << first << " "
                << roadVariable(e.archiveRoad, "ROUNDS") << "=" << i + 1 << "\n";
      break;
    }
  }
}

// WAL archived by a daemon that takes base backups, broken while it holds
// the claim of one: killed with its children left, its console or the
// servers killed, its link cut or stalled, the claim's answer lost.
TEST_F(BackupRoadUnderFaults, WALArchiveAndBaseBackupsHoldAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runArchiveRounds(kPostgres, 7);
}

// The WAL road's invariants shown failing on a wrong system: one round
// whose daemon dies right after it claimed a base backup; then, case by
// case, what a wrong system would leave.
TEST_F(BackupRoadUnderFaults, EachWALInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  prepareWALRoad();
  if (HasFatalFailure() || HasFailure()) return;
  const archivePlan p{.road = "wal", .seed = 1, .victim = "agent", .atPerMille = 0};
  SCOPED_TRACE(p.text());
  playArchiveRound(kPostgres, p);
  if (HasFatalFailure()) return;
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto checks = [&] { checkWALRoad(); };
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  const auto rows = walRows();
  ASSERT_GE(rows.size(), 3u);
  const walRow second = rows[1];
  const std::string segmentFile = inst_->dir() + "/backups/" + second.key;
  const basebackupRow last = basebackupRows().back();
  ASSERT_EQ(last.status, "uploaded");
  const std::string aside = inst_->dir() + "/aside";
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto moveSegment = [&](const std::string& to) {
    exec("UPDATE wal_segments SET database_id = $2::uuid WHERE tenant_id = $1::uuid AND segment_name = $3", to,
         second.name);
  };
  const auto touch = [](const std::string& path) {
    ASSERT_TRUE(platform::fs::make_dirs(fs::path(path).parent_path().string(), 0700).ok()) << path;
    ASSERT_TRUE(platform::fs::write_file_atomic(path, "left behind", 0600).ok()) << path;
  };
  const auto rewrite = [&](const std::string& file, std::string bytes) {
    fs::copy_file(file, aside, fs::copy_options::overwrite_existing);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  const auto bbRow = [&](const std::string& set) {
    exec("UPDATE pitr_basebackups SET " + set + " WHERE tenant_id = $1::uuid AND id = $2::uuid", last.id);
  };
  const std::string leftRecord = inst_->dir() + "/host/agent-completions/left/claims/pitr_basebackup-" +
                                 platform::crypto::sha256_hex(last.id) + ".json";
  const std::vector<wrongSystem> cases = {
      {"wal-stored", "a stored segment holds other bytes than the recorded ones",
       [&] {
         std::string bytes = test::slurp(segmentFile);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         rewrite(segmentFile, bytes);
       },
       [&] { fs::rename(aside, segmentFile); }},
      {"wal-stored", "a recorded segment is not stored", [&] { fs::rename(segmentFile, aside); },
       [&] { fs::rename(aside, segmentFile); }},
      {"wal-done", "a segment the customer server let go of was never recorded", [&] { moveSegment(walShopDB_); },
       [&] { moveSegment(walDB_); }},
      {"wal-contiguous", "a segment is missing and the console's coverage shows no gap",
       [&] {
         moveSegment(walShopDB_);
         coverageHidesGaps_ = true;
       },
       [&] {
         moveSegment(walDB_);
         coverageHidesGaps_ = false;
       }},
      {"basebackup-stored", "the base backup records another SHA-256 than its stored bytes have",
       [&] { bbRow("checksum = repeat('0', 64)"); },
       [&] {
         exec("UPDATE pitr_basebackups SET checksum = $3 WHERE tenant_id = $1::uuid AND id = $2::uuid", last.id,
              last.checksum);
       }},
      {"basebackup-stored", "the stored base backup is cut short, and its row names the shorter bytes",
       [&] {
         const std::string bytes = test::slurp(artifact(last.id));
         const std::string cut = bytes.substr(0, bytes.size() / 2);
         rewrite(artifact(last.id), cut);
         exec(
             "UPDATE pitr_basebackups SET checksum = $3, bytes_uploaded = $4 WHERE tenant_id = $1::uuid AND id = "
             "$2::uuid",
             last.id, platform::crypto::sha256_hex(cut), static_cast<int64_t>(cut.size()));
       },
       [&] {
         fs::rename(aside, artifact(last.id));
         exec(
             "UPDATE pitr_basebackups SET checksum = $3, bytes_uploaded = $4 WHERE tenant_id = $1::uuid AND id = "
             "$2::uuid",
             last.id, last.checksum, static_cast<int64_t>(std::stoll(last.size)));
       }},
      {"basebackup-ends", "the base backup was closed by the watchdog", [&] { bbRow("status = 'timed_out'"); },
       [&] { bbRow("status = 'uploaded'"); }},
      {"basebackup-ends", "a watchdog whose limit is a day too long leaves a claimed base backup uploading",
       [&] {
         bbRow("status = 'uploading', claimed_at = now(), updated_at = now()");
         runWatchdog(base::kHour * 24);
       },
       [&] { bbRow("status = 'uploaded'"); }},
      {"basebackup-claims", "a claimed base backup was handed out again and claimed by a second run",
       [&] { extraBasebackupClaimLogs_.push_back("pitr-basebackup: claimed job " + last.id + " (database x)\n"); },
       [&] { extraBasebackupClaimLogs_.clear(); }},
      {"wal-stray", "a finished segment the console holds is left in the spool",
       [&] { touch(walSpool() + "/" + rows.front().name); }, [&] { fs::remove(walSpool() + "/" + rows.front().name); }},
      {"wal-stray", "a base backup's output is left in the work directory",
       [&] { touch(workDir() + "/pellomar-basebackup-left/base.tar"); },
       [&] { fs::remove_all(workDir() + "/pellomar-basebackup-left"); }},
      {"wal-stray", "a claim record is left after the job's end", [&] { touch(leftRecord); },
       [&] { fs::remove_all(inst_->dir() + "/host/agent-completions/left"); }},
  };
  expectEachCaught(cases, checks);
}

// --- Binlog archiving and MySQL base dumps under faults ---

void BackupRoadUnderFaults::prepareBinlogRoad() {
  Status on = customerMariadb_->log_binlogs();
  ASSERT_TRUE(on.ok()) << on.error().message();
  auto made =
      ownMariadb("shop", "CREATE TABLE ticks (id INT AUTO_INCREMENT PRIMARY KEY, note VARCHAR(64)) ENGINE=InnoDB");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // One run of the agent registers the database.
  setPath(true);
  AgentProcess* first = start(agentOptions("shop"));
  ASSERT_NE(first, nullptr);
  auto exit = first->wait_exit();
  ASSERT_TRUE(exit.ok() && exit->code == 0) << first->log();
  binlogDB_ = value("SELECT id::text FROM databases WHERE tenant_id = $1::uuid AND name = 'shop'", tenant_);
  ASSERT_FALSE(binlogDB_.empty());
  if (apiToken_.empty()) apiToken_ = operatorToken("faults");
  startBinlogArchiver();
  ASSERT_NE(binlogArchiver_, nullptr);
  // Switching recovery on queues the first base dump and names "shop" as
  // the agent's archive target.
  const std::string firstDump = askBaseDump();
  ASSERT_FALSE(firstDump.empty());
  ASSERT_TRUE(binlogArchiver_->wait_log("mysql-binlog-archive: started (spool=")) << binlogArchiver_->log();
  ASSERT_EQ(waitBaseDumpEnd(firstDump), "uploaded") << binlogArchiver_->log();
  lastRotated_ = rotateBinlog();
  // One asked for, measured from its claim to its end.
  proxy_->cut_at(0);
  const std::string job = askBaseDump();
  ASSERT_FALSE(job.empty());
  ASSERT_NE(binlogArchiver_->wait_line({"pitr-mysql-basebackup: claimed job " + job + " "}), "")
      << binlogArchiver_->log();
  const auto from = std::chrono::steady_clock::now();
  ASSERT_EQ(waitBaseDumpEnd(job), "uploaded") << binlogArchiver_->log();
  wholeBaseDumpMs_ = std::max<long long>(1, ms(std::chrono::steady_clock::now() - from));
  wholeBaseDumpBytes_ = std::max<uint64_t>(1, proxy_->forwarded());
  for (int i = 0; i < 2; ++i) lastRotated_ = rotateBinlog();
  ASSERT_FALSE(lastRotated_.empty());
  waitBinlogQuiet();
  runWatchdog();
  if (HasFatalFailure()) return;
  checkBinlogRoad();
  ASSERT_FALSE(HasFailure()) << "a whole road fails the invariants";
  std::cerr << "binlog road: a whole base dump takes " << wholeBaseDumpMs_ << " ms and " << wholeBaseDumpBytes_
            << " bytes through the proxy\n";
}

std::vector<std::string> BackupRoadUnderFaults::binlogStrays() {
  static const std::regex binlogName("binlog\\.[0-9]{6,}");
  int64_t newest = -1;
  for (const binlogRow& r : binlogRows()) newest = std::max<int64_t>(newest, std::stoll(r.seq));
  const fs::path spool = fs::relative(binlogSpool(), workDir());
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(workDir(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), workDir());
    if (it->is_directory() && (rel == spool || rel == spool.parent_path())) continue;
    const std::string name = it->path().filename().string();
    if (rel.parent_path() == spool && it->is_regular_file()) {
      if (name == "chain") continue;
      if (std::regex_match(name, binlogName) && binlogSeq(name) > newest) continue;
    }
    out.push_back(rel.string());
  }
  if (ec) out.push_back(workDir() + ": " + ec.message());
  return out;
}

std::vector<std::string> BackupRoadUnderFaults::binlogsMissing(const std::vector<std::string>& server,
                                                               const std::vector<binlogRow>& rows) {
  std::set<std::string> names;
  int64_t from = std::numeric_limits<int64_t>::max();
  for (const binlogRow& r : rows) {
    names.insert(r.name);
    from = std::min<int64_t>(from, std::stoll(r.seq));
  }
  for (const baseDumpRow& b : baseDumpRows()) {
    if (b.status != "uploaded" || binlogSeq(b.binlogFile) < 0) continue;
    from = std::min(from, binlogSeq(b.binlogFile));
    break;
  }
  std::vector<std::string> out;
  // The newest file is the one the server writes.
  for (size_t i = 0; i + 1 < server.size(); ++i) {
    if (binlogSeq(server[i]) >= from && names.count(server[i]) == 0) out.push_back(server[i]);
  }
  return out;
}

std::string BackupRoadUnderFaults::binlogNotQuiet() {
  for (const baseDumpRow& b : baseDumpRows()) {
    if (b.status == "pending" || b.status == "uploading") return "base dump " + b.id + " is " + b.status;
  }
  const auto rows = binlogRows();
  if (!lastRotated_.empty() &&
      std::none_of(rows.begin(), rows.end(), [&](const binlogRow& r) { return r.name == lastRotated_; })) {
    return "binlog file " + lastRotated_ + " is not recorded";
  }
  auto server = serverBinlogs();
  if (!server.ok()) return "the customer MariaDB: " + server.error().message();
  if (auto missing = binlogsMissing(*server, rows); !missing.empty()) {
    return "binlog file " + missing.front() + ", which the server closed, is not recorded";
  }
  if (auto strays = binlogStrays(); !strays.empty()) return "the work directory holds " + strays.front();
  if (auto q = queued(); !q.empty()) return q.front() + " is queued";
  if (reportQueued()) return "a report is kept to be sent again";
  return "";
}

void BackupRoadUnderFaults::waitBinlogQuiet() {
  const auto until = std::chrono::steady_clock::now() + base::seconds(300);
  std::string why;
  while (!(why = binlogNotQuiet()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(why, "") << "the binlog road never became quiet";
}

void BackupRoadUnderFaults::checkBaseDumpStored(const baseDumpRow& b) {
  const std::string what = "basedump-stored: base dump " + b.id;
  const std::string file = baseDumpFile(b.id);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    ADD_FAILURE() << what << " is uploaded without its artifact (" << file << ")";
    return;
  }
  EXPECT_EQ(std::to_string(st.st_size), b.size) << what << ": stored size";
  auto hashed = fileSha256(file);
  if (!hashed.ok() || *hashed != b.checksum) {
    ADD_FAILURE() << what << " records another SHA-256 (" << b.checksum << ") than its stored bytes have ("
                  << (hashed.ok() ? *hashed : hashed.error().message()) << ")";
    return;
  }
  const std::string judged = b.id + " " + b.checksum + " " + b.gtid + " " + b.binlogFile + ":" + b.binlogPos;
  if (baseDumpVerified_.count(judged) == 1) return;
  const std::string plain = inst_->dir() + "/basedump.sql";
  struct removePlain {
    std::string path;
    ~removePlain() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } cleanup{plain};
  Status opened = pipeline("\"$1\" \"$2\" \"$3\" | zstd -dcf > \"$4\"", {decrypt_binary(), keyFile_, file, plain});
  if (!opened.ok()) {
    ADD_FAILURE() << what << " does not decrypt into a dump: " << opened.error().message();
    return;
  }
  // The dump tool's own comments, read here: where its snapshot stands in
  // the binlog, and that it ran to its end.
  static const std::regex position("-- CHANGE MASTER TO MASTER_LOG_FILE='([^']*)', MASTER_LOG_POS=([0-9]+);");
  static const std::regex gtid("-- SET GLOBAL gtid_slave_pos='([^']*)';");
  std::string coordinate, gtidSet, last;
  std::ifstream in(plain, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    last = line.substr(0, 200);
    if (!line.starts_with("-- ") || line.size() > 4096) continue;
    std::smatch m;
    if (coordinate.empty() && std::regex_match(line, m, position)) coordinate = m[1].str() + ":" + m[2].str();
    if (gtidSet.empty() && std::regex_match(line, m, gtid)) gtidSet = m[1].str();
  }
  bool whole = true;
  if (!last.starts_with("-- Dump completed")) {
    ADD_FAILURE() << what << " is cut short: its dump ends \"" << last << "\"";
    whole = false;
  }
  if (coordinate != b.binlogFile + ":" + b.binlogPos) {
    ADD_FAILURE() << what << " records the binlog coordinate " << b.binlogFile << ":" << b.binlogPos
                  << ", its dump stands at \"" << coordinate << "\"";
    whole = false;
  }
  if (gtidSet.empty() || gtidSet != b.gtid) {
    ADD_FAILURE() << what << " records the GTID set \"" << b.gtid << "\", its dump carries \"" << gtidSet << "\"";
    whole = false;
  }
  CustomerDatabases dbs;
  row r;
  r.database = "shop";
  auto restored = restoredTables(dbs, r, file);
  if (!restored.ok()) {
    ADD_FAILURE() << what << " does not restore: " << restored.error().message();
    return;
  }
  const auto products = restored->find("shop.products");
  if (products == restored->end() || products->second != shopRows()) {
    ADD_FAILURE() << what << ": the restored copy holds "
                  << (products == restored->end() ? std::string("no products") : strf("%d products", products->second))
                  << ", not the " << shopRows() << " seeded";
    whole = false;
  }
  if (whole) baseDumpVerified_.insert(judged);
}

void BackupRoadUnderFaults::checkBinlogRoad() {
  // Read before the rows: a file the server closes after this may still be
  // on its way.
  auto server = serverBinlogs();
  const auto rows = binlogRows();
  // binlog-stored
  for (const binlogRow& r : rows) {
    const std::string what = "binlog-stored: binlog file " + r.name;
    const std::string file = inst_->dir() + "/backups/" + r.key;
    struct stat st {};
    if (r.key.empty() || ::stat(file.c_str(), &st) != 0) {
      ADD_FAILURE() << what << " is recorded and not stored (" << file << ")";
      continue;
    }
    EXPECT_EQ(std::to_string(st.st_size), r.size) << what << ": stored size";
    auto stored = fileSha256(file);
    if (!stored.ok()) {
      ADD_FAILURE() << what << ": " << stored.error().message();
      continue;
    }
    if (binlogVerified_.count(r.name + " " + *stored) == 1) continue;
    const std::string plain = inst_->dir() + "/binlog.plain";
    Status opened = pipeline("\"$1\" \"$2\" \"$3\" > \"$4\"", {decrypt_binary(), keyFile_, file, plain});
    auto got = opened.ok() ? fileSha256(plain) : Result<std::string>(opened.error());
    std::error_code ec;
    fs::remove(plain, ec);
    if (!got.ok()) {
      ADD_FAILURE() << what << " does not decrypt: " << got.error().message();
      continue;
    }
    const std::string own = customerMariadb_->data_dir() + "/" + r.name;
    auto want = sentBinlogSha256(own);
    if (!want.ok()) {
      ADD_FAILURE() << what << ": the customer server's own file: " << want.error().message();
    } else if (*got != *want) {
      ADD_FAILURE() << what << " holds other bytes (SHA-256 " << *got << ") than the server's file (" << *want << ")";
    } else {
      binlogVerified_.insert(r.name + " " + *stored);
    }
  }
  // binlog-contiguous: the token API's coverage and the PITR status
  // against the rows, read just before and just after them until both
  // reads agree, as the agent goes on archiving.
  const auto fileNames = [](const std::vector<binlogRow>& of) {
    std::set<std::string> out;
    for (const binlogRow& r : of) out.insert(r.name);
    return out;
  };
  std::vector<binlogRow> seen = rows;
  std::string answer, status;
  for (int attempt = 0; attempt < 20; ++attempt) {
    answer = call(apiToken_, "GET", "/api/v1/databases/" + binlogDB_ + "/pitr-coverage", "");
    auto shown = admin_->get("/api/v1/databases/" + binlogDB_ + "/pitr/status");
    status = shown.ok() ? std::to_string(shown->status) + " " + shown->body : shown.error().message();
    std::vector<binlogRow> after = binlogRows();
    const bool same = fileNames(after) == fileNames(seen);
    seen = std::move(after);
    if (same) break;
  }
  const std::set<std::string> seenNames = fileNames(seen);
  std::set<std::pair<std::string, std::string>> holes;
  for (size_t i = 1; i < seen.size(); ++i) {
    if (std::stoll(seen[i].seq) != std::stoll(seen[i - 1].seq) + 1) holes.insert({seen[i - 1].name, seen[i].name});
  }
  const auto doc = nlohmann::json::parse(answer.substr(std::min<size_t>(4, answer.size())), nullptr, false);
  if (!answer.starts_with("200 ") || !doc.is_object()) {
    ADD_FAILURE() << "binlog-contiguous: the coverage answered " << answer;
  } else {
    std::set<std::string> listed;
    std::set<std::pair<std::string, std::string>> gaps;
    if (doc.value("segments", nlohmann::json()).is_array()) {
      for (const auto& s : doc["segments"]) listed.insert(s.value("name", ""));
    }
    if (doc.value("gaps", nlohmann::json()).is_array() && !binlogCoverageHidesGaps_) {
      for (const auto& g : doc["gaps"]) gaps.insert({g.value("after_segment", ""), g.value("before_segment", "")});
    }
    for (const std::string& n : listed) {
      EXPECT_EQ(seenNames.count(n), 1u) << "binlog-contiguous: the coverage lists file " << n << ", which no row holds";
    }
    for (const std::string& n : seenNames) {
      EXPECT_EQ(listed.count(n), 1u) << "binlog-contiguous: the coverage leaves out recorded file " << n;
    }
    for (const auto& [after, before] : holes) {
      EXPECT_EQ(gaps.count({after, before}), 1u)
          << "binlog-contiguous: the files between " << after << " and " << before
          << " are missing and the coverage shows no gap there: " << answer;
    }
    for (const auto& [after, before] : gaps) {
      EXPECT_EQ(holes.count({after, before}), 1u) << "binlog-contiguous: the coverage shows a gap between " << after
                                                  << " and " << before << " that the rows do not have";
    }
  }
  // The window: from the first stored base dump's file on, an unbroken run
  // of files reaches the newest event recorded in them.
  int64_t baseSeq = -1;
  for (const baseDumpRow& b : baseDumpRows()) {
    if (b.status == "uploaded" && binlogSeq(b.binlogFile) >= 0) {
      baseSeq = binlogSeq(b.binlogFile);
      break;
    }
  }
  std::string latest;
  bool unbroken = baseSeq >= 0;
  int64_t expected = baseSeq;
  for (const binlogRow& r : seen) {
    const int64_t seq = std::stoll(r.seq);
    if (seq < baseSeq) continue;
    unbroken = unbroken && seq == expected;
    ++expected;
    if (!r.lastEventAt.empty()) latest = std::max(latest, r.lastEventAt);
  }
  if (unbroken && !latest.empty()) {
    const auto shown = nlohmann::json::parse(status.substr(std::min<size_t>(4, status.size())), nullptr, false);
    const auto window = shown.is_object() ? shown.value("restore_window", nlohmann::json()) : nlohmann::json();
    auto end = window.is_object() ? platform::text::parse_rfc3339(window.value("latest", ""))
                                  : Result<TimePoint>(Error("no restore window"));
    auto want = platform::text::parse_rfc3339(latest);
    if (!status.starts_with("200 ") || !end.ok() || !want.ok()) {
      ADD_FAILURE() << "binlog-contiguous: the archive runs unbroken from the base dump's binlog on to " << latest
                    << " and the PITR status shows no window: " << status;
    } else {
      EXPECT_EQ(*end + (binlogWindowStretched_ ? base::kHour : Duration::zero()), *want)
          << "binlog-contiguous: the restore window ends at " << window.value("latest", "")
          << ", the newest event recorded from the base dump's binlog on is " << latest;
    }
  }
  // binlog-done
  if (!server.ok()) {
    ADD_FAILURE() << "binlog-done: the customer MariaDB's binlogs: " << server.error().message();
  } else {
    // The agent closes a file that grew once a minute itself: one it closed
    // just before the server was read is still on its way, and the running
    // daemon's next pass brings it.
    std::vector<std::string> missing = binlogsMissing(*server, rows);
    const bool archiving = binlogArchiver_ != nullptr && binlogArchiver_->running();
    for (const auto until = std::chrono::steady_clock::now() + base::seconds(15);
         archiving && !missing.empty() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      missing = binlogsMissing(*server, binlogRows());
    }
    for (const std::string& name : missing)
      ADD_FAILURE() << "binlog-done: binlog file " << name << ", which the customer server closed, is not recorded";
  }
  // basedump-ends, basedump-claims, basedump-stored
  std::vector<std::string> logs = extraBaseDumpClaimLogs_;
  for (const auto& a : agents_) logs.push_back(a->log());
  const auto dumps = baseDumpRows();
  for (const baseDumpRow& b : dumps) {
    const std::string what = "base dump " + b.id;
    if (b.status == "pending" || b.status == "uploading") {
      ADD_FAILURE() << "basedump-ends: " << what << " is still " << b.status << " past the watchdog's limit";
      continue;
    }
    EXPECT_NE(b.status, "timed_out") << "basedump-ends: " << what << " was left to the watchdog: " << b.error;
    if (b.status != "uploaded") {
      EXPECT_NE(b.error, "") << "basedump-ends: " << what << " " << b.status << " without a reason";
    }
    int claims = 0;
    const std::string line = "pitr-mysql-basebackup: claimed job " + b.id + " ";
    for (const std::string& log : logs) {
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++claims;
    }
    EXPECT_EQ(claims, 1) << "basedump-claims: " << what << " (" << b.status
                         << ") was claimed by as many runs of an agent";
    if (b.status == "uploaded") checkBaseDumpStored(b);
  }
  EXPECT_TRUE(!dumps.empty() && dumps.back().status == "uploaded")
      << "basedump-ends: the last base dump asked for was not stored";
  // binlog-stray
  for (const std::string& s : binlogStrays())
    ADD_FAILURE() << "binlog-stray: " << s << " is left in the agent's work directory";
  for (const std::string& q : queued()) ADD_FAILURE() << "binlog-stray: " << q << " is left queued";
  EXPECT_FALSE(reportQueued()) << "binlog-stray: a report is left to be sent again";
}

// Binlogs archived by a daemon that takes base dumps, broken while it
// holds the claim of one: killed with its children left, its console or
// the servers killed, its link cut or stalled, the claim's answer lost.
TEST_F(BackupRoadUnderFaults, BinlogArchiveAndBaseDumpsHoldAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runArchiveRounds(kMySQL, 7);
}

// The binlog road's invariants shown failing on a wrong system: one round
// whose daemon dies right after it claimed a base dump; then, with the
// daemon stopped so that nothing moves under the checks, case by case,
// what a wrong system would leave.
TEST_F(BackupRoadUnderFaults, EachBinlogInvariantFailsOnAWrongSystem) {
  seedCustomers();
  if (HasFatalFailure()) return;
  prepareBinlogRoad();
  if (HasFatalFailure() || HasFailure()) return;
  const archivePlan p{.road = "binlog", .seed = 1, .victim = "agent", .atPerMille = 0};
  SCOPED_TRACE(p.text());
  playArchiveRound(kMySQL, p);
  if (HasFatalFailure()) return;
  ASSERT_NE(binlogArchiver_, nullptr);
  auto stopped = binlogArchiver_->terminate();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto checks = [&] { checkBinlogRoad(); };
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  const auto rows = binlogRows();
  ASSERT_GE(rows.size(), 3u);
  const binlogRow second = rows[1], third = rows[2];
  const std::string secondFile = inst_->dir() + "/backups/" + second.key;
  const std::string thirdFile = inst_->dir() + "/backups/" + third.key;
  const baseDumpRow last = baseDumpRows().back();
  ASSERT_EQ(last.status, "uploaded");
  const std::string aside = inst_->dir() + "/aside";
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  // A database of the same agent for a row to move to.
  const std::string otherDB = value(
      "INSERT INTO databases (tenant_id, name, engine, agent_id) SELECT tenant_id, 'elsewhere', engine, agent_id "
      "FROM databases WHERE tenant_id = $1::uuid AND name = 'shop' RETURNING id::text",
      tenant_);
  ASSERT_FALSE(otherDB.empty());
  // The second file's row moved to another database, and back.
  const auto moveFile = [&](const std::string& to) {
    exec("UPDATE mysql_binlog_segments SET database_id = $2::uuid WHERE tenant_id = $1::uuid AND binlog_file = $3", to,
         second.name);
  };
  const auto touch = [](const std::string& path) {
    ASSERT_TRUE(platform::fs::make_dirs(fs::path(path).parent_path().string(), 0700).ok()) << path;
    ASSERT_TRUE(platform::fs::write_file_atomic(path, "left behind", 0600).ok()) << path;
  };
  const auto dumpRow = [&](const std::string& set) {
    exec("UPDATE mysql_pitr_basebackups SET " + set + " WHERE tenant_id = $1::uuid AND id = $2::uuid", last.id);
  };
  const auto putDumpBack = [&] {
    exec(
        "UPDATE mysql_pitr_basebackups SET status = 'uploaded', checksum = $3, bytes_uploaded = $4, gtid_executed = $5 "
        "WHERE tenant_id = $1::uuid AND id = $2::uuid",
        last.id, last.checksum, static_cast<int64_t>(std::stoll(last.size)), last.gtid);
  };
  const std::string leftRecord = inst_->dir() + "/host/agent-completions/left/claims/pitr_mysql_basebackup-" +
                                 platform::crypto::sha256_hex(last.id) + ".json";
  const std::vector<wrongSystem> cases = {
      {"binlog-stored", "a recorded file is stored with the bytes of another file, its size recorded",
       [&] {
         fs::rename(secondFile, aside);
         fs::copy_file(thirdFile, secondFile);
         exec("UPDATE mysql_binlog_segments SET size_bytes = $2 WHERE tenant_id = $1::uuid AND binlog_file = $3",
              static_cast<int64_t>(std::stoll(third.size)), second.name);
       },
       [&] {
         fs::rename(aside, secondFile);
         exec("UPDATE mysql_binlog_segments SET size_bytes = $2 WHERE tenant_id = $1::uuid AND binlog_file = $3",
              static_cast<int64_t>(std::stoll(second.size)), second.name);
       }},
      {"binlog-stored", "a recorded file is not stored", [&] { fs::rename(secondFile, aside); },
       [&] { fs::rename(aside, secondFile); }},
      {"binlog-done", "a file the customer server closed was never recorded", [&] { moveFile(otherDB); },
       [&] { moveFile(binlogDB_); }},
      {"binlog-contiguous", "a file is missing and the console's coverage shows no gap",
       [&] {
         moveFile(otherDB);
         binlogCoverageHidesGaps_ = true;
       },
       [&] {
         moveFile(binlogDB_);
         binlogCoverageHidesGaps_ = false;
       }},
      {"binlog-contiguous", "the console's restore window reaches past the archive",
       [&] { binlogWindowStretched_ = true; }, [&] { binlogWindowStretched_ = false; }},
      {"basedump-stored", "the base dump records another SHA-256 than its stored bytes have",
       [&] { dumpRow("checksum = repeat('0', 64)"); }, putDumpBack},
      {"basedump-stored", "the base dump records another GTID set than its dump carries",
       [&] { dumpRow("gtid_executed = '0-1-1'"); }, putDumpBack},
      {"basedump-stored", "the stored base dump is cut short, and its row names the shorter bytes",
       [&] {
         const std::string bytes = test::slurp(baseDumpFile(last.id));
         const std::string cut = bytes.substr(0, bytes.size() / 2);
         fs::rename(baseDumpFile(last.id), aside);
         std::ofstream(baseDumpFile(last.id), std::ios::binary | std::ios::trunc) << cut;
         exec(
             "UPDATE mysql_pitr_basebackups SET checksum = $3, bytes_uploaded = $4 WHERE tenant_id = $1::uuid AND "
             "id = $2::uuid",
             last.id, platform::crypto::sha256_hex(cut), static_cast<int64_t>(cut.size()));
       },
       [&] {
         fs::rename(aside, baseDumpFile(last.id));
         putDumpBack();
       }},
      {"basedump-ends", "the base dump was closed by the watchdog", [&] { dumpRow("status = 'timed_out'"); },
       putDumpBack},
      {"basedump-ends", "a watchdog whose limit is a day too long leaves a claimed base dump uploading",
       [&] {
         dumpRow("status = 'uploading', claimed_at = now(), updated_at = now()");
         runWatchdog(base::kHour * 24);
       },
       putDumpBack},
      {"basedump-claims", "a claimed base dump was handed out again and claimed by a second run",
       [&] { extraBaseDumpClaimLogs_.push_back("pitr-mysql-basebackup: claimed job " + last.id + " (database x)\n"); },
       [&] { extraBaseDumpClaimLogs_.clear(); }},
      {"binlog-stray", "the encrypted copy of an upload is left in the spool",
       [&] { touch(binlogSpool() + "/" + second.name + ".enc"); },
       [&] { fs::remove(binlogSpool() + "/" + second.name + ".enc"); }},
      {"binlog-stray", "a file the console holds is left in the spool",
       [&] { touch(binlogSpool() + "/" + second.name); }, [&] { fs::remove(binlogSpool() + "/" + second.name); }},
      {"binlog-stray", "a claim record is left after the job's end", [&] { touch(leftRecord); },
       [&] { fs::remove_all(inst_->dir() + "/host/agent-completions/left"); }},
  };
  expectEachCaught(cases, checks);
}

// --- Restores to a point in time under faults ---

bool BackupRoadUnderFaults::commitBatch(int n) {
  pitrBatch b{n, customerMicros(), 0};
  if (b.before == 0) return false;
  const bool committed =
      pitr_->mysql ? ownMariadb("shop", strf("INSERT INTO pitr_marks SELECT %d FROM seq_1_to_50", n)).ok()
                   : test::server_exec(customerURL("app"),
                                       strf("INSERT INTO pitr_marks SELECT %d FROM generate_series(1, 50)", n))
                         .ok();
  if (!committed) return false;
  b.after = customerMicros();
  if (b.after == 0) return false;
  pitrBatches_.push_back(b);
  return true;
}

std::pair<std::string, int64_t> BackupRoadUnderFaults::targetAfterNewestBatch() {
  constexpr int64_t kSecond = 1000000;
  const int64_t seconds = pitrBatches_.back().after / kSecond + 1;
  const auto until = std::chrono::steady_clock::now() + base::seconds(60);
  // A batch after the target commits on the server's clock past it.
  while (customerMicros() <= seconds * kSecond && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A binlog event carries its whole second, and a MySQL restore keeps
  // every event of its target's second: the target is the second before.
  const int64_t asked = pitr_->mysql ? seconds - 1 : seconds;
  return {platform::text::format_rfc3339(TimePoint(std::chrono::seconds(asked))), seconds * kSecond};
}

Result<std::string> BackupRoadUnderFaults::keptQuery(const std::string& pgdata, const std::string& sql) {
  struct stat st {};
  if (::stat(pgdata.c_str(), &st) != 0) return errorf("data directory %s is not there", pgdata);
  // A socket path has at most 107 bytes.
  char made[] = "/tmp/pfk-XXXXXX";
  if (::mkdtemp(made) == nullptr) return Error("mkdtemp for the server on a kept data directory failed");
  const std::string sock = made;
  ::chmod(sock.c_str(), 0777);
  const auto run = [&](std::vector<std::string> argv, bool asOwner) -> Result<std::string> {
    platform::proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    if (asOwner && st.st_uid != ::geteuid()) cmd.credential = platform::proc::Command::Credential{st.st_uid, st.st_gid};
    platform::io::StringWriter out;
    auto [c, cancel] = Context::background().with_timeout(base::seconds(180));
    auto ran = platform::proc::run_streaming(c, cmd, out);
    if (!ran.status.ok()) return errorf("%s: %w: %s", cmd.argv.front(), ran.status.error(), ran.err);
    return out.str();
  };
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  Result<std::string> out = run(
      {bin + "pg_ctl", "-D", pgdata, "-w", "-t", "120", "-l", sock + "/log", "-o",
       "-c port=5432 -c listen_addresses='' -c unix_socket_directories='" + sock + "' -c archive_mode=off", "start"},
      true);
  if (out.ok()) {
    out = run({bin + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", sock, "-p", "5432", "-U", "postgres", "-d",
               "app", "-A", "-t", "-F", "\t", "-c", sql},
              false);
    (void)run({bin + "pg_ctl", "-D", pgdata, "-m", "fast", "-w", "-t", "60", "stop"}, true);
  }
  if (!out.ok()) out = errorf("%w | server log: %s", out.error(), test::slurp(sock + "/log"));
  std::error_code ec;
  fs::remove_all(sock, ec);
  return out;
}

Result<std::string> BackupRoadUnderFaults::keptMariadbQuery(const std::string& datadir, const std::string& sql) {
  PLM_ASSIGN_OR_RETURN(auto server, faults::MariadbProcess::open(datadir));
  Result<std::string> out = mariadbAt(server->port(), "shop", sql);
  Status stopped = server->stop();
  if (out.ok() && !stopped.ok()) return stopped.error();
  return out;
}

Result<std::map<int, int64_t>> BackupRoadUnderFaults::keptBatches(const std::string& datadir) {
  static constexpr const char* kCounted = "SELECT n, count(*) FROM pitr_marks GROUP BY n";
  PLM_ASSIGN_OR_RETURN(std::string listed,
                       pitr_->mysql ? keptMariadbQuery(datadir, kCounted) : keptQuery(datadir, kCounted));
  std::map<int, int64_t> out;
  std::stringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[std::stoi(line.substr(0, tab))] = std::stoll(line.substr(tab + 1));
  }
  return out;
}

std::vector<std::string> BackupRoadUnderFaults::restoreBaseProcesses() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string cmdline = test::slurp(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::error_code cwdErr;
    const std::string cwd = fs::read_symlink(e.path() / "cwd", cwdErr).string();
    if (cmdline.find(restoreBase() + "/") != std::string::npos || cwd.starts_with(restoreBase() + "/")) {
      out.push_back("process " + pid + " (" + cmdline + ")");
    }
  }
  return out;
}

// The harness's own rule: below the restore base only a directory named
// for the engine's restores + the id of a job that ended "success"
// (kept), and no process there.
std::vector<std::string> BackupRoadUnderFaults::pitrStrays() {
  const std::regex kept(std::string(pitr_->dataPrefix()) + "([0-9a-f-]{36})");
  std::set<std::string> succeeded;
  for (const pitrRow& j : pitrRows()) {
    if (j.status == "success") succeeded.insert(j.id);
  }
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(restoreBase(), ec)) {
    const std::string name = e.path().filename().string();
    std::smatch m;
    if (e.is_directory() && !e.is_symlink() && std::regex_match(name, m, kept) && succeeded.count(m[1].str()) == 1) {
      continue;
    }
    out.push_back(e.path().string());
  }
  if (ec) out.push_back(restoreBase() + ": " + ec.message());
  for (const std::string& p : restoreBaseProcesses()) out.push_back(p);
  return out;
}

void BackupRoadUnderFaults::waitPITRStraysGone() {
  const auto until = std::chrono::steady_clock::now() + base::seconds(120);
  while (!pitrStrays().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void BackupRoadUnderFaults::killRecoveryInstance(const std::string& job) {
  // The server is the one process of its program that names the data
  // directory on its command line (a postmaster's children name their
  // task).
  const std::string datadir = keptData(job);
  const std::string named = (pitr_->mysql ? " --datadir=" : " ") + datadir + " ";
  const auto until = std::chrono::steady_clock::now() + base::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::string cmdline = test::slurp(e.path().string() + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      std::error_code exeErr;
      if (fs::read_symlink(e.path() / "exe", exeErr).filename() != pitr_->server) continue;
      if ((" " + cmdline + " ").find(named) == std::string::npos) continue;
      if (::kill(std::stoi(pid), SIGKILL) == 0) {
        std::cerr << "killed the recovery instance of " << job << " (pid " << pid << ")\n";
        return;
      }
    }
    const std::string status = value(pitrStatusSQL(), job);
    if (status != "pending" && status != "claimed" && status != "running") {
      std::cerr << "the restore " << job << " ended " << status << " before its recovering server was killed\n";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BackupRoadUnderFaults::preparePITRRoad(const engineRoad& e) {
  pitr_ = &e;
  seedCustomers();
  if (HasFatalFailure()) return;
  // The throwaway server's account passes through to the restore base.
  ASSERT_EQ(::chmod(inst_->dir().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(restoreBase().c_str(), 0711), 0);
  archiverEnv_ = {{"PELLOMAR_PITR_RESTORE", "true"},
                  {"PELLOMAR_PITR_RESTORE_DIR", restoreBase()},
                  {"PELLOMAR_PITR_RESTORE_KEEP", "true"}};
  if (e.mysql) {
    prepareBinlogRoad();
    if (HasFatalFailure() || HasFailure()) return;
    auto made = ownMariadb("shop", "CREATE TABLE pitr_marks (n INT) ENGINE=InnoDB");
    ASSERT_TRUE(made.ok()) << made.error().message();
  } else {
    ASSERT_TRUE(
        test::server_exec(customerURL("app"), "CREATE TABLE pitr_marks (n int) WITH (autovacuum_enabled = false)")
            .ok());
    archiverEnv_["PELLOMAR_PG_BINDIR"] = "/usr/lib/postgresql/15/bin";
    prepareWALRoad();
    if (HasFatalFailure() || HasFailure()) return;
  }
  (void)pitrDaemon();
  // A whole restore, measured.
  const auto [target, micros] = preparePITRTarget();
  if (HasFatalFailure()) return;
  const size_t from = pitrRows().size();
  unbrokenPITR_.insert(pitrRestoreOnce(target, micros, nullptr));
  runWatchdog();
  if (HasFatalFailure()) return;
  checkPITRRoad(from);
  ASSERT_FALSE(HasFailure()) << "a whole " << e.pitrNoun() << " fails the invariants";
  std::cerr << e.pitrRoad << " road: a whole restore takes " << wholeRestoreMs_[e.pitrRoad] << " ms and "
            << wholeRestoreBytes_[e.pitrRoad] << " bytes through the proxy\n";
}

std::pair<std::string, int64_t> BackupRoadUnderFaults::preparePITRTarget() {
  proxy_->cut_at(0);
  (void)pitrDaemon();
  const engineRoad& e = *pitr_;
  // A fresh base copy keeps each restore's replay short.
  if (waitBaseCopyEnd(e, askBaseCopy(e)) != "uploaded") (void)waitBaseCopyEnd(e, askBaseCopy(e));
  // The console takes the newest base copy completed by the target: the
  // batches begin a second after it, on a clock of the same host.
  const int64_t stored = customerMicros() / 1000000 + 1;
  const auto until = std::chrono::steady_clock::now() + base::seconds(60);
  while (customerMicros() / 1000000 < stored && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int first = static_cast<int>(pitrBatches_.size()) + 1;
  EXPECT_TRUE(commitBatch(first)) << "batch " << first << " was not committed";
  const auto target = targetAfterNewestBatch();
  EXPECT_TRUE(commitBatch(first + 1)) << "batch " << first + 1 << " was not committed";
  if (pitrBatches_.empty() || pitrBatches_.back().before <= target.second) {
    ADD_FAILURE() << "the batch after the target " << target.first << " began before it";
  }
  // The log file that holds the second batch, archived, so that the
  // window reaches past the target.
  std::string& last = e.mysql ? lastRotated_ : lastSwitched_;
  last = e.mysql ? rotateBinlog() : switchSegment();
  EXPECT_FALSE(last.empty());
  waitArchiveQuiet(e);
  return target;
}

std::string BackupRoadUnderFaults::pitrRestoreOnce(const std::string& target, int64_t micros, const restorePlan* p) {
  const auto [job, status] = breakClaimedJob(
      {.noun = pitr_->pitrNoun(),
       .whole = pitr_->pitrRoad,
       .claimAnswer = pitr_->pitrClaimAnswer,
       .statusSQL = pitrStatusSQL(),
       .passing = {"pending", "claimed", "running", ""},
       .startDaemon = [&] { (void)pitrDaemon(); },
       .ask =
           [&] {
             const std::string& db = pitr_->mysql ? binlogDB_ : walDB_;
             // The JSON route checks the token of any of the console's forms.
             (void)admin_->get("/admin/databases/" + db + "/pitr");
             pitrAsked_ = requestPITRRestore(db, target, pitr_->database);
             if (!pitrAsked_.empty()) pitrTargets_[pitrAsked_] = {target, micros};
             return pitrAsked_;
           },
       .claimLine = [&](const std::string& id) { return pitr_->pitrLabel() + ": claimed job " + id + " "; }},
      p);
  // What a failed restore left goes when the daemon next looks for work.
  if (!job.empty() && status != "success") waitPITRStraysGone();
  return job;
}

size_t BackupRoadUnderFaults::playPITRRound(const restorePlan& p) {
  const auto [target, micros] = preparePITRTarget();
  const size_t from = pitrRows().size();
  if (HasFatalFailure()) return from;
  const std::string job = pitrRestoreOnce(target, micros, &p);
  if (job.empty() || HasFatalFailure()) return from;
  if (value(pitrStatusSQL(), job) != "success") {
    unbrokenPITR_.insert(pitrRestoreOnce(target, micros, nullptr));
  }
  // The archive settles (a killed daemon's base copy, the log files
  // closed meanwhile). A file closed now and archived shows that the
  // receiver streams again: after its server came back it streams anew,
  // and what it had handed over already passes through its spool once
  // more before that file.
  advanceArchive(*pitr_);
  waitArchiveQuiet(*pitr_);
  return from;
}

void BackupRoadUnderFaults::checkPITRRoad(size_t from) {
  const auto jobs = pitrRows();
  std::vector<std::string> logs = extraClaimLogs_;
  for (const auto& a : agents_) logs.push_back(a->log());
  for (size_t i = from; i < jobs.size(); ++i) {
    const pitrRow& j = jobs[i];
    const std::string what = "PITR restore " + j.id + " to " + j.target;
    if (j.status == "pending" || j.status == "claimed" || j.status == "running") {
      ADD_FAILURE() << "pitr-ends: " << what << " is still " << j.status << " past the watchdog's limit";
      continue;
    }
    EXPECT_NE(j.status, "timed_out") << "pitr-ends: " << what << " was left to the watchdog";
    EXPECT_EQ(claimLines(pitr_->pitrLabel() + ": claimed job " + j.id + " "), 1)
        << "pitr-claim-once: " << what << " was claimed by as many runs of an agent";
    if (j.status != "success") {
      EXPECT_NE(j.error, "") << "pitr-ends: " << what << " " << j.status << " without a reason";
      continue;
    }
    auto asked = pitrTargets_.find(j.id);
    if (asked == pitrTargets_.end()) {
      ADD_FAILURE() << "pitr-reported: " << what << " succeeded, and the test asked for no such restore";
      continue;
    }
    EXPECT_EQ(j.target, asked->second.first) << "pitr-reported: " << what << ": the target asked for";
    if (pitrVerified_.count(j.id) == 1) continue;
    auto held = keptBatches(keptData(j.id));
    if (!held.ok()) {
      ADD_FAILURE() << "pitr-reported: " << what
                    << " is reported restored, and left no restored cluster: " << held.error().message();
      continue;
    }
    std::map<int, int64_t> want;
    for (const pitrBatch& b : pitrBatches_) {
      if (b.after <= asked->second.second) want[b.n] = 50;
    }
    EXPECT_EQ(*held, want) << "pitr-rows: " << what << " does not hold exactly the batches committed up to its target";
    if (!HasFailure()) pitrVerified_.insert(j.id);
  }
  for (size_t i = from; i < jobs.size(); ++i) {
    if (unbrokenPITR_.count(jobs[i].id) == 0) continue;
    EXPECT_EQ(jobs[i].status, "success") << "pitr-retry: " << jobs[i].id << " ran unbroken and ended " << jobs[i].status
                                         << ": " << jobs[i].error;
  }
  // pitr-reported: the token API and the audit against the rows.
  std::map<std::string, std::string> listed;
  std::vector<nlohmann::json> items;
  if (apiItems("/api/v1/jobs", items)) {
    for (const auto& item : items) {
      if (item.value("type", "") == pitr_->pitrJobType && !apiHidesPITRJobs_) {
        listed[item.value("id", "")] = item.value("status", "");
      }
    }
    for (const pitrRow& j : jobs) {
      auto seen = listed.find(j.id);
      if (seen == listed.end()) {
        ADD_FAILURE() << "pitr-reported: " << j.id << " (" << j.status << ") is not in /api/v1/jobs";
        continue;
      }
      EXPECT_EQ(seen->second, j.status) << "pitr-reported: " << j.id << " in /api/v1/jobs";
      listed.erase(seen);
    }
    for (const auto& [id, status] : listed)
      ADD_FAILURE() << "pitr-reported: /api/v1/jobs lists PITR restore " << id << " (" << status
                    << "), which no row holds";
  }
  for (size_t i = from; i < jobs.size(); ++i) {
    const pitrRow& j = jobs[i];
    const std::string answer = call(apiToken_, "GET", "/api/v1/jobs/" + j.id + "?job_type=" + pitr_->pitrJobType, "");
    const auto doc = nlohmann::json::parse(answer.substr(std::min<size_t>(4, answer.size())), nullptr, false);
    if (!answer.starts_with("200 ") || !doc.is_object()) {
      ADD_FAILURE() << "pitr-reported: /api/v1/jobs/" << j.id << " answered " << answer;
      continue;
    }
    EXPECT_EQ(doc.value("status", ""), j.status) << "pitr-reported: " << j.id << " answered " << answer;
    if (!j.error.empty()) {
      EXPECT_NE(doc.value("details", "").find(j.error), std::string::npos)
          << "pitr-reported: " << j.id << " answered without its reason \"" << j.error << "\": " << answer;
    }
    auto audited = inst_->db().query_value<int64_t>(
        ctx(),
        "SELECT count(*) FROM audit_log WHERE tenant_id = $1::uuid AND action = 'pitr.restore' AND "
        "details->>'job_id' = $2",
        tenant_, j.id);
    EXPECT_TRUE(audited.ok() && *audited == 1) << "pitr-reported: the request of " << j.id << " is not audited once";
  }
  // pitr-stray
  for (const std::string& s : pitrStrays()) ADD_FAILURE() << "pitr-stray: " << s << " is left by the restores";
  for (const std::string& s : pitr_->mysql ? binlogStrays() : walStrays())
    ADD_FAILURE() << "pitr-stray: " << s << " is left in the agent's work directory";
  for (const std::string& q : queued()) ADD_FAILURE() << "pitr-stray: " << q << " is left queued";
}

void BackupRoadUnderFaults::runPITRRounds(const engineRoad& e, uint64_t defaultRounds) {
  preparePITRRoad(e);
  if (HasFatalFailure() || HasFailure()) return;
  runJobRounds({.road = pitr_->pitrRoad,
                .jobs = "restores",
                .roundsVariable = roadVariable(pitr_->pitrRoad, "ROUNDS"),
                .defaultRounds = defaultRounds,
                .planFor = [&](uint64_t round, uint64_t seed) { return pitrPlanFor(round, seed); },
                .text = [&](const restorePlan& p) { return planText(p, pitr_->pitrRoad); },
                .play = [&](const restorePlan& p) { return playPITRRound(p); },
                .check = [&](size_t from) { checkPITRRoad(from); },
                .statusesFrom =
                    [&](size_t from) {
                      std::vector<std::string> out;
                      const auto jobs = pitrRows();
                      for (size_t j = from; j < jobs.size(); ++j) out.push_back(jobs[j].status);
                      return out;
                    },
                // The round's kept data directories go, so that many
                // rounds do not fill the disk.
                .after =
                    [&](size_t from) {
                      const auto jobs = pitrRows();
                      for (size_t j = from; j < jobs.size(); ++j) {
                        std::error_code ec;
                        if (pitrVerified_.count(jobs[j].id) == 1) fs::remove_all(keptData(jobs[j].id), ec);
                      }
                    }});
}

// The PITR road's invariants shown failing on a wrong system: after the
// whole restore of preparePITRRoad, one whose daemon dies right after its
// claim and the one asked after it; then, case by case, what a wrong
// system would leave.
void BackupRoadUnderFaults::showEachPITRInvariantFails(const engineRoad& e) {
  preparePITRRoad(e);
  if (HasFatalFailure() || HasFailure()) return;
  const restorePlan p{.seed = 1, .victim = "agent", .database = pitr_->database, .atPerMille = 0};
  SCOPED_TRACE(planText(p, pitr_->pitrRoad));
  playPITRRound(p);
  if (HasFatalFailure()) return;
  runWatchdog();
  if (HasFatalFailure()) return;
  const auto checks = [&] { checkPITRRoad(0); };
  checks();
  ASSERT_FALSE(HasFailure()) << "the state the system left fails the checks";
  std::string failed, succeeded, retried;
  for (const pitrRow& j : pitrRows()) {
    if (j.status == "failed" && failed.empty()) failed = j.id;
    if (j.status == "success") succeeded = j.id;
    if (j.status == "success" && unbrokenPITR_.count(j.id) == 1) retried = j.id;
  }
  ASSERT_FALSE(failed.empty()) << "the daemon killed after its claim left no failed restore";
  ASSERT_FALSE(succeeded.empty());
  ASSERT_FALSE(retried.empty());
  const std::string table = pitr_->pitrTable;
  const std::string failedError = value("SELECT error_message FROM " + table + " WHERE id = $1::uuid", failed);
  const auto exec = [&](const std::string& sql, const auto&... args) {
    auto n = inst_->db().exec_params(ctx(), sql, tenant_, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  };
  const auto job = [&](const std::string& set, const std::string& id) {
    exec("UPDATE " + table + " SET " + set + " WHERE tenant_id = $1::uuid AND id = $2::uuid", id);
  };
  const auto backToFailed = [&] {
    exec("UPDATE " + table + " SET status = 'failed', error_message = $3 WHERE tenant_id = $1::uuid AND id = $2::uuid",
         failed, failedError);
  };
  // The restored cluster changed, and judged again.
  const auto inKept = [&](const std::string& sql) {
    pitrVerified_.erase(succeeded);
    auto done = pitr_->mysql ? keptMariadbQuery(keptData(succeeded), sql) : keptQuery(keptData(succeeded), sql);
    ASSERT_TRUE(done.ok()) << done.error().message();
  };
  const int after = pitrBatches_.back().n;
  const auto touch = [](const std::string& path) {
    ASSERT_TRUE(platform::fs::make_dirs(fs::path(path).parent_path().string(), 0700).ok()) << path;
    ASSERT_TRUE(platform::fs::write_file_atomic(path, "left behind", 0600).ok()) << path;
  };
  std::optional<platform::proc::Process> lingering;
  const std::vector<wrongSystem> cases = {
      {"pitr-rows", "a restore reported successful holds a row committed after its target",
       [&] { inKept(strf("INSERT INTO pitr_marks VALUES (%d)", after)); },
       [&] { inKept(strf("DELETE FROM pitr_marks WHERE n = %d", after)); }},
      {"pitr-rows", "a restore reported successful lacks a row committed before its target",
       [&] {
         inKept(pitr_->mysql
                    ? "DELETE FROM pitr_marks WHERE n = 1 LIMIT 1"
                    : "DELETE FROM pitr_marks WHERE ctid IN (SELECT ctid FROM pitr_marks WHERE n = 1 LIMIT 1)");
       },
       [&] { inKept("INSERT INTO pitr_marks VALUES (1)"); }},
      {"pitr-reported", "a restore that failed is reported successful",
       [&] { job("status = 'success', error_message = ''", failed); }, backToFailed},
      {"pitr-reported", "the console's job list leaves out the PITR restores", [&] { apiHidesPITRJobs_ = true; },
       [&] { apiHidesPITRJobs_ = false; }},
      {"pitr-reported", "the request's audit names another job",
       [&] {
         exec(
             "UPDATE audit_log SET details = jsonb_set(details, '{job_id}', '\"elsewhere\"') WHERE tenant_id = "
             "$1::uuid AND action = 'pitr.restore' AND details->>'job_id' = $2",
             failed);
       },
       [&] {
         exec(
             "UPDATE audit_log SET details = jsonb_set(details, '{job_id}', to_jsonb($2::text)) WHERE tenant_id = "
             "$1::uuid AND action = 'pitr.restore' AND details->>'job_id' = 'elsewhere'",
             failed);
       }},
      {"pitr-ends", "the restore was closed by the watchdog", [&] { job("status = 'timed_out'", failed); },
       backToFailed},
      {"pitr-ends", "a watchdog whose limit is a day too long leaves a claimed restore running",
       [&] {
         job("status = 'running', claimed_at = now(), updated_at = now()", failed);
         runWatchdog(base::kHour * 24);
       },
       backToFailed},
      {"pitr-ends", "a failed restore does not say what failed", [&] { job("error_message = ''", failed); },
       backToFailed},
      {"pitr-claim-once", "a claimed restore was handed out again and claimed by a second run",
       [&] {
         extraClaimLogs_.push_back(pitr_->pitrLabel() + ": claimed job " + failed + " for database \"" +
                                   pitr_->database + "\"\n");
       },
       [&] { extraClaimLogs_.clear(); }},
      {"pitr-retry", "the restore asked after a failed one fails as well",
       [&] { job("status = 'failed', error_message = 'wrong'", retried); },
       [&] { job("status = 'success', error_message = ''", retried); }},
      {"pitr-stray", "a failed restore's data directory is left",
       [&] { touch(keptData(failed) + (pitr_->mysql ? "/ibdata1" : "/PG_VERSION")); },
       [&] { fs::remove_all(keptData(failed)); }},
      {"pitr-stray", "a recovery instance's socket directory is left",
       [&] { touch(restoreBase() + "/" + pitr_->sockPrefix + "0123456789ab/lock"); },
       [&] { fs::remove_all(restoreBase() + "/" + pitr_->sockPrefix + "0123456789ab"); }},
      {"pitr-stray", "a process of a killed restore runs on",
       [&] {
         platform::proc::Command cmd;
         cmd.argv = {"bash", "-c", "sleep 600; true", restoreBase() + "/" + pitr_->dataPrefix() + "left"};
         auto started = platform::proc::Process::start(cmd);
         ASSERT_TRUE(started.ok()) << started.error().message();
         lingering.emplace(std::move(*started));
       },
       [&] {
         if (lingering) lingering->stop();
         lingering.reset();
       }},
      {"pitr-stray", "a restore's claim record is left after its end",
       [&] {
         touch(inst_->dir() + "/host/agent-completions/left/claims/pitr_restore-" +
               platform::crypto::sha256_hex(failed) + ".json");
       },
       [&] { fs::remove_all(inst_->dir() + "/host/agent-completions/left"); }},
  };
  expectEachCaught(cases, checks);
}

// --- The prune road ---
//
// Each round backs both customer databases up by the one-shot agent onto
// the round's target (the directory target, the S3 test server, or the
// stand-in with object lock, where a database drawn is written without
// lock), dates every success back past a one-day retention with a drawn
// database (or none) on legal hold, and breaks a prune: the console dies at
// one of its points (the rows stamped, the first artifact removed, the
// rows marked), or it, its PostgreSQL or the S3 test server is killed from
// outside at a drawn share of a whole prune. In some rounds a database not
// yet held is put on hold before the prune runs again, which must finish
// and keep what the hold found still there. After the broken run and after the whole one the prune
// invariants (checkPrune) hold over every success not yet pruned, each
// judged on the place its backup was written; after the round the backup
// road's invariants hold for the round's backups, the token API lists what
// the rows hold, and the page the whole prune sends to counts the rows it
// marked (prune-answer). PELLOMAR_FAULT_PRUNE_ROUNDS sets the rounds.
struct prunePlan {
  uint64_t seed = 0;
  faultPoint fault{};
  std::string target;     // "directory", "s3" or "locked"
  std::string held;       // the database on legal hold, "" for none
  std::string unlocked;   // on "locked": the database written without lock, "" for none
  std::string holdAfter;  // the database put on legal hold between the broken run and the next, "" for none
  int atPerMille = 0;     // of a kill from outside: where in a whole prune
  std::string text() const {
    return strf("seed=%d target=%s victim=%s point=%s held=%s", seed, target, fault.victim,
                *fault.point ? fault.point : "(timed)", held.empty() ? "none" : held) +
           (target == "locked" ? strf(" unlocked=%s", unlocked.empty() ? "none" : unlocked) : std::string()) +
           (holdAfter.empty() ? std::string() : strf(" holdafter=%s", holdAfter)) +
           (*fault.point ? std::string() : strf(" at=%d/1000", atPerMille));
  }
};
// In the order the rounds take them; the S3 test server's only on its
// target.
constexpr faultPoint kPruneVictims[] = {
    {"console", "console.prune.removed", false},  // an artifact removed, its row not marked
    {"console", "console.prune.stamped", false},  // the rows stamped, nothing removed
    {"console", "console.prune.marked", false},   // the rows marked, the answer not sent
    {"console", "", false},
    {"consoledb", "", false},
    {"s3server", "", false},
};
constexpr const char* kPruneTargets[] = {"directory", "s3", "locked"};

prunePlan prunePlanFor(uint64_t round, uint64_t seed) {
  std::mt19937_64 rng(seed);
  prunePlan p;
  p.seed = seed;
  p.fault = kPruneVictims[round % std::size(kPruneVictims)];
  // Every victim meets every target in turn.
  const uint64_t turn = round / std::size(kPruneVictims);
  p.target = std::string_view(p.fault.victim) == "s3server" ? "s3" : kPruneTargets[(round + turn) % 3];
  static constexpr const char* kDatabases[] = {"", "app", "shop"};
  p.held = kDatabases[rng() % 3];
  p.unlocked = kDatabases[rng() % 3];
  p.atPerMille = static_cast<int>(rng() % 1000) + 1;
  // In a quarter of the rounds a database not yet held.
  if (rng() % 4 == 0) p.holdAfter = p.held == "app" ? "shop" : "app";
  return p;
}

class PruneRoadUnderFaults : public BackupRoadUnderFaults {
 protected:
  // The prunes of a round are the only ones: the console's own worker
  // would prune between the round's steps.
  std::map<std::string, std::string> console_env() override { return {{"RETENTION_PRUNE_ENABLED", "no"}}; }

  // Makes `target` the tenant's target, starting its server the first time.
  void useTarget(const std::string& target) {
    if (target == current_) return;
    if (target == "directory") {
      // The directory the console writes to before any target was set.
      ASSERT_EQ(submit("/admin/storage", "/admin/storage", {{"kind", "local"}, {"path", inst_->dir() + "/backups"}}),
                "/admin/storage?success=saved");
    } else if (target == "s3") {
      if (s3Process_ == nullptr) {
        auto server = faults::S3rverProcess::start();
        ASSERT_TRUE(server.ok()) << server.error().message();
        s3Process_ = std::move(*server);
        s3srv_ = s3Process_->server();
        // Every object on it is then checked to be the artifact of a row.
        s3_ = true;
      }
      ASSERT_EQ(saveS3Target(s3srv_), "/admin/storage?success=saved");
    } else {
      if (locking_ == nullptr) locking_ = std::make_unique<test::S3StandIn>();
      ASSERT_EQ(submit("/admin/storage", "/admin/storage",
                       {{"kind", "s3"},
                        {"s3_endpoint", locking_->endpoint()},
                        {"s3_bucket", locking_->bucket()},
                        {"s3_region", "us-east-1"},
                        {"s3_access_key", "AK"},
                        {"s3_secret_key", "SK"},
                        {"worm_retention_mode", "COMPLIANCE"}}),
                "/admin/storage?success=saved");
    }
    current_ = target;
  }
  // Whether backup `id`'s artifact is where its round wrote it.
  bool has(const std::string& id) {
    const std::string& place = storedAt_[id];
    if (place == "s3") {
      auto keys = s3Keys();
      EXPECT_TRUE(keys.ok()) << keys.error().message();
      return keys.ok() && std::find(keys->begin(), keys->end(), objectKey(id)) != keys->end();
    }
    if (place == "locked") return locking_->object(objectKey(id)).has_value();
    struct stat st {};
    return ::stat(artifact(id).c_str(), &st) == 0;
  }
  // Whether the stand-in stored backup `id` under a retention.
  bool lockedOnStandIn(const std::string& id) {
    for (const auto& q : locking_->requests()) {
      if (q.method == "PUT" && q.status == 200 && q.path.ends_with("/" + objectKey(id)) &&
          !q.headers.get("x-amz-object-lock-mode").empty()) {
        return true;
      }
    }
    return false;
  }
  // The prune asked of the console; its answer (the page it sends to, or
  // what failed).
  std::string askPrune() {
    auto r = admin_->post("/admin/retention/prune", platform::http::Values{});
    if (!r.ok()) return "error: " + r.error().message();
    if (r->status != 303) return std::to_string(r->status) + " " + r->body;
    return std::string(r->headers.get("Location"));
  }
  // The broken prune of `p`: the console armed at its point, or the
  // victim killed after the prune's first stamp, at the drawn share of the
  // last whole prune's time from its stamp to its answer.
  // Whether the console died or was killed.
  bool brokenPrune(const prunePlan& p, bool due) {
    const bool atPoint = *p.fault.point != '\0';
    const std::string_view victim = p.fault.victim;
    if (atPoint) restartConsole(p.fault.point);
    if (HasFatalFailure()) return false;
    // The page first, for its form token, so that a kill from outside
    // counts from the prune's own request.
    auto page = admin_->get("/admin/retention");
    EXPECT_TRUE(page.ok() && page->status == 200) << (page.ok() ? page->body : page.error().message());
    if (atPoint) {
      const std::string answer = askPrune();
      const bool died = !consoleAnswers();
      // Only a prune with something to remove reaches each point.
      if (due) {
        EXPECT_TRUE(died) << "the console never reached " << p.fault.point << ": " << answer;
      }
      restartConsole("");
      return died;
    }
    // The kill counts from the prune's first stamp, so that it falls
    // inside the prune's own work and not in the request's way there.
    const long long delay = pruneWorkMs_ < 0 ? static_cast<long long>(maxDelayMs()) * p.atPerMille / 1000
                                             : pruneWorkMs_ * p.atPerMille / 1000;
    bool late = false;
    const watched w = watchedPrune([&](bool stamped, const std::atomic<bool>& answered) {
      if (stamped) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      late = answered;
      if (victim == "console") {
        inst_->kill_console();
      } else {
        killServer(victim);
      }
    });
    std::cerr << "timed kill: "
              << (w.stamped ? strf("%d ms after the first stamp", delay) : std::string("with no stamp seen"))
              << (pruneWorkMs_ < 0 ? std::string() : strf(" (of %d ms from it to the answer)", pruneWorkMs_))
              << (late ? ", after the answer " : ", the prune answered ") << w.answer << "\n";
    if (victim == "console") restartConsole("");
    return victim == "console";
  }
  // A prune asked on a thread of its own: `atStamp` runs once the
  // prune's first stamp on a row is seen, or once it answered without one
  // (`stamped` tells which; `answered` whether the answer is in). Its
  // answer, and with a stamp seen the time from it to the answer.
  struct watched {
    std::string answer;
    bool stamped = false;
    long long workMs = -1;
  };
  watched watchedPrune(const std::function<void(bool stamped, const std::atomic<bool>& answered)>& atStamp) {
    watched w;
    const std::string since = markClock();
    std::atomic<bool> answered{false};
    std::chrono::steady_clock::time_point answeredAt;
    std::thread asking([&] {
      w.answer = askPrune();
      answeredAt = std::chrono::steady_clock::now();
      answered = true;
    });
    for (const auto until = std::chrono::steady_clock::now() + kGenerousWait;
         !answered && std::chrono::steady_clock::now() < until;) {
      auto n = inst_->db().query_value<int64_t>(
          ctx(), "SELECT count(*) FROM backups WHERE tenant_id = $1::uuid AND prune_started_at >= $2::timestamptz",
          tenant_, since);
      if (n.ok() && *n > 0) {
        w.stamped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto stampedAt = std::chrono::steady_clock::now();
    if (atStamp) atStamp(w.stamped, answered);
    asking.join();
    if (w.stamped) w.workMs = ms(answeredAt - stampedAt);
    return w;
  }
  // What the broken run left of the rows `due`: "nothing", "leftover"
  // (artifacts removed, none marked), "partial" (some marked, not all),
  // "all" (every one marked); "none-due" with nothing to prune.
  std::string pruneLeft(const std::set<std::string>& due) {
    if (due.empty()) return "none-due";
    size_t marked = 0, gone = 0;
    for (const std::string& id : due) {
      if (value("SELECT (pruned_at IS NOT NULL)::text FROM backups WHERE id = $1::uuid", id) == "true") {
        ++marked;
      } else if (!has(id)) {
        ++gone;
      }
    }
    if (marked == due.size()) return "all";
    if (marked > 0) return "partial";
    return gone > 0 ? "leftover" : "nothing";
  }
  void playPruneRound(const prunePlan& p, std::string& left);
  void runPruneRounds(uint64_t defaultRounds);

  std::string current_ = "directory";
  std::set<std::string> locked_;  // the backups the stand-in holds under a retention
  long long pruneWorkMs_ = -1;    // of the last whole prune, from its first stamp to its answer
};

void PruneRoadUnderFaults::playPruneRound(const prunePlan& p, std::string& left) {
  useTarget(p.target);
  if (HasFatalFailure()) return;
  // A database kept forever is written without lock; the other one under
  // a retention that outlives the test.
  if (p.target == "locked") {
    ASSERT_TRUE(inst_->db()
                    .exec_params(ctx(),
                                 "UPDATE databases SET retention_days = CASE WHEN name = $2 THEN 0 ELSE 30 END "
                                 "WHERE tenant_id = $1::uuid",
                                 tenant_, p.unlocked)
                    .ok());
  }
  const size_t from = rows().size();
  backUpEach();
  if (HasFatalFailure()) return;
  const auto all = rows();
  for (size_t i = from; i < all.size(); ++i) {
    storedAt_[all[i].id] = p.target;
    if (p.target != "locked") continue;
    const bool underLock = lockedOnStandIn(all[i].id);
    if (underLock) locked_.insert(all[i].id);
    EXPECT_EQ(underLock, all[i].database != p.unlocked) << "the stand-in's lock of " << all[i].database;
  }
  expireAll(p.held);
  if (HasFatalFailure()) return;
  // Every success not yet pruned is in play; the newest of each database,
  // every one of the held database and every object under lock are kept.
  std::set<std::string> inPlay, kept, due;
  std::map<std::string, std::string> databaseOf;
  for (const auto& [database, ids] : unprunedSuccesses()) {
    for (size_t i = 0; i < ids.size(); ++i) {
      inPlay.insert(ids[i]);
      databaseOf[ids[i]] = database;
      if (i == 0 || database == p.held || locked_.count(ids[i]) == 1) {
        kept.insert(ids[i]);
      } else {
        due.insert(ids[i]);
      }
    }
  }
  const auto onItsPlace = [this](const std::string& id) { return has(id); };
  std::set<std::string> leftover;
  const bool killed = brokenPrune(p, !due.empty());
  if (HasFatalFailure()) return;
  // Where the console died tells what it left.
  std::optional<std::pair<size_t, size_t>> told;
  if (killed && !due.empty()) {
    const std::string_view point = p.fault.point;
    if (point == "console.prune.stamped") told = std::pair<size_t, size_t>{0, 0};
    if (point == "console.prune.removed") told = std::pair<size_t, size_t>{1, 0};
    if (point == "console.prune.marked") told = std::pair<size_t, size_t>{0, due.size()};
  }
  checkPrune(inPlay, kept, onItsPlace, leftover, true, told);
  left = pruneLeft(due);
  // A hold that comes after the killed run keeps what is still there.
  if (!p.holdAfter.empty()) {
    ASSERT_TRUE(inst_->db()
                    .exec_params(ctx(),
                                 "UPDATE databases SET legal_hold = true WHERE tenant_id = $1::uuid AND name = $2",
                                 tenant_, p.holdAfter)
                    .ok());
    for (const std::string& id : inPlay) {
      if (databaseOf[id] == p.holdAfter && has(id) &&
          value("SELECT (pruned_at IS NULL)::text FROM backups WHERE id = $1::uuid", id) == "true") {
        kept.insert(id);
      }
    }
  }
  const std::string since = markClock();
  const watched whole = watchedPrune(nullptr);
  const std::string& again = whole.answer;
  EXPECT_TRUE(again.starts_with("/admin/retention?success=pruned&")) << again;
  // The next kill from outside falls in a prune like this one.
  if (whole.stamped && again.starts_with("/admin/retention?success=pruned&")) pruneWorkMs_ = whole.workMs;
  checkPrune(inPlay, kept, onItsPlace, leftover, false);
  checkPruneAnswer(again, since);
  // The next round draws its own hold.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(), "UPDATE databases SET legal_hold = false WHERE tenant_id = $1::uuid", tenant_)
                  .ok());
  runWatchdog();
  if (HasFatalFailure()) return;
  checkInvariants(from, cutOff_, from, std::set<std::string>{"app", "shop"});
  checkAPI();
  std::cerr << "prune: " << due.size() << " due, " << kept.size() << " kept, the killed run left " << leftover.size()
            << " row(s) without artifact\n";
}

void PruneRoadUnderFaults::runPruneRounds(uint64_t defaultRounds) {
  const uint64_t first = envNumber("PELLOMAR_FAULT_SEED", 59059);
  const uint64_t rounds = envNumber("PELLOMAR_FAULT_PRUNE_ROUNDS", defaultRounds);
  for (uint64_t i = 0; i < rounds && !HasFatalFailure(); ++i) {
    const prunePlan p = prunePlanFor(i, first + i);
    SCOPED_TRACE(p.text());
    const auto began = std::chrono::steady_clock::now();
    std::string left;
    playPruneRound(p, left);
    std::cerr << "prune round " << i << ": " << p.text() << ": the broken run left " << (left.empty() ? "?" : left)
              << " (" << ms(std::chrono::steady_clock::now() - began) << " ms)\n";
    if (HasFailure()) {
      std::cerr << "prune round " << i << " failed; it runs again with PELLOMAR_FAULT_SEED=" << first
                << " PELLOMAR_FAULT_PRUNE_ROUNDS=" << i + 1 << "\n";
      break;
    }
  }
}

// Prunes broken at each of their points and by each kill from outside, on
// each of the three kinds of target, over the real artifacts of the rounds'
// backups; a suite of its own beside the others.
TEST_F(PruneRoadUnderFaults, PruneHoldsAfterEachKill) {
  seedCustomers();
  if (HasFatalFailure()) return;
  runPruneRounds(6);
}

// The PITR restore roads, a suite of their own for each engine beside the
// others (each suite runs as one test of the suite runner, under its time
// limit).
class PITRRestoreUnderFaults : public BackupRoadUnderFaults {};
class MySQLPITRRestoreUnderFaults : public BackupRoadUnderFaults {};

// Restores to a point in time by the daemon that archives the WAL, broken
// while it holds the claim: killed with its children left, its console,
// its servers or the recovering server killed, its link cut or stalled,
// the claim's answer lost.
TEST_F(PITRRestoreUnderFaults, RestoreToATargetHoldsAfterEachKill) { runPITRRounds(kPostgres, 8); }

TEST_F(PITRRestoreUnderFaults, EachPITRInvariantFailsOnAWrongSystem) { showEachPITRInvariantFails(kPostgres); }

// The same for MySQL: restores of "shop" by the daemon that archives the
// binlogs of the customer MariaDB, into a throwaway server of their own;
// the customer MariaDB or the throwaway server killed among the victims.
TEST_F(MySQLPITRRestoreUnderFaults, RestoreToATargetHoldsAfterEachKill) { runPITRRounds(kMySQL, 8); }

TEST_F(MySQLPITRRestoreUnderFaults, EachMySQLPITRInvariantFailsOnAWrongSystem) { showEachPITRInvariantFails(kMySQL); }

}  // namespace
}  // namespace pellomar::e2e
