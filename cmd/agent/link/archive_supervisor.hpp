// The two archive supervisors of the agent, one of each per process: the
// PostgreSQL WAL archiver and the MySQL/MariaDB binlog archiver. Each runs
// at most one archiver, for one console database, as a background task
// bound to the process context; the heartbeat starts, stops and retargets
// them as the console's configuration says, and reports their last error.
//
// The archiver itself is handed in when the supervisor is made (the
// point-in-time recovery code provides it); it runs until its context ends
// and returns the error that stopped it, or success when it was stopped.
// Without an archiver, start() records at once that archiving is not
// available and the supervisor stays idle.
//
// All operations are safe to call from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

// Runs the archiver for `databaseID` until `ctx` is done.
using ArchiverFn = std::function<Status(const Context& ctx, const std::string& databaseID)>;

class archiveSupervisor {
 public:
  virtual ~archiveSupervisor();
  archiveSupervisor(const archiveSupervisor&) = delete;
  archiveSupervisor& operator=(const archiveSupervisor&) = delete;

  // Starts the archiver for `databaseID` unless one already runs (for any
  // id).
  void start(const std::string& databaseID);
  // Cancels a running archiver (and, for WAL, drops the replication slot).
  virtual void stop();
  // The console's switch. Off stops the archiver and is remembered until
  // the console switches it on again or an archiver is started: the
  // operator's switch outranks the agent's own wal-archive option, so what
  // the agent reports and what it starts at service start-up follow it.
  void switchOff();
  void switchOn();
  bool switchedOff() const;
  // Running for another id: stop, wait until it has ended (10 ms steps, at
  // most 200), then start for `databaseID`. Running for that id: nothing.
  void retarget(const std::string& databaseID);

  bool isRunning() const;
  std::string lastError() const;
  void setLastError(std::string text);
  // The database being archived (the last one started).
  std::string databaseID() const;

 protected:
  archiveSupervisor(std::string_view tag, Context parent, ArchiverFn archiver);
  // Takes the cancel operation and the running mark; true when it was
  // running (and is cancelled now).
  bool cancelRunning();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class walArchiveSupervisor final : public archiveSupervisor {
 public:
  // `dropSlot` drops the replication slot after a running archiver was
  // stopped (may be empty); stop() waits for the run to end first (10 ms
  // steps, at most 20 s).
  walArchiveSupervisor(Context parent, ArchiverFn archiver, std::function<void()> dropSlot = {});
  void stop() override;

 private:
  std::function<void()> dropSlot_;
};

class mysqlBinlogSupervisor final : public archiveSupervisor {
 public:
  mysqlBinlogSupervisor(Context parent, ArchiverFn archiver);
};

}  // namespace pellomar::agent::link
