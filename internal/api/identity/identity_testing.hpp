// Test support for the identity routes: the core fixture with the identity
// feature over it, an audit sink that records the sign-in events, a route
// table with stand-ins for other features' pages (so the guards in front of
// them can be exercised), and the password sign-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/identity/identity_routes.hpp"

namespace pellomar::api::testing {

class IdentityServerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    identity_ = makeIdentity(*core_);
  }
  void TearDown() override {
    identity_.reset();
    CoreTest::TearDown();
  }
  std::unique_ptr<IdentityRoutes> makeIdentity(ServerCore& core) {
    auto id = std::make_unique<IdentityRoutes>(core);
    id->setAuditSink([this](const http::Request&, const auditEntry& e) {
      std::lock_guard<std::mutex> lock(auditMu_);
      audits.push_back(e);
    });
    return id;
  }
  // The identity routes behind the middleware chain, plus stand-ins for
  // pages of other features.
  http::Handler handler(ServerCore& core, IdentityRoutes& id) {
    auto stub = [](const char* what) -> http::Handler {
      return [what](http::ResponseWriter& w, http::Request& r) {
        const adminSession& a = sessionFromRequest(r);
        http::write_text(w, 200, std::string(what) + " " + a.Email + " " + a.Role);
      };
    };
    const RouteTable others = {
        {"GET /admin/jobs", Guard::Permission, "jobs.read", stub("jobs")},
        {"POST /admin/jobs/trigger", Guard::Permission, "jobs.trigger", stub("trigger")},
        {"GET /admin/dashboard", Guard::Session, "", stub("dashboard")},
        {"GET /admin/idp", Guard::SSOAdminPermission, "idp.write", stub("idp")},
    };
    http::Router router;
    registerRoutes(router, core, id.routes());
    registerRoutes(router, core, others);
    return core.chain(router.handler());
  }
  http::Handler handler() { return handler(*core_, *identity_); }

  // Signs in with the password; the answer to POST /login.
  Answer signIn(Browser& b, const std::string& email, const std::string& password = kPassword,
                const std::string& next = "") {
    b.get("/login");
    http::Values f;
    f.set("email", email);
    f.set("password", password);
    if (!next.empty()) f.set("next", next);
    return b.submit("/login", f);
  }
  std::vector<std::string> auditActions() {
    std::lock_guard<std::mutex> lock(auditMu_);
    std::vector<std::string> out;
    for (const auto& e : audits) out.push_back(e.action);
    return out;
  }

  std::unique_ptr<IdentityRoutes> identity_;
  std::mutex auditMu_;
  std::vector<auditEntry> audits;
};

}  // namespace pellomar::api::testing
