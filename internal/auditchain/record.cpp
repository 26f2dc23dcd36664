/*
 * Writes audit entries through the chain's append functions and reads them back with SQL put
 * together per query. Both readers take their statement from one builder and their row decoding
 * from one scan function, so a page and a download see the same columns under the same filters. A
 * write either goes through the pool under a deadline of its own, or runs on the caller's
 * connection between a savepoint and its release. The streaming reader keeps a transaction open
 * while a second thread fetches batches, and that thread must be joined before the transaction is
 * ended.
 */
#include "internal/auditchain/record.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/handoff.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::auditchain {

namespace {

// A value that is no object, such as an array or null, also becomes "{}": the entry is then
// written without its details instead of being lost.
std::string encode_details(const nlohmann::json& details) {
  if (!details.is_object()) return "{}";
  auto text = platform::json::encode(details);
  return text.ok() ? *text : std::string("{}");
}

// The targets stand in the order of the SELECT list in entries_sql, so a column added there needs
// its target at the same place here. The actor has no COALESCE in the query and therefore goes
// into an optional.
Status scan_log_entry(const pg::Row& row, auditLogEntry& e) {
  return row.scan(e.ID, e.CreatedAt, e.Action, e.Actor, e.ActorEmail, e.IPAddress, e.Details, e.PrevHash, e.EntryHash);
}

// The statement of listAuditEntriesWhere for `q`; its arguments are
// appended to `args`.
std::string entries_sql(const UUID& tenant, const AuditQuery& q, std::vector<pg::Param>& args) {
  std::string sql =
      "SELECT a.id, a.created_at, a.action, a.actor, COALESCE(u.email, ''), "
      "COALESCE(host(a.ip_address), ''), a.details::text, COALESCE(a.prev_hash, ''), "
      "COALESCE(a.entry_hash, '') FROM audit_log a LEFT JOIN users u ON u.id = a.actor "
      "WHERE a.tenant_id = $1";
  // The tenant has to be the first argument, because the text above already refers to it as $1.
  args.push_back(pg::to_param(tenant));
  // Numbers the placeholder for the argument about to be added, so each call must come before its
  // push_back. With an action and a limit set, the action becomes $2 and the limit $3.
  auto next = [&]() { return std::to_string(args.size() + 1); };
  if (!q.action.empty()) {
    sql += " AND a.action = $" + next();
    args.push_back(pg::Param::text(q.action));
  }
  if (q.after_id > 0) {
    sql += " AND a.id > $" + next();
    args.push_back(pg::to_param(q.after_id));
  }
  if (q.from) {
    sql += " AND a.created_at >= $" + next();
    args.push_back(pg::to_param(*q.from));
  }
  if (q.before) {
    sql += " AND a.created_at < $" + next();
    args.push_back(pg::to_param(*q.before));
  }
  // Entries with the same created_at are ordered by id as well, which gives every row a fixed
  // place when pages are read with limit and offset.
  sql += q.ascending ? " ORDER BY a.id ASC" : " ORDER BY a.created_at DESC, a.id DESC";
  if (q.limit > 0) {
    sql += " LIMIT $" + next();
    args.push_back(pg::to_param(q.limit));
  }
  if (q.offset > 0) {
    sql += " OFFSET $" + next();
    args.push_back(pg::to_param(q.offset));
  }
  return sql;
}

}  // namespace

Status writeAuditLog(pg::Pool& pool, std::string_view action, const nlohmann::json& details, std::string_view ip,
                     const UUID& tenant, const std::optional<UUID>& actor) {
  const std::string encoded = encode_details(details);
  auto [ctx, cancel] = Context::background().with_timeout(kAuditWriteTimeout);
  // The zero time stands for the database's own clock.
  auto e = Append(ctx, pool, tenant, actor, action, encoded, ip, base::kZeroTime);
  if (!e.ok()) return e.error();
  return Status();
}

Status writeAuditLogIn(const Context& ctx, pg::Conn& conn, std::string_view action, const nlohmann::json& details,
                       std::string_view ip, const UUID& tenant, const std::optional<UUID>& actor) {
  if (auto n = conn.exec(ctx, "SAVEPOINT audit_entry"); !n.ok()) return errorf("savepoint: %w", n.error());
  auto e = AppendIn(ctx, conn, tenant, actor, action, encode_details(details), ip, base::kZeroTime);
  if (!e.ok()) {
    // PostgreSQL refuses further statements in a transaction once one has failed; going back to
    // the savepoint makes the caller's transaction usable again.
    if (auto n = conn.exec(ctx, "ROLLBACK TO SAVEPOINT audit_entry"); !n.ok()) {
      return errorf("%w; rollback to savepoint: %v", e.error(), n.error());
    }
    return e.error();
  }
  // Releasing drops the savepoint but keeps the entry, which becomes permanent only when the
  // caller commits.
  if (auto n = conn.exec(ctx, "RELEASE SAVEPOINT audit_entry"); !n.ok())
    return errorf("release savepoint: %w", n.error());
  return Status();
}

void auditAdmin(pg::Pool& pool, const UUID& tenant, const UUID& actor, std::string_view action,
                const nlohmann::json& details, std::string_view ip) {
  Status st = writeAuditLog(pool, action, details, ip, tenant, actor);
  if (!st.ok()) {
    log::printf("audit write failed (tenant=%s action=%s): %v", tenant.str(), action, st.error());
  }
}

Status BackfillAuditHashChain(const Context& ctx, pg::Pool& pool) {
  // The ids are copied out first, so the query's result is gone before the first Backfill asks the
  // pool for work.
  std::vector<UUID> tenants;
  {
    PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool.query(ctx, "SELECT id FROM tenants"));
    tenants.reserve(static_cast<size_t>(rows.size()));
    for (const pg::Row row : rows) {
      PLM_ASSIGN_OR_RETURN(UUID u, row.get<UUID>(0));
      tenants.push_back(u);
    }
  }
  for (const UUID& t : tenants) {
    PLM_ASSIGN_OR_RETURN(int64_t n, Backfill(ctx, pool, t));
    if (n > 0) log::printf("[audit] hash chain backfill: %d rows for tenant %s", n, t.str());
  }
  return Status();
}

Result<std::vector<auditLogEntry>> listAuditEntriesWhere(const Context& ctx, pg::Pool& pool, const UUID& tenant,
                                                         const AuditQuery& q) {
  std::vector<pg::Param> args;
  const std::string sql = entries_sql(tenant, q, args);
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, conn->query_params(ctx, sql, args));
  std::vector<auditLogEntry> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    auditLogEntry e;
    PLM_TRY(scan_log_entry(row, e));
    out.push_back(std::move(e));
  }
  return out;
}

Status streamAuditEntriesWhere(const Context& ctx, pg::Pool& pool, const UUID& tenant, const AuditQuery& q,
                               const AuditEntryFn& fn) {
  static const std::string kFetch = strf("FETCH %d FROM audit_entries", kAuditStreamBatch);
  std::vector<pg::Param> args;
  // A cursor declared without HOLD lives only inside a transaction, so this statement is run after
  // Tx::begin. Its filters are bound once here, and each FETCH needs no arguments.
  const std::string sql = "DECLARE audit_entries NO SCROLL CURSOR FOR " + entries_sql(tenant, q, args);
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  pg::TxOptions opts;
  opts.isolation = pg::IsolationLevel::RepeatableRead;
  opts.read_only = true;
  PLM_ASSIGN_OR_RETURN(pg::Tx tx, pg::Tx::begin(*conn, ctx, opts));
  PLM_TRY(tx.conn().query_params(ctx, sql, args));

  // The next batch is fetched while `fn` works on the current one, so the
  // server and the writer do not take turns waiting on each other. The
  // fetching thread alone uses the connection until it is joined; memory
  // holds at most the two batches waiting and the one being handed out.
  base::Handoff<Result<pg::Rows>> batches(2);
  std::thread fetcher([&] {
    for (;;) {
      Result<pg::Rows> rows = tx.conn().query(ctx, kFetch);
      // A short batch marks the end: 2500 rows arrive as 1000, 1000 and 500, while 2000 rows take
      // a third, empty fetch. An error is also the last item and reaches the reader through the
      // same queue.
      const bool last = !rows.ok() || rows->size() < kAuditStreamBatch;
      if (!batches.push(std::move(rows)) || last) break;
    }
    batches.close();
  });
  // Declared after the transaction and the connection, so it is destroyed before them and every
  // early return ends the thread first. It closes before joining, since the fetcher may be waiting
  // in push for room.
  struct joiner {
    base::Handoff<Result<pg::Rows>>& batches;
    std::thread& t;
    ~joiner() {
      batches.close();
      if (t.joinable()) t.join();
    }
  } join{batches, fetcher};

  // One entry is reused for all rows, so `fn` must copy what it wants to keep after it returns.
  auditLogEntry e;
  while (std::optional<Result<pg::Rows>> rows = batches.pop()) {
    // `fn` may already have been given rows of earlier batches when this error is returned.
    if (!rows->ok()) return rows->error();
    for (const pg::Row row : **rows) {
      PLM_TRY(scan_log_entry(row, e));
      // An early stop leaves the transaction to the Tx, which rolls it back:
      // it only ever read.
      if (!fn(e)) return Status();
    }
  }
  // The commit uses the same connection as the fetcher, so the thread has to be finished first.
  // The joiner then finds nothing left to join.
  fetcher.join();
  return tx.commit(ctx);
}

}  // namespace pellomar::auditchain
