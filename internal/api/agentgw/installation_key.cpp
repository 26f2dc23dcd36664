// POST /admin/installation-apikey: a new installation key for the signed-in
// user's tenant. The previous key stops working the moment the new hash is
// stored, so every agent needs the new one.
#include <nlohmann/json.hpp>

#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

namespace {

bool acceptsJSON(const http::Request& r) { return r.header("Accept").find("application/json") != std::string::npos; }

}  // namespace

void AgentGatewayRoutes::handleGenerateInstallationAPIKey(http::ResponseWriter& w, http::Request& r) {
  if (!r.form().ok()) return http::write_text(w, 400, core_.tr(r, "Formular-Fehler."));
  if (!core_.requireCSRF(w, r)) return;
  // The key is shown once, in the answer that makes it. Only the JSON answer
  // can show it so far; any other request is refused before the old key is
  // replaced, so no key is ever made that nobody sees.
  if (!acceptsJSON(r)) {
    return http::write_text(
        w, 406, core_.tr(r, "Der Installations-Key wird nur als JSON ausgegeben (Accept: application/json)."));
  }
  const adminSession& s = sessionFromRequest(r);

  auto raw = platform::crypto::random_hex(kKeyRandomBytes, core_.random());
  if (!raw.ok()) {
    log::printf("[installation-apikey] rand.Read: %v", raw.error());
    return writeAgentError(w, 500, "key generation failed");
  }
  const std::string key = std::string(kInstallationKeyPrefix) + *raw;
  const std::string prefix = key.substr(0, 8);
  if (Status st = core_.svc().SetInstallationAPIKey(r.context(), s.TenantID, platform::crypto::sha256_hex(key), prefix);
      !st.ok()) {
    log::printf("[installation-apikey] UPDATE: %v", st.error());
    return writeAgentError(w, 500, "key storage failed");
  }
  core_.auditAdmin(r, "installation_apikey.created", {{"prefix", prefix}}, s);

  platform::json::Writer j;
  j.begin_object();
  j.field("api_key", key);
  j.field("prefix", prefix);
  j.field("warning", "Dieser Key wird nur einmal angezeigt. Sicher aufbewahren.");
  j.end_object();
  writeAgentJSON(w, 200, j.take());
}

}  // namespace pellomar::api
