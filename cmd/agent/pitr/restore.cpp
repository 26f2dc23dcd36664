/*
 * Restores a database to a point in time in a throwaway PostgreSQL data directory and reports the
 * result to the console. One poll sweeps what ended runs left in the restore base, checks that
 * base, claims a job, runs it under a time limit and a heartbeat, then sends one report. A run is
 * known on disk by a stem: the data directory, its scratch directory and its lock file share it,
 * and the socket directory has a stem and lock of its own. The flock on those lock files is what
 * keeps a sweep away from a live run, so a lock is taken before its directory is made and released
 * after the directory is removed.
 */
#include "cmd/agent/pitr/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
using platform::text::trim_space;

namespace {

constexpr std::string_view kRestoreClaimPath = wire::kAgentPITRRestoreClaimPath;
constexpr std::string_view kRestoreCompletePath = wire::kAgentPITRRestoreCompletePath;
// The sweep finds entries by these two prefixes alone, so anything made in the base under another
// name is left lying there.
constexpr std::string_view kDataPrefix = "pellomar-pitr-restore-";
constexpr std::string_view kSockPrefix = "ppg-sock-";
// Used when the agent runs as root and no directory is configured.
constexpr std::string_view kRootBase = "/var/lib/pellomar-agent/pitr-restore";

// The default argument reads errno at the moment of the call. A caller that runs anything else
// after the failed system call must save errno first and pass it, as the lock code does.
Error restoreErrno(std::string_view op, const std::string& path, int err = errno) {
  return Error(strf("%s %s: %s", op, path, base::errno_text(err)));
}

// Whether `pid` runs a postgres server program.
bool runsPostgres(pid_t pid) {
  // The exe link of another user's process may not be readable. The process name in comm then
  // decides, and a pid that has gone yields an empty name and so false.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) return exe.filename() == "postgres";
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "postgres";
}

// The stem an entry of the base belongs to: its name without ".scratch"
// or ".lock".
std::string stemOf(const std::string& name) {
  // Both "pellomar-pitr-restore-42.scratch" and "pellomar-pitr-restore-42.lock" give
  // "pellomar-pitr-restore-42", which is also the data directory's name. At most one suffix is
  // cut.
  for (std::string_view suffix : {".scratch", ".lock"}) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

}  // namespace

// Errors are dropped, so a caller that needs to know whether the tree is gone must look at the
// path afterwards. An empty path does nothing.
void removeRestoreTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

// Scratch and socket directories go in every case; the data directory stays only if keeping is on
// and the restore was verified. If an unwanted data directory could not be removed, its lock file
// is left too, because a stem without a lock file counts as a finished, kept restore when the
// sweep runs with keepFinished.
restoreRunDirs::~restoreRunDirs() {
  removeRestoreTree(sock_);
  removeRestoreTree(scratch_);
  if (keep_ && verified) return;
  removeRestoreTree(data_);
  std::error_code ec;
  // A status that cannot be read also counts as still there, so doubt leaves the lock file in
  // place.
  if (dataLock_ != nullptr && fs::symlink_status(data_, ec).type() != fs::file_type::not_found) {
    dataLock_->removeOnRelease = false;
  }
}

// Call this only once the job's context has ended: whatever is neither a shutdown nor a passed
// deadline is taken for a cancel by the server. Shutdown is tested first, so it wins when several
// causes hold.
std::string restoreEndedText(const link::AgentClient& a, const Context& job, Duration limit) {
  if (a.processContext.done()) return std::string(verify::kCancelledByShutdown);
  if (is(job.err().error(), base::ErrDeadlineExceeded)) {
    return strf("restore exceeded its time limit of %s", limit);
  }
  return std::string(verify::kCancelledByServer);
}

std::optional<pid_t> readPIDFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::string t(trim_space(line));
  // Digits only, so "-1234" is refused. The limit of nine digits keeps the value at or below
  // 999999999, which fits a 32-bit pid_t and cannot overflow stol.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) || t.size() > 9) {
    return std::nullopt;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(t));
  // Zero must not get through: kill() would take it as the caller's own process group.
  if (pid <= 0) return std::nullopt;
  return pid;
}

// --- the lock ------------------------------------------------------------

Result<restoreLock> restoreLock::acquire(const std::string& path) {
  // A sweep holds a stale lock only for a moment: a short wait rides it
  // out, while a second run of the same restore is refused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_NOFOLLOW makes a symlink at this path an error. O_CLOEXEC matters because a flock belongs
    // to the open file: a child program that inherited the descriptor would keep the lock after
    // this process closed it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return restoreErrno("open restore lock", path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Taken before the close, which may set errno of its own.
      const int err = errno;
      ::close(fd);
      // Only a lock held elsewhere is worth waiting for; other errors end the attempt at once.
      if (err != EWOULDBLOCK) return restoreErrno("lock", path, err);
      // 100 attempts of 50 ms each give about five seconds of waiting before the run is refused.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // A sweep may have removed the file between open and lock: the lock
    // counts only while the name still names this file.
    struct stat held {
    }, named{};
    // Device and inode together identify the file. On a mismatch the descriptor is closed and the
    // next attempt opens, or creates, whatever the name stands for by then.
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return restoreLock(path, fd);
    }
    ::close(fd);
  }
  return Error(strf("restore lock %s is held by another running restore — refusing", path));
}

// The source is left with fd -1, which its destructor takes as nothing to release. Otherwise the
// moved-from object would unlink the file and drop the lock while the new owner still relies on
// it.
restoreLock::restoreLock(restoreLock&& o) noexcept
    : removeOnRelease(o.removeOnRelease), path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

restoreLock::~restoreLock() {
  if (fd_ < 0) return;
  // The unlink comes before the close, while the lock is still held. The other way round, another
  // run could lock the file in between and then lose its name. A waiter that locks the old file
  // afterwards notices the mismatch in acquire and tries again.
  if (removeOnRelease) (void)::unlink(path_.c_str());
  ::close(fd_);
}

// --- rules -----------------------------------------------------------------

Result<restoreClaim> decodeRestoreClaim(std::string_view body) {
  auto w = wire::parsePITRRestoreClaim(body);
  if (!w.ok()) return errorf("decode restore claim: %w", w.error());
  restoreClaim c;
  c.JobID = std::move(w->job_id);
  c.DatabaseID = std::move(w->database_id);
  c.DatabaseName = std::move(w->database_name);
  c.BasebackupJobID = std::move(w->basebackup_job_id);
  c.BasebackupEngine = std::move(w->basebackup_engine);
  c.BasebackupDownloadURL = std::move(w->basebackup_download_url);
  c.BasebackupLSNEnd = std::move(w->basebackup_lsn_end);
  c.RecoveryTargetTime = std::move(w->recovery_target_time);
  c.RecoveryTargetAction = std::move(w->recovery_target_action);
  c.AllowExistingPGDATA = w->allow_existing_pgdata;
  c.AutoStart = w->auto_start;
  c.MonitorProgress = w->monitor_progress;
  c.WALSegment = std::move(w->wal_segment);
  c.LSNStart = std::move(w->lsn_start);
  c.LSNEnd = std::move(w->lsn_end);
  c.ArchiveEndLSN = std::move(w->archive_end_lsn);
  c.DryRun = w->dry_run;
  // Cancel and pause are optional in the claim's head; an absent flag means no.
  c.Cancel = w->head.cancel.value_or(false);
  c.Paused = w->head.paused.value_or(false);
  c.Priority = std::move(w->head.priority);
  return c;
}

Result<TimePoint> parseRecoveryTargetTime(std::string_view text) {
  auto t = platform::text::parse_rfc3339(text);
  if (!t.ok()) return errorf("invalid recovery_target_time %q: %w", text, t.error());
  return *t;
}

// The base backups' rule: both stay below the console's watchdog.
Duration restoreJobLimit(const link::Config& cfg) { return basebackupJobLimit(cfg); }

std::optional<uint64_t> availableBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, leaving out the reserve for root, in
  // units of f_frsize. Both are widened before the multiplication so that a large disk does not
  // overflow a 32-bit type.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::string humanBytes(uint64_t n) {
  if (n < 1024) return strf("%d B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // k is the power of 1024 in use. For 1536 it stays 1 and the result is "1.5 KiB". It stops at 4,
  // so 5 PiB is written as "5120.0 TiB".
  int k = 1;
  while (k < 4 && static_cast<long double>(n) >= std::pow(1024.0L, k + 1)) ++k;
  const double v = static_cast<double>(static_cast<long double>(n) / std::pow(1024.0L, k));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[k - 1]);
  return buf;
}

// --- the base ---------------------------------------------------------------

Status ensureRestoreBase(const std::string& dir, mode_t mode, bool withParent) {
  const uid_t me = ::geteuid();
  // A missing directory is created with the given mode, while one that exists keeps its mode and
  // is only checked for type and owner. The lstat does not follow links, so a symlink in place of
  // the directory is refused even if it points to a good one.
  auto ensure = [&](const std::string& path) -> Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return restoreErrno("stat", path);
      if (Status made = platform::fs::make_dirs(fs::path(path).parent_path().string(), 0700); !made.ok()) {
        return made;
      }
      if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return restoreErrno("mkdir", path);
      // mkdir's mode is cut by the umask: 0711 under umask 077 would come out as 0700 and shut out
      // other users. The chmod sets the mode that was asked for.
      if (::chmod(path.c_str(), mode) != 0) return restoreErrno("chmod", path);
      if (::lstat(path.c_str(), &st) != 0) return restoreErrno("stat", path);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) {
      return Error(
          strf("pitr restore base %s is not a directory owned by uid %d — refusing", path, static_cast<int64_t>(me)));
    }
    return Status();
  };
  // The parent goes first so that it gets the same mode. Left to the make_dirs call for the child,
  // it would be asked for with 0700, and another user could not pass through it.
  if (withParent) PLM_TRY(ensure(fs::path(dir).parent_path().string()));
  return ensure(dir);
}

// Picks the configured directory, else the fixed one for root, else a folder under the agent's
// temp directory. Each call also creates the directory if needed and checks it, so even a caller
// that only wants the path can get an error or change the disk.
Result<std::string> pitrRestoreBase(const link::AgentClient& a) {
  const std::string given(trim_space(a.cfg.PITRRestoreDir));
  if (!given.empty()) {
    static const std::regex kAllowed("^[A-Za-z0-9/._-]+$");
    if (!std::regex_match(given, kAllowed)) {
      return Error(strf("pitr-restore-dir %q holds characters outside [A-Za-z0-9/._-]", given));
    }
    // A relative setting is resolved against the working directory, and "." and ".." are folded by
    // text alone, without looking at links.
    const std::string dir = fs::absolute(given).lexically_normal().string();
    PLM_TRY(ensureRestoreBase(dir, 0700, false));
    return dir;
  }
  if (::geteuid() == 0) {
    // 0711 lets the user that postgres is switched to pass through to its data directory without
    // being able to list the base.
    PLM_TRY(ensureRestoreBase(std::string(kRootBase), 0711, true));
    return std::string(kRootBase);
  }
  const std::string dir = (fs::path(workdir::effectiveTempDir()) / "pitr-restore").string();
  PLM_TRY(ensureRestoreBase(dir, 0700, false));
  return dir;
}

void warnIfRestoreBaseOnTmpfs(const link::AgentClient& a) {
  auto b = pitrRestoreBase(a);
  if (!b.ok()) {
    log::printf("pitr-restore: %v", b.error());
    return;
  }
  if (!workdir::isTmpfsPath(*b)) return;
  std::string text = "WARNING: PITR restore base " + *b + " is on tmpfs (RAM-backed)";
  // The free space is named only if it could be read; the warning is logged either way.
  if (auto free = availableBytes(*b)) text += " with " + humanBytes(*free) + " free";
  log::printf(
      "  %s — a restore larger than that will fail. Point --pitr-restore-dir (PELLOMAR_PITR_RESTORE_DIR) at a "
      "disk-backed path whose ancestors are traversable by the throwaway-postgres user, e.g. "
      "/var/lib/pellomar-pitr-restore.",
      text);
}

// --- claim and report -----------------------------------------------------

namespace {

Result<std::string> pitrRestoreReportBody(const std::string& jobID, bool success, const std::string& error) {
  // Status and success state the same result in two fields, both derived from the one flag so that
  // they cannot disagree.
  return wire::encodeBody(wire::restoreReport{
      .job_id = jobID, .status = success ? "success" : "failed", .success = success, .error = error});
}

}  // namespace

Status completePITRRestore(link::AgentClient& a, std::string_view path, const std::string& jobID, bool success,
                           const std::string& error) {
  PLM_ASSIGN_OR_RETURN(std::string body, pitrRestoreReportBody(jobID, success, error));
  return verify::deliverJobReport(a, {"pitr_restore", jobID, std::string(path), body});
}

namespace {

// Lives as long as the process. The claim and the start of the claimed job must both use this same
// token object.
link::ClaimToken restoreClaimToken("pitr-restore");

}  // namespace

Result<bool> claimPITRRestore(link::AgentClient& a, link::ClaimToken& tokens, std::string_view path,
                              std::string_view what, std::string_view decoding,
                              const std::function<Result<std::string>(const std::string& body)>& take) {
  const verify::claimRoute route{.path = std::string(path), .what = std::string(what)};
  return verify::claimJob(a, tokens, route, [&](const std::string& body) -> Result<std::string> {
    PLM_ASSIGN_OR_RETURN(std::string jobID, take(body));
    // The job ID is what each later report is sent under, so a claim without one is turned into an
    // error here.
    if (jobID.empty()) return errorf("%s: empty job_id", decoding);
    return jobID;
  });
}

Result<std::optional<restoreClaim>> claimRestore(link::AgentClient& a) {
  std::optional<restoreClaim> out;
  // The flag inside the result is not looked at. `out` is filled only when the callback ran and
  // decoded a claim, so an empty optional with no error means there was no job.
  auto got = claimPITRRestore(a, restoreClaimToken, kRestoreClaimPath, "claim restore", "decode restore claim",
                              [&](const std::string& body) -> Result<std::string> {
                                PLM_ASSIGN_OR_RETURN(out, decodeRestoreClaim(body));
                                return out->JobID;
                              });
  if (!got.ok()) return got.error();
  return out;
}

// --- the sweep --------------------------------------------------------------

void sweepRestoreBase(const std::string& base, std::string_view dataPrefix, std::string_view sockPrefix,
                      std::optional<uid_t> dropUID, const std::function<void(const std::string&)>& stopLeftover,
                      bool keepFinished) {
  // All names are gathered before anything is deleted, and grouped so that one lock decides over a
  // whole run: X, X.scratch and X.lock all land under X.
  std::map<std::string, std::vector<std::string>> stems;
  {
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.starts_with(dataPrefix) || name.starts_with(sockPrefix)) stems[stemOf(name)].push_back(name);
    }
    ::closedir(d);
  }
  const uid_t me = ::geteuid();
  // A run may have handed its directories to the user postgres runs as, so that user's entries
  // count as ours too. Entries of other owners are left alone.
  auto ours = [&](const struct stat& st) { return st.st_uid == me || (dropUID && st.st_uid == *dropUID); };
  for (const auto& [stem, names] : stems) {
    const std::string stemPath = (fs::path(base) / stem).string();
    const std::string lockPath = stemPath + ".lock";
    // Not created here: a missing lock file belongs to no running restore.
    int lockFD = ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // A run that ended took its lock file with it; what it kept stays.
    if (lockFD < 0 && keepFinished) continue;
    // A lock that is taken means the run is alive, and its whole stem is passed over. If there was
    // no lock file to open and keepFinished is off, the stem is swept without a lock.
    if (lockFD >= 0 && ::flock(lockFD, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFD);
      continue;
    }
    // A server left behind would write into what is removed next; it is
    // stopped before any entry of its run goes.
    if (struct stat st{};
        stem.starts_with(dataPrefix) && ::lstat(stemPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ours(st)) {
      stopLeftover(stemPath);
    }
    bool gone = true;
    for (const std::string& name : names) {
      const std::string path = (fs::path(base) / name).string();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (!ours(st)) continue;
      // The lock file is kept until the end: unlinking it now would let a new run create and lock
      // a fresh file under the same name while this sweep is still deleting.
      if (path == lockPath) continue;
      removeRestoreTree(path);
      // removeRestoreTree reports nothing, so a second look at the path tells whether it worked.
      if (::lstat(path.c_str(), &st) == 0) gone = false;
    }
    if (lockFD >= 0) {
      // What could not go (a tool of the ended run that no pid file names
      // may still write there) keeps the lock file, which names it as a
      // run that did not end well: the next sweep takes it, and
      // pitr-restore-keep never takes it for a kept restore.
      if (gone) (void)::unlink(lockPath.c_str());
      ::close(lockFD);
    }
  }
}

void sweepStaleRestores(link::AgentClient& a) {
  auto b = pitrRestoreBase(a);
  if (!b.ok()) return;
  std::optional<dropCredential> cred;
  // If the user cannot be looked up, the sweep still runs, but limited to entries owned by the
  // agent's own uid.
  if (auto c = pgDropCredential(a.cfg.pitrRestoreOSUser()); c.ok()) cred = *c;
  std::optional<uid_t> dropUID;
  if (cred) dropUID = cred->uid;
  sweepRestoreBase(
      *b, kDataPrefix, kSockPrefix, dropUID,
      [&](const std::string& pgdata) {
        struct stat pidFile {};
        const std::string pidPath = pgdata + "/postmaster.pid";
        // Only a regular file is read as a pid file; a symlink or anything else is ignored.
        if (::lstat(pidPath.c_str(), &pidFile) != 0 || !S_ISREG(pidFile.st_mode)) return;
        // Pids are reused, so an old pid file may name an unrelated process by now. The server is
        // stopped only if the pid exists, can be signalled and runs postgres.
        if (auto pid = readPIDFile(pidPath); pid && ::kill(*pid, 0) == 0 && runsPostgres(*pid)) {
          immediateStop(a, pgdata, cred, Duration::zero());
        }
      },
      a.cfg.PITRRestoreKeep);
}

// --- one restore ------------------------------------------------------------

Result<restoreOutcome> executeRestore(link::AgentClient& a, const Context& ctx, const restoreClaim& c) {
  if (c.DryRun) return Error(strf("claimed a dry_run job (%s) — dry runs must not reach the agent queue", c.JobID));
  if (c.BasebackupDownloadURL.empty() || c.BasebackupJobID.empty()) {
    return Error(strf("no uploaded basebackup available for database %q — cannot restore", c.DatabaseName));
  }
  // The target time is parsed before anything is created, so a malformed claim leaves nothing on
  // disk.
  PLM_ASSIGN_OR_RETURN(TimePoint target, parseRecoveryTargetTime(c.RecoveryTargetTime));
  PLM_ASSIGN_OR_RETURN(std::string base, pitrRestoreBase(a));
  const std::string osUser = a.cfg.pitrRestoreOSUser();
  PLM_ASSIGN_OR_RETURN(std::optional<dropCredential> cred, pgDropCredential(osUser));
  std::optional<uid_t> dropUID;
  if (cred) dropUID = cred->uid;

  // The path follows from the job ID, so a second run of the same job meets the first one's lock.
  const std::string pgdata = (fs::path(base) / (std::string(kDataPrefix) + sanitizeJobID(c.JobID))).string();
  // Taken before the data directory is touched. It is declared ahead of `done`, so it is destroyed
  // after it: the lock still holds while the directories are removed, and the pointer that `done`
  // keeps to it stays valid.
  PLM_ASSIGN_OR_RETURN(restoreLock dataLock, restoreLock::acquire(pgdata + ".lock"));
  PLM_TRY(prepareFreshPGDATA(a, ctx, pgdata, c.AllowExistingPGDATA, dropUID));
  const std::string scratch = pgdata + ".scratch";
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    // A scratch directory of that name already there belongs to someone
    // else's run, never to this one.
    const Error err = restoreErrno("mkdir", scratch);
    // The cleanup object does not exist yet, so the data directory is removed by hand here and in
    // the two failures below.
    removeRestoreTree(pgdata);
    return errorf("create restore scratch dir: %w", err);
  }
  PLM_ASSIGN_OR_RETURN(std::string sockDir, newPITRRestoreSocketPath(base));
  auto sockLock = restoreLock::acquire(sockDir + ".lock");
  if (!sockLock.ok()) {
    removeRestoreTree(scratch);
    removeRestoreTree(pgdata);
    return sockLock.error();
  }
  if (Status st = createPITRRestoreSocketDir(sockDir); !st.ok()) {
    removeRestoreTree(scratch);
    removeRestoreTree(pgdata);
    return st.error();
  }

  // Every way out from here: the instance stopped, then the directories
  // removed; a kept data directory is there for the swap it exists for.
  struct cleanup {
    restoreRunDirs dirs;
    link::AgentClient& a;
    std::optional<recoveryInstance> inst;
    ~cleanup() {
      // A destructor's body runs before its members are destroyed, so the server is stopped first
      // and `dirs` deletes the trees afterwards. Moving the stop elsewhere could let postgres
      // write into a directory that is being removed.
      if (inst) stopRecoveryInstance(a, &*inst);
    }
  } done{restoreRunDirs(pgdata, scratch, sockDir, a.cfg.PITRRestoreKeep, &dataLock), a, std::nullopt};

  // Placed in scratch so that it goes with it after a failure. On success it is unlinked right
  // after unpacking, which frees its space before the WAL is staged.
  const std::string archive = scratch + "/basebackup.tar";
  if (Status st = downloadBasebackupAndDecrypt(a, ctx, c.BasebackupDownloadURL, archive); !st.ok()) {
    return errorf("fetch basebackup: %w", st.error());
  }
  if (Status st = extractBasebackupArchive(archive, pgdata); !st.ok()) {
    return errorf("unpack basebackup into fresh PGDATA: %w", st.error());
  }
  (void)::unlink(archive.c_str());

  // A PostgreSQL server does not start on a data directory of another major version. Checking now
  // gives a clear message and saves fetching the WAL.
  PLM_ASSIGN_OR_RETURN(int backupMajor, pgMajorFromPGDATA(pgdata));
  const std::string binDir = pgServerBinDir(a);
  PLM_ASSIGN_OR_RETURN(int localMajor, postgresBinaryMajor(a, ctx, binDir));
  if (backupMajor != localMajor) {
    return Error(strf(
        "PostgreSQL major version mismatch: basebackup is PG%d but local postgres is PG%d — install matching binaries",
        backupMajor, localMajor));
  }

  const std::string walDir = scratch + "/walarchive";
  if (::mkdir(walDir.c_str(), 0700) != 0) return errorf("create wal archive dir: %w", restoreErrno("mkdir", walDir));
  // To the archive's end, only what the console proved up to the target is
  // staged: a segment archived since could hold later transactions.
  std::optional<uint64_t> upTo;
  // Chooses the kind of recovery. With an end LSN, the staged WAL is bounded by it and the server
  // gets no target time; without one, upTo stays empty and the server recovers to the target time.
  if (!c.ArchiveEndLSN.empty()) {
    auto end = ::pellomar::pitr::ParseLSN(c.ArchiveEndLSN);
    if (!end.ok()) return errorf("invalid archive_end_lsn %q: %w", c.ArchiveEndLSN, end.error());
    upTo = *end;
  }
  auto staged = stageWALArchive(a, ctx, c.DatabaseID, walDir, c.BasebackupLSNEnd, upTo);
  if (!staged.ok()) return errorf("stage WAL archive: %w", staged.error());
  log::printf("pitr-restore: staged %d WAL segment(s) for replay", staged->count);
  if (upTo) {
    log::printf(
        "pitr-restore: job %s replays every archived segment up to %s: its target %s is the archive's last "
        "transaction",
        c.JobID, c.ArchiveEndLSN, c.RecoveryTargetTime);
  }

  {
    // PostgreSQL enters targeted recovery when it finds this file at startup, and its mere
    // presence counts, so it is left empty. It must exist before the server is started.
    const std::string signal = pgdata + "/recovery.signal";
    const int fd = ::open(signal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errorf("write recovery.signal: %w", restoreErrno("open", signal));
    ::close(fd);
  }

  if (cred) {
    // Checked before ownership changes, so that a base the other user cannot reach fails here and
    // not at server start.
    PLM_TRY(preflightDropTraversal(cred->uid, cred->gid, pgdata));
    // Done after the WAL and recovery.signal are in place, so that they change owner along with
    // the trees.
    if (Status st = chownTree(cred->uid, cred->gid, {pgdata, scratch, sockDir, dataLock.path(), sockLock->path()});
        !st.ok()) {
      return errorf("hand restore tree to os user %q for pg privilege drop: %w", osUser, st.error());
    }
  }

  auto inst = startRecoveryInstance(a, ctx, pgdata, scratch, walDir, sockDir,
                                    upTo ? std::nullopt : std::optional<TimePoint>(target), cred);
  if (!inst.ok()) return errorf("start recovery instance: %w", inst.error());
  // Handed to the cleanup before the wait, so that each error return from here on stops the
  // server.
  done.inst = *inst;
  if (Status st = waitForPromote(a, ctx, *inst); !st.ok()) return errorf("wait for promote: %w", st.error());

  restoreOutcome out;
  out.PGDATA = pgdata;
  // Promotion alone does not prove that the target was reached, so the server's own log decides:
  // against the last staged segment when replaying the whole archive, else against the target.
  out.TargetReached =
      upTo ? recoveryReplayedArchive(inst->readLog(), staged->last) : recoveryReachedTarget(inst->readLog());
  // This is only for messages, so a failed query leaves the field empty and does not fail the
  // restore. COALESCE turns the NULL of a server that replayed no transaction into an empty
  // string.
  if (auto last =
          throwawayQuery(a, ctx, *inst, "postgres", "SELECT COALESCE(pg_last_xact_replay_timestamp()::text,'')");
      last.ok()) {
    out.LastReplayTime = std::string(trim_space(*last));
  }
  auto data = assertThrowawayData(a, ctx, *inst, c.DatabaseName);
  if (!data.ok()) return errorf("verify restored data: %w", data.error());
  out.UserTableCount = data->tableCount;
  out.AnyTableHasRows = data->anyRows;
  // Tested only after the queries so that the error can name the last replayed transaction.
  if (!out.TargetReached) {
    return Error(
        strf("recovery promoted but did NOT provably reach recovery target %s (WAL likely ran out before target); last "
             "replay=%q — refusing to report success",
             c.RecoveryTargetTime, out.LastReplayTime));
  }
  // Set as the last step: an earlier return leaves it false, and the data directory is then
  // deleted even when keeping is on.
  done.dirs.verified = true;
  return out;
}

// --- one poll ----------------------------------------------------------------

void runClaimedPITRRestore(link::AgentClient& a, const Context& ctx, const claimedPITRRestore& c,
                           const std::function<Result<std::string>(const Context&)>& execute) {
  const char* label = c.label.c_str();
  // A report that cannot be delivered is logged and nothing more; the job's outcome does not
  // change.
  auto report = [&](bool success, const std::string& error, const char* warning) {
    if (Status st = completePITRRestore(a, c.completePath, c.jobID, success, error); !st.ok()) {
      log::printf("%s: could not report %s for %s: %v", label, warning, c.jobID, st.error());
    }
  };
  // Until the job's end is delivered or kept: an agent that dies holding
  // the claim would otherwise leave the restore running until the
  // console's watchdog. The next instance reports it failed. Taken before
  // anything else, a cancel or pause included: until it is, the claim's
  // token is what brings the job back to a restarted agent.
  const std::optional<verify::claimStart> begun = verify::startClaimedJob(
      a, {.jobID = c.jobID,
          .cancel = c.cancel,
          .paused = c.paused,
          .priority = c.priority,
          .failure = verify::reportTo("pitr_restore", c.jobID, c.completePath,
                                      pitrRestoreReportBody(c.jobID, false, std::string(verify::kAgentRestarted))),
          .tokens = c.tokens,
          .onCancel =
              [&] {
                log::printf("%s: job %s cancelled by server before start — reporting failed", label, c.jobID);
                report(false, std::string(verify::kCancelledByServer), "cancel");
              },
          // The claim moved the job to running: left without a report it
          // would hang there until the console's watchdog.
          .onPaused =
              [&] {
                log::printf("%s: job %s paused by server — reporting it not run (%s not pausable mid-run)", label,
                            c.jobID, c.what);
                report(false, "paused by server before start — job not run", "failure");
              }});
  // No value means the job is not to be run, so nothing below may start.
  if (!begun) return;
  const std::string& priority = begun->priority;
  log::printf("%s: claimed job %s for database %q (target %s, priority=%s)", label, c.jobID, c.databaseName, c.target,
              priority);

  const Duration limit = restoreJobLimit(a.cfg);
  // The job's context ends with the caller's, at the time limit, or through `cancel`, which goes
  // to the tracker together with the job ID.
  auto [jobCtx, cancel] = ctx.with_timeout(limit);
  const link::trackedJob tracked(a.jobTracker.get(), c.jobID, c.label, cancel);

  Result<std::string> done = Error("not run");
  {
    // The inner block ends the companion as soon as the work is over, before the result is
    // reported.
    verify::heartbeatCompanion companion(a, jobCtx, c.label);
    done = execute(jobCtx);
  }
  if (!done.ok()) {
    log::printf("%s: job %s FAILED: %v", label, c.jobID, done.error());
    // Once the context has ended, the error from execute is mostly a symptom, such as a broken
    // download, so the reason for the end is reported in its place.
    report(false, jobCtx.done() ? restoreEndedText(a, jobCtx, limit) : done.error().message(), "failure");
    return;
  }
  // The work can succeed and the context still end before this point. The job is then reported as
  // failed: a restore that finishes just past its limit does not count as a success.
  if (jobCtx.done()) {
    log::printf("%s: job %s CANCELLED by server after execution", label, c.jobID);
    report(false, restoreEndedText(a, jobCtx, limit), "cancel");
    return;
  }
  log::printf("%s: job %s SUCCESS — %s", label, c.jobID, *done);
  report(true, "", "success");
}

void runPendingRestore(link::AgentClient& a, const Context& ctx) {
  sweepStaleRestores(a);
  // Checked before the claim, so that an agent with an unusable base does not take a job it cannot
  // run.
  if (auto b = pitrRestoreBase(a); !b.ok()) {
    log::printf("pitr-restore: %v", b.error());
    return;
  }
  auto claimed = claimRestore(a);
  if (!claimed.ok()) {
    log::printf("pitr-restore: claim failed: %v", claimed.error());
    return;
  }
  if (!*claimed) return;
  const restoreClaim& c = **claimed;
  // Filled by position, and many neighbours are plain strings: a swapped pair would still compile,
  // so the order must follow the struct's fields.
  claimedPITRRestore job{"pitr-restore",
                         "PITR restore",
                         c.JobID,
                         c.DatabaseName,
                         c.RecoveryTargetTime,
                         c.Priority,
                         c.Cancel,
                         c.Paused,
                         std::string(kRestoreCompletePath),
                         &restoreClaimToken};
  runClaimedPITRRestore(a, ctx, job, [&](const Context& jobCtx) -> Result<std::string> {
    PLM_ASSIGN_OR_RETURN(restoreOutcome out, executeRestore(a, jobCtx, c));
    // This summary goes to the agent's log; the success report itself carries no text.
    return strf("restored PGDATA %s, target reached=%t, last replay %s, tables=%d, hasRows=%t", out.PGDATA,
                out.TargetReached, out.LastReplayTime, out.UserTableCount, out.AnyTableHasRows);
  });
}

}  // namespace pellomar::agent::pitr
