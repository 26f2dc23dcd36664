// What every verification restore shares: the gate that lets a database be
// verified once in 20 hours after a backup and drilled by one drill at a
// time, the names of throwaway databases, and the ledger of the throwaway
// databases this agent created.
//
// Throwaway names are "verify_", the database name with every character
// outside [0-9A-Za-z_] made "_" and cut so that the name stays within 63
// bytes, "_" and the Unix time in nanoseconds. The ledger ("verify-ledger"
// in the agent's instance directory) holds engine and hex-encoded name of
// each one from just before its CREATE DATABASE to its drop, flushed to
// disk each time, so the start-up sweep drops only what this agent left
// behind. All of it is safe from several threads.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::verify {

inline constexpr Duration kVerifyInterval = base::kHour * 20;

// True, recording `now` as the start, when the database's last
// post-backup verification began at least 20 hours before `now` (or never);
// `requested` (a restore test the console asked for) always passes.
bool tryAcquireVerify(const std::string& database, TimePoint now, bool requested = false);
bool tryAcquireVerifyDrill(const std::string& database);
void releaseVerifyDrill(const std::string& database);

std::string verifyTargetName(std::string_view database, TimePoint now);
// Whether `name` has the form verifyTargetName gives.
bool isVerifyTargetName(std::string_view name);
// The dump path with ".verify" before its backup extension.
std::string verifyDecPath(const std::string& dumpPath);

// The engine families of the ledger.
inline constexpr std::string_view kLedgerPostgres = "postgres";
inline constexpr std::string_view kLedgerMySQL = "mysql";

// The ledger's path: "verify-ledger" in the instance directory.
Result<std::string> verifyLedgerPath(const link::AgentClient& a);
// Records the name before it is created: "verify ledger: %v".
Status ledgerAdd(const link::AgentClient& a, std::string_view engine, std::string_view name);
// Removes names (after their drop); failures are logged.
void ledgerRemove(const link::AgentClient& a, std::string_view engine, const std::set<std::string>& names);
Result<std::set<std::string>> ledgerNames(const link::AgentClient& a, std::string_view engine);

}  // namespace pellomar::agent::verify
