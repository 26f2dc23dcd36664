/*
 * Binds the SCIM protocol handler to the console's HTTP routes. The constructor builds one handler
 * from the core's SCIM store, the public URL and a callback that passes each reported change to
 * the audit log; routes() then pairs method-and-path patterns with the handler's member functions.
 * The bound functions point back into this object, so it must outlive any router built from the
 * table.
 */
#include "internal/api/scim/scim_routes.hpp"

#include <nlohmann/json.hpp>

#include "internal/authifadapter/scim_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace {

// Takes off each slash at the end, so "host//" becomes "host"; an empty or all-slash text comes
// back empty.
std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The callback keeps a reference to core, so core must outlive handler_.
SCIMRoutes::SCIMRoutes(ServerCore& core)
    : handler_(core.svc().scim(), withoutTrailingSlashes(core.cfg().PublicURL),
               [&core](const http::Request& r, const scim::TokenCaller& c, std::string_view action,
                       const nlohmann::json& details) {
                 // The change has been made; a failed record is logged and
                 // does not undo it.
                 Status st = core.writeAuditLog(action, details, r, c.TenantID, c.CreatedBy);
                 if (!st.ok()) {
                   log::printf("audit write failed (tenant=%s action=%s): %v", c.TenantID.str(), action, st.error());
                 }
               }) {}

RouteTable SCIMRoutes::routes() {
  using H = scim::Handler;
  // Captures this and calls the one shared handler_, not a copy of it.
  auto h = [this](void (H::*m)(http::ResponseWriter&, http::Request&) const) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (handler_.*m)(w, r); };
  };
  return {
      {"GET /scim/v2/ServiceProviderConfig", Guard::SCIMToken, "", h(&H::HandleServiceProviderConfig)},
      {"GET /scim/v2/Users", Guard::SCIMToken, "", h(&H::HandleListUsers)},
      {"POST /scim/v2/Users", Guard::SCIMToken, "", h(&H::HandleCreateUser)},
      {"GET /scim/v2/Users/{id}", Guard::SCIMToken, "", h(&H::HandleGetUser)},
      {"PATCH /scim/v2/Users/{id}", Guard::SCIMToken, "", h(&H::HandlePatchUser)},
      {"DELETE /scim/v2/Users/{id}", Guard::SCIMToken, "", h(&H::HandleDeleteUser)},
      {"GET /scim/v2/Groups", Guard::SCIMToken, "", h(&H::HandleListGroups)},
      {"POST /scim/v2/Groups", Guard::SCIMToken, "", h(&H::HandleCreateGroup)},
      {"GET /scim/v2/Groups/{id}", Guard::SCIMToken, "", h(&H::HandleGetGroup)},
      {"PATCH /scim/v2/Groups/{id}", Guard::SCIMToken, "", h(&H::HandlePatchGroup)},
      {"DELETE /scim/v2/Groups/{id}", Guard::SCIMToken, "", h(&H::HandleDeleteGroup)},
  };
}

}  // namespace pellomar::api
