/*
 * Creates the owner account in a fixed order: hash the password, find or insert the tenant, look
 * for the address, then write the user with its membership. A failing stage ends the call with a
 * prefix of its own, and the tenant id found or made early on feeds the last inserts. The tenant
 * insert runs directly on the pool, outside the later transaction, so the tenant stays when a
 * later stage fails and the next call finds it by the lookup.
 */
#include "internal/setup/admin.hpp"

#include "internal/auth/password.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::setup {

namespace pg = platform::pg;
using platform::id::UUID;

std::string normalizeEmail(std::string_view email) {
  return platform::text::fold_case(platform::text::trim_space(email));
}

Result<AdminOutcome> CreateAdmin(const Context& ctx, pg::Pool& pool, std::string_view emailIn,
                                 std::string_view password, std::string_view displayName) {
  const std::string email = normalizeEmail(emailIn);
  // The console's own rules: bcrypt cost 10, at most 72 bytes, no NUL.
  auto hash = auth::HashPassword(password);
  // Hashing comes before the first query, so a refused password leaves no tenant behind. It also
  // makes a refused password an error when the address already has an account.
  if (!hash.ok()) return errorf("hash password: %w", hash.error());

  UUID tenantID;
  auto first = pool.query_value<UUID>(ctx, "SELECT id FROM tenants ORDER BY created_at LIMIT 1");
  if (first.ok()) {
    tenantID = *first;
  } else if (!is(first.error(), pg::ErrNoRows)) {
    // Only an empty table may lead to the insert below. A lookup that failed for another reason
    // does not show that there is no tenant.
    return errorf("create enterprise tenant: %w", first.error());
  } else {
    auto id = UUID::random();
    if (!id.ok()) return errorf("create enterprise tenant: %w", id.error());
    // The installation key is made and forgotten at once: only its hash
    // and prefix are stored, so no agent can use it.
    auto key_id = UUID::random();
    if (!key_id.ok()) return errorf("create enterprise tenant: %w", key_id.error());
    const std::string key = key_id->str();
    // The first 8 characters of a UUID text are its first group of hex digits, so the stored
    // prefix contains no dash.
    auto ins = pool.exec_params(ctx,
                                "INSERT INTO tenants (id, email, password_hash, name, tier, api_key_hash, "
                                "api_key_prefix, max_databases, max_storage_bytes) "
                                "VALUES ($1, $2, '', $3, 'enterprise', $4, $5, 0, 0)",
                                *id, email, displayName, platform::crypto::sha256_hex(key), key.substr(0, 8));
    if (!ins.ok()) return errorf("create enterprise tenant: %w", ins.error());
    tenantID = *id;
  }

  // Any letter case counts: the sign-in matches the lower-case form, so a
  // second account differing only in case could never be told apart.
  auto exists = pool.query_value<bool>(ctx, "SELECT EXISTS(SELECT 1 FROM users WHERE lower(email) = $1)", email);
  if (!exists.ok()) return errorf("check user: %w", exists.error());
  if (*exists) return AdminOutcome::Existed;

  auto userID = UUID::random();
  if (!userID.ok()) return errorf("create admin user: %w", userID.error());
  // Held outside the lambda so that a failed insert is reported under its own prefix, whatever
  // with_tx returns. If `failed` is still false, the error arose in with_tx itself, for instance
  // at the commit, and gets the general prefix below.
  Error failure("");
  bool failed = false;
  auto st = pg::with_tx(pool, ctx, [&](pg::Tx& tx) -> Status {
    auto u = tx.conn().exec_params(ctx,
                                   "INSERT INTO users (id, tenant_id, email, password_hash, display_name, is_active) "
                                   "VALUES ($1, $2, $3, $4, $5, true)",
                                   *userID, tenantID, email, *hash, displayName);
    if (!u.ok()) {
      failed = true;
      failure = errorf("create admin user: %w", u.error());
      return failure;
    }
    auto m = tx.conn().exec_params(ctx,
                                   "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, 'owner') "
                                   "ON CONFLICT DO NOTHING",
                                   *userID, tenantID);
    if (!m.ok()) {
      failed = true;
      failure = errorf("create owner membership: %w", m.error());
      return failure;
    }
    return Status();
  });
  if (!st.ok()) {
    if (failed) return failure;
    return errorf("create admin user: %w", st.error());
  }
  return AdminOutcome::Created;
}

}  // namespace pellomar::setup
