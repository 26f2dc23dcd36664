/*
 * Starts, watches, queries and stops a throwaway PostgreSQL server that recovers a fetched base
 * backup, and keeps it apart from the live one. The data directory and the account to run under
 * are prepared and checked first; then startRecoveryInstance writes the access rules, builds the
 * options and runs pg_ctl. The recoveryInstance it returns carries the port, socket directory,
 * role and log path that the later queries, the promotion wait and the stop need. Progress is
 * judged from three sources: pg_is_in_recovery(), the pid file and the server's own log text.
 */
#include "cmd/agent/pitr/restore_instance.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
using platform::text::trim_space;

// Replaces the restored cluster's own access rules, whose passwords the agent cannot know. What
// limits access instead is buildRecoveryOptions, which turns TCP off, and the socket directory
// with mode 0700.
const std::string_view kTrustHBA =
    "local   all   all   trust\n"
    "host    all   all   127.0.0.1/32   trust\n"
    "host    all   all   ::1/128        trust\n";

namespace {

// Bounds one short query or version probe, so a hanging server or tool cannot use up the job's
// whole time.
constexpr Duration kProbeLimit = base::seconds(10);

// Reads errno when it is called, so it must follow the failed system call before anything else can
// change errno.
Error instanceErrno(std::string_view op, const std::string& path) {
  return Error(strf("%s %s: %s", op, path, base::errno_text(errno)));
}

// With an empty binDir the bare name is returned, which leaves finding the program to the search
// path.
std::string program(const std::string& binDir, const char* name) {
  return binDir.empty() ? std::string(name) : (fs::path(binDir) / name).string();
}

// `env` without what names the live server or its password.
std::vector<std::string> withoutLiveServerEnv(const std::vector<std::string>& env) {
  // libpq reads these variables as defaults. One left behind could point a throwaway query at the
  // live server, for instance PGHOSTADDR, which overrides the host for the actual connection.
  static constexpr std::string_view kDropped[] = {"PGHOST",     "PGPORT",    "PGDATABASE", "PGUSER",
                                                  "PGHOSTADDR", "PGSERVICE", "PGPASSFILE", "PGPASSWORD"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    // An entry without "=" counts as a name as a whole, because find gives npos and substr then
    // takes everything.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool drop = false;
    for (auto d : kDropped) drop = drop || name == d;
    if (!drop) out.push_back(e);
  }
  return out;
}

// The environment of pg_ctl and the server it starts.
std::vector<std::string> serverEnv(link::AgentClient& a) {
  // PGDATA is dropped because pg_ctl is told its directory with -D. LC_ALL=C keeps the messages of
  // pg_ctl and the server in English, which the log searches further down rely on.
  std::vector<std::string> out;
  for (auto& e : dbclient::toolEnvironment(a).childEnvironment({"LC_ALL=C"})) {
    if (e.starts_with("PGDATA=")) continue;
    out.push_back(std::move(e));
  }
  return withoutLiveServerEnv(out);
}

std::string lastBytes(std::string_view text, size_t n) { return dbclient::cutToTail(trim_space(text), n); }

// A pg_ctl that fails still comes back as a value, with the error in its status, so a caller must
// look at both the Result and the status. With a credential the command runs as that account,
// otherwise as the agent's own user.
Result<dbclient::CapturedRun> runPgCtl(link::AgentClient& a, const Context& ctx, std::vector<std::string> args,
                                       const std::optional<dropCredential>& cred) {
  platform::proc::Command cmd;
  cmd.argv = {program(pgServerBinDir(a), "pg_ctl")};
  for (auto& s : args) cmd.argv.push_back(std::move(s));
  cmd.env = serverEnv(a);
  cmd.parent_death_signal = SIGKILL;
  if (cred) cmd.credential = platform::proc::Command::Credential{cred->uid, cred->gid};
  // The server's own directory: a working directory root cannot hand over
  // must not stop the drop user's pg_ctl.
  cmd.dir = "/";
  return dbclient::runCaptured(ctx, std::move(cmd));
}

}  // namespace

// An unreadable or absent log gives an empty string. The callers use the text for error messages
// and phrase searches, where empty simply means nothing was found.
std::string recoveryInstance::readLog() const {
  auto text = platform::fs::read_file(logPath, size_t{256} << 20);
  return text.ok() ? *text : std::string();
}

// Inside single quotes the shell treats every character literally except the quote itself. That
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The server expands % sequences in restore_command, so a literal % in the directory has to be
// doubled while %f and %p stay single. For /w/50%/wal the result is cp '/w/50%%/wal/%f' %p. A
// segment that is not there makes cp fail, which tells the server that the archive has no such
// file.
std::string restoreCommand(const std::string& walDir) {
  std::string dir;
  for (char c : walDir) {
    dir += c;
    if (c == '%') dir += '%';
  }
  return "cp " + shellQuote((fs::path(dir) / "%f").string()) + " %p";
}

std::string recoveryTargetText(TimePoint t) {
  // The server keeps microseconds; a commit stamped in the same second as
  // the target but after it must not be replayed, nor one before it left out.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  // The remainder of a negative count is negative in C++, so one million is added to bring it into
  // 0..999999. For 1.5 s before the epoch, -1500000 gives -500000 and then 500000. The outer
  // remainder brings non-negative inputs back into range.
  const int64_t frac = ((micros % 1000000) + 1000000) % 1000000;
  std::string out = platform::base::format_at_offset(t, {}, "%Y-%m-%d %H:%M:%S");
  if (frac != 0) {
    // Exactly enough room: a point, six digits and the terminating zero.
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(frac));
    out += digits;
  }
  return out + "+00";
}

// The options travel in one string through pg_ctl's -o, which a shell parses again, so every
// variable text is quoted. restore_command is therefore quoted twice, once for its own shell and
// once for this one. Settings given with -c override the restored configuration files:
// archive_mode=off keeps the copy from archiving its own WAL, hot_standby=on allows queries during
// recovery, and stderr logging without the collector sends messages to the file that readLog
// reads.
std::string buildRecoveryOptions(const std::string& pgdata, const std::string& sockDir, const std::string& hbaFile,
                                 const std::string& walDir, int port, std::optional<TimePoint> target) {
  std::vector<std::string> s = {
      "-c data_directory=" + shellQuote(pgdata),
      "-c listen_addresses=''",
      "-c unix_socket_directories=" + shellQuote(sockDir),
      "-c hba_file=" + shellQuote(hbaFile),
      "-c port=" + std::to_string(port),
      "-c hot_standby=on",
      "-c logging_collector=off",
      "-c log_destination=stderr",
      "-c lc_messages=C",
      "-c archive_mode=off",
      "-c restore_command=" + shellQuote(restoreCommand(walDir)),
  };
  // Without a target the server replays every staged segment and then
  // promotes: a target at the archive's last transaction would find no
  // later one to stop before, and recovery would fail short of it.
  if (target) {
    s.push_back("-c recovery_target_time=" + shellQuote(recoveryTargetText(*target)));
    // The default action is to pause at the target. The server would then stay in recovery and
    // waitForPromote would never see it end.
    s.push_back("-c recovery_target_action=promote");
  }
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

// Empty when the live server cannot be asked; prepareFreshPGDATA then leaves out the comparison
// with it. The final 0 and the empty database name are passed on as they are to the query helper.
std::string resolveLivePGDATA(link::AgentClient& a, const Context& ctx) {
  auto [c, cancel] = ctx.with_timeout(kProbeLimit);
  auto out = dbclient::psqlQueryWithMajor(c, dbclient::toolEnvironment(a), "", "SHOW data_directory", 0);
  cancel.cancel();
  return out.ok() ? std::string(trim_space(*out)) : std::string();
}

// Refuses equality and nesting in both directions, since a restore above the live directory would
// disturb it as much as one inside it. The comparison works on the path text and does not resolve
// links.
Status assertNotLivePGDATA(const std::string& target, const std::string& live) {
  std::error_code e1, e2;
  const fs::path t = fs::absolute(target, e1).lexically_normal();
  const fs::path l = fs::absolute(live, e2).lexically_normal();
  // Adding a slash first makes both spellings end the same way: /srv/pg and /srv/pg/ both
  // normalise to /srv/pg/, and parent_path then gives /srv/pg.
  if (e1 || e2) return Status();
  // A trailing separator must not make equal directories differ.
  const std::string ts = fs::path(t.string() + "/").lexically_normal().parent_path().string();
  const std::string ls = fs::path(l.string() + "/").lexically_normal().parent_path().string();
  if (ts == ls) return Error(strf("restore target %s IS the live cluster data_directory — refusing", ts));
  if (isSubPath(ls, ts)) {
    return Error(strf("restore target %s is nested inside the live data_directory %s — refusing", ts, ls));
  }
  if (isSubPath(ts, ls)) return Error(strf("restore target %s contains the live data_directory %s — refusing", ts, ls));
  return Status();
}

// Nothing is created or changed until both the ownership test and the comparison with the live
// directory have passed. An existing target is accepted only with allowExisting, and only as a
// directory owned by the agent's user or the drop user.
Status prepareFreshPGDATA(link::AgentClient& a, const Context& ctx, const std::string& pgdata, bool allowExisting,
                          std::optional<uid_t> dropUID) {
  const std::string refusal = strf(
      "restore target %s already exists — refusing to overwrite (allow_existing_pgdata=%t)", pgdata, allowExisting);
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as existing and, not being a directory
  // itself, is refused even with allowExisting.
  const bool exists = ::lstat(pgdata.c_str(), &st) == 0;
  if (exists) {
    const bool ownDir = S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || (dropUID && st.st_uid == *dropUID));
    if (!allowExisting || !ownDir) return Error(refusal);
  }
  if (const std::string live = resolveLivePGDATA(a, ctx); !live.empty()) {
    PLM_TRY(assertNotLivePGDATA(pgdata, live));
  }
  if (!exists && ::mkdir(pgdata.c_str(), 0700) != 0) {
    // The path appeared between the lstat and the mkdir; it gets the same refusal as one that was
    // there from the start.
    if (errno == EEXIST) return Error(refusal);
    return errorf("create fresh PGDATA: %w", instanceErrno("mkdir", pgdata));
  }
  // An accepted directory may carry a wider mode, and the server refuses to start on one that is
  // open to others.
  if (::chmod(pgdata.c_str(), 0700) != 0) return errorf("chmod fresh PGDATA 0700: %w", instanceErrno("chmod", pgdata));
  return Status();
}

// getpwnam_r returns its error number instead of setting errno, and reports an unknown name as 0
// with a null result, so the two cases need separate tests. The strings of the entry live in buf;
// only the numeric ids leave the function.
Result<dropCredential> lookupOSAccount(const std::string& osUser) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(osUser.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Error(base::errno_text(rc));
  if (found == nullptr) return Error("user: unknown user " + osUser);
  return dropCredential{found->pw_uid, found->pw_gid};
}

// An empty optional means no change of user, because only root can switch. As root an unresolvable
// account is an error and not a fallback to root, since PostgreSQL refuses to run as root.
Result<std::optional<dropCredential>> pgDropCredential(const std::string& osUser) {
  if (::geteuid() != 0) return std::optional<dropCredential>();
  auto found = lookupOSAccount(osUser);
  if (!found.ok()) {
    return errorf(
        "pitr restore runs as root but the throwaway-postgres OS user %q is unresolvable (set --pitr-restore-os-user "
        "/ PELLOMAR_PITR_RESTORE_OS_USER to an existing account): %w",
        osUser, found.error());
  }
  return std::optional<dropCredential>(*found);
}

// Finds out before the start whether the drop user can reach pgdata, as a missing search
// permission on one ancestor would otherwise show up only as an obscure server failure. Of the
// user's groups only the given gid is considered.
Status preflightDropTraversal(uid_t uid, gid_t gid, const std::string& pgdata, std::string_view user,
                              std::string_view program) {
  fs::path p = fs::path(pgdata).lexically_normal();
  // A path with a trailing slash has an empty file name, and its parent would be the directory
  // itself. With this step /r/job/pg/ and /r/job/pg both begin the walk at /r/job.
  if (p.has_filename() == false) p = p.parent_path();
  for (fs::path dir = p.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      return errorf("preflight traversal stat %s: %w", dir.string(), instanceErrno("stat", dir.string()));
    }
    const mode_t m = st.st_mode;
    const bool ok = (m & S_IXOTH) || (st.st_uid == uid && (m & S_IXUSR)) || (st.st_gid == gid && (m & S_IXGRP));
    if (!ok) {
      char octal[16];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(m & 07777));
      return Error(strf(
          "pitr restore: %s (mode %s, uid %d gid %d) is not traversable by the %s user (uid %d) — "
          "point PELLOMAR_PITR_RESTORE_DIR at a path whose ancestors are traversable or grant o+x; refusing to run "
          "%s as root",
          dir.string(), octal, static_cast<int64_t>(st.st_uid), static_cast<int64_t>(st.st_gid), user,
          static_cast<int64_t>(uid), program));
    }
    // The parent of / is / again, which ends the walk after the root has been checked too. pgdata
    // should be absolute: a relative path runs down to an empty name, on which stat fails.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return Status();
}

// Each root is changed first and then, if it is a real directory, what lies below it. The first
// failure ends the work and leaves the entries already changed with their new owner.
Status chownTree(uid_t uid, gid_t gid, const std::vector<std::string>& paths) {
  for (const std::string& root : paths) {
    if (::lchown(root.c_str(), uid, gid) != 0) return errorf("chown %s: %w", root, instanceErrno("lchown", root));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    // The iterator does not descend into linked directories; lchown changes
    // a link itself.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (::lchown(it->path().c_str(), uid, gid) != 0) {
        return errorf("chown %s: %w", root, instanceErrno("lchown", it->path().string()));
      }
    }
    if (ec) return errorf("chown %s: %w", root, Error(ec.message()));
  }
  return Status();
}

// Only makes up a name; createPITRRestoreSocketDir creates the directory. Six random bytes give
// twelve hex digits, which keeps the name short, as the path of a Unix socket is limited to
// roughly a hundred bytes.
Result<std::string> newPITRRestoreSocketPath(const std::string& base, std::string_view prefix) {
  std::string b(6, '\0');
  if (auto st = platform::crypto::system_random().fill(b.data(), b.size()); !st.ok()) {
    return errorf("create restore socket dir: %w", st.error());
  }
  return (fs::path(base) / (std::string(prefix) + platform::text::hex_encode(b))).string();
}

// An existing path is an error here, so a directory made by someone else is not taken over. The
// chmod sets the mode exactly, whatever the umask removed.
Status createPITRRestoreSocketDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return errorf("create restore socket dir: %w", instanceErrno("mkdir", path));
  if (::chmod(path.c_str(), 0700) != 0) return errorf("create restore socket dir: %w", instanceErrno("chmod", path));
  return Status();
}

// With a credential only the access file is handed over here; pgdata, scratch and the socket
// directory must already be usable by that account. On success the caller holds a running server
// and has to end it with stopRecoveryInstance.
Result<recoveryInstance> startRecoveryInstance(link::AgentClient& a, const Context& ctx, const std::string& pgdata,
                                               const std::string& scratch, const std::string& walDir,
                                               const std::string& sockDir, std::optional<TimePoint> target,
                                               const std::optional<dropCredential>& cred) {
  // An existing directory is fine, since the caller may have created it beforehand.
  if (::mkdir(sockDir.c_str(), 0700) != 0 && errno != EEXIST) return instanceErrno("mkdir", sockDir);
  const std::string hba = (fs::path(scratch) / "pg_hba_trust.conf").string();
  if (auto st = platform::fs::write_file_atomic(hba, std::string(kTrustHBA), 0600); !st.ok()) {
    return errorf("write trust hba: %w", st.error());
  }
  // The file has mode 0600, so a server running as the drop user could not read it while it
  // belongs to root.
  if (cred) {
    int rc = 0;
    do {
      rc = ::chown(hba.c_str(), cred->uid, cred->gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errorf("chown trust hba to drop user: %w", instanceErrno("chown", hba));
  }
  recoveryInstance inst;
  inst.pgdata = pgdata;
  inst.sockDir = sockDir;
  // TCP is off, so the number only forms part of the socket's file name. Queries must use the same
  // one to find the socket.
  inst.port = pickEphemeralPort();
  inst.superuser = a.cfg.pitrRestoreSuperuser();
  inst.logPath = (fs::path(scratch) / "recovery.log").string();
  inst.cred = cred;
  const std::string opts = buildRecoveryOptions(pgdata, sockDir, hba, walDir, inst.port, target);
  auto run = runPgCtl(a, ctx, {"-D", pgdata, "-l", inst.logPath, "-o", opts, "-w", "-t", "120", "start"}, cred);
  if (!run.ok()) return run.error();
  if (!run->status.ok()) {
    const std::string out = run->out + run->err;
    // The log is read before the stop, so its tail shows why the start failed and not the messages
    // of the shutdown. The stop is needed because pg_ctl can give up after its 120 seconds while
    // the server is still starting.
    const std::string log = lastBytes(inst.readLog(), 600);
    stopRecoveryInstance(a, &inst);
    return errorf("pg_ctl start: %w: %s | log: %s", run->status.error(), lastBytes(out, 400), log);
  }
  return inst;
}

// The first line of postmaster.pid holds the server's process id. Only a missing file or a process
// that does not exist counts as gone; whatever cannot be decided is unknown, so that the waiting
// loop does not give up on a server that may be running.
postmasterState probePostmaster(const std::string& pgdata) {
  if (pgdata.empty()) return postmasterState::unknown;
  std::ifstream in(fs::path(pgdata) / "postmaster.pid");
  if (!in) {
    struct stat st {};
    return ::stat((fs::path(pgdata) / "postmaster.pid").c_str(), &st) != 0 && errno == ENOENT
               ? postmasterState::gone
               : postmasterState::unknown;
  }
  std::string line;
  std::getline(in, line);
  const std::string_view t = trim_space(line);
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  // Zero and negative numbers must not reach kill, where they address process groups. An empty or
  // half-written line ends here as well.
  if (ec != std::errc() || p != t.data() + t.size() || pid <= 0) return postmasterState::unknown;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM below also proves
  // that it does, merely under another user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return postmasterState::alive;
  if (errno == ESRCH) return postmasterState::gone;
  if (errno == EPERM) return postmasterState::alive;
  return postmasterState::unknown;
}

// The phrases are in lower case because the log is lowered before the search. One match is enough;
// it tells that recovery came to its target, not that the promotion succeeded.
bool recoveryReachedTarget(std::string_view logText) {
  const std::string l = platform::text::ascii_lower(logText);
  for (std::string_view phrase :
       {"recovery stopping before commit of transaction", "recovery stopping after commit of transaction",
        "recovery stopping before abort of transaction", "recovery stopping after abort of transaction",
        "recovery stopping at restore point", "reached recovery target"}) {
    if (l.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// For a replay without a target. Both texts are lowered, as segment names contain upper-case hex
// digits. With nothing staged there is no last segment to look for, and the answer is false.
bool recoveryReplayedArchive(std::string_view logText, std::string_view lastSegment) {
  if (lastSegment.empty()) return false;
  const std::string l = platform::text::ascii_lower(logText);
  const std::string restored = "restored log file \"" + platform::text::ascii_lower(lastSegment) + "\" from archive";
  // The end of redo comes after the last restore: a replay that broke off
  // inside an earlier segment never asked for the last one.
  const size_t at = l.find(restored);
  return at != std::string::npos && l.find("redo done at", at + restored.size()) != std::string::npos;
}

// Query, probe and log come in as functions, so the loop itself depends on no server. An answer
// that recovery is still running just leads to the next wait. A failed query ends the loop only if
// the process is gone, because a server that is still starting refuses connections too.
Status waitForPromoteLoop(const Context& ctx, Duration interval, const promoteQueryFn& query,
                          const promoteProbeFn& probe, const promoteLogFn& log) {
  auto promoted = [](const std::string& out) {
    const std::string_view t = trim_space(out);
    return t == "f" || t == "false";
  };
  Error lastProbe("no probe failed");
  for (;;) {
    auto out = query(ctx, kProbeLimit);
    if (out.ok() && promoted(*out)) return Status();
    if (!out.ok()) {
      lastProbe = out.error();
      if (probe() == postmasterState::gone) break;
    }
    // The sleep returns false once the context is cancelled or past its deadline, which is the
    // loop's only exit on time.
    if (!ctx.sleep_for(interval)) {
      return Error(strf("timed out waiting for promote: %v | log: %s", ctx.err().error(), lastBytes(log(), 600)));
    }
  }
  // Gone: one more look that the job's context cannot cut short.
  auto last = query(Context::background(), base::seconds(5));
  if (last.ok() && promoted(*last)) return Status();
  if (!last.ok()) lastProbe = last.error();
  const std::string text = log();
  // The log only selects the message here. Even a reached target is an error, as no query has
  // confirmed the end of recovery.
  if (recoveryReachedTarget(text)) {
    return Error(
        strf("recovery reached the requested target but the throwaway postmaster exited before it could be verified "
             "— refusing to report success | last probe: %v | log: %s",
             lastProbe, lastBytes(text, 1200)));
  }
  return Error(
      strf("throwaway postmaster died during recovery before promote (fatal recovery error) | last probe: %v | "
           "log: %s",
           lastProbe, lastBytes(text, 1200)));
}

// Asks every two seconds. Each query gets its own limit derived from the job's context, so a stuck
// psql delays the next process check by no more than that limit.
Status waitForPromote(link::AgentClient& a, const Context& ctx, const recoveryInstance& inst) {
  return waitForPromoteLoop(
      ctx, base::seconds(2),
      [&](const Context& c, Duration limit) -> Result<std::string> {
        auto [q, cancel] = c.with_timeout(limit);
        auto out = throwawayQuery(a, q, inst, "postgres", "SELECT pg_is_in_recovery()");
        cancel.cancel();
        return out;
      },
      [&] { return probePostmaster(inst.pgdata); }, [&] { return inst.readLog(); });
}

// The inherited connection variables are removed before the new ones are added, so no name appears
// twice. libpq takes a PGHOST that begins with a slash as a socket directory.
std::vector<std::string> throwawayPsqlEnv(const std::vector<std::string>& env, const std::string& sockDir, int port,
                                          const std::string& role, const std::string& database) {
  std::vector<std::string> out = withoutLiveServerEnv(env);
  out.push_back("PGHOST=" + sockDir);
  out.push_back("PGPORT=" + std::to_string(port));
  out.push_back("PGUSER=" + role);
  out.push_back("PGDATABASE=" + database);
  return out;
}

Result<std::string> throwawayQuery(link::AgentClient& a, const Context& ctx, const recoveryInstance& inst,
                                   const std::string& database, const std::string& sql) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto psql = dbclient::lookPath(env, "psql");
  if (!psql.ok()) return errorf("psql (throwaway): %w: %s", psql.error(), "");
  const std::string db = trim_space(database).empty() ? "postgres" : database;
  platform::proc::Command cmd;
  // -t and -A leave bare values without headings or padding, with | between columns, which the
  // parsers here expect. The c closes the option group, so the SQL text has to follow directly.
  cmd.argv = {*psql, "-h", inst.sockDir, "-p", std::to_string(inst.port), "-U", inst.superuser, "-d", db, "-tAqc", sql};
  cmd.env = throwawayPsqlEnv(env.childEnvironment(), inst.sockDir, inst.port, inst.superuser, db);
  auto run = dbclient::runCaptured(ctx, std::move(cmd));
  if (!run.status.ok()) return errorf("psql (throwaway): %w: %s", run.status.error(), trim_space(run.err));
  return run.out;
}

// Expects one row such as t|12, which gives anyRows true and tableCount 12. A first column other
// than t or true counts as false, while a missing bar or a count that is not wholly a number is an
// error.
Result<throwawayData> parseThrowawayDataAssertion(std::string_view out) {
  const std::string_view t = trim_space(out);
  const size_t bar = t.find('|');
  if (bar == std::string_view::npos) return Error(strf("unexpected throwaway data assertion output: %q", t));
  throwawayData d;
  const std::string_view first = t.substr(0, bar);
  d.anyRows = first == "t" || first == "true";
  const std::string_view count = trim_space(t.substr(bar + 1));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || p != count.data() + count.size() || count.empty()) {
    return errorf("parse throwaway table count %q: %w", count, Error("not a decimal integer"));
  }
  d.tableCount = n;
  return d;
}

Result<throwawayData> assertThrowawayData(link::AgentClient& a, const Context& ctx, const recoveryInstance& inst,
                                          const std::string& database) {
  static constexpr const char* kSQL =
      "SELECT COALESCE(bool_or(has_row), false), count(*)\n"
      "FROM (\n"
      "  SELECT (xpath('/row/c/text()',\n"
      "    query_to_xml(format('SELECT EXISTS(SELECT 1 FROM %I.%I) AS c', table_schema, table_name),\n"
      "    false, true, '')))::text[] = '{true}' AS has_row\n"
      "  FROM information_schema.tables\n"
      "  WHERE table_schema NOT IN ('pg_catalog','information_schema') AND table_type='BASE TABLE'\n"
      ") z";
  PLM_ASSIGN_OR_RETURN(std::string out, throwawayQuery(a, ctx, inst, database, kSQL));
  return parseThrowawayDataAssertion(out);
}

// Runs on a background context, so the server is stopped even when the job was cancelled or its
// deadline has passed. Immediate mode skips the shutdown checkpoint, which a throwaway copy does
// not need. The result is dropped because this is cleanup; a caller that must know can use
// probePostmaster.
void immediateStop(link::AgentClient& a, const std::string& pgdata, const std::optional<dropCredential>& cred,
                   Duration limit) {
  std::vector<std::string> args{"-D", pgdata, "-m", "immediate", "-w", "-t", "20", "stop"};
  if (limit <= Duration::zero()) {
    (void)runPgCtl(a, Context::background(), std::move(args), cred);
    return;
  }
  auto [c, cancel] = Context::background().with_timeout(limit);
  (void)runPgCtl(a, c, std::move(args), cred);
  cancel.cancel();
}

void stopRecoveryInstance(link::AgentClient& a, const recoveryInstance* inst) {
  if (inst == nullptr || inst->pgdata.empty()) return;
  // Longer than the 20 seconds pg_ctl itself waits, so that pg_ctl normally ends by its own limit
  // and is not cut off.
  immediateStop(a, inst->pgdata, inst->cred, base::seconds(30));
}

// The configured directory wins; otherwise pg_config is asked. Any failure gives an empty string,
// with which program() falls back to the bare name.
std::string pgServerBinDir(link::AgentClient& a) {
  if (auto d = trim_space(a.cfg.PGBindir); !d.empty()) return std::string(d);
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto tool = dbclient::lookPath(env, "pg_config");
  if (!tool.ok()) return "";
  platform::proc::Command cmd;
  cmd.argv = {*tool, "--bindir"};
  cmd.env = env.childEnvironment({"LC_ALL=C"});
  auto [c, cancel] = Context::background().with_timeout(kProbeLimit);
  auto run = dbclient::runCaptured(c, std::move(cmd));
  cancel.cancel();
  if (!run.status.ok()) return "";
  return std::string(trim_space(run.out));
}

// Together with postgresBinaryMajor this gives the two numbers that must agree, as a data
// directory can only be opened by a server of the same major version.
Result<int> pgMajorFromPGDATA(const std::string& pgdata) {
  auto text = platform::fs::read_file((fs::path(pgdata) / "PG_VERSION").string(), 4096);
  if (!text.ok()) return errorf("read PG_VERSION from restored base: %w", text.error());
  return dbclient::parsePGMajor(trim_space(*text));
}

Result<int> postgresBinaryMajor(link::AgentClient& a, const Context& ctx, const std::string& binDir) {
  platform::proc::Command cmd;
  cmd.argv = {program(binDir, "postgres"), "--version"};
  cmd.env = dbclient::toolEnvironment(a).childEnvironment({"LC_ALL=C"});
  auto [c, cancel] = ctx.with_timeout(kProbeLimit);
  auto run = dbclient::runCaptured(c, std::move(cmd));
  cancel.cancel();
  if (!run.status.ok()) return errorf("run postgres --version: %w", run.status.error());
  return parsePGVersionOutput(run.out);
}

// Takes the last word of the output: "postgres (PostgreSQL) 16.3" leaves 16.3 for the parser.
// Output of nothing but blanks is an error.
Result<int> parsePGVersionOutput(std::string_view out) {
  std::istringstream in{std::string(trim_space(out))};
  std::string field, last;
  while (in >> field) last = field;
  if (last.empty()) return Error("empty postgres --version output");
  return dbclient::parsePGMajor(last);
}

}  // namespace pellomar::agent::pitr
