// Recording administrative actions in the audit chain.
#include <nlohmann/json.hpp>

#include "internal/api/core/server_core.hpp"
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
                                 const platform::id::UUID& tenant, const platform::id::UUID& actor) {
  return auditchain::writeAuditLog(pool_, action, details, clientIP(r).ip, tenant, actor);
}

}  // namespace pellomar::api
