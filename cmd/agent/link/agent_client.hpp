// AgentClient: the agent's central object, one per process. main() builds
// it after the options are settled (the start values are those of the
// daemon's start-up); every part of the agent reaches the options, the
// console, the console's pushed configuration, the job tracker and the
// archive supervisors through it.
//
// It is a record: the operations on it are free functions in the headers
// of the concerns that own them (client, heartbeat, the daemon, ...), each
// taking an AgentClient&. Fields written only before the first background
// task starts (cfg, client, hostname, machineID, runMode, the encryption,
// upgradeKey, the references) are read freely afterwards; every field that
// changes later names the lock that guards it or is atomic. The referenced
// objects guard themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/shared_mutex.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::http {
class Client;
}
namespace pellomar::crypto {
class Encryption;
}
namespace pellomar::agent::dbclient {
struct ToolEnvironment;
}

namespace pellomar::agent::link {

// Built by the concerns that own them.
class consoleConfigStore;
class activeJobTracker;
struct cachedTarget;
class walArchiveSupervisor;
class mysqlBinlogSupervisor;
struct upgradeMonitor;

// Where the agent's own key (issued by the console at first contact) is
// kept. store() makes the key durable before it returns; only then may the
// caller send it. Safe to use from several threads.
class AgentKeyStore {
 public:
  virtual ~AgentKeyStore() = default;
  // The key in force; empty before the console issued one.
  virtual std::string current() const = 0;
  // Keeps `key` durably and makes it the key in force; on an error the key
  // in force is unchanged.
  virtual Status store(const std::string& key) = 0;
  // Forgets `key` durably when it is the key in force, and answers true;
  // another key in force (stored meanwhile) stays, and the answer is false.
  // On an error the key in force is unchanged.
  virtual Result<bool> forget(const std::string& key) = 0;
};

struct AgentClient {
  AgentClient() = default;
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  Config cfg;
  // One client for every console request (newConsoleClient): no overall
  // timeout, each request carries its own deadline; the stall limit ends a
  // request on a link that stopped moving.
  std::shared_ptr<platform::http::Client> client;
  std::string hostname = "unknown";
  // The trimmed machine-id option, else /etc/machine-id, else
  // /var/lib/dbus/machine-id; may be empty.
  std::string machineID;
  std::string runMode = "daemon";  // or "once"

  // The storage target last fetched from the console, and whether a claimed
  // target must be used without falling back to the console.
  mutable std::mutex storageTargetMu;
  std::shared_ptr<const cachedTarget> cachedStorageTarget;  // guarded by storageTargetMu
  bool claimTargetMandatory = false;                        // guarded by storageTargetMu

  // Scheduled backups hold it shared, an on-demand backup exclusively; a
  // waiting on-demand backup holds back the cycle's next database.
  platform::base::WriterPreferringMutex backupExclusive;

  mutable std::mutex knownDBsMu;
  std::vector<DatabaseInfo> knownDBs;  // guarded by knownDBsMu

  // Claims and serves at most one on-demand backup request for one of the
  // databases given; set at start by the backup road, before any task
  // runs. Null: no request is ever claimed.
  std::function<void(const Context&, const std::vector<DatabaseInfo>&)> serveBackupRequest;

  std::mutex coldStartMu;
  std::map<std::string, TimePoint> coldStartAt;  // guarded by coldStartMu

  std::shared_ptr<consoleConfigStore> consoleConfig;
  bool localBackupWorkersSet = false;
  std::shared_ptr<activeJobTracker> jobTracker;
  std::shared_ptr<walArchiveSupervisor> walArchive;
  // Whether a PostgreSQL server is configured for this agent (PGHOST set or
  // the default socket present), taken at start: the console's archive
  // toggle starts WAL archiving only then.
  bool postgresServerConfigured = true;
  std::shared_ptr<mysqlBinlogSupervisor> mysqlBinlog;
  // Whether a MySQL or MariaDB server is configured for this agent
  // (MYSQL_HOST or MYSQL_SOCKET set, or the default socket present), taken
  // at start: the binlog archiver starts only then.
  bool mysqlServerConfigured = true;

  // Key provider (kmsProvider, kmsKeyID) or pre-shared key; never null once
  // start-up has built it.
  std::shared_ptr<const crypto::Encryption> encryption;

  // Written by discovery, read by heartbeats: one lock for the pair.
  mutable std::mutex discoveryMu;
  int64_t lastDiscoveryCount = -1;  // guarded by discoveryMu; -1 before the first
  std::string lastDiscoveryError;   // guarded by discoveryMu

  std::string upgradeKey;  // PELLOMAR_UPGRADE_KEY at start, untrimmed

  // This instance's mark in the names of the scratch files it makes
  // (workdir::scratchName), so that its start-up sweep knows them from
  // another instance's; empty: unmarked names. Set at start.
  std::string scratchTag;
  std::atomic<bool> upgradeInProgress{false};
  // Installed at start, before the first heartbeat, when a marker is found.
  std::shared_ptr<link::upgradeMonitor> upgradeMonitor;
  // Also serialises the writes of the rollback record (upgrade_check.hpp).
  std::mutex upgradeMu;
  std::string preSwapExePath;  // guarded by upgradeMu
  // The program file the upgrade replaces; empty: the running program's.
  std::string programPath;
  // How an upgrade or a revert ends the process; null: at once with the
  // status given.
  std::function<void(int status)> exitProcess;

  // The environment and install roots the database client programs run
  // with, taken at start (cmd/agent/dbclient/tool_env.hpp).
  std::shared_ptr<const dbclient::ToolEnvironment> tools;

  // The agent's own key, sent as X-Agent-Key once it exists.
  std::shared_ptr<AgentKeyStore> agentKey;

  // The process context: cancelled at shutdown (SIGINT, SIGTERM), so every
  // request, retry wait and job derived from it ends then.
  Context processContext = Context::background();
};

}  // namespace pellomar::agent::link
