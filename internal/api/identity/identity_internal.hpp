// Private to the identity sources of the server (identity.cpp, guards.cpp,
// csrf.cpp, login.cpp, mfa.cpp, password.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/api/server.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/auth/secretbox.hpp"

namespace pellomar::api {

inline constexpr std::string_view kCSRFKeyFile = "csrf.key";

struct Server::identityState {
  PageRenderer renderer;   // what renderPage calls
  PageRenderer templates;  // the page templates; setPageRenderer(nullptr) returns to it
  AuditSink auditSink;
  Translator translator;
  std::string configDir;

  // The installation-wide keys, read (or made) on first use: a console
  // whose configuration directory is not writable still serves /health.
  Result<auth::Key32> csrfKey();
  Result<std::shared_ptr<const auth::SecretBox>> secretBox();

 private:
  std::mutex keyMu;
  std::optional<auth::Key32> csrfKey_;
  std::shared_ptr<const auth::SecretBox> box_;
};

// The context a sealed TOTP secret is bound to.
std::string mfaSecretContext(const authif::UUID& user);

// HMAC-SHA256 under `key`, unpadded base64url.
std::string hmacB64(const auth::Key32& key, std::string_view message);
// Constant-time equality of two texts (false for different lengths).
bool equalConstantTime(std::string_view a, std::string_view b);

std::string trimSpace(std::string_view s);

// Issue times inside signed tokens: 8 bytes of big-endian Unix seconds in
// unpadded base64url (11 characters).
int64_t unixNow();
std::string issueTimePart(int64_t unix_seconds);
std::optional<int64_t> parseIssueTimePart(std::string_view part);
// Signed values may come from a node whose clock runs a little ahead.
inline constexpr int64_t kClockSkewSeconds = 300;

}  // namespace pellomar::api
