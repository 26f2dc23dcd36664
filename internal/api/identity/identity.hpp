// What Server needs to know of the identity layer: the guard, page, limiter
// and client-address types, and the two hooks the later subsystems install:
// the audit sink (the audit trail) and the translator (the shell's
// German-to-English table).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/api/clientip.hpp"
#include "internal/api/guards.hpp"
#include "internal/api/identity_pages.hpp"
#include "internal/api/ratelimit.hpp"

namespace pellomar::api {

// One audit event of the identity layer (sign-in, second factor, password).
struct auditEntry {
  authif::UUID tenant;
  authif::UUID actor;
  std::string action;  // "login_success", "mfa_verified", ...
  std::vector<std::pair<std::string, std::variant<std::string, bool>>> details;
  std::string ip;  // the client address of the request
};
// Records an event; failures are the sink's to log, they never stop a flow.
using AuditSink = std::function<void(const http::Request& r, const auditEntry& e)>;

// (locale, German text) -> the text in that locale.
using Translator = std::function<std::string(std::string_view locale, std::string_view german)>;

// The hex SHA-256 of the lower-cased e-mail, first 12 bytes (24 digits):
// what sign-in audit entries carry instead of the address.
std::string emailHash(std::string_view email);

}  // namespace pellomar::api
