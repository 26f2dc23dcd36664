// Row readers shared by the store's source files.
#pragma once

#include "internal/authifadapter/service.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

// Reads a UUID column selected as text ("id::text").
Result<UUID> scanUUID(const pg::Row& r, int col);

// The shared user reader over the columns
// id::text, tenant_id::text, email, display_name, is_active, idp_subject, idp_issuer.
inline constexpr std::string_view kUserColumns =
    "id::text, tenant_id::text, email, display_name, is_active, COALESCE(idp_subject, ''), "
    "COALESCE(idp_issuer, '')";
Result<User> scanUser(const pg::Rows& rows);

// --- API tokens and SCIM tokens ---

// The columns of a token row (api_tokens or scim_tokens) under the alias t:
// the eleven stored columns, then whether the creator exists and is active.
inline constexpr std::string_view kTokenColumns =
    "t.id::text, t.tenant_id::text, t.name, t.token_hash, t.prefix, t.role, t.created_by::text, t.created_at, "
    "t.expires_at, t.last_used_at, t.revoked_at, "
    "EXISTS (SELECT 1 FROM users cu WHERE cu.id = t.created_by AND cu.is_active)";
inline constexpr int kTokenColumnCount = 12;

// Reads the kTokenColumns of `r` (starting at column 0) into an APIToken or
// a SCIMToken; further columns are left to the caller.
template <class Token>
Status readTokenRow(const pg::Row& r, Token& t) {
  std::string id, tenant;
  std::optional<std::string> creator;
  PLM_TRY(r.read(0, id));
  PLM_TRY(r.read(1, tenant));
  PLM_TRY(r.read(2, t.Name));
  PLM_TRY(r.read(3, t.TokenHash));
  PLM_TRY(r.read(4, t.Prefix));
  PLM_TRY(r.read(5, t.Role));
  PLM_TRY(r.read(6, creator));
  PLM_TRY(r.read(7, t.CreatedAt));
  PLM_TRY(r.read(8, t.ExpiresAt));
  PLM_TRY(r.read(9, t.LastUsedAt));
  PLM_TRY(r.read(10, t.RevokedAt));
  PLM_TRY(r.read(11, t.CreatorActive));
  PLM_ASSIGN_OR_RETURN(t.ID, UUID::parse(id));
  PLM_ASSIGN_OR_RETURN(t.TenantID, UUID::parse(tenant));
  t.CreatedBy.reset();
  if (creator) {
    PLM_ASSIGN_OR_RETURN(UUID c, UUID::parse(*creator));
    t.CreatedBy = c;
  }
  return Status();
}

// The SCIM token of the first row of `rows` (kTokenColumns); no row gives
// ErrSCIMTokenNotFound. CreateSCIMToken and GetSCIMTokenByHash read with it.
Result<SCIMToken> scanSCIMToken(const pg::Rows& rows);

// --- end of API tokens and SCIM tokens ---

}  // namespace pellomar::authifadapter
