// The agent's self-upgrade with rollback. A heartbeat answer may offer a
// target version; the agent then downloads the program, the checksum
// manifest and its Ed25519 signature from the console, accepts the program
// only when the signature verifies under PELLOMAR_UPGRADE_KEY, the signed
// manifest pins exactly the offered version and the program's SHA-256
// matches it, moves the running program file aside (".prev"), puts the new
// one in its place and exits with status 0 for the service manager to start
// it. A marker beside the program (".upgrade-marker") tells the next start
// to watch its heartbeats: the first success confirms the upgrade, the
// third failure (every start with a marker present counts as one) moves the
// kept file back and exits again. Before it does, it notes the release it
// gives up (".rolled-back" beside the program): the program it goes back to
// tells the console in its next heartbeat, and installs that release again
// only once the console has offered another one.
//
// Threads: offers and verdicts come on whichever task sends a heartbeat;
// the upgrade runs in its own background task, at most one at a time
// (AgentClient::upgradeInProgress); the monitor's mutex serialises the
// verdicts, and a revert, with its exit, runs while it is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/wire/agent_files.hpp"

namespace pellomar::agent::link {

struct AgentClient;
struct heartbeatResponse;

// A monitor gives up on a new program after this many failed heartbeats.
inline constexpr int kUpgradeRevertThreshold = 3;
inline constexpr std::string_view upgradeArch = "amd64";

// Looks at the upgrade offer of a heartbeat answer.
void checkUpgradeFromHeartbeat(AgentClient& a, const heartbeatResponse& resp);
// Counts a heartbeat that succeeded (true) or failed (false).
void checkUpgradeRevert(AgentClient& a, bool success);
// At start: a marker left by a swap installs the monitor, after counting
// this start as one failure (so a program that dies before its first
// heartbeat is reverted on its third start).
void startUpgradeMonitorFromMarker(AgentClient& a);

// The release the agent moved back from, as the rollback record holds it.
// Empty: none, or one this program runs itself.
std::string rollbackToReport(const AgentClient& a);
// A heartbeat that reported `version` was accepted: the record says so, so
// that later heartbeats leave it out.
void rollbackReported(AgentClient& a, const std::string& version);

// The watch over a freshly swapped program.
struct upgradeMonitor {
  std::mutex mu;
  bool active = false;         // guarded by mu
  std::string prevBinaryPath;  // fixed at construction
  std::string targetVersion;   // the release watched; fixed at construction
  int revertThreshold = kUpgradeRevertThreshold;
  int consecutiveFails = 0;  // guarded by mu
};

using upgradeMarker = wire::upgradeMarker;

// The release a revert gave up, and whether a console has been told.
using rolledBackRelease = wire::rolledBackRelease;

struct upgradeDownload {
  std::string dir, binaryPath, sha256sumsPath, sigPath;
};

// The upgrade task's steps, for the task and its tests.
Result<std::string> upgradeExePath(const AgentClient& a);
Status runUpgrade(AgentClient& a, const std::string& targetVersion, const std::string& channel);
Result<upgradeDownload> downloadUpgradeArtifacts(AgentClient& a, const std::string& version, std::string_view arch);
Status upgradeHTTPGet(AgentClient& a, const std::string& path, const std::string& destination, Duration timeLimit);
Result<std::string> parseEd25519PublicKey(std::string_view hex);
Status verifySHA256SUMSSignature(const std::string& key, const std::string& sumsPath, const std::string& sigPath);
Status verifyBinaryChecksum(const std::string& binaryPath, const std::string& sumsPath, std::string_view name,
                            std::string_view os, std::string_view arch);
Result<std::string> parseChecksumForFile(const std::string& sumsPath, std::string_view name, std::string_view os,
                                         std::string_view arch);
Result<std::string> swapToNewBinary(AgentClient& a, const std::string& newPath);
Status revertBinary(AgentClient& a, const std::string& prevPath);

Result<std::string> upgradeMarkerPath(const AgentClient& a);
Status writeUpgradeMarker(AgentClient& a, const std::string& prevPath, const std::string& targetVersion, int failures);
Result<upgradeMarker> readUpgradeMarker(const AgentClient& a);
void removeUpgradeMarker(const AgentClient& a);
bool upgradeMarkerActive(const AgentClient& a);
void persistUpgradeFailures(AgentClient& a, int n);
// The record beside the program; none when there is none or it cannot be
// read.
std::optional<rolledBackRelease> readRolledBack(const AgentClient& a);
Status writeRolledBack(const AgentClient& a, const rolledBackRelease& r);
// Ends the process with status 0 (AgentClient::exitProcess in tests).
void exitAfterUpgrade(AgentClient& a);

}  // namespace pellomar::agent::link
