// The row reading that the two bearer-token stores (api_tokens and
// scim_tokens, tables of one shape) share; no store's interface shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/bearer_token.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

// The columns of a token row under the alias t: the eleven stored columns,
// then whether the creator exists and is active, and the creator's role in
// the token's tenant ('' without a membership there).
inline constexpr std::string_view kTokenColumns =
    "t.id::text, t.tenant_id::text, t.name, t.token_hash, t.prefix, t.role, t.created_by::text, t.created_at, "
    "t.expires_at, t.last_used_at, t.revoked_at, "
    "EXISTS (SELECT 1 FROM users cu WHERE cu.id = t.created_by AND cu.is_active), "
    "COALESCE((SELECT cm.role FROM memberships cm WHERE cm.user_id = t.created_by AND cm.tenant_id = t.tenant_id), "
    "'')";
inline constexpr int kTokenColumnCount = 13;

// The creator as bound: a nil id (no creator) is NULL.
inline std::optional<std::string> nullableUUID(const UUID& u) {
  if (u.is_nil()) return std::nullopt;
  return u.str();
}

// Reads the kTokenColumns of `r` (starting at column 0) into `t`; further
// columns are left to the caller.
inline Status readTokenRow(const pg::Row& r, BearerToken& t) {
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
  PLM_TRY(r.read(12, t.CreatorRole));
  PLM_ASSIGN_OR_RETURN(t.ID, UUID::parse(id));
  PLM_ASSIGN_OR_RETURN(t.TenantID, UUID::parse(tenant));
  t.CreatedBy.reset();
  if (creator) {
    PLM_ASSIGN_OR_RETURN(UUID c, UUID::parse(*creator));
    t.CreatedBy = c;
  }
  return Status();
}

// The token (APIToken or SCIMToken) of the first row of `rows` (kTokenColumns); no row gives
// `not_found`.
template <class Token>
Result<Token> firstTokenRow(const pg::Rows& rows, const Sentinel& not_found) {
  if (rows.empty()) return not_found;
  Token t;
  PLM_TRY(readTokenRow(rows[0], t));
  return t;
}

// Every row of a list query (kTokenColumns, then the creator's e-mail).
// Errors "<list_op>: %w" for the query, "<scan_op>: %w" for a row.
template <class Token>
Result<std::vector<Token>> readTokenList(const Result<pg::Rows>& rows, std::string_view list_op,
                                         std::string_view scan_op) {
  if (!rows.ok()) return errorf("%s: %w", list_op, rows.error());
  std::vector<Token> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row r : *rows) {
    Token t;
    Status st = readTokenRow(r, t);
    if (st.ok()) st = r.read(kTokenColumnCount, t.CreatedByMail);
    if (!st.ok()) return errorf("%s: %w", scan_op, st.error());
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace pellomar::authifadapter
