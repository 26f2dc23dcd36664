// The rules every console job that an agent claims and settles shares
// (restores into a new database, table-level restores), one table each.
//
// A job is "pending" until an agent of its tenant claims it, which marks it
// "running" and records the agent as its claimant; only the claimant
// settles it, and only while it runs. A job goes only to an agent its
// database allows: one bound to that agent or to none (only to none for a
// claim without an agent); a job without a database row is never handed
// out. Concurrent claims take different jobs or none (the candidate row is
// locked and locked rows are skipped). A claim keeps the agent's token; the
// agent asking again with the token of a job it still runs is handed that
// job again and nothing new, since its first answer never arrived.
//
// Every table of such jobs has the columns id, tenant_id, database_id,
// status, created_at, claimed_at, completed_at, updated_at, claimed_by and
// claim_token. The statements are built from the caller's constant table
// name and column list, never from input, and bind every value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::agentjobs {

// A missing row as what it means to the caller; pg::ErrNoRows stays its
// cause.
Error noRow(const Sentinel& meaning);

// The claim ($1 the tenant, $2 the agent, $3 the token; empty: none) over
// `table`, answering `columns` of the job handed out, each written with
// the prefix "c.", and what `join` (joined to the job as "c") adds.
std::string claimStatement(std::string_view table, std::string_view columns, std::string_view join = "");

// The settlement of the running job $2 of the tenant $1 claimed by the
// agent $3 (never an empty one): `assignments` and both completion times
// set. It changes no row when there is no such job.
std::string settleStatement(std::string_view table, std::string_view assignments);

// The tenant's ($1) newest jobs, at most $2, with $3 (a uuid[] text, NULL:
// any) the databases they must be of.
std::string listStatement(std::string_view table, std::string_view columns);
// A list's length: `limit`, or 20 when it is 0 or less.
int64_t listLimit(int limit);

// The JSON field of an optional column, left out when absent (a present 0
// is written); times as RFC 3339 with fractional seconds.
void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<platform::id::UUID>& v);
void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<TimePoint>& v);
void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<int64_t>& v);
void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<int32_t>& v);

}  // namespace pellomar::agentjobs
