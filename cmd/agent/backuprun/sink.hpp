// Where one backup's artifact goes: one sink, chosen once per run from
// the configuration, the database and the storage target the console
// offers or a claimed request imposes, before the dump starts.
//
//   uploads off              the dump file is kept, nothing is stored
//   streams, no target       the console, while the dump is made
//   streams, target written  the target, while the dump is made; the
//     by the agent           file goes to the console when that fails
//                            and the target is not imposed
//   a target (or imposed)    the target, from the finished file; the same
//                            fallback to the console
//   otherwise                the console, from the finished file (the
//                            deduplicated chunks with dedup on)
//
// "Streams": uploads on, dedup off, and a dump that can stream
// (backup::dumpStreams). A target the agent does not write itself (a
// presigned URL) takes only a finished file. Every destination stores the
// stored form of backup::artifactPipeline.
//
// A sink takes the dump (handing it the sealed pipeline of the stored
// bytes when it streams, which the dump's own stages and compression
// join) and then, once the dump is whole, stores it: it logs and
// reports every failure of its own and says whether the artifact is
// stored. Used by one run's thread; the streaming sinks run the dump on a
// task of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/wire/backup.hpp"

namespace pellomar::agent::road {

// One run's reports: every field the dump set, the size and duration of
// the dump, the key identity on success only.
class backupReporter {
 public:
  backupReporter(link::AgentClient& a, const std::string& backupID, const std::string& databaseName);

  void setDump(const backup::backupExecutionResult& r, int64_t durationMs);
  Status failed(const std::string& error);
  Status success(int64_t storedSize, const std::string& artifactSHA256);
  // The success queued, not sent: it goes out with the queue, after the
  // reports that must come before it.
  Status successQueued(int64_t storedSize, const std::string& artifactSHA256);
  // A "failed" report whose delivery failed was queued (or could not be).
  void failedLogged(const std::string& error);

 private:
  wire::backupCompletion successReport(int64_t storedSize, const std::string& artifactSHA256) const;

  link::AgentClient& a_;
  const std::string databaseName_;
  wire::backupCompletion c_;
};

// What the sinks of one run share.
struct runScope {
  link::AgentClient& a;
  const Context& ctx;     // the caller's: a retention sweep outlives the run
  const Context& runCtx;  // bounded by the backup's timeout
  const link::DatabaseInfo& db;
  const std::string backupID;
  backupReporter& report;
  Duration dumpLimit;  // the backup's timeout, for a dump that streams
};

// A dump into the sealed pipeline of the stored bytes it is given (its
// stages and compression join it), or only into its file (null).
using dumpFn = std::function<Status(backup::artifactPipeline* artifact)>;

// A finished dump as the sink takes it.
struct finishedDump {
  const backup::backupExecutionResult& result;
  const std::string& path;  // its file, trimmed
};

struct storedBackup {
  uploadResult stored;
  // A committed chunk manifest is the backup's record: it was the success,
  // and the row counts went before it.
  bool manifestCommitted = false;
};

class backupSink {
 public:
  virtual ~backupSink() = default;
  // Runs `dump`, with the writer of the stored bytes where this sink takes
  // them as they are made.
  virtual void takeDump(const dumpFn& dump) { (void)dump(nullptr); }
  // Whether the dump failed, or never ran, because this sink stopped
  // taking its bytes: store() then reports the sink's failure.
  virtual bool endedTheDump(bool dumpRan, const Status& dumped) const {
    (void)dumpRan;
    (void)dumped;
    return false;
  }
  // Whether the dump file stays where it is (nothing is stored).
  virtual bool keepsDump() const { return false; }
  // Stores the finished dump, or logs and reports why not and gives none.
  virtual std::optional<storedBackup> store(const finishedDump& d) = 0;
};

enum class sinkKind { keptFile, consoleStream, directStream, directFile, consoleFile };

// What the choice depends on.
struct sinkFacts {
  bool upload = false;
  bool dedup = false;
  bool dumpStreams = false;  // backup::dumpStreams of the database
  bool target = false;       // a storage target is offered or imposed
  bool presigned = false;    // ... through a presigned URL
  bool mandatory = false;    // a target is imposed (even one that vanished)
};

sinkKind chooseSinkKind(const sinkFacts& f);

// Asks for the storage target (uploads on only) and builds the sink.
std::unique_ptr<backupSink> chooseSink(runScope& run);

}  // namespace pellomar::agent::road
