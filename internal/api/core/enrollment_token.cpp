/*
 * Makes an enrollment token from 24 random bytes, hands its hash, fingerprint and expiry to the
 * store for the session's tenant, and audits the creation. The steps run in the order random,
 * store, audit, and a failure in the first two logs, writes the 500 answer and returns nullopt, so
 * a caller that gets nullopt must not write an answer of its own.
 */
#include "internal/api/core/enrollment_token.hpp"

#include <nlohmann/json.hpp>

#include "internal/authifadapter/enrollment_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

std::string enrollmentActorName(const adminSession& s) {
  if (!s.DisplayName.empty()) return s.DisplayName;
  if (!s.Email.empty()) return s.Email;
  return "Administrator";
}

std::optional<newEnrollmentToken> createEnrollmentToken(ServerCore& core, http::ResponseWriter& w,
                                                        const http::Request& r, const adminSession& s,
                                                        std::string_view logTag) {
  auto hex = platform::crypto::random_hex(24, core.random());
  if (!hex.ok()) {
    log::printf("%s rand.Read: %v", logTag, hex.error());
    http::write_text(w, 500, "Token-Generierung fehlgeschlagen.");
    return std::nullopt;
  }
  newEnrollmentToken t;
  t.Token = std::string(kEnrollmentTokenPrefix) + *hex;
  // The hash covers the whole token with its prefix, so a lookup must hash the full string and not
  // the hex part alone.
  const std::string hash = platform::crypto::sha256_hex(t.Token);
  t.Fingerprint = hash.substr(0, 8);
  t.ExpiresAt = core.clock().now() + kEnrollmentTokenLifetime;
  if (Status st = core.svc().enrollment().CreateEnrollmentToken(r.context(), s.TenantID, hash, t.Fingerprint,
                                                                t.ExpiresAt, enrollmentActorName(s));
      !st.ok()) {
    log::printf("%s INSERT: %v", logTag, st.error());
    http::write_text(w, 500, "Token-Speicherung fehlgeschlagen.");
    return std::nullopt;
  }
  // Audited after the insert, so a failed insert leaves no "created" entry. The entry's expiry is
  // cut to whole seconds (14:05:09.7 becomes 14:05:09); the store was given the uncut time.
  core.auditAdmin(r, "enrollment_token.created",
                  {{"fingerprint", t.Fingerprint},
                   {"expires_at",
                    platform::text::format_rfc3339_nano_local(std::chrono::floor<std::chrono::seconds>(t.ExpiresAt))}},
                  s);
  return t;
}

}  // namespace pellomar::api
