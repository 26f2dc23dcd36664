/*
 * Keeps the rows of table_pitr_jobs and moves them through their states. Create inserts a pending
 * job, Claim hands one to an agent, Complete records its outcome, and ReapStaleJobs fails running
 * jobs that were claimed too long ago. Claim and the job reads share one column list and scanJob,
 * so the two must change together. NotePoll and AgentPolledSince work on a timestamp in the agents
 * table instead, which tells whether an agent has lately asked for work. Times written by Create
 * and NotePoll come from the store's clock, those written by ReapStaleJobs from the database.
 */
#include "internal/tablepitr/store.hpp"

#include <nlohmann/json.hpp>

#include "internal/agentjobs/agent_jobs.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/array.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::tablepitr {

namespace pg = platform::pg;
using platform::base::errorf;

namespace {

using agentjobs::noRow;
using agentjobs::writeOptional;

// The order is the one scanJob reads in. `t` must be a string literal, because it is joined to its
// neighbours at compile time: "c." gives "c.id, c.tenant_id, ..." and "" gives the bare names. The
// two ::text casts let scanJob take the JSON columns as strings.
#define PLM_TPJ_COLUMNS(t)                                                                                           \
  t "id, " t "tenant_id, " t "database_id, " t "database_name, " t "engine, " t "target_time, " t "tables::text, " t \
    "destination, " t "target_name, " t "overwrite, " t "status, " t "error_message, " t "table_count, " t           \
    "total_rows, " t "audit_summary::text, " t "created_at, " t "claimed_at, " t "completed_at, " t "updated_at, " t \
    "claimed_by"

// The stored array; an entry that is no object, or a key that is no text,
// is refused rather than guessed at.
Result<std::vector<TableRef>> decodeTables(std::string_view text) {
  auto doc = platform::json::parse(text, 64 << 20);
  if (!doc.ok()) return doc.error();
  if (!doc->is_array()) return Error("tables is not an array");
  std::vector<TableRef> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    if (!e.is_object()) return Error("table entry is not an object");
    TableRef t;
    // A key that is absent or null leaves its field empty: {"table": "orders"} decodes to an empty
    // Schema and the Table "orders".
    for (auto [key, field] : {std::pair{"schema", &t.Schema}, std::pair{"table", &t.Table}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return errorf("table entry %s is not a string", key);
      *field = it->get<std::string>();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// "scan table_pitr_job: %w" for a row that does not read, "unmarshal
// tables: %w" for a stored list that does not decode.
Status scanJob(const pg::Row& r, Job& j) {
  // These two columns need a conversion, so they are read into locals: the table list is decoded,
  // and the summary may be NULL.
  std::string tables;
  std::optional<std::string> summary;
  // The targets are matched by position with PLM_TPJ_COLUMNS; a column added there needs its
  // target at the same place here.
  Status st = r.scan(j.ID, j.TenantID, j.DatabaseID, j.DatabaseName, j.Engine, j.TargetTime, tables, j.Destination,
                     j.TargetName, j.Overwrite, j.Status, j.ErrorMessage, j.TableCount, j.TotalRows, summary,
                     j.CreatedAt, j.ClaimedAt, j.CompletedAt, j.UpdatedAt, j.ClaimedBy);
  if (!st.ok()) return errorf("scan table_pitr_job: %w", st.error());
  // NULL and empty become the same here, and writeJobJSON then leaves the field out. Complete does
  // the reverse and stores an empty summary as NULL.
  j.AuditSummary = summary.value_or("");
  auto decoded = decodeTables(tables);
  if (!decoded.ok()) return errorf("unmarshal tables: %w", decoded.error());
  j.Tables = std::move(*decoded);
  return Status();
}

Result<std::vector<Job>> scanJobs(const pg::Rows& rows) {
  std::vector<Job> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) {
    Job j;
    // One row that does not read fails the whole list; the jobs read before it are dropped, not
    // returned as a partial answer.
    PLM_TRY(scanJob(rows[i], j));
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Serves both the stored column and the job's JSON. The key names must stay those decodeTables
// looks up: it treats an unknown name as a missing key, so a rename would quietly read back as
// empty fields.
void writeTables(platform::json::Writer& j, const std::vector<TableRef>& tables) {
  j.begin_array();
  for (const TableRef& t : tables) {
    j.begin_object();
    j.field("schema", t.Schema);
    j.field("table", t.Table);
    j.end_object();
  }
  j.end_array();
}

void writeJobJSON(platform::json::Writer& j, const Job& job) {
  j.begin_object();
  j.field("id", job.ID.str());
  j.field("tenant_id", job.TenantID.str());
  writeOptional(j, "database_id", job.DatabaseID);
  j.field("database_name", job.DatabaseName);
  j.field("engine", job.Engine);
  j.field("target_time", platform::text::format_rfc3339_nano(job.TargetTime));
  j.key("tables");
  writeTables(j, job.Tables);
  j.field("destination", job.Destination);
  j.field("target_name", job.TargetName);
  j.field("overwrite", job.Overwrite);
  j.field("status", job.Status);
  j.field("error_message", job.ErrorMessage);
  writeOptional(j, "table_count", job.TableCount);
  writeOptional(j, "total_rows", job.TotalRows);
  if (!job.AuditSummary.empty()) {
    j.key("audit_summary");
    // The summary is already JSON text from the database, so it is inserted as it is; field()
    // would turn it into a quoted string. The test for empty keeps the key from being written
    // without a value.
    j.raw(job.AuditSummary);
  }
  j.field("created_at", platform::text::format_rfc3339_nano(job.CreatedAt));
  writeOptional(j, "claimed_at", job.ClaimedAt);
  writeOptional(j, "completed_at", job.CompletedAt);
  j.field("updated_at", platform::text::format_rfc3339_nano(job.UpdatedAt));
  j.end_object();
}

// Works on its own copy of the job: id, both timestamps, status and error message are set here
// whatever the caller put in them, and the other fields are kept. The returned job carries the
// values the row was inserted with.
Result<Job> Store::Create(const Context& ctx, Job job) const {
  platform::json::Writer tables;
  writeTables(tables, job.Tables);
  auto encoded = tables.finish();
  if (!encoded.ok()) return errorf("marshal tables: %w", encoded.error());
  auto id = UUID::random();
  if (!id.ok()) return errorf("insert table_pitr_job: %w", id.error());
  job.ID = *id;
  // One clock reading serves both columns, so a job that was never touched has equal created_at
  // and updated_at.
  job.CreatedAt = job.UpdatedAt = clock_->now();
  job.Status = "pending";
  job.ErrorMessage.clear();
  // Twelve arguments fill fourteen columns: error_message is the literal '' and $12 is used for
  // both timestamps.
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO table_pitr_jobs (id, tenant_id, database_id, database_name, engine,"
                             " target_time, tables, destination, target_name, overwrite, status, error_message,"
                             " created_at, updated_at)"
                             " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9, $10, $11, '', $12, $12)",
                             job.ID, job.TenantID, job.DatabaseID, job.DatabaseName, job.Engine, job.TargetTime,
                             *encoded, job.Destination, job.TargetName, job.Overwrite, job.Status, job.CreatedAt);
  if (!n.ok()) return errorf("insert table_pitr_job: %w", n.error());
  return job;
}

// The text is built on the first call and lives as long as the program, so the returned pointer
// stays valid. The columns are qualified with "c.", so the statement around them must provide that
// alias.
const char* Store::claimStatement() {
  static const std::string sql = agentjobs::claimStatement("table_pitr_jobs", PLM_TPJ_COLUMNS("c."));
  return sql.c_str();
}

Result<Job> Store::Claim(const Context& ctx, const UUID& tenant, std::string_view agent, std::string_view token) const {
  auto rows = pool_.query(ctx, claimStatement(), tenant, agent, token);
  if (!rows.ok()) return rows.error();
  // Having nothing to claim is reported as its own error, apart from a failed query, so a caller
  // can tell an idle queue from a database problem.
  if (rows->empty()) return noRow(ErrNoJobToClaim);
  Job j;
  PLM_TRY(scanJob((*rows)[0], j));
  return j;
}

Status Store::Complete(const Context& ctx, const UUID& tenant, const UUID& job, std::string_view agent,
                       std::string_view status, std::string_view errorMessage, std::optional<int32_t> tableCount,
                       std::optional<int64_t> totalRows, std::string_view auditSummary) const {
  // An empty string is not valid JSON and the ::jsonb cast would reject it, so a missing summary
  // is passed as NULL.
  std::optional<std::string> summary;
  if (!auditSummary.empty()) summary = std::string(auditSummary);
  // The assignments use $4 to $8, which leaves $1 to $3 for the tenant, job and agent passed first
  // below. A new column needs its placeholder and its argument at the same position.
  static const std::string sql = agentjobs::settleStatement(
      "table_pitr_jobs",
      "status = $4, error_message = $5, table_count = $6, total_rows = $7, audit_summary = $8::jsonb");
  auto n = pool_.exec_params(ctx, sql, tenant, job, agent, status, errorMessage, tableCount, totalRows, summary);
  if (!n.ok()) return errorf("complete table_pitr_job: %w", n.error());
  // An update that matches no row still succeeds as a statement, so the row count is the only sign
  // that nothing was settled. It does not tell which condition failed.
  if (*n == 0) return ErrJobNotRunning;
  return Status();
}

// The tenant is part of the condition, so another tenant's job gives the same ErrJobNotFound as an
// id that does not exist.
Result<Job> Store::Get(const Context& ctx, const UUID& tenant, const UUID& job) const {
  auto rows = pool_.query(ctx, "SELECT " PLM_TPJ_COLUMNS("") " FROM table_pitr_jobs WHERE tenant_id = $1 AND id = $2",
                          tenant, job);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return noRow(ErrJobNotFound);
  Job j;
  PLM_TRY(scanJob((*rows)[0], j));
  return j;
}

Result<std::vector<Job>> Store::List(const Context& ctx, const UUID& tenant, int limit,
                                     const std::optional<std::vector<UUID>>& databases) const {
  static const std::string sql = agentjobs::listStatement("table_pitr_jobs", PLM_TPJ_COLUMNS(""));
  auto rows = pool_.query(ctx, sql, tenant, agentjobs::listLimit(limit), pg::uuid_array_text(databases));
  if (!rows.ok()) return errorf("list table_pitr_jobs: %w", rows.error());
  return scanJobs(*rows);
}

// Newest jobs first. A limit of 0 or less becomes 10, a positive one is used as given, and it is
// widened because LIMIT takes a bigint.
Result<std::vector<Job>> Store::ListByDatabase(const Context& ctx, const UUID& tenant, const UUID& database,
                                               int limit) const {
  auto rows = pool_.query(ctx,
                          "SELECT " PLM_TPJ_COLUMNS("") " FROM table_pitr_jobs WHERE tenant_id = $1"
                          " AND database_id = $2 ORDER BY created_at DESC LIMIT $3",
                          tenant, database, static_cast<int64_t>(limit <= 0 ? 10 : limit));
  if (!rows.ok()) return errorf("list table_pitr_jobs by db: %w", rows.error());
  return scanJobs(*rows);
}

// Pending counts as active too, so a job blocks from its creation on and not only once an agent
// has claimed it.
Result<bool> Store::HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const {
  auto v = pool_.query_value<bool>(ctx,
                                   "SELECT EXISTS (SELECT 1 FROM table_pitr_jobs WHERE tenant_id = $1"
                                   " AND database_id = $2 AND status IN ('pending', 'running'))",
                                   tenant, database);
  if (!v.ok()) return errorf("check active table_pitr_job: %w", v.error());
  return *v;
}

// Covers all tenants and returns the number of jobs failed. Pending jobs are left waiting however
// old they are, and settled ones are untouched because the update requires status 'running'.
Result<int64_t> Store::ReapStaleJobs(const Context& ctx, Duration age) const {
  const std::string message = "agent did not report completion within " + base::duration_string(age);
  // The age travels as whole microseconds and is divided as a double in SQL, which keeps fractions
  // of a second: 1.5 s is sent as 1500000 and becomes secs => 1.5.
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(age).count();
  auto n = pool_.exec_params(ctx,
                             "UPDATE table_pitr_jobs SET status = 'failed', error_message = $1, updated_at = now()"
                             " WHERE status = 'running' AND claimed_at IS NOT NULL"
                             " AND claimed_at < now() - make_interval(secs => $2::double precision / 1000000)",
                             message, micros);
  if (!n.ok()) return errorf("reap stale table_pitr_jobs: %w", n.error());
  return *n;
}

// An empty agent id is accepted and does nothing. An id that matches no row also returns OK, since
// the row count is not looked at.
Status Store::NotePoll(const Context& ctx, const UUID& tenant, std::string_view agent) const {
  if (agent.empty()) return Status();
  auto n = pool_.exec_params(ctx, "UPDATE agents SET table_pitr_polled_at = $3 WHERE tenant_id = $1 AND id = $2",
                             tenant, agent, clock_->now());
  if (!n.ok()) return errorf("note table_pitr poll: %w", n.error());
  return Status();
}

// One agent of the tenant is enough. The cutoff uses the same clock as NotePoll and is inclusive:
// with a window of 60 s, a poll exactly 60 s ago still counts. An agent whose timestamp is NULL
// never matches, as the comparison with NULL is not true.
Result<bool> Store::AgentPolledSince(const Context& ctx, const UUID& tenant, Duration window) const {
  auto v = pool_.query_value<bool>(ctx,
                                   "SELECT EXISTS (SELECT 1 FROM agents WHERE tenant_id = $1"
                                   " AND table_pitr_polled_at >= $2)",
                                   tenant, clock_->now() - window);
  if (!v.ok()) return errorf("check table_pitr agents: %w", v.error());
  return *v;
}

}  // namespace pellomar::tablepitr
