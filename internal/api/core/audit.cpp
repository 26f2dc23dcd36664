// Recording administrative actions in the audit chain.
#include <nlohmann/json.hpp>

#include "internal/api/core/server_core.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

std::string emailHash(std::string_view email) {
  return platform::crypto::sha256_hex(platform::text::fold_case(email)).substr(0, 24);
}

void ServerCore::auditAdmin(const http::Request& r, std::string_view action, const nlohmann::json& details,
                            const adminSession& s) {
  auditchain::auditAdmin(pool_, s.TenantID, s.UserID, action, details, clientIP(r).ip);
}

Status ServerCore::writeAuditLog(std::string_view action, const nlohmann::json& details, const http::Request& r,
                                 const platform::id::UUID& tenant,
                                 const std::optional<platform::id::UUID>& actor) const {
  return auditchain::writeAuditLog(pool_, action, details, clientIP(r).ip, tenant, actor);
}

Status ServerCore::writeAuditLog(std::string_view action, const nlohmann::json& details, std::string_view ip,
                                 const platform::id::UUID& tenant,
                                 const std::optional<platform::id::UUID>& actor) const {
  return auditchain::writeAuditLog(pool_, action, details, ip, tenant, actor);
}

Status ServerCore::appendAudit(const Context& ctx, const platform::id::UUID& tenant,
                               const std::optional<platform::id::UUID>& actor, std::string_view action,
                               std::string_view encodedDetails, std::string_view ip, TimePoint created) const {
  // Append yields a value on success, which callers of this method do not get: only its error is
  // passed on.
  auto e = auditchain::Append(ctx, pool_, tenant, actor, action, encodedDetails, ip, created);
  if (!e.ok()) return e.error();
  return Status();
}

}  // namespace pellomar::api
