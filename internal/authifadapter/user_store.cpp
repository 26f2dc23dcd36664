/*
 * Runs the SQL for sign-in lookups, password changes, the second factor and membership roles. Most
 * methods send one statement through the pool, while SetUserMFA and ChangeUserPassword group
 * theirs in pg::with_tx so that they take effect together. ConsumeTOTPStep and ConsumeRecoveryCode
 * put the condition into the UPDATE and read the verdict off the number of changed rows, which
 * leaves no gap between check and write. Reads of a user share kUserColumns and readUser, tied
 * together by column position.
 */
#include "internal/authifadapter/user_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {

namespace {

// The columns readUser reads, in its order.
constexpr std::string_view kUserColumns =
    "id::text, tenant_id::text, email, display_name, is_active, COALESCE(idp_subject, ''), "
    "COALESCE(idp_issuer, '')";

// Reads by position, 0 to 6, so a column added to kUserColumns needs a read here and shifts the
// two extra columns of GetLoginUserByEmail. A failed read returns at once and leaves `u` partly
// filled.
Status readUser(const pg::Row& r, User& u) {
  PLM_ASSIGN_OR_RETURN(u.ID, scanUUID(r, 0));
  PLM_ASSIGN_OR_RETURN(u.TenantID, scanUUID(r, 1));
  PLM_ASSIGN_OR_RETURN(u.Email, r.get<std::string>(2));
  PLM_ASSIGN_OR_RETURN(u.DisplayName, r.get<std::string>(3));
  PLM_ASSIGN_OR_RETURN(u.IsActive, r.get<bool>(4));
  PLM_ASSIGN_OR_RETURN(u.IDPSubject, r.get<std::string>(5));
  PLM_ASSIGN_OR_RETURN(u.IDPIssuer, r.get<std::string>(6));
  return Status();
}

Result<User> scanUser(const pg::Rows& rows) {
  if (rows.empty()) return ErrUserNotFound;
  User u;
  if (auto st = readUser(rows[0], u); !st.ok()) return errorf("scan user: %w", st.error());
  return u;
}

}  // namespace

Result<std::string> UserStore::GetMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, "SELECT role FROM memberships WHERE user_id = $1 AND tenant_id = $2",
                                              user.str(), tenant.str()));
  // An unknown user, an unknown tenant and a user without a role there look the same here: no row.
  if (rows.empty()) return ErrMembershipNotFound;
  return rows.get<std::string>(0, 0);
}

Result<std::string> UserStore::GetUserMFA(const Context& ctx, const UUID& user) const {
  PLM_ASSIGN_OR_RETURN(auto rows,
                       pool_.query(ctx, "SELECT COALESCE(mfa_secret, '') FROM users WHERE id = $1", user.str()));
  return pg::scan_one<std::string>(rows);
}

Status UserStore::SetUserMFA(const Context& ctx, const UUID& user, std::string_view sealed_secret,
                             const std::vector<std::string>& code_hashes, std::optional<int64_t> accepted_step) const {
  const std::string uid = user.str();
  return pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    // The UPDATE comes first: its count shows whether the user exists before any code is touched,
    // and its row lock makes a second enrolment of the same user wait until this one ends. Without
    // accepted_step the column becomes NULL, which ConsumeTOTPStep takes as no step used yet.
    PLM_ASSIGN_OR_RETURN(int64_t n, tx.conn().exec_params(ctx,
                                                          "UPDATE users SET mfa_secret = $2, mfa_last_step = $3 "
                                                          "WHERE id = $1",
                                                          uid, sealed_secret, accepted_step));
    if (n == 0) return ErrUserNotFound;
    // Must run before the inserts, or it would delete the new codes as well. An empty code_hashes
    // leaves the user without recovery codes.
    PLM_TRY(tx.conn().exec_params(ctx, "DELETE FROM user_recovery_codes WHERE user_id = $1", uid));
    for (const auto& h : code_hashes) {
      PLM_TRY(
          tx.conn().exec_params(ctx, "INSERT INTO user_recovery_codes (user_id, code_hash) VALUES ($1, $2)", uid, h));
    }
    return Status();
  });
}

// With 100 stored, 99 and 100 change no row and 101 changes one. The comparison and the write are
// one statement, so no other call can slip in between them. An unknown user also gives false.
Result<bool> UserStore::ConsumeTOTPStep(const Context& ctx, const UUID& user, int64_t step) const {
  PLM_ASSIGN_OR_RETURN(int64_t n, pool_.exec_params(ctx,
                                                    "UPDATE users SET mfa_last_step = $2 WHERE id = $1 "
                                                    "AND (mfa_last_step IS NULL OR mfa_last_step < $2)",
                                                    user.str(), step));
  return n == 1;
}

Result<bool> UserStore::ConsumeRecoveryCode(const Context& ctx, const UUID& user, std::string_view code_hash) const {
  // One row at most, even if a hash were stored twice: a code is good once.
  PLM_ASSIGN_OR_RETURN(int64_t n, pool_.exec_params(ctx,
                                                    "UPDATE user_recovery_codes SET used_at = now() WHERE id = ("
                                                    "SELECT id FROM user_recovery_codes WHERE user_id = $1 "
                                                    "AND code_hash = $2 AND used_at IS NULL LIMIT 1 FOR UPDATE) "
                                                    "AND used_at IS NULL",
                                                    user.str(), code_hash));
  // False covers an unknown hash, a used code and another user's code alike.
  return n == 1;
}

Result<LoginUser> UserStore::GetLoginUserByEmail(const Context& ctx, std::string_view email) const {
  static const std::string sql =
      strf("SELECT %s, COALESCE(password_hash, ''), COALESCE(mfa_enforced, false) FROM users WHERE email = $1",
           kUserColumns);
  auto rows = pool_.query(ctx, sql, email);
  if (!rows.ok()) return errorf("get login user: %w", rows.error());
  if (rows->empty()) return ErrUserNotFound;
  LoginUser u;
  const pg::Row r = (*rows)[0];
  Status st = readUser(r, u);
  if (st.ok()) {
    // Columns 0 to 6 belong to readUser, so the two sign-in extras start at 7.
    auto ph = r.get<std::string>(7);
    auto me = r.get<bool>(8);
    if (!ph.ok())
      st = ph.error();
    else if (!me.ok())
      st = me.error();
    else {
      u.PasswordHash = *ph;
      u.MFAEnforced = *me;
    }
  }
  if (!st.ok()) return errorf("get login user: %w", st.error());
  return u;
}

Result<User> UserStore::GetUserByID(const Context& ctx, const UUID& id) const {
  static const std::string sql = strf("SELECT %s FROM users WHERE id = $1", kUserColumns);
  auto rows = pool_.query(ctx, sql, id.str());
  if (!rows.ok()) return errorf("scan user: %w", rows.error());
  return scanUser(*rows);
}

Status UserStore::UpdateUserPassword(const Context& ctx, const UUID& user, std::string_view hash) const {
  // PostgreSQL counts matched rows even when the value stays the same, so 0 means an unknown id.
  // Sessions stay open, unlike in ChangeUserPassword.
  auto n = pool_.exec_params(ctx, "UPDATE users SET password_hash = $2 WHERE id = $1", user.str(), hash);
  if (!n.ok()) return errorf("update user password: %w", n.error());
  if (*n == 0) return ErrUserNotFound;
  return Status();
}

Status UserStore::ChangeUserPassword(const Context& ctx, const UUID& user, std::string_view hash,
                                     const UUID& keep_session) const {
  const std::string uid = user.str();
  const std::string keep = keep_session.str();
  auto st = pg::with_tx(pool_, ctx, [&](pg::Tx& tx) -> Status {
    PLM_ASSIGN_OR_RETURN(int64_t n,
                         tx.conn().exec_params(ctx, "UPDATE users SET password_hash = $2 WHERE id = $1", uid, hash));
    if (n == 0) return ErrUserNotFound;
    // Sessions revoked earlier keep their original revoked_at. If keep_session is not one of the
    // user's sessions, none is spared.
    PLM_TRY(tx.conn().exec_params(ctx,
                                  "UPDATE sessions SET revoked_at = now() "
                                  "WHERE user_id = $1 AND id <> $2 AND revoked_at IS NULL",
                                  uid, keep));
    return Status();
  });
  // ErrUserNotFound passes through unwrapped, as it does from UpdateUserPassword.
  if (!st.ok() && !is(st.error(), ErrUserNotFound)) return errorf("update user password: %w", st.error());
  return st;
}

Status UserStore::TouchLastLogin(const Context& ctx, const UUID& user) const {
  auto n = pool_.exec_params(ctx, "UPDATE users SET last_login_at = now() WHERE id = $1", user.str());
  if (!n.ok()) return errorf("touch last login: %w", n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
