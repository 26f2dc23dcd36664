#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {

namespace {

// A program download is ended only when it stalls this long.
constexpr Duration kDownloadStall = std::chrono::minutes(2);

}  // namespace

RouteTable EnrollRoutes::routes() {
  using E = EnrollRoutes;
  auto h = [this](void (E::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/keys", Guard::Permission, "keys.read", h(&E::handleKeysPage)},
      {"POST /admin/keys/create", Guard::Permission, "keys.write", h(&E::handleKeyCreate)},
      {"POST /admin/keys/revoke", Guard::Permission, "keys.write", h(&E::handleKeyRevoke)},
      {"POST /admin/keys/delete", Guard::Permission, "keys.write", h(&E::handleKeyDelete)},
      // Read through 1 MiB by the handler, which answers a larger body as
      // one it cannot decode.
      {"POST /api/v1/agents/register",
       Guard::AgentFirstContact,
       "",
       h(&E::handleAgentRegister),
       {.body_limit = http::kNoBodyLimit}},
      {"GET /install-agent.sh", Guard::Public, "", h(&E::handleAgentInstallScript)},
      // The enrollment token is checked by each handler (X-Enroll-Token).
      {"GET /agent/pellomar-agent_linux_amd64",
       Guard::Public,
       "",
       h(&E::handleAgentBinaryDownload),
       {.inactivity_timeout = kDownloadStall}},
      {"GET /agent/SHA256SUMS", Guard::Public, "", h(&E::handleAgentManifestDownload)},
      {"GET /agent/SHA256SUMS.sig", Guard::Public, "", h(&E::handleAgentManifestSigDownload)},
      {"GET /agent/upgrade-key", Guard::Public, "", h(&E::handleAgentUpgradeKeyDownload)},
      {wire::routeOf("GET", wire::kAgentUpgradeBinaryPattern),
       Guard::AgentTenant,
       "",
       h(&E::handleAgentUpgradeBinary),
       {.inactivity_timeout = kDownloadStall}},
      {wire::routeOf("GET", wire::kAgentUpgradeManifestPattern), Guard::AgentTenant, "",
       h(&E::handleAgentUpgradeManifest)},
      {wire::routeOf("GET", wire::kAgentUpgradeManifestSigPattern), Guard::AgentTenant, "",
       h(&E::handleAgentUpgradeManifestSig)},
  };
}

}  // namespace pellomar::api
