/*
 * Builds the SQL texts with which agents' jobs are claimed, settled and listed, and writes
 * optional columns as JSON fields. The builders only join strings; the caller runs the statement
 * and binds its numbered parameters. A claim turns a pending row into a running one and stores the
 * agent in claimed_by, and the settlement matches on those two columns, so it takes effect only
 * after a claim by the same agent.
 */
#include "internal/agentjobs/agent_jobs.hpp"

#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::agentjobs {

namespace {

// Joins the parts as they are, without quoting or escaping, so each part must already be valid SQL
// text.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

Error noRow(const Sentinel& meaning) {
  return Error::wrap(std::string(meaning.text), Error(platform::pg::ErrNoRows), meaning);
}

// At most one branch yields a row: a hit in "again" leaves "candidate" empty, and with it
// "claimed". PostgreSQL runs all parts of a WITH on one snapshot, so the new values of a fresh
// claim can be read only through RETURNING, which is why "taken" unites that result with the row
// found by "again".
std::string claimStatement(std::string_view table, std::string_view columns, std::string_view join) {
  // A token already on a job this agent runs is a claim asked again after
  // its answer was lost: that job is handed out again, and nothing new.
  return cat(
      {"WITH again AS ("
       "  SELECT j.id FROM ",
       table,
       " j"
       "  WHERE j.tenant_id = $1 AND j.status = 'running' AND $3::text <> '' AND $2::text <> ''"
       "    AND j.claimed_by = $2::text AND j.claim_token = $3::text"
       "  LIMIT 1"
       "), candidate AS ("
       "  SELECT j.id FROM ",
       table,
       " j"
       "  JOIN databases d ON d.tenant_id = j.tenant_id AND d.id = j.database_id"
       "  WHERE j.tenant_id = $1 AND j.status = 'pending' AND NOT EXISTS (SELECT 1 FROM again)"
       "    AND (COALESCE(d.agent_id, '') = '' OR ($2::text <> '' AND d.agent_id = $2::text))"
       "  ORDER BY j.created_at ASC LIMIT 1"
       "  FOR UPDATE OF j SKIP LOCKED"
       "), claimed AS ("
       "  UPDATE ",
       table,
       " j SET status = 'running', claimed_at = now(), updated_at = now(),"
       "    claimed_by = $2::text, claim_token = NULLIF($3::text, '')"
       "  FROM candidate WHERE j.id = candidate.id"
       "  RETURNING j.*"
       "), taken AS ("
       "  SELECT * FROM claimed"
       "  UNION ALL SELECT j.* FROM ",
       table,
       " j JOIN again ON again.id = j.id"
       ") "
       "SELECT ",
       columns, " FROM taken c ", join});
}

// `assignments` must not be empty, because a comma follows it, and its own parameters start at $4.
std::string settleStatement(std::string_view table, std::string_view assignments) {
  return cat({"UPDATE ", table, " SET ", assignments,
              ", completed_at = now(), updated_at = now()"
              " WHERE tenant_id = $1 AND id = $2 AND status = 'running' AND claimed_by = $3 AND $3 <> ''"});
}

// An empty array in $3 matches no database, unlike NULL.
std::string listStatement(std::string_view table, std::string_view columns) {
  return cat({"SELECT ", columns, " FROM ", table,
              " WHERE tenant_id = $1"
              " AND ($3::uuid[] IS NULL OR database_id = ANY($3::uuid[]))"
              " ORDER BY created_at DESC LIMIT $2"});
}

// 0 and -5 give 20, while 500 stays 500.
int64_t listLimit(int limit) { return limit <= 0 ? 20 : limit; }

void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<platform::id::UUID>& v) {
  if (v) j.field(key, v->str());
}

void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<TimePoint>& v) {
  if (v) j.field(key, platform::text::format_rfc3339_nano(*v));
}

void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<int64_t>& v) {
  if (v) j.field(key, *v);
}

void writeOptional(platform::json::Writer& j, std::string_view key, const std::optional<int32_t>& v) {
  if (v) j.field(key, static_cast<int64_t>(*v));
}

}  // namespace pellomar::agentjobs
