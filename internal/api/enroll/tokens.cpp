// Enrollment tokens: consumption by a registration, the check without
// consumption for the downloads, the reason a token was refused, and the
// listings.
#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/authifadapter/enrollment_store.hpp"
#include "internal/authifadapter/metric_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {

namespace {

// Checks enrollment tokens by their SHA-256 hash and puts names to their states. A registration
// consumes the token first and asks for the reason only after a refusal; that reason goes to a
// metric, while the caller gets one general error. The check without consumption returns the same
// error but counts nothing.
constexpr Sentinel ErrInvalidEnrollmentToken{"invalid or expired token", Code::PermissionDenied};

}  // namespace

// The order of the tests decides when several apply: a token that was used and later revoked reads
// "revoked", and one used before it ran out stays "used".
std::string enrollmentTokenStatus(const std::optional<TimePoint>& usedAt, const std::optional<TimePoint>& revokedAt,
                                  TimePoint expiresAt, TimePoint now) {
  if (revokedAt) return "revoked";
  if (usedAt) return "used";
  if (expiresAt < now) return "expired";
  return "active";
}

// Returns the token's own tenant, which the caller must compare with the request's; requestTenant
// serves only the counter. A token of another tenant is thus consumed and counted as a success
// here, before the caller refuses it.
Result<platform::id::UUID> EnrollRoutes::validateEnrollmentToken(const http::Request& r, std::string_view token,
                                                                 const platform::id::UUID& requestTenant,
                                                                 std::string_view agentID) {
  const std::string hash = platform::crypto::sha256_hex(token);
  auto tenant = core_.svc().enrollment().ConsumeEnrollmentToken(r.context(), hash, agentID);
  std::string result = "success";
  // A store failure and an unusable token both take this path. "success" survives only when a
  // tenant is present, which is what makes the double dereference at the end valid.
  if (!tenant.ok() || !tenant->has_value()) result = enrollmentRejectReason(r.context(), hash);
  // Counting is a side show: a failure to count changes nothing.
  (void)core_.svc().metrics().IncrMetricCounter(r.context(), requestTenant, "pellomar_enrollment_total",
                                                {"result", result});
  if (result != "success") return Error(ErrInvalidEnrollmentToken);
  return **tenant;
}

Result<platform::id::UUID> EnrollRoutes::validateEnrollmentTokenNoConsume(const http::Request& r,
                                                                          std::string_view token) {
  auto tenant = core_.svc().enrollment().UsableEnrollmentTokenTenant(r.context(), platform::crypto::sha256_hex(token));
  if (!tenant.ok() || !tenant->has_value()) return Error(ErrInvalidEnrollmentToken);
  return **tenant;
}

// Explains a refusal that has already happened and decides nothing. An unknown hash, a failed
// lookup and a revoked but unused token all give "invalid"; a used token gives "used" even if it
// was revoked as well.
std::string EnrollRoutes::enrollmentRejectReason(const Context& ctx, std::string_view tokenHash) {
  auto state = core_.svc().enrollment().EnrollmentTokenState(ctx, tokenHash);
  if (!state.ok() || !state->has_value()) return "invalid";
  const authifadapter::enrollmentTokenState& s = **state;
  if (s.UsedAt) return "used";
  if (!s.RevokedAt && s.ExpiresAt <= core_.clock().now()) return "expired";
  return "invalid";
}

// A failed query is logged and returns an empty list, so the caller cannot tell it from a tenant
// without tokens.
std::vector<enrollmentTokenRow> EnrollRoutes::loadAllTokens(const Context& ctx, const platform::id::UUID& tenant) {
  auto tokens = core_.svc().enrollment().ListAllEnrollmentTokens(ctx, tenant);
  if (!tokens.ok()) {
    log::printf("[keys] loadAllTokens: %v", tokens.error());
    return {};
  }
  return std::move(*tokens);
}

Result<int64_t> EnrollRoutes::purgeExpiredTokens(const Context& ctx, TimePoint cutoff,
                                                 const platform::id::UUID& tenant) {
  return core_.svc().enrollment().PurgeExpiredEnrollmentTokens(ctx, cutoff, tenant);
}

}  // namespace pellomar::api
