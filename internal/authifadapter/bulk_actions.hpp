// The records of a bulk action over many databases of one tenant (pause,
// resume, fixed backup hour, immediate backup) and its per-agent budget;
// Service::BulkDatabaseAction runs one. Every database gets an outcome of
// its own; only an unknown action, an empty selection or a missing acting
// user fail the whole call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// "pause", "resume", "backup_now" or "set_schedule".
struct BulkAction {
  std::string value;
  // Exactly one of the four, byte for byte.
  bool Valid() const;
};

// One database's outcome: Status "queued", "deferred", "skipped" or
// "failed" with a German reason; JobID and JobType for a queued backup.
struct BulkDBResult {
  UUID DatabaseID;
  std::string DatabaseName;  // empty when the database was not loaded
  std::string Status;
  std::string Reason;
  std::string JobID;
  std::string JobType;
};

struct BulkActionResult {
  std::string Action;
  std::vector<BulkDBResult> Results;  // in the de-duplicated input order
  int64_t Queued = 0, Deferred = 0, Skipped = 0, Failed = 0;
};

// The JSON object of a result: action, results (database_id,
// database_name, status, reason/job_id/job_type left out when empty),
// queued, deferred, skipped, failed.
std::string encodeBulkActionResult(const BulkActionResult& r);

inline constexpr Sentinel ErrBulkNoDatabasesSelected{"bulk: no databases selected", Code::InvalidArgument};
// More distinct databases than one call may name.
inline constexpr Sentinel ErrBulkTooManyDatabases{"bulk: too many databases", Code::InvalidArgument};
// At most this many distinct databases per call.
inline constexpr size_t kBulkMaxDatabases = 500;

// How many immediate backups one call may queue for an agent: its
// configured parallel jobs (1 to 256; above 256 is 256), else 4.
int64_t bulkAgentParallelism(const Result<AgentConfig>& config);

}  // namespace pellomar::authifadapter
