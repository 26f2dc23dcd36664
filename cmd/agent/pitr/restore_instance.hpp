// The throwaway PostgreSQL instance of a point-in-time restore: a fresh
// data directory that can never be the live cluster's, handed to an
// unprivileged account when the agent runs as root, a postmaster that
// replays the staged WAL up to the target and promotes, the wait for that,
// the queries into it, and its stop. Also where the server programs live
// and which major versions they and a data directory have.
//
// The instance listens on no TCP address, only on a Unix socket in a
// private directory, authenticates with a trust file of its own, archives
// no WAL and logs to one file in the scratch directory. With a root agent
// pg_ctl never runs as root: the drop user must exist and be able to reach
// the data directory first.
//
// Everything runs on the restore's task; nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::pitr {

// The user and primary group a root agent runs the throwaway server as.
struct dropCredential {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct recoveryInstance {
  std::string pgdata;
  std::string sockDir;
  int port = 0;
  std::string superuser;
  std::string logPath;
  std::optional<dropCredential> cred;

  // The log file's whole text; empty when it cannot be read.
  std::string readLog() const;
};

// The trust-only client authentication file's contents (108 bytes).
extern const std::string_view kTrustHBA;

// Q quoting: the text in single quotes, each quote written '\''.
std::string shellQuote(std::string_view s);
// The restore_command value: cp of the staged segment (the directory
// shell-quoted, "%" doubled for the server's own substitution) onto %p.
std::string restoreCommand(const std::string& walDir);
// The recovery target as the server reads it: UTC,
// "YYYY-MM-DD HH:MM:SS+00", with ".ffffff" before the zone when the
// target has microseconds (finer parts are dropped).
std::string recoveryTargetText(TimePoint t);
// The postmaster settings in their fixed order, for pg_ctl -o: thirteen
// with a target; without one the last two (the target and its action) are
// left out, and recovery replays every staged segment.
std::string buildRecoveryOptions(const std::string& pgdata, const std::string& sockDir, const std::string& hbaFile,
                                 const std::string& walDir, int port, std::optional<TimePoint> target);

// The live cluster's data directory as the server reports it; "" when it
// does not answer within 10 s.
std::string resolveLivePGDATA(link::AgentClient& a, const Context& ctx);
Status assertNotLivePGDATA(const std::string& target, const std::string& live);

// Creates `pgdata` (never reusing an entry of that name unless
// `allowExisting`, and then only a directory owned by the agent or the drop
// user `dropUID`), after checking it against the live cluster.
Status prepareFreshPGDATA(link::AgentClient& a, const Context& ctx, const std::string& pgdata, bool allowExisting,
                          std::optional<uid_t> dropUID);

// The account's user and primary group ids.
Result<dropCredential> lookupOSAccount(const std::string& osUser);
// None when the agent is not root; else the account's ids.
Result<std::optional<dropCredential>> pgDropCredential(const std::string& osUser);
// Every directory above `pgdata` must be searchable by uid/gid.
Status preflightDropTraversal(uid_t uid, gid_t gid, const std::string& pgdata,
                              std::string_view user = "throwaway-postgres", std::string_view program = "pg_ctl");
// Gives every entry of each tree to uid/gid; links are changed, never
// followed.
Status chownTree(uid_t uid, gid_t gid, const std::vector<std::string>& paths);
// A fresh `prefix` + "<random>" path in `base`, and its creation (0700,
// never an existing entry): the caller locks the path in between.
Result<std::string> newPITRRestoreSocketPath(const std::string& base, std::string_view prefix = "ppg-sock-");
Status createPITRRestoreSocketDir(const std::string& path);

Result<recoveryInstance> startRecoveryInstance(link::AgentClient& a, const Context& ctx, const std::string& pgdata,
                                               const std::string& scratch, const std::string& walDir,
                                               const std::string& sockDir, std::optional<TimePoint> target,
                                               const std::optional<dropCredential>& cred);

enum class postmasterState { unknown = 0, alive = 1, gone = 2 };
postmasterState probePostmaster(const std::string& pgdata);

using promoteQueryFn = std::function<Result<std::string>(const Context&, Duration limit)>;
using promoteProbeFn = std::function<postmasterState()>;
using promoteLogFn = std::function<std::string()>;
// Until the instance answers that it left recovery, is gone, or `ctx`
// ends; one probe query every `interval`.
Status waitForPromoteLoop(const Context& ctx, Duration interval, const promoteQueryFn& query,
                          const promoteProbeFn& probe, const promoteLogFn& log);
Status waitForPromote(link::AgentClient& a, const Context& ctx, const recoveryInstance& inst);

// Whether the log shows that recovery stopped at the requested target.
bool recoveryReachedTarget(std::string_view logText);
// Whether the log of a replay without a target shows that the segment
// `lastSegment` was restored from the staged archive and redo ended after
// it: every staged segment was replayed.
bool recoveryReplayedArchive(std::string_view logText, std::string_view lastSegment);

std::vector<std::string> throwawayPsqlEnv(const std::vector<std::string>& env, const std::string& sockDir, int port,
                                          const std::string& role, const std::string& database);
Result<std::string> throwawayQuery(link::AgentClient& a, const Context& ctx, const recoveryInstance& inst,
                                   const std::string& database, const std::string& sql);

struct throwawayData {
  int64_t tableCount = 0;
  bool anyRows = false;
};
Result<throwawayData> parseThrowawayDataAssertion(std::string_view out);
Result<throwawayData> assertThrowawayData(link::AgentClient& a, const Context& ctx, const recoveryInstance& inst,
                                          const std::string& database);

// Immediate stop under its own 30 s limit; the result is ignored.
void stopRecoveryInstance(link::AgentClient& a, const recoveryInstance* inst);
// pg_ctl -m immediate stop of `pgdata` as `cred`, without a limit of its
// own; the result is ignored.
void immediateStop(link::AgentClient& a, const std::string& pgdata, const std::optional<dropCredential>& cred,
                   Duration limit);

// pg-bindir, else what pg_config --bindir prints, else "".
std::string pgServerBinDir(link::AgentClient& a);
Result<int> pgMajorFromPGDATA(const std::string& pgdata);
Result<int> postgresBinaryMajor(link::AgentClient& a, const Context& ctx, const std::string& binDir);
Result<int> parsePGVersionOutput(std::string_view out);

}  // namespace pellomar::agent::pitr
