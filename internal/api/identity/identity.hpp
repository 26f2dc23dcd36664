// The identity feature's audit events: sign-in, second factor and password
// change record through a sink that the feature installs (the audit chain)
// and tests replace.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/http/request.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::api {

namespace http = platform::http;

// One audit event of the identity layer (sign-in, second factor, password).
struct auditEntry {
  platform::id::UUID tenant;
  platform::id::UUID actor;
  std::string action;  // "login_success", "mfa_verified", ...
  std::vector<std::pair<std::string, std::variant<std::string, bool>>> details;
  std::string ip;  // the client address of the request
};
// Records an event; failures are the sink's to log, they never stop a flow.
using AuditSink = std::function<void(const http::Request& r, const auditEntry& e)>;

}  // namespace pellomar::api
