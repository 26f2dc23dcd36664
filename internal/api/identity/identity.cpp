#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdlib>

#include "internal/api/identity_internal.hpp"
#include "internal/api/middleware.hpp"
#include "internal/auth/recovery.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {

Result<auth::Key32> Server::identityState::csrfKey() {
  std::lock_guard<std::mutex> lock(keyMu);
  if (!csrfKey_) {
    PLM_ASSIGN_OR_RETURN(auto k, auth::LoadOrCreateKey(configDir + "/" + std::string(kCSRFKeyFile)));
    csrfKey_ = k;
  }
  return *csrfKey_;
}

Result<std::shared_ptr<const auth::SecretBox>> Server::identityState::secretBox() {
  std::lock_guard<std::mutex> lock(keyMu);
  if (!box_) {
    PLM_ASSIGN_OR_RETURN(box_, auth::SecretBox::FromKeyFile(configDir + "/" + std::string(auth::kSecretBoxKeyFile)));
  }
  return box_;
}

std::string mfaSecretContext(const authif::UUID& user) { return "users.mfa_secret:" + user.str(); }

std::string hmacB64(const auth::Key32& key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return platform::text::base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len),
                                       platform::text::kRawUrlEncoding);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch()).count();
}

std::string issueTimePart(int64_t t) {
  std::string b(8, '\0');
  auto u = static_cast<uint64_t>(t);
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return platform::text::base64_encode(b, platform::text::kRawUrlEncoding);
}

std::optional<int64_t> parseIssueTimePart(std::string_view part) {
  if (part.size() != 11) return std::nullopt;
  auto raw = platform::text::base64_decode(part, platform::text::kRawUrlEncoding);
  if (!raw.ok() || raw->size() != 8) return std::nullopt;
  uint64_t t = 0;
  for (unsigned char c : *raw) t = t << 8 | c;
  return static_cast<int64_t>(t);
}

std::string emailHash(std::string_view email) {
  std::string lower(email);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return auth::SHA256Hex(lower).substr(0, 24);
}

void Server::initIdentity() {
  svc_ = std::make_unique<authifadapter::Service>(pool_);
  loginLimiter_ = std::make_unique<rateLimiter>(10, base::seconds(900));
  mfaLimiter_ = std::make_unique<rateLimiter>(10, base::seconds(900));
  proxies_ = initProxyConfig(config::process_env());
  identity_ = std::make_shared<identityState>();
  identity_->configDir = configDir_;
  // Executed at request time, so the template sets built after this step
  // are the ones used.
  identity_->templates = [this](http::ResponseWriter& w, http::Request& r, std::string_view name,
                                const identityPage& page,
                                int status) { renderStatus(r, w, name, identityPageValue(page), status); };
  identity_->renderer = identity_->templates;
}

void Server::setPageRenderer(PageRenderer r) { identity_->renderer = r ? std::move(r) : identity_->templates; }
void Server::setAuditSink(AuditSink s) { identity_->auditSink = std::move(s); }
void Server::setTranslator(Translator t) { identity_->translator = std::move(t); }
void Server::setProxyConfig(proxyConfig c) { proxies_ = std::move(c); }

void Server::renderPage(http::ResponseWriter& w, http::Request& r, std::string_view name, const identityPage& page,
                        int status) {
  identity_->renderer(w, r, name, page, status);
}

std::string Server::tr(const http::Request& r, std::string_view german) const {
  if (!identity_->translator) return std::string(german);
  return identity_->translator(localeFromContext(r), german);
}

void Server::audit(const http::Request& r, auditEntry e) const {
  if (!identity_->auditSink) return;
  if (e.ip.empty()) e.ip = clientIP(r).ip;
  identity_->auditSink(r, e);
}

void Server::registerIdentityRoutes(http::Router& router) {
  auto h = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  router.must_handle("GET /login", h(&Server::handleLoginPage));
  router.must_handle("POST /login", h(&Server::handleLoginSubmit));
  router.must_handle("POST /logout", h(&Server::handleLogout));
  router.must_handle("GET /mfa/verify", withPendingSession(h(&Server::handleMFAVerifyPage)));
  router.must_handle("POST /mfa/verify", withPendingSession(h(&Server::handleMFAVerify)));
  router.must_handle("GET /mfa/setup", withPendingSession(h(&Server::handleMFASetupPage)));
  router.must_handle("POST /mfa/setup", withPendingSession(h(&Server::handleMFASetup)));
  router.must_handle("GET /mfa/reenroll", withSession(h(&Server::handleMFAReEnrollPage)));
  router.must_handle("POST /mfa/reenroll", withSession(h(&Server::handleMFAReEnroll)));
  router.must_handle("GET /admin/password", withSession(h(&Server::handlePasswordPage)));
  router.must_handle("POST /admin/password", withSession(h(&Server::handlePasswordSubmit)));
}

}  // namespace pellomar::api
