// The heartbeat's two bodies, as the agent sends them and the console
// answers: one record each, with the one codec both programs use.
//
// The agent writes agentHeartbeatRequest with writeJSON and the console
// reads it with decodeHeartbeatRequest; the console writes heartbeatResponse
// with writeJSON and the agent reads it with parseHeartbeatResponse. Every
// decoder checks the type of every field it knows (null counts as absent)
// and ignores keys it does not know, so either side may learn a field
// before the other sends it.
//
// AgentConfig is the configuration object of the answer; the console also
// stores it in this form.
//
// Everything here is a pure function of its arguments and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/job_control.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::wire {

// The console reads at most this much of a heartbeat body.
inline constexpr size_t kHeartbeatRequestLimit = 1 << 20;
// The agent reads at most this much of the start-up heartbeat's answer.
inline constexpr size_t kHeartbeatAnswerLimit = 64 * 1024;

// One problem the agent sees on its host ("disk_full", "permission_denied",
// "engine_unreachable", or any other code).
struct heartbeatHealthIssue {
  std::string code;
  std::string message;
  friend bool operator==(const heartbeatHealthIssue&, const heartbeatHealthIssue&) = default;
};

struct agentHeartbeatRequest {
  std::string hostname;
  std::string machine_id;
  std::string database_id;  // left out when empty
  std::string version;
  bool wal_archive_enabled = false;
  std::string wal_archive_error;           // left out when empty
  std::string mysql_binlog_archive_error;  // left out when empty
  std::string run_mode;                    // left out when empty
  std::optional<int64_t> backup_interval_seconds;
  // The agent's limit for one backup (its backup-timeout), so that the
  // console waits that long before it gives up on a backup; left out when
  // absent, and agents before it never send it.
  std::optional<int64_t> backup_timeout_seconds;
  std::string engine_revision;  // left out when empty
  // With discovery_error, present once a discovery has run; the console
  // refuses a count outside 32 bits.
  std::optional<int64_t> discovered_count;
  std::string discovery_error;
  std::vector<heartbeatHealthIssue> health;  // left out when empty
  // A release this agent installed, found unable to keep up its heartbeat
  // and moved back from; sent until a console has accepted a heartbeat that
  // carried it, left out when empty. Consoles before it ignore it.
  std::string rolled_back_from;
  friend bool operator==(const agentHeartbeatRequest&, const agentHeartbeatRequest&) = default;
};
void writeJSON(platform::json::Writer& w, const agentHeartbeatRequest& r);
// The request a body holds, read through kHeartbeatRequestLimit. A body that
// is not one JSON object, or a known field of another type, is an error
// (ErrWrongType for the types).
Result<agentHeartbeatRequest> decodeHeartbeatRequest(std::string_view body);

// The per-agent configuration. Empty, zero and absent values are left out
// of its JSON object.
struct AgentConfig {
  std::string Profile;           // "balanced", "performance", "turbo"; "" = agent default
  int64_t Cores = 0;             // 0..256, 0 = automatic
  int64_t ParallelJobs = 0;      // 0..256, 0 = automatic
  std::string Compression;       // "none", "gzip", "lz4", "zstd"; "" = agent default
  int64_t CompressionLevel = 0;  // 0..9, 0 = the algorithm's default
  std::optional<bool> WALArchive;
  std::map<std::string, std::string> PITRTargets;  // engine key -> database UUID
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The JSON object of `c`: the keys profile, cores, parallel_jobs,
// compression, compression_level, wal_archive, pitr_targets in that order,
// each left out when empty; "{}" when nothing is set.
std::string encodeAgentConfig(const AgentConfig& c);
// The configuration a JSON object holds (at most 1 MiB of text). Unknown
// keys are ignored and null counts as absent, also for one PITR target; a
// value of another type, an integer that is not whole or a document that is
// not an object is an error.
Result<AgentConfig> decodeAgentConfig(std::string_view json);

struct upgradeInstruction {
  std::string target_version;
  std::string channel;
  friend bool operator==(const upgradeInstruction&, const upgradeInstruction&) = default;
};

// Keys are written in ascending order; what is empty or absent is left out.
struct heartbeatResponse {
  bool accepted = false;
  std::string lifecycle_status;
  std::optional<AgentConfig> config;
  // Job UUID text -> control.
  std::map<std::string, jobControl> job_controls;
  // The answer carried the job_controls object (possibly empty): the list of
  // this agent's standing controls.
  bool job_controls_sent = false;
  std::string target_revision;
  std::optional<upgradeInstruction> upgrade;
  // The agent's own key, issued once at first contact.
  std::string agent_key;
  friend bool operator==(const heartbeatResponse&, const heartbeatResponse&) = default;
};
void writeJSON(platform::json::Writer& w, const heartbeatResponse& r);

// Empty bytes: no response and no error. Otherwise the answer must be a JSON
// object whose known keys have their types (null counts as absent); any
// other value fails with "parse heartbeat response: %w".
Result<std::optional<heartbeatResponse>> parseHeartbeatResponse(std::string_view bytes);

// The console's refusal of an agent key that no agent holds any more while
// the identity the request names may register again: its row was deleted,
// or an operator reset its key. Status 401 and the JSON object
// {"error": kRegisterAgainError, "register_again": true}, which any agent
// route may answer. The agent then forgets its key and makes first contact
// with its installation key, which the console checks as it does for a new
// agent (a paused or decommissioned one stays refused).
inline constexpr int kRegisterAgainStatus = 401;
inline constexpr std::string_view kRegisterAgainError = "agent key no longer valid";
std::string encodeRegisterAgain();
// Whether an answer is that refusal: the status, and `register_again` true
// in a JSON object body (the error text is not looked at).
bool isRegisterAgain(int status, std::string_view body);

}  // namespace pellomar::wire
