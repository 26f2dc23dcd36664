// EnrollRoutes: how a host joins and how agents get their program. The
// single-use enrollment tokens and the keys page that manages them; the
// registration of an agent with such a token; the installer script; and the
// distribution of the agent program with its checksum manifest, signed per
// request with the console's Ed25519 upgrade key, through the token routes
// (for the installer) and the versioned agent-key routes (for upgrades).
//
// One per Server, built by NewServer. Besides its core it holds the upgrade
// signing key, loaded on first use under upgradeSignerMu and kept for the
// life of the process (a failed load is not kept); everything else lives
// with its request, so it is safe to use from the HTTP server's threads at
// once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/enrollment_token.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/auditchain/anchor.hpp"
#include "internal/authifadapter/enrollment_store.hpp"

namespace pellomar::api {

// Expired, never used tokens are purged this long after their expiry.
inline constexpr auto kEnrollmentTokenPurgeAfter = std::chrono::hours(24 * 7);

// A token as the keys page lists it (CreatedBy filled by loadAllTokens).
using enrollmentTokenRow = authifadapter::enrollmentTokenRow;

// A token's state by the console's clock: "revoked", "used", "expired" or
// "active".
std::string enrollmentTokenStatus(const std::optional<TimePoint>& usedAt, const std::optional<TimePoint>& revokedAt,
                                  TimePoint expiresAt, TimePoint now);

// The path of `name` inside the distribution directory `dir`; none when
// the joined, cleaned path does not lie exactly at `name` below `dir`.
std::optional<std::string> agentDistPath(std::string_view dir, std::string_view name);

class EnrollRoutes {
 public:
  explicit EnrollRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  // --- Tokens (tokens.cpp) ---

  // Consumes the usable token for `agentID` and gives its tenant, or the
  // error "invalid or expired token"; counts the result in
  // "pellomar_enrollment_total" for `requestTenant`.
  Result<platform::id::UUID> validateEnrollmentToken(const http::Request& r, std::string_view token,
                                                     const platform::id::UUID& requestTenant, std::string_view agentID);
  // The usable token's tenant, leaving the token as it is; "invalid or
  // expired token" otherwise. Counts nothing.
  Result<platform::id::UUID> validateEnrollmentTokenNoConsume(const http::Request& r, std::string_view token);
  // "used", "expired" or "invalid" for the token with that hash.
  std::string enrollmentRejectReason(const Context& ctx, std::string_view tokenHash);
  std::vector<enrollmentTokenRow> loadAllTokens(const Context& ctx, const platform::id::UUID& tenant);
  Result<int64_t> purgeExpiredTokens(const Context& ctx, TimePoint cutoff, const platform::id::UUID& tenant);

  // --- Keys page (keys.cpp) ---

  void handleKeysPage(http::ResponseWriter& w, http::Request& r);
  void handleKeyCreate(http::ResponseWriter& w, http::Request& r);
  void handleKeyRevoke(http::ResponseWriter& w, http::Request& r);
  void handleKeyDelete(http::ResponseWriter& w, http::Request& r);

  // --- Registration (register.cpp) ---

  void handleAgentRegister(http::ResponseWriter& w, http::Request& r);

  // --- Distribution (dist.cpp) ---

  void handleAgentInstallScript(http::ResponseWriter& w, http::Request& r);
  void handleAgentBinaryDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentManifestDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentManifestSigDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentUpgradeKeyDownload(http::ResponseWriter& w, http::Request& r);
  void handleAgentUpgradeBinary(http::ResponseWriter& w, http::Request& r);
  void handleAgentUpgradeManifest(http::ResponseWriter& w, http::Request& r);
  void handleAgentUpgradeManifestSig(http::ResponseWriter& w, http::Request& r);

  // The signing key, loaded or created on first use.
  Result<auditchain::Signer> upgradeSignerCreate();
  // The public key as 64 lowercase hex digits.
  Result<std::string> upgradePublicKeyHex();

 private:
  // False after answering 401 for a missing or unusable X-Enroll-Token.
  bool authorizeAgentDist(http::ResponseWriter& w, http::Request& r);
  // False after answering 404 for a version the manifest's pin refuses.
  bool authorizeAgentUpgradeVersion(http::ResponseWriter& w, http::Request& r);
  void serveAgentDistFile(http::ResponseWriter& w, http::Request& r, std::string_view name,
                          std::string_view contentType);
  void serveAgentManifestSig(http::ResponseWriter& w, http::Request& r);
  // The keys page as GET builds it, with the token just made when given.
  void renderKeysPage(http::ResponseWriter& w, http::Request& r);

  ServerCore& core_;
  std::mutex upgradeSignerMu;
  std::optional<auditchain::Signer> upgradeSigner;
};

}  // namespace pellomar::api
