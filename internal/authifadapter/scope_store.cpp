/*
 * Keeps the rows that narrow a tenant's member to chosen databases and answers from them what the
 * member may use. SetUserScopes replaces the rows in one locked transaction, while each read is a
 * single statement on the pool. HasDatabaseAccess decides through DatabaseScopeOf, so the two
 * can't disagree. Since no 'database' row means access to every database, a failed read must come
 * back as an error and never as an empty scope.
 */
#include "internal/authifadapter/scope_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

Result<std::vector<MembershipScope>> ScopeStore::ListUserScopes(const Context& ctx, const UUID& user,
                                                                const UUID& tenant) const {
  // There is no filter on scope_type, unlike in DatabaseScopeOf, so a non-empty list here doesn't
  // by itself mean that the member is narrowed.
  auto rows = pool_.query(ctx,
                          "SELECT scope_type, scope_id::text FROM membership_scopes "
                          "WHERE membership_user_id = $1 AND tenant_id = $2 ORDER BY scope_id",
                          user.str(), tenant.str());
  if (!rows.ok()) return errorf("list user scopes: %w", rows.error());
  std::vector<MembershipScope> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    MembershipScope s;
    auto type = r.get<std::string>(0);
    if (!type.ok()) return errorf("scan scope: %w", type.error());
    auto id = scanUUID(r, 1);
    if (!id.ok()) return errorf("scan scope: %w", id.error());
    s.ScopeType = std::move(type).value();
    s.ScopeID = *id;
    out.push_back(std::move(s));
  }
  return out;
}

// The order matters: lock, check, delete, insert, commit. The advisory lock belongs to the
// transaction and is released by its commit or rollback. Its key is a hash of user and tenant, so
// two members whose keys collide merely wait for each other.
Status ScopeStore::SetUserScopes(const Context& ctx, const UUID& user, const UUID& tenant,
                                 const std::vector<UUID>& database_ids) const {
  const std::string uid = user.str();
  const std::string tid = tenant.str();
  // The ids travel as one text array that the statements cast to uuid[], so the SQL stays the same
  // for any number of them.
  std::vector<std::string> ids;
  ids.reserve(database_ids.size());
  for (const auto& id : database_ids) ids.push_back(id.str());

  // Every statement below must go through tx->conn(): one sent through pool_ could run on another
  // connection, outside the transaction and its lock.
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("begin set scopes: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("begin set scopes: %w", tx.error());
  // An early return leaves the transaction open; Tx rolls it back, and the
  // previous rows stay.
  // Two saves of one member run one after the other: the second one's delete
  // must see the first one's rows, or the result is the union of both.
  if (auto l = tx->conn().query(ctx, "SELECT pg_advisory_xact_lock(hashtext('scopes:' || $1 || ':' || $2)::bigint)",
                                uid, tid);
      !l.ok()) {
    return errorf("begin set scopes: %w", l.error());
  }
  // Checked under the same lock and transaction as the replacement: only a
  // member of the tenant is narrowed, and only to the tenant's databases.
  auto check = tx->conn().query(ctx,
                                "SELECT EXISTS (SELECT 1 FROM memberships WHERE user_id = $1 AND tenant_id = $2), "
                                "NOT EXISTS (SELECT 1 FROM unnest($3::text[]::uuid[]) AS s(id) WHERE NOT EXISTS "
                                "(SELECT 1 FROM databases d WHERE d.id = s.id AND d.tenant_id = $2))",
                                uid, tid, pgTextArray(ids));
  // The answer is one row of two booleans. For ids A and B with B in another tenant, B is left
  // over by the inner test, so the second is false. An empty list leaves nothing over and gives
  // true.
  if (!check.ok()) return errorf("check scopes: %w", check.error());
  auto member = check->template get<bool>(0, 0);
  auto known = check->template get<bool>(0, 1);
  if (!member.ok()) return errorf("check scopes: %w", member.error());
  if (!known.ok()) return errorf("check scopes: %w", known.error());
  // Membership is judged first, so a user outside the tenant gets this error even if the ids are
  // wrong too.
  if (!*member) return ErrMembershipNotFound;
  if (!*known) return ErrScopeDatabaseNotFound;

  // Removes rows of every scope type, not just the 'database' ones that are written back.
  if (auto n = tx->conn().exec_params(
          ctx, "DELETE FROM membership_scopes WHERE membership_user_id = $1 AND tenant_id = $2", uid, tid);
      !n.ok()) {
    return errorf("delete old scopes: %w", n.error());
  }
  // With an empty list the delete is the whole change: no rows are left, which means global
  // access.
  if (!ids.empty()) {
    // One statement for the whole list, in the order given; a repeated id
    // breaks the unique rule and fails it as a whole.
    if (auto n = tx->conn().exec_params(ctx,
                                        "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, "
                                        "scope_id) SELECT $1, $2, 'database', d.id FROM "
                                        "unnest($3::text[]::uuid[]) WITH ORDINALITY AS d(id, n) ORDER BY d.n",
                                        uid, tid, pgTextArray(ids));
        !n.ok()) {
      return errorf("insert scope: %w", n.error());
    }
  }
  // Other connections see the old rows until this succeeds, so its status is the result of the
  // whole save.
  return tx->commit(ctx);
}

Result<std::vector<ScopedDatabase>> ScopeStore::ListDatabasesForScope(const Context& ctx, const UUID& user,
                                                                      const UUID& tenant) const {
  // The EXISTS column marks a database without dropping the unmarked ones. COALESCE counts a NULL
  // is_fixture as false; without it NOT NULL would be NULL and the database would vanish from the
  // list.
  auto rows = pool_.query(ctx,
                          "SELECT d.id::text, d.name, d.engine, EXISTS (SELECT 1 FROM membership_scopes s "
                          "WHERE s.membership_user_id = $1 AND s.tenant_id = $2 AND s.scope_type = 'database' "
                          "AND s.scope_id = d.id) FROM databases d "
                          "WHERE d.tenant_id = $2 AND d.lifecycle_status = 'active' "
                          "AND NOT COALESCE(d.is_fixture, false) ORDER BY d.name",
                          user.str(), tenant.str());
  if (!rows.ok()) return errorf("list databases for scope: %w", rows.error());
  std::vector<ScopedDatabase> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    ScopedDatabase d;
    // The macros return from the function around them; the lambda catches that, so all four reads
    // get the same error prefix below.
    Status st = [&]() -> Status {
      PLM_ASSIGN_OR_RETURN(d.ID, scanUUID(r, 0));
      PLM_ASSIGN_OR_RETURN(d.Name, r.get<std::string>(1));
      PLM_ASSIGN_OR_RETURN(d.Engine, r.get<std::string>(2));
      PLM_ASSIGN_OR_RETURN(d.Scope, r.get<bool>(3));
      return Status();
    }();
    if (!st.ok()) return errorf("scan scoped db: %w", st.error());
    out.push_back(std::move(d));
  }
  return out;
}

Result<DatabaseScope> ScopeStore::DatabaseScopeOf(const Context& ctx, const UUID& user, const UUID& tenant) const {
  // The LEFT JOIN keeps a row whose database is gone, with a NULL name. An inner join would drop
  // it, and a member with no other row would become global.
  auto rows = pool_.query(ctx,
                          "SELECT s.scope_id::text, d.name FROM membership_scopes s "
                          "LEFT JOIN databases d ON d.id = s.scope_id AND d.tenant_id = s.tenant_id "
                          "WHERE s.membership_user_id = $1 AND s.tenant_id = $2 AND s.scope_type = 'database'",
                          user.str(), tenant.str());
  if (!rows.ok()) return errorf("check database access: %w", rows.error());
  DatabaseScope scope;
  for (const pg::Row r : *rows) {
    auto id = scanUUID(r, 0);
    if (!id.ok()) return errorf("scan scope: %w", id.error());
    auto name = r.get<std::optional<std::string>>(1);
    if (!name.ok()) return errorf("scan scope: %w", name.error());
    // The id counts even without a name. A single row for a deleted database gives one id, no
    // names and Global false, so the member may use no existing database.
    scope.IDs.insert(*id);
    if (*name) scope.Names.insert(std::move(**name));
  }
  // No database rows at all: global access.
  scope.Global = scope.IDs.empty();
  return scope;
}

Result<bool> ScopeStore::HasDatabaseAccess(const Context& ctx, const UUID& user, const UUID& tenant,
                                           const UUID& database) const {
  // A failed read is returned as an error, not as false, so callers can tell it from a refusal.
  PLM_ASSIGN_OR_RETURN(auto scope, DatabaseScopeOf(ctx, user, tenant));
  return scope.allows(database);
}

}  // namespace pellomar::authifadapter
