/*
 * Lists, creates, changes and deletes the users of one tenant and revokes their sessions, with
 * plain SQL over a connection pool. Role changes, activation and deletion pass through one helper,
 * which takes the tenant's lock, runs an optional rule, tests for the last owner and then makes
 * the change, all in one transaction. The order matters: a rule or count read before the lock
 * could be out of date by the time of the change. Creating a user runs in its own transaction,
 * while listing and revoking are single statements without the lock.
 */
#include "internal/authifadapter/member_store.hpp"

#include <functional>

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

namespace {

// Serialises the changes that can take an owner away, per tenant. Taken
// first in the transaction, so the owner count read after it is current.
constexpr std::string_view kMemberLockSQL = "SELECT pg_advisory_xact_lock(hashtext('members:' || $1)::bigint)";

// True when the user is an active owner of the tenant and no other active
// owner remains. Fixture accounts count for neither side.
constexpr std::string_view kLastOwnerSQL =
    "SELECT EXISTS (SELECT 1 FROM memberships m JOIN users u ON u.id = m.user_id "
    "WHERE m.user_id = $1 AND m.tenant_id = $2 AND m.role = 'owner' AND u.is_active AND NOT u.is_fixture) "
    "AND NOT EXISTS (SELECT 1 FROM memberships m JOIN users u ON u.id = m.user_id "
    "WHERE m.tenant_id = $2 AND m.user_id <> $1 AND m.role = 'owner' AND u.is_active AND NOT u.is_fixture)";

// The member's role in the tenant, "" when it has none.
constexpr std::string_view kMemberRoleSQL =
    "SELECT COALESCE((SELECT role FROM memberships WHERE user_id = $1 AND tenant_id = $2), '')";

// Members of role admin in the tenant, fixtures left out as on the users page.
constexpr std::string_view kAdminCountSQL =
    "SELECT count(*) FROM memberships m JOIN users u ON u.id = m.user_id AND u.tenant_id = m.tenant_id "
    "WHERE m.tenant_id = $1 AND m.role = 'admin' AND NOT COALESCE(u.is_fixture, false)";

// Runs `change` (which answers the number of rows it hit) in one transaction
// under the tenant's member lock. When `may_remove_owner`, the change is
// refused with ErrLastOwner if it would take the tenant's last active owner
// away; `check`, when given, runs under the lock before the change and may
// refuse it. No row hit gives ErrUserNotFound. Other failures are wrapped in
// `op` ("delete user: %w").
Status ownerGuardedChange(pg::Pool& pool, const Context& ctx, std::string_view op, const UUID& tenant, const UUID& user,
                          bool may_remove_owner, const std::function<Result<int64_t>(pg::Conn&)>& change,
                          const std::function<Status(pg::Conn&)>& check = nullptr) {
  const std::string tid = tenant.str();
  const std::string uid = user.str();
  Status st = pg::with_tx(pool, ctx, [&](pg::Tx& tx) -> Status {
    // The lock belongs to the transaction, so PostgreSQL releases it at commit or rollback and no
    // unlock is needed. A second change in the same tenant waits here until the first has ended.
    PLM_TRY(tx.conn().query(ctx, kMemberLockSQL, tid));
    // The rule runs before the owner test, so its refusal wins: someone who is not an owner and
    // tries to demote the sole owner gets ErrOwnerRole, not ErrLastOwner.
    if (check) PLM_TRY(check(tx.conn()));
    if (may_remove_owner) {
      // The user is $1 and the tenant $2. With active owners A and B, removing A finds B and goes
      // on; removing B afterwards finds nobody else and is refused. A user who is no owner gives
      // false here.
      PLM_ASSIGN_OR_RETURN(bool last, tx.conn().query_value<bool>(ctx, kLastOwnerSQL, uid, tid));
      if (last) return ErrLastOwner;
    }
    PLM_ASSIGN_OR_RETURN(int64_t n, change(tx.conn()));
    // An unknown user passes the owner test as a non-owner and is noticed here, by the change that
    // hit no row.
    if (n == 0) return ErrUserNotFound;
    return Status();
  });
  // These four refusals go out as they are, without the `op` prefix. A new refusal returned by a
  // `check` has to be added here, or its message gets the prefix of an unexpected failure.
  if (!st.ok() && !is(st.error(), ErrUserNotFound) && !is(st.error(), ErrLastOwner) && !is(st.error(), ErrLastAdmin) &&
      !is(st.error(), ErrOwnerRole)) {
    return errorf("%s: %w", op, st.error());
  }
  return st;
}

// Reads by position, so the order here must match the select list in ListMembers: a column added
// or moved there has to be moved here too. The last login is the one value that may be NULL.
Status readMember(const pg::Row& r, MemberUser& m) {
  PLM_ASSIGN_OR_RETURN(m.ID, scanUUID(r, 0));
  PLM_ASSIGN_OR_RETURN(m.Email, r.get<std::string>(1));
  PLM_ASSIGN_OR_RETURN(m.DisplayName, r.get<std::string>(2));
  PLM_ASSIGN_OR_RETURN(m.Role, r.get<std::string>(3));
  PLM_ASSIGN_OR_RETURN(m.IsActive, r.get<bool>(4));
  PLM_ASSIGN_OR_RETURN(m.HasPassword, r.get<bool>(5));
  PLM_ASSIGN_OR_RETURN(m.LastLoginAt, r.get<std::optional<TimePoint>>(6));
  PLM_ASSIGN_OR_RETURN(m.CreatedAt, r.get<TimePoint>(7));
  return Status();
}

}  // namespace

// The password hash is compared inside the query, so just a yes or no leaves the database; NULL
// and an empty hash both count as no password. The id in the ordering keeps users with the same
// creation time in a steady order.
Result<std::vector<MemberUser>> MemberStore::ListMembers(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT u.id::text, u.email, u.display_name, m.role, u.is_active, "
                          "COALESCE(u.password_hash, '') <> '', u.last_login_at, u.created_at "
                          "FROM users u JOIN memberships m ON m.user_id = u.id AND m.tenant_id = u.tenant_id "
                          "WHERE u.tenant_id = $1 AND NOT COALESCE(u.is_fixture, false) "
                          "ORDER BY u.created_at, u.id",
                          tenant.str());
  if (!rows.ok()) return errorf("list members: %w", rows.error());
  std::vector<MemberUser> out;
  out.reserve(rows->size());
  for (const pg::Row r : *rows) {
    MemberUser m;
    // One unreadable row fails the whole list, so a caller does not take a shortened list for the
    // full one.
    if (auto st = readMember(r, m); !st.ok()) return errorf("scan member: %w", st.error());
    out.push_back(std::move(m));
  }
  return out;
}

Result<UUID> MemberStore::CreateLocalUser(const Context& ctx, const UUID& tenant, std::string_view email,
                                          std::string_view display_name, std::string_view password_hash,
                                          std::string_view role, bool is_fixture) const {
  // Both checks come before a connection is taken. They test for emptiness alone, so a blank such
  // as " " passes.
  if (email.empty()) return Error("create local user: email is required");
  if (role.empty()) return Error("create local user: role is required");
  // Making the id here lets both inserts use it without reading it back from the database.
  PLM_ASSIGN_OR_RETURN(UUID id, UUID::random());
  const std::string uid = id.str();
  const std::string tid = tenant.str();
  const std::optional<std::string_view> hash =
      password_hash.empty() ? std::nullopt : std::optional<std::string_view>(password_hash);

  // The connection is declared before the transaction and so destroyed after it, which the
  // rollback on an early return relies on.
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("begin create user: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("begin create user: %w", tx.error());
  // An early return leaves the transaction open; Tx rolls it back.
  if (auto n = tx->conn().exec_params(ctx,
                                      "INSERT INTO users (id, tenant_id, email, display_name, password_hash, "
                                      "is_active, is_fixture) VALUES ($1, $2, $3, $4, $5, true, $6)",
                                      uid, tid, email, display_name, hash, is_fixture);
      !n.ok()) {
    // A unique violation is turned into ErrUserExists before it is wrapped, so callers can tell a
    // taken address from other failures.
    return errorf("insert user: %w", uniqueViolationAs(n.error(), ErrUserExists));
  }
  if (auto n = tx->conn().exec_params(ctx, "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3)",
                                      uid, tid, role);
      !n.ok()) {
    return errorf("insert membership: %w", n.error());
  }
  if (auto st = tx->commit(ctx); !st.ok()) return errorf("commit create user: %w", st.error());
  // Reached after the commit succeeded, so a returned id belongs to a stored user.
  return id;
}

// Giving the role owner cannot take an owner away, so the last-owner test is skipped for it. A
// sole owner set to owner again passes; set to admin, it gets ErrLastOwner.
Status MemberStore::UpdateMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant,
                                         std::string_view role, bool by_owner) const {
  const std::string uid = user.str();
  const std::string tid = tenant.str();
  auto ownerRule = [&](pg::Conn& c) -> Status {
    if (by_owner) return Status();
    if (role == "owner") return ErrOwnerRole;
    // A user without a membership has the role "" here and passes; the update then hits no row and
    // gives ErrUserNotFound.
    PLM_ASSIGN_OR_RETURN(std::string current, c.query_value<std::string>(ctx, kMemberRoleSQL, uid, tid));
    if (current == "owner") return ErrOwnerRole;
    return Status();
  };
  return ownerGuardedChange(
      pool_, ctx, "update membership role", tenant, user, role != "owner",
      [&](pg::Conn& c) {
        return c.exec_params(ctx, "UPDATE memberships SET role = $3 WHERE user_id = $1 AND tenant_id = $2", uid, tid,
                             role);
      },
      ownerRule);
}

// The last-owner test runs for deactivation alone, as activating takes nobody away. The tenant's
// lock is taken in both directions.
Status MemberStore::SetUserActive(const Context& ctx, const UUID& tenant, const UUID& user, bool active) const {
  const std::string uid = user.str();
  const std::string tid = tenant.str();
  return ownerGuardedChange(pool_, ctx, "set user active", tenant, user, !active, [&](pg::Conn& c) {
    return c.exec_params(ctx, "UPDATE users SET is_active = $3 WHERE id = $1 AND tenant_id = $2", uid, tid, active);
  });
}

// Deletion can remove an owner whatever the caller asks for, so the last-owner test is fixed to
// true. `keep_last_admin` adds the rule for admins on top.
Status MemberStore::DeleteUser(const Context& ctx, const UUID& tenant, const UUID& user, bool keep_last_admin) const {
  const std::string uid = user.str();
  const std::string tid = tenant.str();
  auto adminRule = [&](pg::Conn& c) -> Status {
    if (!keep_last_admin) return Status();
    PLM_ASSIGN_OR_RETURN(std::string role, c.query_value<std::string>(ctx, kMemberRoleSQL, uid, tid));
    if (role != "admin") return Status();
    // The count includes the member about to go, so 1 means nobody would be left. With two admins
    // the first deletion passes and the second, waiting for the lock, then counts 1 and is
    // refused. Deactivated admins count as well, since the query does not look at is_active.
    PLM_ASSIGN_OR_RETURN(int64_t admins, c.query_value<int64_t>(ctx, kAdminCountSQL, tid));
    if (admins <= 1) return ErrLastAdmin;
    return Status();
  };
  return ownerGuardedChange(
      pool_, ctx, "delete user", tenant, user, true,
      [&](pg::Conn& c) { return c.exec_params(ctx, "DELETE FROM users WHERE id = $1 AND tenant_id = $2", uid, tid); },
      adminRule);
}

// Sessions revoked earlier keep their time, because just those without one are updated. The number
// of rows is not looked at, so an unknown user also gives success.
Status MemberStore::RevokeUserSessions(const Context& ctx, const UUID& tenant, const UUID& user) const {
  auto n = pool_.exec_params(ctx,
                             "UPDATE sessions SET revoked_at = now() "
                             "WHERE user_id = $1 AND tenant_id = $2 AND revoked_at IS NULL",
                             user.str(), tenant.str());
  if (!n.ok()) return errorf("revoke user sessions: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
