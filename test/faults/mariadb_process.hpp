// A MariaDB server of one test's own (mariadbd on loopback, data in a
// directory of its own), for a test that kills the customer MariaDB under
// a running system: the servers of scripts/test-services are shared by a
// suite's tests and must never be killed by one. A server started again
// after a kill recovers what the killed one had committed, on the same
// port.
//
//   auto db = MariadbProcess::start();
//   (*db)->port();                         // root without a password
//   (*db)->kill();  (*db)->start_again();  // a crash and a restart
//   (*db)->log_binlogs();                  // from now on, as under point-in-time recovery
//
//   auto kept = MariadbProcess::open(dir);   // on a data directory made elsewhere
//   (*kept)->stop();                         // shut down cleanly; the data stays
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::faults {

using platform::base::Result;
using platform::base::Status;

class MariadbProcess {
 public:
  static Result<std::unique_ptr<MariadbProcess>> start();
  // A server on the existing data directory `datadir` (a restored copy, as
  // an operator starts one on it), with its socket, log and temporary
  // files in a directory of its own; returns once it answers. Only that
  // directory goes with the object.
  static Result<std::unique_ptr<MariadbProcess>> open(const std::string& datadir);
  ~MariadbProcess();
  MariadbProcess(const MariadbProcess&) = delete;
  MariadbProcess& operator=(const MariadbProcess&) = delete;

  int port() const { return port_; }
  // SIGKILL, and the process reaped.
  Status kill();
  // The same port and data; returns once it answers.
  Status start_again();
  // An administrative shutdown, and its end waited for.
  Status stop();
  // Stops the server and starts it again writing row-based binary logs
  // ("binlog.NNNNNN" in data_dir()) with strict GTIDs, as a server under
  // point-in-time recovery must; every later start keeps them on.
  Status log_binlogs();
  // Where the server keeps its data, its binary logs among them.
  std::string data_dir() const { return datadir_; }

 private:
  MariadbProcess() = default;
  // A fresh directory of the server's own, given to the account it runs
  // as.
  Status makeOwnDir();
  std::string dir_, datadir_;
  int port_ = 0;
  bool asRoot_ = false;  // run as the "mysql" user, which mariadbd needs under root
  bool binlogs_ = false;
  std::optional<platform::proc::Process> proc_;
};

}  // namespace pellomar::faults
