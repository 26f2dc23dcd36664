#include <string>

#include "internal/api/core/guards.hpp"
#include "internal/api/shell/shell_routes.hpp"

namespace pellomar::api {

// "GET /" names every path, so each GET the route table has no route for
// ends here, and only "/" itself is a page: the way in.
void ShellRoutes::handleRoot(http::ResponseWriter& w, http::Request& r) {
  if (r.path() != "/") return http::write_text(w, 404, "404 page not found");
  // Only a visitor who is not signed in is sent to the sign-in page; every
  // other outcome of the session check (a pending second factor, no
  // membership, a failed lookup) is for the landing page's guard to answer.
  if (core_.resolveSession(r).status == 401) {
    return http::redirect(w, r, "/login?next=" + std::string(kLandingPage), 303);
  }
  http::redirect(w, r, kLandingPage, 303);
}

}  // namespace pellomar::api
