/*
 * Takes physical base backups of a PostgreSQL cluster: it claims a job from the console, runs
 * pg_basebackup, finds the start and stop LSN, uploads the result and reports how the job ended.
 * runPendingBasebackup drives one job through these steps. executeBasebackup hands over either the
 * output directory, which TarReader turns into a tar stream during the upload, or a finished
 * archive made through the same reader; whoever receives it has to delete it. The cold-start
 * functions stand beside this path and ask the console to queue a new backup.
 */
#include "cmd/agent/pitr/basebackup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/agent/children/process_group.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/discovery/basebackup_polls.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "cmd/agent/pitr/output_window.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/workdir/sweep.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_reports.hpp"
#include "internal/wire/pitr_claims.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
namespace io = platform::io;
using platform::text::trim_space;

namespace {

constexpr std::string_view kCancelled = "cancelled by server";
constexpr std::string_view kClaimPath = wire::kAgentBasebackupClaimPath;
constexpr std::string_view kCompletePath = wire::kAgentBasebackupCompletePath;
constexpr std::string_view kCreatePath = wire::kAgentBasebackupsPath;
// The time that must pass between two cold-start requests for the same database.
constexpr Duration kColdStartLimit = base::kHour * 6;
// Bound on the manifest given to the JSON parser. The manifest has an entry for each file of the
// cluster, so it grows with the number of files.
constexpr size_t kManifestLimit = size_t{512} << 20;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Deletes the tree at the end of the scope. An empty path disarms it, which is how
// executeBasebackup passes its directory on. Do not copy an armed one: the first copy to go would
// delete the tree under the other. Errors are dropped because a destructor has nobody to return
// them to.
struct removeTree {
  std::string path;
  ~removeTree() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Tar files pg_basebackup wrote for tablespaces (every tar beside base.tar
// and pg_wal.tar), in name order.
std::vector<std::string> tablespaceTars(const std::string& workDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(workDir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".tar") || name == "base.tar" || name == "pg_wal.tar") continue;
    out.push_back(name);
  }
  // The order of a directory walk is unspecified; sorting keeps the error text the same from run
  // to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Sends a job's outcome and merely logs when that fails, for callers that have nothing left to do
// about it. `warning` is a format string that must take the job id first and the error second.
void report(link::AgentClient& a, const std::string& jobID, std::string_view status, int64_t size,
            const std::string& checksum, const std::string& lsnStart, const std::string& lsnEnd,
            const std::string& error, const char* warning) {
  if (Status st = completeBasebackup(a, jobID, status, size, checksum, lsnStart, lsnEnd, error); !st.ok()) {
    log::printf(warning, jobID, st.error());
  }
}

}  // namespace

// Zero or a negative timeout counts as not set and gives four hours; a set one is held between one
// and six hours. Ten minutes thus becomes one hour, and nine hours become six.
Duration basebackupJobLimit(const link::Config& cfg) {
  Duration d = cfg.BackupTimeout > Duration::zero() ? cfg.BackupTimeout : base::kHour * 4;
  return std::clamp(d, base::kHour, base::kHour * 6);
}

namespace {

// claimBasebackup and startClaimedJob must be given this same object, since it ties a claim to the
// job begun from it. It has to outlive a single run, so it is not a local of runPendingBasebackup.
link::ClaimToken basebackupClaimToken("pitr-basebackup");

Result<basebackupClaim> decodeBasebackupClaim(const std::string& body) {
  auto w = wire::parseBasebackupClaim(body);
  if (!w.ok()) return errorf("decode basebackup claim: %w", w.error());
  basebackupClaim c;
  c.JobID = std::move(w->job_id);
  c.DatabaseID = std::move(w->database_id);
  c.PhysicalEngine = std::move(w->physical_engine);
  c.AllowExistingPGData = w->allow_existing_pgdata;
  // A flag the console leaves out counts as not set.
  c.Cancel = w->head.cancel.value_or(false);
  c.Paused = w->head.paused.value_or(false);
  c.Priority = std::move(w->head.priority);
  // Without an id no outcome could be reported for the job, so such a claim must not be started.
  if (c.JobID.empty()) return Error("invalid basebackup claim: empty job_id");
  return c;
}

}  // namespace

// There are three results to tell apart: an error, an empty optional when there is no job to run,
// and a claim.
Result<std::optional<basebackupClaim>> claimBasebackup(link::AgentClient& a) {
  return verify::claimOne<basebackupClaim>(a, basebackupClaimToken, basebackupClaimRoute(kClaimPath),
                                           decodeBasebackupClaim,
                                           [](const basebackupClaim& c) -> const std::string& { return c.JobID; });
}

namespace {

// The body of the completion report of job `jobID`.
Result<std::string> basebackupReportBody(const std::string& jobID, std::string_view status, int64_t size,
                                         const std::string& checksum, const std::string& lsnStart,
                                         const std::string& lsnEnd, const std::string& error) {
  return wire::encodeBody(wire::basebackupReport{.job_id = jobID,
                                                 .status = std::string(status),
                                                 .size_bytes = size,
                                                 .checksum = checksum,
                                                 .lsn_start = lsnStart,
                                                 .lsn_end = lsnEnd,
                                                 .error = error});
}

}  // namespace

// An outcome that cannot be encoded returns its error before anything is sent. The kind and the
// path are the ones runPendingBasebackup also puts into its prepared failure report; keep them the
// same in both places.
Status completeBasebackup(link::AgentClient& a, const std::string& jobID, std::string_view status, int64_t size,
                          const std::string& checksum, const std::string& lsnStart, const std::string& lsnEnd,
                          const std::string& error) {
  PLM_ASSIGN_OR_RETURN(std::string body, basebackupReportBody(jobID, status, size, checksum, lsnStart, lsnEnd, error));
  return verify::deliverJobReport(a, {"pitr_basebackup", jobID, std::string(kCompletePath), body});
}

// Handles at most one job a call. Once a job has begun, each way out sends one report: cancelled
// or failed when the backup or the upload ends early, success after the upload. A set `exec` takes
// the place of executeBasebackup and has to return an artifact under the same ownership rules.
void runPendingBasebackup(link::AgentClient& a, const Context& ctx, const basebackupExecFn& exec) {
  const discovery::basebackupMark mark(discovery::basebackupInProgress());
  // Asked before the claim, so a call that does not get the mark leaves the job in the queue
  // instead of claiming one it will not run.
  if (!mark.held()) return;
  auto claimed = claimBasebackup(a);
  if (!claimed.ok()) {
    log::printf("warning: basebackup claim failed: %v", claimed.error());
    return;
  }
  if (!*claimed) return;
  // This refers into `claimed`, which has to stay alive and unchanged to the end, because the
  // callbacks and the reports read the job id through it.
  const basebackupClaim& c = **claimed;
  // Until the job's end is delivered or kept: an agent that dies holding
  // the claim would otherwise leave the job uploading until the watchdog.
  // Failed without bytes, the console queues it again. Taken before a
  // cancel or pause is answered: until then the claim's token is what
  // brings the job back to a restarted agent.
  const std::optional<verify::claimStart> begun = verify::startClaimedJob(
      a, {.jobID = c.JobID,
          .cancel = c.Cancel,
          .paused = c.Paused,
          .priority = c.Priority,
          .failure = verify::reportTo(
              "pitr_basebackup", c.JobID, kCompletePath,
              basebackupReportBody(c.JobID, "failed", 0, "", "", "", std::string(verify::kAgentRestarted))),
          .tokens = &basebackupClaimToken,
          .onCancel =
              [&] {
                log::printf("pitr-basebackup: job %s cancelled by server before start — reporting failed", c.JobID);
                report(a, c.JobID, "failed", 0, "", "", "", std::string(kCancelled),
                       "warning: basebackup fail-report failed for job %s: %v");
              },
          // The claim has moved the job to "uploading": left alone it would
          // stay there until the watchdog; failed before any work, it is
          // queued again.
          .onPaused =
              [&] {
                log::printf(
                    "pitr-basebackup: job %s paused by server — skipping this tick (basebackup not pausable mid-run)",
                    c.JobID);
                report(a, c.JobID, "failed", 0, "", "", "", "paused by server before start — job not run",
                       "warning: basebackup fail-report failed for job %s: %v");
              }});
  // No value means that the job is not to be run. After a cancel or a pause the callbacks above
  // have already reported it, so a second report here would be wrong.
  if (!begun) return;
  const std::string& priority = begun->priority;
  log::printf("pitr-basebackup: claimed job %s (database %s, engine %s, priority=%s)", c.JobID, c.DatabaseID,
              c.PhysicalEngine, priority);

  // Both the backup and the upload run under this context, so the limit covers the two together
  // and not each by itself. The tracker gets `cancel`, through which the job can be stopped while
  // it runs.
  auto [jobCtx, cancel] = ctx.with_timeout(basebackupJobLimit(a.cfg));
  const link::trackedJob tracked(a.jobTracker.get(), c.JobID, "basebackup", cancel);
  // Locals go in reverse order, so this is gone before the tracker entry and the context it was
  // started with.
  auto companions = link::startLongJobCompanions(a, jobCtx, "pitr-basebackup");

  // Left unpacked: it is packed on its way into the encryption, which
  // saves writing and reading the whole cluster once more.
  auto art = exec ? exec(jobCtx, c.JobID) : executeBasebackup(a, jobCtx, c.JobID, /*pack=*/false);
  if (!art.ok()) {
    log::printf("pitr-basebackup: execution failed for job %s: %v", c.JobID, art.error());
    // The context decides the status, not the error: a pg_basebackup that was stopped on purpose
    // fails much like one that broke, and its error text cannot tell the two apart.
    if (jobCtx.done()) {
      report(a, c.JobID, "cancelled", 0, "", "", "", std::string(kCancelled),
             "warning: basebackup fail-report failed for job %s: %v");
    } else {
      report(a, c.JobID, "failed", 0, "", "", "", art.error().message(),
             "warning: basebackup fail-report failed for job %s: %v");
    }
    return;
  }
  // The artifact names either an archive or a directory and leaves the other path empty, so one of
  // the two guards does nothing. Both stand before the upload, so that the data leaves the disk
  // however the upload ends.
  struct removeFile {
    std::string path;
    ~removeFile() {
      if (!path.empty()) (void)::unlink(path.c_str());
    }
  } archive{art->archivePath};
  const removeTree output{art->directory};

  auto up = uploadBasebackupArtifact(a, jobCtx, c.JobID, *art);
  if (!up.ok()) {
    log::printf("pitr-basebackup: upload failed for job %s: %v", c.JobID, up.error());
    if (jobCtx.done()) {
      report(a, c.JobID, "cancelled", 0, "", "", "", std::string(kCancelled),
             "warning: basebackup fail-report failed for job %s: %v");
    } else {
      report(a, c.JobID, "failed", 0, "", "", "", "upload: " + up.error().message(),
             "warning: basebackup fail-report failed for job %s: %v");
    }
    return;
  }
  // The console holds the whole artifact: a cancel that came after that
  // answer changes nothing about the backup.
  if (jobCtx.done()) log::printf("pitr-basebackup: job %s uploaded after cancel — reporting success", c.JobID);
  // Size and checksum are those the upload returned, not figures taken from the files of
  // pg_basebackup; the LSNs come from the artifact.
  if (Status st = completeBasebackup(a, c.JobID, "success", up->size, up->checksum, art->lsnStart, art->lsnEnd, "");
      !st.ok()) {
    log::printf("warning: basebackup completion failed for job %s: %v", c.JobID, st.error());
    return;
  }
  log::printf("pitr-basebackup: job %s uploaded (%s) lsn_start=%s lsn_end=%s", c.JobID, link::formatBytes(up->size),
              art->lsnStart, art->lsnEnd);
}

// A set directory is packed while it is being uploaded; without one the archive file is sent.
Result<uploadedArchive> uploadBasebackupArtifact(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                                 const basebackupArtifact& art) {
  if (art.directory.empty()) return uploadBasebackupArchive(a, ctx, jobID, art.archivePath);
  PLM_ASSIGN_OR_RETURN(auto tar, TarReader::open(art.directory));
  // The path given here lies beside the directory and not in it, so it cannot become a member of
  // the tar made from that directory.
  return uploadBasebackupStream(a, ctx, jobID, *tar, art.directory + ".tar.enc");
}

// Some of these flags are relied on elsewhere. The tar format yields the file names tablespaceTars
// looks for, and --verbose prints the WAL start and end points that captureBasebackupLSN falls
// back on. With --no-password the tool fails instead of waiting at a prompt nobody answers.
// Streaming the WAL puts what the backup needs to become consistent into the backup itself.
std::vector<std::string> pgBasebackupArgs(const dbclient::ToolEnvironment& env, const std::string& workDir) {
  std::vector<std::string> args{"--pgdata=" + workDir,        "--format=tar",  "--wal-method=stream",
                                "--checkpoint=fast",          "--no-password", "--verbose",
                                "--manifest-checksums=SHA256"};
  for (auto& c : dbclient::postgresClientArgs(env, "")) args.push_back(std::move(c));
  return args;
}

Result<basebackupArtifact> executeBasebackup(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                             bool pack) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  const std::string workDir =
      workdir::effectiveTempDir() + "/" + workdir::scratchName("pellomar-basebackup-", a.scratchTag) + jobID;
  {
    std::error_code ec;
    // The name is built from the scratch tag and the job id, so a second try at a job can meet the
    // directory of the first. If it cannot be removed, mkdir fails on it and reports the trouble.
    // Mode 0700 keeps the cluster's data from other users.
    fs::remove_all(workDir, ec);
    if (::mkdir(workDir.c_str(), 0700) != 0) {
      return errorf("create basebackup workdir: %w", Error(strf("mkdir %s: %s", workDir, base::errno_text(errno))));
    }
  }
  // From here on each return deletes the directory, unless the path is cleared first.
  removeTree cleanup{workDir};

  auto tool = dbclient::lookPath(env, "pg_basebackup");
  if (!tool.ok()) return errorf("pg_basebackup: %w", tool.error());
  // Both output streams share this window. It is read for the failure hint, and for the LSN lines
  // when the manifest does not have them.
  outputWindow output(size_t{64} << 10);
  auto cmd = children::newProcessGroupCommand(ctx, *tool, pgBasebackupArgs(env, workDir));
  // The hint and the LSN search look for English phrases, so the tool's messages must not be
  // translated.
  cmd.cmd.env = env.childEnvironment({"LC_ALL=C"});
  cmd.stdoutTo = &output;
  cmd.stderrTo = &output;
  // The helper ends the group once the tool has exited, so an exit status
  // of 0 stands even when a descendant kept the pipes open.
  if (Status st = children::runInProcessGroup(cmd); !st.ok()) {
    return errorf("pg_basebackup: %w: %s", st.error(), basebackupFailureHint(output.text()));
  }
  // The tar files themselves are what shows that there are tablespaces, so this can be checked
  // only after the run. On the error return the guard removes the whole output.
  if (auto extra = tablespaceTars(workDir); !extra.empty()) {
    return errorf(
        "pg_basebackup: cluster has tablespaces (%s); PITR base backups of clusters with tablespaces are not "
        "supported",
        join(extra, ", "));
  }
  auto lsns = captureBasebackupLSN(workDir, output.text());
  if (!lsns.ok()) return errorf("capture basebackup LSN: %w", lsns.error());
  // Unpacked, the directory passes to the caller. Clearing the path has to come before the return,
  // or the guard would delete what has just been handed over.
  if (!pack) {
    cleanup.path.clear();
    return basebackupArtifact{"", workDir, lsns->first, lsns->second};
  }
  // The archive lies beside the directory: it is not packed into itself, and it stays when the
  // guard removes the directory on return.
  const std::string archive = workDir + ".tar";
  if (Status st = tarDirectory(workDir, archive); !st.ok()) return errorf("pack basebackup: %w", st.error());
  return basebackupArtifact{archive, "", lsns->first, lsns->second};
}

// Puts a likely cause in front of the end of the tool's output. The phrases are searched in a
// lower-case copy, while the text shown keeps its case. The first match wins, so order matters.
std::string basebackupFailureHint(std::string_view output) {
  const std::string out(trim_space(output));
  const std::string tail = dbclient::cutToTail(out, 400);
  const std::string l = lowerASCII(out);
  // The word "replication" alone is not enough, since a missing pg_hba.conf entry for a
  // replication connection mentions it too. Such a message passes this test and gets its own hint
  // below, as long as it names no role, privilege or permission.
  if (contains(l, "replication") && (contains(l, "role") || contains(l, "privilege") || contains(l, "permission"))) {
    return "replication privilege required (grant REPLICATION to the agent role): " + tail;
  }
  if (contains(l, "wal_level")) return "wal_level must be >= replica: " + tail;
  if (contains(l, "no pg_hba.conf entry")) return "pg_hba.conf has no replication entry for the agent role: " + tail;
  if (contains(l, "number of requested standby connections") || contains(l, "max_wal_senders")) {
    return "max_wal_senders exhausted or zero: " + tail;
  }
  return tail;
}

// Returns the first word after the marker. For "write-ahead log start point: 0/2000028 on timeline
// 1" and the marker up to the colon, that is "0/2000028". A missing marker, or nothing but blanks
// behind it, gives no value.
std::optional<std::string> lsnAfter(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_space(line.substr(at + marker.size()));
  if (const size_t blank = rest.find_first_of(" \t"); blank != std::string_view::npos) rest = rest.substr(0, blank);
  rest = trim_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

namespace {

// Reads both LSNs from the manifest. Trouble with the file or its form gives empty strings and no
// error, because the caller can still turn to the tool's output.
std::pair<std::string, std::string> manifestLSN(const std::string& workDir) {
  const std::string path = workDir + "/backup_manifest";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  io::FdReader file(fd, path, io::FdMode::kOwn);
  auto doc = platform::json::parse_reader(file, kManifestLimit);
  if (!doc.ok() || !doc->is_object()) return {};
  try {
    const auto it = doc->find("WAL-Ranges");
    if (it == doc->end() || !it->is_array() || it->empty()) return {};
    // A missing key or a value that is not a string gives an empty text, so one usable end is kept
    // even if the other is not. contains() must come first: operator[] on a constant object must
    // not be asked for a missing key.
    auto text = [](const nlohmann::json& r, const char* k) {
      return r.contains(k) && r[k].is_string() ? std::string(trim_space(r[k].get<std::string>())) : std::string();
    };
    // The manifest has one range for each timeline the backup covers, so the start is taken from
    // the first range and the end from the last. With a single range both come from the same
    // entry.
    return {text(it->front(), "Start-LSN"), text(it->back(), "End-LSN")};
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

Result<std::pair<std::string, std::string>> captureBasebackupLSN(const std::string& workDir, std::string_view output) {
  auto [start, end] = manifestLSN(workDir);
  // The manifest takes precedence. The output is searched when one end is missing, and it fills
  // just that end.
  if (start.empty() || end.empty()) {
    std::string outStart, outEnd;
    size_t pos = 0;
    // The last line may lack its line feed: `nl` is then the size of the output, and the next
    // `pos` lies one past it, which ends the loop. Empty output gives one pass over an empty line.
    // If a marker occurs more than once, the last one counts.
    while (pos <= output.size()) {
      size_t nl = output.find('\n', pos);
      if (nl == std::string_view::npos) nl = output.size();
      const std::string_view line = output.substr(pos, nl - pos);
      if (auto v = lsnAfter(line, "write-ahead log start point:")) outStart = *v;
      if (auto v = lsnAfter(line, "write-ahead log end point:")) outEnd = *v;
      pos = nl + 1;
    }
    if (start.empty()) start = outStart;
    if (end.empty()) end = outEnd;
  }
  if (start.empty()) return Error("no start LSN in backup_manifest or pg_basebackup output");
  if (end.empty()) return Error("no stop LSN in backup_manifest or pg_basebackup output");
  // The texts are parsed only to test them, so that a garbled value fails the job here instead of
  // being reported as an LSN. What is returned is the text as found.
  if (auto p = ::pellomar::pitr::ParseLSN(start); !p.ok()) return errorf("start LSN %q invalid: %w", start, p.error());
  if (auto p = ::pellomar::pitr::ParseLSN(end); !p.ok()) return errorf("stop LSN %q invalid: %w", end, p.error());
  return std::make_pair(start, end);
}

// libarchive hands every piece of the stream to this callback; the reader
// keeps it until read() takes it.
ssize_t TarReader::collect(struct archive*, void* self, const void* data, size_t n) {
  // `self` is the reader that open() registered. Returning `n` tells libarchive that the whole
  // piece was taken; a smaller number would make it offer the rest again.
  auto* r = static_cast<TarReader*>(self);
  r->out_.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

Result<std::unique_ptr<TarReader>> TarReader::open(const std::string& dir) {
  // The reader lives on the heap because libarchive keeps its address for the callback. The
  // pointer may be moved around, but the object itself must stay where it is.
  std::unique_ptr<TarReader> r(new TarReader());
  r->dir_ = dir;
  std::error_code ec;
  // The names are listed once, here. A file that appears later is not packed, and one that has
  // gone by its turn makes step() fail.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    r->entries_.push_back(it->path());
  }
  if (ec) return errorf("walk %s: %s", dir, ec.message());
  // Sorted, the same tree gives the same order of members, and a directory comes before its
  // contents because a path sorts before the longer paths that begin with it.
  std::sort(r->entries_.begin(), r->entries_.end());
  r->ar_ = archive_write_new();
  if (r->ar_ == nullptr) return Error("tar: out of memory");
  // ustar where it fits, a pax header only for what it cannot hold (a
  // member above 8 GiB, a long name).
  archive_write_set_format_pax_restricted(r->ar_);
  // No blocking: every piece goes to the reader as it is made, and the end
  // is not padded out (readers need only the 512-byte records).
  archive_write_set_bytes_per_block(r->ar_, 0);
  // From here on libarchive may call collect(). On failure the destructor frees the handle, so the
  // return needs no cleanup.
  if (archive_write_open2(r->ar_, r.get(), nullptr, &TarReader::collect, nullptr, nullptr) != ARCHIVE_OK) {
    return errorf("tar: %s", archive_error_string(r->ar_));
  }
  r->buf_.resize(size_t{1} << 20);
  return r;
}

TarReader::~TarReader() {
  // A file is still open here when the reader is given up in the middle of it.
  if (fd_ >= 0) ::close(fd_);
  // Freeing an archive that was not closed closes it first, and that can still call collect().
  // `out_` is alive for it, as members are destroyed after this body.
  if (ar_ != nullptr) archive_write_free(ar_);
}

// Moves the tar on by one small stage: a block of the open file, the closing of a finished one,
// the header of the next member, or the end of the archive. A stage may add nothing to `out_`, as
// closing a file does, which is why read() calls it in a loop.
Status TarReader::step() {
  if (fd_ >= 0) {
    // `left_` counts the bytes the header still promises. An empty file gets here right after its
    // header.
    if (left_ == 0) {
      ::close(fd_);
      fd_ = -1;
      return Status();
    }
    ssize_t n;
    do {
      // Reading no more than `left_` keeps a file that has grown since its header was written from
      // overrunning the size given there. With 100 bytes left, 100 are asked for although the
      // buffer holds a mebibyte.
      n = ::read(fd_, buf_.data(), static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf_.size()))));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errorf("read %s: %s", rel_, base::errno_text(errno));
    // The header promised the size seen at the start.
    if (n == 0) return errorf("read %s: file shrank while packing", rel_);
    if (archive_write_data(ar_, buf_.data(), static_cast<size_t>(n)) != n) {
      return errorf("tar write %s: %s", rel_, archive_error_string(ar_));
    }
    left_ -= n;
    return Status();
  }
  if (next_ == entries_.size()) {
    if (archive_write_close(ar_) != ARCHIVE_OK) return errorf("tar close: %s", archive_error_string(ar_));
    // Closing has just put the end records into `out_`. read() hands out what is there before it
    // looks at this flag, so they are not lost.
    done_ = true;
    return Status();
  }
  const fs::path& p = entries_[next_++];
  struct stat st {};
  // lstat describes a symbolic link itself and not its target, so a link is stored without data.
  if (::lstat(p.c_str(), &st) != 0) return errorf("stat %s: %s", p.string(), base::errno_text(errno));
  rel_ = p.lexically_relative(dir_).string();
  // The file is opened before its header is written, so one that cannot be opened fails without
  // leaving a header that promises its bytes.
  int fd = -1;
  if (S_ISREG(st.st_mode)) {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errorf("open %s: %s", p.string(), base::errno_text(errno));
  }
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_stat(e, &st);
  archive_entry_set_pathname(e, rel_.c_str());
  // A directory can have a size of its own, such as 4096, but no data follows its header. Left in,
  // that size would announce bytes that never come.
  if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
  const bool written = archive_write_header(ar_, e) == ARCHIVE_OK;
  archive_entry_free(e);
  if (!written) {
    // `fd_` does not own the descriptor yet, so the destructor would not close it.
    if (fd >= 0) ::close(fd);
    return errorf("tar header %s: %s", rel_, archive_error_string(ar_));
  }
  fd_ = fd;
  left_ = S_ISREG(st.st_mode) ? st.st_size : 0;
  return Status();
}

Result<size_t> TarReader::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Runs stages until there are bytes to give, the archive is done or one fails. `out_` is emptied
  // before each stage, so it holds the output of one stage and not the whole tar.
  while (outAt_ == out_.size()) {
    // The error is kept, so a later call that needs another stage gets it again instead of going
    // on with a tar that broke off.
    if (!failed_.ok()) return failed_.error();
    if (done_) return size_t{0};
    out_.clear();
    outAt_ = 0;
    if (Status st = step(); !st.ok()) {
      failed_ = st;
      return st.error();
    }
  }
  // May return less than was asked for; callers have to read on until they get zero.
  const size_t k = std::min(n, out_.size() - outAt_);
  std::memcpy(buf, out_.data() + outAt_, k);
  outAt_ += k;
  return k;
}

// Packs `dir` into the file `out`, readable by its owner alone, and leaves no partial file when
// the copy fails.
Status tarDirectory(const std::string& dir, const std::string& out) {
  PLM_ASSIGN_OR_RETURN(auto tar, TarReader::open(dir));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("create %s: %s", out, base::errno_text(errno));
  io::FdWriter file(fd, out, io::FdMode::kOwn);
  auto copied = io::copy(*tar, file, size_t{1} << 20);
  Status st = copied.ok() ? Status() : Status(copied.error());
  // The file is closed in either case, and its status counts because a write error may show up
  // only then. An earlier copy error is kept as the cause.
  if (Status closed = file.close(); st.ok()) st = closed;
  if (!st.ok()) (void)::unlink(out.c_str());
  return st;
}

// Grants a database one request in each span of six hours. After a grant at 00:00, a call at 05:59
// is refused and one at 06:00 is granted. A refusal leaves the stored time alone, so repeated
// calls do not push the next grant back.
bool allowColdStartEnqueue(link::AgentClient& a, const std::string& databaseID, TimePoint now) {
  // The test and the new time belong under one lock, or two threads could both be granted a
  // request.
  std::lock_guard lock(a.coldStartMu);
  auto it = a.coldStartAt.find(databaseID);
  if (it != a.coldStartAt.end() && now - it->second < kColdStartLimit) return false;
  a.coldStartAt[databaseID] = now;
  return true;
}

void requestColdStartBasebackup(link::AgentClient& a, const Context& ctx, const std::string& databaseID) {
  // The grant is used up by asking, before the request is sent, so a request that then fails also
  // counts against the limit.
  if (!allowColdStartEnqueue(a, databaseID, real_clock().now())) {
    log::printf("wal-archive: cold-start basebackup for database %s skipped (rate limit %s)", databaseID,
                kColdStartLimit);
    return;
  }
  enqueueColdStartBasebackup(a, ctx, kCreatePath, databaseID, "wal-archive", "WAL-gap");
}

// Asks the console to create a job and logs the outcome; the caller learns nothing of a failure.
// There is no rate limit in here, so a caller that can come back often has to apply its own.
// `component` and `gap` serve the log lines alone.
void enqueueColdStartBasebackup(link::AgentClient& a, const Context& ctx, std::string_view createPath,
                                const std::string& databaseID, std::string_view component, std::string_view gap) {
  auto body = wire::encodeBody(wire::basebackupCreate{.database_id = databaseID});
  if (!body.ok()) {
    log::printf("%s: cold-start basebackup enqueue: marshal request failed: %v", component, body.error());
    return;
  }
  auto req = link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "POST",
                                        a.cfg.ServerURL + std::string(createPath), *body);
  if (!req.ok()) {
    log::printf("%s: cold-start basebackup enqueue: build request failed: %v", component, req.error());
    return;
  }
  req->http.headers.set("Content-Type", "application/json");
  link::setAgentHeaders(a, req->http);
  auto resp = doBoundedAnswer(a, *req);
  if (!resp.ok()) {
    log::printf("%s: cold-start basebackup enqueue failed: %v", component, resp.error());
    return;
  }
  if (resp->status == 201) {
    log::printf("%s: cold-start enqueued fresh basebackup for database %s (restart %s re-anchor)", component,
                databaseID, gap);
  } else if (resp->status == 409) {
    // A conflict means that a job for the database is already there, which serves the same
    // purpose, so it is not logged as unexpected.
    log::printf("%s: cold-start basebackup already pending/in-progress for database %s — leaving existing job",
                component, databaseID);
  } else {
    log::printf("%s: cold-start basebackup enqueue: unexpected HTTP %d: %s", component, resp->status,
                dbclient::cutToTail(trim_space(resp->body), 200));
  }
}

}  // namespace pellomar::agent::pitr
