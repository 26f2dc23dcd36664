/*
 * Runs a MySQL or MariaDB point-in-time restore job from claim to report. A poll takes a
 * process-wide flag, sweeps leftovers, claims a job and hands the restore itself to the shared job
 * runner as a callback. The restore goes strictly in order: check the claim, lock and create
 * directories, start a throwaway server, load the dump, stage and check the binlogs, replay,
 * prove, inspect the data. A failing step returns early, and a local guard object then stops the
 * server before its directories go. Whether the normalized base GTID set looks like MariaDB's
 * decides which variant of start, replay and proof runs.
 */
#include "cmd/agent/pitr/mysql_restore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"
#include "cmd/agent/pitr/mysql_restore_replay.hpp"
#include "cmd/agent/pitr/mysql_restore_server.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/proc/stat.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
using platform::text::trim_space;

namespace {

constexpr std::string_view kClaimPath = wire::kAgentMySQLRestoreClaimPath;
constexpr std::string_view kCompletePath = wire::kAgentMySQLRestoreCompletePath;
constexpr std::string_view kDataPrefix = "pellomar-mysql-pitr-restore-";
constexpr std::string_view kSockPrefix = "pmys-sock-";
constexpr Duration kLeftoverExitWait = base::seconds(5);

// Keeps a second poll out while one runs, whoever starts it.
std::atomic<bool> gMySQLRestorePolling{false};

// lstat does not follow a final symlink, so a dangling link counts as an existing entry and its
// name as taken.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The arguments of a running process; empty when it cannot be read.
std::vector<std::string> processArgs(pid_t pid) {
  // The kernel separates the arguments in cmdline with NUL bytes, so splitting there keeps spaces
  // inside an argument intact: "mysqld", NUL, "--datadir=/x y", NUL gives two elements.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Whether `pid` is a MySQL or MariaDB server on exactly `datadir`.
bool runsThrowawayServerOn(pid_t pid, const std::string& datadir) {
  // A pid file can outlive its server and the number can pass to an unrelated process, so both the
  // program name and the data directory must match. The option is compared as a whole argument: a
  // server on "/b/job12" is not taken for one on "/b/job1".
  const std::vector<std::string> args = processArgs(pid);
  if (args.empty()) return false;
  const std::string program = fs::path(args.front()).filename().string();
  if (program != "mysqld" && program != "mariadbd") return false;
  const std::string wanted = "--datadir=" + datadir;
  // Skipping the program name with begin() + 1 is valid because an empty list has already
  // returned.
  return std::find(args.begin() + 1, args.end(), wanted) != args.end();
}

// Signal 0 only probes for the process and still succeeds for one that has ended but was not
// reaped by its parent, hence the second test.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 || platform::proc::ended(pid); }

// SIGKILL for a server an ended agent left on `datadir`, and a short wait
// for its end so that it writes nothing into what is removed next.
void killLeftoverServer(const std::string& datadir) {
  // The ".scratch" suffix and the pid file's place must match what executeMySQLRestore and the
  // server start use, or a leftover server is not found. The type tests on lstat results make a
  // symlink in either place end the function without a signal.
  const std::string scratch = datadir + ".scratch";
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string pidPath = scratch + "/mysqld.pid";
  if (::lstat(pidPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::optional<pid_t> pid = readPIDFile(pidPath);
  // The identity check comes last before the kill, so a stale number that now belongs to another
  // program is left alone.
  if (!pid || ::kill(*pid, 0) != 0 || !runsThrowawayServerOn(*pid, datadir)) return;
  if (::kill(*pid, SIGKILL) != 0) return;
  log::printf("mysql-pitr-restore: killed leftover throwaway server pid %d (%s)", static_cast<int64_t>(*pid), datadir);
  // The steady clock keeps the limit at five seconds even if the system time is changed. When it
  // runs out the function simply returns, and the sweep gets no word of it.
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverExitWait;
  while (!processGone(*pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string tail120(std::string_view text) { return dbclient::cutToTail(trim_space(text), 120); }

}  // namespace

// Only decoding happens here. Whether the ids, name, URL and target are usable is decided in
// executeMySQLRestore, so a claim with bad values still yields a JobID to report the failure
// under.
Result<mysqlRestoreClaim> decodeMySQLRestoreClaim(std::string_view body) {
  auto w = wire::parseMySQLRestoreClaim(body);
  if (!w.ok()) return errorf("decode mysql restore claim: %w", w.error());
  mysqlRestoreClaim c;
  c.JobID = std::move(w->job_id);
  c.DatabaseID = std::move(w->database_id);
  c.DatabaseName = std::move(w->database_name);
  c.BasebackupID = std::move(w->basebackup_id);
  c.BasebackupDownloadURL = std::move(w->basebackup_download_url);
  c.BaseGTIDExecuted = std::move(w->base_gtid_executed);
  c.TargetTime = std::move(w->target_time);
  c.DryRun = w->dry_run;
  // Both flags are optional in the answer; one that is left out reads as false.
  c.Cancel = w->head.cancel.value_or(false);
  c.Paused = w->head.paused.value_or(false);
  c.Priority = std::move(w->head.priority);
  return c;
}

// A head shorter than a magic number matches neither test, so an empty or unreadable file gets the
// plain SQL name.
std::string mysqlBasebackupFileName(std::string_view head) {
  if (head.starts_with(rowcount::kZstdMagic)) return "basebackup.sql.zst";
  if (head.starts_with(rowcount::kGzipMagic)) return "basebackup.sql.gz";
  return "basebackup.sql";
}

// --- claim and report -----------------------------------------------------

namespace {

// The claim and the job's later handling share this one token: claimMySQLRestore passes it on and
// runPendingMySQLRestore hands out its address, so it needs to live as long as the process.
link::ClaimToken mysqlRestoreClaimToken("pitr-mysql-restore");

}  // namespace

Result<std::optional<mysqlRestoreClaim>> claimMySQLRestore(link::AgentClient& a) {
  // Filled by the callback below, which returns just the job id to the shared claim code. If the
  // callback does not run, it stays empty, and that is how "no job" reaches the caller.
  std::optional<mysqlRestoreClaim> out;
  auto got = claimPITRRestore(a, mysqlRestoreClaimToken, kClaimPath, "claim mysql restore",
                              "decode mysql restore claim", [&](const std::string& body) -> Result<std::string> {
                                PLM_ASSIGN_OR_RETURN(out, decodeMySQLRestoreClaim(body));
                                return out->JobID;
                              });
  if (!got.ok()) return got.error();
  return out;
}

// --- the sweep --------------------------------------------------------------

void sweepStaleMySQLRestores(link::AgentClient& a) {
  auto b = pitrRestoreBase(a);
  if (!b.ok()) return;
  // Stays empty when the account lookup fails or yields no account to drop to; the sweep runs
  // either way.
  std::optional<uid_t> dropUID;
  if (auto c = mysqlDropCredential(a.cfg.pitrRestoreMySQLUser()); c.ok() && *c) dropUID = (*c)->uid;
  // killLeftoverServer is passed as a hook, so the shared sweep can end a MySQL server without
  // knowing about its pid file.
  sweepRestoreBase(*b, kDataPrefix, kSockPrefix, dropUID, killLeftoverServer, a.cfg.PITRRestoreKeep);
}

// --- one restore ------------------------------------------------------------

Result<mysqlRestoreOutcome> executeMySQLRestore(link::AgentClient& a, const Context& ctx, const mysqlRestoreClaim& c) {
  // The checks that need nothing on disk come first: a claim refused here leaves no lock,
  // directory or server behind.
  if (c.DryRun) return Error(strf("claimed a dry_run job (%s) — dry runs must not reach the agent queue", c.JobID));
  const std::string jobID(trim_space(c.JobID));
  if (jobID.empty()) return Error("mysql restore claim has empty job_id");
  if (trim_space(c.BasebackupDownloadURL).empty()) {
    return Error(strf("no uploaded basebackup available for database %q — cannot restore", c.DatabaseName));
  }
  const std::string database(trim_space(c.DatabaseName));
  if (database.empty()) return Error("mysql restore claim has empty database_name — cannot target the logical dump");
  // The id goes into the binlog routes' query: only a UUID is sent.
  if (!platform::id::UUID::parse(c.DatabaseID).ok()) {
    return Error(strf("mysql restore claim has invalid database_id %q", c.DatabaseID));
  }
  PLM_ASSIGN_OR_RETURN(TimePoint target, parseMySQLRestoreTarget(c.TargetTime));
  PLM_ASSIGN_OR_RETURN(std::string base, pitrRestoreBase(a));
  const std::string osUser = a.cfg.pitrRestoreMySQLUser();
  PLM_ASSIGN_OR_RETURN(std::optional<dropCredential> cred, mysqlDropCredential(osUser));

  // For job "j1" this gives "<base>/pellomar-mysql-pitr-restore-j1", with ".scratch" and ".lock"
  // as siblings. The sweep recognises the entries by this prefix, so the naming must stay the same
  // in both places.
  const std::string datadir = (fs::path(base) / (std::string(kDataPrefix) + sanitizeJobID(jobID))).string();
  const std::string scratch = datadir + ".scratch";
  // A server that cannot reach its data directory fails deep in its
  // initialisation with a storage engine error; this says why up front.
  if (cred) PLM_TRY(preflightDropTraversal(cred->uid, cred->gid, datadir, "throwaway MySQL", "mariadbd/mysqld"));
  // Taken before the directory exists, so another agent's sweep cannot find it unlocked. The lock
  // is declared before the cleanup guard and therefore is destroyed after it, once the directories
  // have been dealt with.
  PLM_ASSIGN_OR_RETURN(restoreLock dataLock, restoreLock::acquire(datadir + ".lock"));
  const int port = pickEphemeralPort();
  PLM_ASSIGN_OR_RETURN(std::string sockDir, newPITRRestoreSocketPath(base, kSockPrefix));
  PLM_ASSIGN_OR_RETURN(restoreLock sockLock, restoreLock::acquire(sockDir + ".lock"));
  const std::string sock = (fs::path(sockDir) / "m.sock").string();
  // Refuses a socket or port that belongs to the live server while no data, scratch or socket
  // directory has been created yet.
  PLM_TRY(assertNotLiveMySQL(dbclient::toolEnvironment(a), sock, port));

  {
    // Only what this run made is removed when the directories cannot all
    // be made: an existing entry is someone else's.
    const bool hadData = entryExists(datadir), hadScratch = entryExists(scratch), hadSock = entryExists(sockDir);
    // The three flags must be read before this call: afterwards an entry it made and one it
    // stumbled over look the same.
    if (Status st = prepareThrowawayMySQLDirs(datadir, scratch, sockDir, cred); !st.ok()) {
      if (!hadSock) removeRestoreTree(sockDir);
      if (!hadScratch) removeRestoreTree(scratch);
      if (!hadData) removeRestoreTree(datadir);
      return st.error();
    }
  }

  // Every way out from here: the server stopped, then the directories
  // removed.
  struct cleanup {
    restoreRunDirs dirs;
    link::AgentClient& a;
    std::optional<throwawayMySQL> server;
    // A destructor's body runs before the members are destroyed, so the server is stopped while
    // `dirs` still holds the directories. Moving the stop into a member declared before `dirs`
    // would reverse that order.
    ~cleanup() {
      if (server) stopThrowawayMySQL(a, &*server);
    }
  } done{restoreRunDirs(datadir, scratch, sockDir, a.cfg.PITRRestoreKeep, &dataLock), a, std::nullopt};

  const std::string base0 = mysqlRestoreNormalizeGTID(c.BaseGTIDExecuted);
  // An empty base set counts as not MariaDB. A set such as "0-1-42" selects the MariaDB road, one
  // such as "uuid:1-5" the MySQL road.
  const bool mariadb = !base0.empty() && looksLikeMariaDBGTIDSet(base0);

  // The server is written straight into the guard, so whatever this call leaves there is stopped
  // even when it reports a failure.
  if (Status st = startThrowawayMySQL(a, ctx, datadir, sock, port, mariadb, scratch, osUser, done.server); !st.ok()) {
    return errorf("start throwaway server: %w", st.error());
  }
  const throwawayMySQL& server = *done.server;

  // A download that broke off is fetched again, as a PostgreSQL base
  // backup is: one lost connection must not fail the whole restore.
  bool unresolved = false;
  const std::string fetched = (fs::path(scratch) / "basebackup.download").string();
  Status downloaded = downloadResolvedAndDecrypt(
      a, ctx, "fetch mysql basebackup",
      [&]() -> Result<std::string> {
        // Asked inside the callback so that a repeated download can resolve a new URL. The flag
        // marks an error that already carries its own prefix, which keeps it from being wrapped as
        // a fetch error below.
        auto url = resolveMySQLBasebackupDownloadURL(a, ctx, c.BasebackupDownloadURL);
        if (!url.ok()) {
          unresolved = true;
          return errorf("resolve mysql basebackup download: %w", url.error());
        }
        return url;
      },
      fetched);
  if (!downloaded.ok()) {
    (void)::unlink(fetched.c_str());
    if (unresolved) return downloaded.error();
    return errorf("fetch mysql basebackup: %w", downloaded.error());
  }
  std::string dumpPath;
  {
    // The dump's own bytes say whether it is compressed; its name then
    // tells the reader the same.
    char head[4] = {};
    ssize_t n = 0;
    if (const int fd = ::open(fetched.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
      n = ::read(fd, head, sizeof head);
      ::close(fd);
    }
    // A failed open leaves n at 0 and a failed read makes it -1; both become an empty head, and
    // the plain name is used.
    dumpPath = (fs::path(scratch) / mysqlBasebackupFileName(std::string_view(head, n > 0 ? n : 0))).string();
    if (::rename(fetched.c_str(), dumpPath.c_str()) != 0) {
      const Error err(strf("rename %s: %s", fetched, base::errno_text(errno)));
      (void)::unlink(fetched.c_str());
      return errorf("fetch mysql basebackup: %w", err);
    }
  }
  if (Status st = loadMySQLDump(a, ctx, server, database, dumpPath); !st.ok()) {
    return errorf("load basebackup dump: %w", st.error());
  }
  (void)::unlink(dumpPath.c_str());

  // Only the MySQL road seeds the base set into the server. With no base set there is nothing to
  // seed, and the replay below receives the empty string.
  if (!mariadb && !base0.empty()) {
    if (base0.find(':') == std::string::npos) {
      return Error(
          strf("base gtid_executed %q is not a MySQL GTID set (uuid:range) — this replay path is MySQL-only; MariaDB "
               "PITR replay uses a different GTID anchor and is tracked separately (must not reuse "
               "--exclude-gtids/GTID_PURGED)",
               tail120(base0)));
    }
    if (Status st = seedThrowawayBaseGTID(a, ctx, server.clientBinary, server.sock, base0); !st.ok()) {
      return errorf("seed throwaway base gtid_executed: %w", st.error());
    }
  }

  const std::string binlogDir = (fs::path(scratch) / "binlogs").string();
  if (::mkdir(binlogDir.c_str(), 0700) != 0) {
    return errorf("create binlog staging dir: %w", Error(strf("mkdir %s: %s", binlogDir, base::errno_text(errno))));
  }
  // Passing the target and the base lets the staging leave out archive files the replay does not
  // need.
  auto staged = stageMySQLBinlogs(a, ctx, c.DatabaseID, binlogDir, binlogReplayNeed{target, base0});
  if (!staged.ok()) return errorf("stage mysql binlogs: %w", staged.error());
  log::printf("mysql-pitr-restore: staged %d binlog segment(s) for replay", staged->size());
  // A replay of an archive that ends before the target would stop early
  // and look complete: it is refused before it runs.
  std::vector<mysqlBinlogEntry> entries;
  // Both lists hold the same segments in the same order: the entries feed the two checks, the
  // paths feed the replay.
  std::vector<std::string> files;
  for (const auto& s : *staged) {
    entries.push_back(mysqlBinlogEntry{s.path, s.seq, s.lastEventAt, s.gtidFirst, s.gtidLast});
    files.push_back(s.path);
  }
  PLM_TRY(mysqlRestoreTargetReached(entries, target));
  PLM_TRY(mysqlRestoreChainContiguous(entries, target, base0));

  // The two replays take their arguments in different orders: the base set stands before the files
  // for MariaDB and after the target for MySQL.
  Status replayed = mariadb
                        ? replayMariaDBBinlogs(a, ctx, server.clientBinary, server.sock, base0, files, target, database)
                        : replayMySQLBinlogs(a, ctx, server.sock, files, target, base0, database);
  if (!replayed.ok()) return errorf("binlog replay: %w", replayed.error());

  mysqlRestoreOutcome out;
  out.DataDir = datadir;
  // The proof must succeed before TargetReached is set, so an outcome that is returned has passed
  // it.
  auto proven = mariadb ? proveMariaDBReplay(a, ctx, server.clientBinary, server.sock, base0, files.size())
                        : proveMySQLReplay(a, ctx, server.clientBinary, server.sock, base0);
  if (!proven.ok()) return proven.error();
  out.GTIDAfter = *proven;
  out.TargetReached = true;

  auto data = assertMySQLRestoredDataThrowaway(a, ctx, server.clientBinary, server.sock, database);
  if (!data.ok()) return errorf("verify restored data: %w", data.error());
  out.UserTableCount = data->tableCount;
  out.AnyTableHasRows = data->anyTableHasRows;
  // Set last on purpose: on an earlier return it is still false, and the data directory is removed
  // even when keeping is configured.
  done.dirs.verified = true;
  return out;
}

// --- one poll ----------------------------------------------------------------

void runPendingMySQLRestore(link::AgentClient& a, const Context& ctx) {
  // A poll that waited behind another restore claims nothing once the
  // agent stops: the job would only be failed at once.
  if (ctx.done()) return;
  bool idle = false;
  // A poll that finds the flag taken returns at once instead of waiting. The guard below is
  // declared after the flag was won, so the losing poll cannot clear it for the winner.
  if (!gMySQLRestorePolling.compare_exchange_strong(idle, true)) return;
  struct release {
    ~release() { gMySQLRestorePolling = false; }
  } released;

  sweepStaleMySQLRestores(a);
  // The sweep swallows this error, so it is looked up again to be logged, and before the claim: no
  // job is taken that would have nowhere to run.
  if (auto b = pitrRestoreBase(a); !b.ok()) {
    log::printf("mysql-pitr-restore: %v", b.error());
    return;
  }
  auto claimed = claimMySQLRestore(a);
  if (!claimed.ok()) {
    log::printf("mysql-pitr-restore: claim failed: %v", claimed.error());
    return;
  }
  if (!*claimed) return;
  // Refers into `claimed`, which must stay alive while the job runs because the callback below
  // captures this reference.
  const mysqlRestoreClaim& c = **claimed;
  claimedPITRRestore job{"mysql-pitr-restore",
                         "MySQL PITR restore",
                         c.JobID,
                         c.DatabaseName,
                         c.TargetTime,
                         c.Priority,
                         c.Cancel,
                         c.Paused,
                         std::string(kCompletePath),
                         &mysqlRestoreClaimToken};
  runClaimedPITRRestore(a, ctx, job, [&](const Context& jobCtx) -> Result<std::string> {
    // Uses the runner's own context, not the poll's, so that a cancel or time limit of this job
    // reaches the restore steps.
    PLM_ASSIGN_OR_RETURN(mysqlRestoreOutcome out, executeMySQLRestore(a, jobCtx, c));
    return strf("datadir %s, target reached=%t, gtid_after=%q, tables=%d, hasRows=%t", out.DataDir, out.TargetReached,
                tail120(out.GTIDAfter), out.UserTableCount, out.AnyTableHasRows);
  });
}

}  // namespace pellomar::agent::pitr
