// Store: the console's table-level restores to a point in time
// (`table_pitr_jobs`). A request is stored as a pending job; an agent of
// the tenant claims it (a job of a database bound to that agent or to
// none), which records the agent as the claimant; only the claimant
// completes it, and only while it runs. A running job whose agent never
// reports is ended by ReapStaleJobs. A database has at most one pending or
// running job (a unique index).
//
// Agents that ask for such jobs are noted (NotePoll); the console accepts
// requests only while one of the tenant has asked recently (AgentPolledSince).
//
// The store holds the pool only; any number of requests use one at once.
// Concurrent claims take different jobs or none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::tablepitr {

using platform::base::Context;
using platform::id::UUID;

struct TableRef {
  std::string Schema;
  std::string Table;
  bool operator==(const TableRef&) const = default;
};

// "new_table", "separate_db", "sql_dump".
using Destination = std::string;
// "pending", "running", "success", "failed", "timed_out".
using JobStatus = std::string;

// One row of table_pitr_jobs.
struct Job {
  UUID ID;
  UUID TenantID;
  std::optional<UUID> DatabaseID;  // none once the database row is gone
  std::string DatabaseName;
  std::string Engine;
  TimePoint TargetTime{};
  std::vector<TableRef> Tables;
  std::string Destination;  // a Destination value
  std::string TargetName;
  bool Overwrite = false;
  JobStatus Status;
  std::string ErrorMessage;
  std::optional<int32_t> TableCount;
  std::optional<int64_t> TotalRows;
  std::string AuditSummary;  // raw JSON as the agent sent it; empty: none
  TimePoint CreatedAt{};
  std::optional<TimePoint> ClaimedAt;
  std::optional<TimePoint> CompletedAt;
  TimePoint UpdatedAt{};
  std::string ClaimedBy;  // the agent identity of the claim; empty before
};

// The job's JSON form, the token API's list entry: every field under its
// column's name, the optional ones left out when absent, the audit summary
// as stored, times as RFC 3339 with fractional seconds, the claimant left
// out.
void writeJobJSON(platform::json::Writer& j, const Job& job);
// The tables as a JSON array of {"schema", "table"}.
void writeTables(platform::json::Writer& j, const std::vector<TableRef>& tables);

// A claimed job whose agent has not reported for this long is given up
// (the job watchdog's pass): the agent's own 6-hour limit and a grace.
inline constexpr Duration kStaleClaimAge = std::chrono::hours(6) + std::chrono::minutes(30);

inline constexpr Sentinel ErrJobNotRunning{"table_pitr job not found, not owned by tenant, or not in running state",
                                           platform::base::Code::FailedPrecondition};
// What a missing row means to the callers of each read; the error's cause
// is pg::ErrNoRows.
inline constexpr Sentinel ErrNoJobToClaim{"no table_pitr job to hand out", platform::base::Code::NotFound};
inline constexpr Sentinel ErrJobNotFound{"table_pitr job not found", platform::base::Code::NotFound};

class Store {
 public:
  // `clock` stamps the jobs Create makes and the agents' polls; it must
  // outlive the store.
  explicit Store(platform::pg::Pool pool, const Clock& clock = real_clock()) : pool_(std::move(pool)), clock_(&clock) {}

  // Stores `job` as a new pending job (fresh random id, both times from one
  // reading of the clock). A database that has a pending or running job
  // fails with pg::ErrUniqueViolation inside. "marshal tables: %w",
  // "insert table_pitr_job: %w".
  Result<Job> Create(const Context& ctx, Job job) const;
  // Hands out the oldest pending job of the tenant that `agent` may run (of
  // a database bound to it or to none; only to none for an empty `agent`;
  // never a job whose database is gone) and marks it running, claimed by
  // `agent`. Nothing to hand out: ErrNoJobToClaim. The job keeps
  // `token` (empty: none); a claim of `agent` with the token of a job it
  // still runs is handed that job again and nothing new, since its first
  // answer never arrived.
  Result<Job> Claim(const Context& ctx, const UUID& tenant, std::string_view agent, std::string_view token = "") const;
  // Claim's statement ($1 the tenant, $2 the agent, $3 the token), for
  // measuring it alone.
  static const char* claimStatement();
  // Ends the running job `job` of the tenant that `agent` claimed with
  // `status`, the error text, the counts and the raw audit summary (NULL
  // where absent or empty). Nothing changed: ErrJobNotRunning. "complete
  // table_pitr_job: %w".
  Status Complete(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agent,
                  std::string_view status, std::string_view errorMessage, std::optional<int32_t> tableCount,
                  std::optional<int64_t> totalRows, std::string_view auditSummary) const;
  // The tenant's job; none: ErrJobNotFound.
  Result<Job> Get(const Context& ctx, const UUID& tenant, const UUID& job) const;
  // The tenant's newest jobs, at most `limit` (20 when 0 or less); with
  // `databases`, the newest of those databases only, so that a member's
  // scope narrows the list before it is cut. "list
  // table_pitr_jobs: %w", "scan table_pitr_job: %w", "unmarshal tables: %w".
  Result<std::vector<Job>> List(const Context& ctx, const UUID& tenant, int limit,
                                const std::optional<std::vector<UUID>>& databases = std::nullopt) const;
  // The same for one database (10 when 0 or less). "list table_pitr_jobs by
  // db: %w".
  Result<std::vector<Job>> ListByDatabase(const Context& ctx, const UUID& tenant, const UUID& database,
                                          int limit) const;
  // Whether the database has a pending or running job. "check active
  // table_pitr_job: %w".
  Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const;
  // Every running job of any tenant claimed longer than `age` ago becomes
  // failed with "agent did not report completion within <age>"; the count.
  // "reap stale table_pitr_jobs: %w".
  Result<int64_t> ReapStaleJobs(const Context& ctx, Duration age) const;

  // Notes that the agent `agent` of the tenant asked for jobs now (by the
  // clock); nothing for an agent without a row. "note table_pitr poll: %w".
  Status NotePoll(const Context& ctx, const UUID& tenant, std::string_view agent) const;
  // Whether an agent of the tenant asked for jobs within `window` before now
  // (by the clock). "check table_pitr agents: %w".
  Result<bool> AgentPolledSince(const Context& ctx, const UUID& tenant, Duration window) const;

 private:
  mutable platform::pg::Pool pool_;
  const Clock* clock_;
};

}  // namespace pellomar::tablepitr
