// Physical base backups of the local PostgreSQL cluster for point-in-time
// recovery: the agent claims a job the console queued, runs pg_basebackup
// into a work directory, reads the backup's start and end LSN, packs the
// output into one tar archive, uploads it (basebackup_upload.hpp) and
// reports the outcome through the durable report queue, so a lost answer
// is sent again instead of leaving the job "uploading".
//
// At most one job runs per process (the process-wide mark of
// discovery/basebackup_polls.hpp): a second poll returns at once. The job
// runs on the caller's task under a limit of max(backup-timeout, 1 h), at
// most 6 h; a console cancel (job tracker), the limit or shutdown end it
// and it is reported "cancelled by server". An upload that the console
// answered with success is reported as success whatever happened after.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"

struct archive;

namespace pellomar::agent::pitr {

struct basebackupClaim {
  std::string JobID;
  std::string DatabaseID;
  std::string PhysicalEngine;
  bool AllowExistingPGData = false;
  bool Cancel = false;
  bool Paused = false;
  std::string Priority;
};

struct basebackupArtifact {
  std::string archivePath;  // the packed archive; empty when `directory` is set
  // pg_basebackup's output, left unpacked for an upload that packs it on
  // the way; the caller removes it.
  std::string directory;
  std::string lsnStart, lsnEnd;
};

// Runs pg_basebackup for a job and packs its output; replaceable in tests.
using basebackupExecFn = std::function<Result<basebackupArtifact>(const Context&, const std::string& jobID)>;

// The job's time limit: backup-timeout (4 h when not positive), at least
// 1 h and at most 6 h.
Duration basebackupJobLimit(const link::Config& cfg);

// One poll: claim, run, upload, report. Logs; never fails.
void runPendingBasebackup(link::AgentClient& a, const Context& ctx, const basebackupExecFn& exec = {});

// The claim of a base backup, with its kind's token: one that got no
// answer, or a failure of the console, is asked again with the same token
// by the next call, so that a job handed out on the way is handed out
// again.
Result<std::optional<basebackupClaim>> claimBasebackup(link::AgentClient& a);
// The completion report ("pitr_basebackup" in the report queue).
Status completeBasebackup(link::AgentClient& a, const std::string& jobID, std::string_view status, int64_t size,
                          const std::string& checksum, const std::string& lsnStart, const std::string& lsnEnd,
                          const std::string& error);

// Runs pg_basebackup into the work directory and reads its LSNs; packs
// the output into the archive, or with `pack` false leaves the directory
// to the caller.
Result<basebackupArtifact> executeBasebackup(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                             bool pack = true);
// The artifact encrypted and uploaded: its archive, or its directory packed
// on the way. The encrypted size and checksum.
Result<uploadedArchive> uploadBasebackupArtifact(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                                 const basebackupArtifact& art);
std::vector<std::string> pgBasebackupArgs(const dbclient::ToolEnvironment& env, const std::string& workDir);

// The tool's output with a hint at the likely cause in front.
std::string basebackupFailureHint(std::string_view output);
// The rest of `line` after `marker`, up to the first blank; none without
// the marker or a value.
std::optional<std::string> lsnAfter(std::string_view line, std::string_view marker);
// Start and end LSN from the manifest in `workDir`, the output for what it
// lacks.
Result<std::pair<std::string, std::string>> captureBasebackupLSN(const std::string& workDir, std::string_view output);
// The entries below `dir` (not `dir` itself) as one tar stream, made as it
// is read: in lexical order, pax headers where ustar cannot hold a value,
// file contents read straight from the files, nothing written to disk. A
// file that shrinks meanwhile fails the read.
class TarReader final : public platform::io::Reader {
 public:
  static Result<std::unique_ptr<TarReader>> open(const std::string& dir);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  Result<size_t> read(char* buf, size_t n) override;

 private:
  TarReader() = default;
  static ssize_t collect(struct archive* ar, void* self, const void* data, size_t n);
  // The next header, the next piece of the current file, or the end.
  Status step();
  std::string dir_;
  struct archive* ar_ = nullptr;
  std::vector<std::filesystem::path> entries_;
  size_t next_ = 0;
  int fd_ = -1;
  int64_t left_ = 0;
  std::string rel_;
  std::string buf_, out_;
  size_t outAt_ = 0;
  bool done_ = false;
  Status failed_;
};

// The same stream written to a tar file at `out`, removed again on failure.
Status tarDirectory(const std::string& dir, const std::string& out);

// Whether a cold-start request for `databaseID` may go out at `now` (one
// per 6 h per process); records `now` when it may.
bool allowColdStartEnqueue(link::AgentClient& a, const std::string& databaseID, TimePoint now);
// Asks the console for a fresh base backup of `databaseID`; logs, never
// fails.
void requestColdStartBasebackup(link::AgentClient& a, const Context& ctx, const std::string& databaseID);
// The request both archives send when they find their chain broken at
// start: POST `createPath` for `databaseID`, the answer logged under
// `component` with `gap` naming what broke ("WAL-gap", "binlog-gap").
// Logs, never fails.
void enqueueColdStartBasebackup(link::AgentClient& a, const Context& ctx, std::string_view createPath,
                                const std::string& databaseID, std::string_view component, std::string_view gap);

}  // namespace pellomar::agent::pitr
