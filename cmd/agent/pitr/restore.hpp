// The PostgreSQL point-in-time restore job: claim a restore the console
// queued, unpack its base backup into a fresh data directory below the
// private restore base, stage the archived WAL, run a throwaway postmaster
// to the target (restore_instance.hpp), prove that recovery stopped there,
// check the data, report through the durable report queue (kind
// "pitr_restore") and remove everything again; pitr-restore-keep keeps the
// data directory of a restore that succeeded.
//
// The restore base is private: /var/lib/pellomar-agent/pitr-restore for a
// root agent (0711, so the drop user can pass), <work dir>/pitr-restore
// otherwise, or pitr-restore-dir; it must be a real directory owned by the
// agent, else no restore runs. Every restore holds an exclusive lock on
// "<entry>.lock" for each directory it owns for its whole run, so the
// sweep of leftovers (at the start of every poll, also by other agent
// instances on the same base) leaves running restores alone, never
// follows links and removes only entries of the agent or the drop user.
//
// A poll runs on the caller's task (the PITR restore runner starts it off
// the main loop, restore_runner.hpp). The job's limit is max(backup-timeout,
// 1 h), at most 6 h; a console cancel (job tracker), the limit and
// shutdown end it, and its report still goes out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/claim_token.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::pitr {

struct restoreClaim {
  std::string JobID;
  std::string DatabaseID;
  std::string DatabaseName;
  std::string BasebackupJobID;
  std::string BasebackupEngine;
  std::string BasebackupDownloadURL;
  std::string BasebackupLSNEnd;
  std::string RecoveryTargetTime;
  std::string RecoveryTargetAction;
  bool AllowExistingPGDATA = false;
  bool AutoStart = false;
  bool MonitorProgress = false;
  std::string WALSegment;
  std::string LSNStart;
  std::string LSNEnd;
  // Set when the target is the archive's last replayable point: replay
  // every segment that starts at or below this LSN with no time target,
  // since no later transaction lies in the archive to stop before.
  std::string ArchiveEndLSN;
  bool DryRun = false;
  bool Cancel = false;
  bool Paused = false;
  std::string Priority;
};

struct restoreOutcome {
  std::string PGDATA;
  bool TargetReached = false;
  std::string LastReplayTime;
  int64_t UserTableCount = 0;
  bool AnyTableHasRows = false;
};

// The claim answer's record; unknown keys are ignored.
Result<restoreClaim> decodeRestoreClaim(std::string_view body);
// RFC 3339 with "Z" or an offset, fractions allowed.
Result<TimePoint> parseRecoveryTargetTime(std::string_view text);
// max(backup-timeout (4 h when not positive), 1 h), at most 6 h.
Duration restoreJobLimit(const link::Config& cfg);

// One poll: sweep, claim, run, report. Logs; never fails.
void runPendingRestore(link::AgentClient& a, const Context& ctx);
// The claim of a PostgreSQL restore, with its kind's token: one that got no
// answer, or a failure of the console, is asked again with the same token
// by the next call, so that a restore handed out on the way is handed out
// again.
Result<std::optional<restoreClaim>> claimRestore(link::AgentClient& a);
Result<restoreOutcome> executeRestore(link::AgentClient& a, const Context& ctx, const restoreClaim& c);
void sweepStaleRestores(link::AgentClient& a);

// Removes the leftovers in `base` of runs whose lock nobody holds: every
// entry whose name begins with one of the prefixes, with its ".scratch"
// and ".lock" siblings, when it is owned by the agent or `dropUID`; links
// are removed as links. `stopLeftover` gets each such data directory
// first, to end a server still running on it. With `keepFinished`
// (pitr-restore-keep) only the runs that died are swept, known by the
// lock file they left: a run that ended removed its lock file and keeps
// its data directory.
void sweepRestoreBase(const std::string& base, std::string_view dataPrefix, std::string_view sockPrefix,
                      std::optional<uid_t> dropUID, const std::function<void(const std::string&)>& stopLeftover,
                      bool keepFinished);
// Removes `path` and what lies below it (a link as a link); quiet on
// errors and for an empty path.
void removeRestoreTree(const std::string& path);
// The process id on the first line of a pid file.
std::optional<pid_t> readPIDFile(const std::string& path);
// The error of a job whose context ended: the limit's own, the shutdown's,
// or the console's cancel.
std::string restoreEndedText(const link::AgentClient& a, const Context& job, Duration limit);

// The report both engines' restores share: the completion through the
// durable report queue (kind "pitr_restore").
Status completePITRRestore(link::AgentClient& a, std::string_view path, const std::string& jobID, bool success,
                           const std::string& error);

// The claim both engines' restores share: one restore of the kind of
// `tokens` through the console's `path` (errors "<what>: ..."); `take`
// reads the answer into the caller's claim and gives its job id. An answer
// without one is refused ("<decoding>: empty job_id"), since nothing could
// be reported on it. True when a restore was handed out.
Result<bool> claimPITRRestore(link::AgentClient& a, link::ClaimToken& tokens, std::string_view path,
                              std::string_view what, std::string_view decoding,
                              const std::function<Result<std::string>(const std::string& body)>& take);

// A claimed restore of either engine, as the poll runs it.
struct claimedPITRRestore {
  std::string label;  // log prefix and job tracker label
  std::string what;   // the kind of restore the paused note names
  std::string jobID, databaseName, target, priority;
  bool cancel = false;
  bool paused = false;
  // The route the job's end goes to (completePITRRestore); while the job
  // runs, its claim is recorded with the failure a later instance reports
  // if this one dies.
  std::string completePath;
  // The tokens of the kind's claims (verify::claimJob), whose token of
  // this job goes once the claim is recorded.
  link::ClaimToken* tokens = nullptr;
};
// Reports a cancelled or paused claim, else runs `execute` under the
// job's limit, tracked for console cancels and with heartbeats meanwhile,
// its claim recorded (verify::claimRecord) until its outcome is reported;
// `execute` gives the success line's details.
void runClaimedPITRRestore(link::AgentClient& a, const Context& ctx, const claimedPITRRestore& c,
                           const std::function<Result<std::string>(const Context&)>& execute);

class restoreLock;

// The directories of one restore run, removed when it ends (after its
// server was stopped): the socket and scratch directories always, the data
// directory unless pitr-restore-keep (`keep`) keeps a restore that reached
// its target and passed its checks (`verified`). A data directory that
// could not go (a child of a killed server may still write there) is left
// to a later poll's sweep: the file of `dataLock` then stays to name it as
// a run that did not end well.
class restoreRunDirs {
 public:
  restoreRunDirs(std::string data, std::string scratch, std::string sock, bool keep, restoreLock* dataLock)
      : data_(std::move(data)),
        scratch_(std::move(scratch)),
        sock_(std::move(sock)),
        keep_(keep),
        dataLock_(dataLock) {}
  restoreRunDirs(const restoreRunDirs&) = delete;
  restoreRunDirs& operator=(const restoreRunDirs&) = delete;
  ~restoreRunDirs();

  bool verified = false;

 private:
  std::string data_, scratch_, sock_;
  bool keep_;
  restoreLock* dataLock_;
};

// The restore base, created when missing, checked (a real directory owned
// by the agent); the error says why it cannot be used.
Result<std::string> pitrRestoreBase(const link::AgentClient& a);
// The same rules for a given directory; `mode` for what is created.
Status ensureRestoreBase(const std::string& dir, mode_t mode, bool withParent);
void warnIfRestoreBaseOnTmpfs(const link::AgentClient& a);

std::optional<uint64_t> availableBytes(const std::string& path);
std::string humanBytes(uint64_t n);

// An exclusive lock on `path` (created 0600 when missing) held while the
// object lives; the file is removed when `removeOnRelease` is set.
class restoreLock {
 public:
  static Result<restoreLock> acquire(const std::string& path);
  restoreLock(restoreLock&&) noexcept;
  restoreLock& operator=(restoreLock&&) = delete;
  ~restoreLock();
  const std::string& path() const { return path_; }
  bool removeOnRelease = true;

 private:
  restoreLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace pellomar::agent::pitr
