// Test support for the identity routes: a console Server over a migrated
// throwaway database with its own configuration directory, seeded accounts,
// and a Browser that keeps cookies between requests the way a browser does
// and drives a handler without sockets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/api/api_testing.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/server.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/auth/password.hpp"
#include "internal/auth/recovery.hpp"
#include "internal/auth/totp.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api::testing {

namespace http = platform::http;
using authif::UUID;

// A body for a request that never touched a socket.
class BodyExchange final : public http::detail::Exchange {
 public:
  explicit BodyExchange(std::string body) : body_(std::move(body)) {}
  Result<size_t> read_body(char* buf, size_t n) override {
    const size_t k = std::min(n, body_.size() - pos_);
    std::copy(body_.data() + pos_, body_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }
  void lift_deadlines(Duration) override {}
  void abandon_body() override {}

 private:
  std::string body_;
  size_t pos_ = 0;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string location() const { return std::string(headers.get("Location")); }
  // The raw Set-Cookie header for `name`, "" when none.
  std::string set_cookie(std::string_view name) const {
    for (auto v : headers.values("Set-Cookie")) {
      if (v.substr(0, name.size() + 1) == std::string(name) + "=") return std::string(v);
    }
    return "";
  }
};

// First capture of `re` in `text`, "" when it does not match.
inline std::string find(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string();
}
inline std::string hidden(const std::string& page, const std::string& name) {
  return find(page, "name=\"" + name + "\" value=\"([^\"]*)\"");
}

class Browser {
 public:
  explicit Browser(http::Handler h, std::string remote = "127.0.0.1:50000")
      : h_(std::move(h)), remote_(std::move(remote)) {}

  Answer get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    return send("GET", target, "", headers);
  }
  Answer post(const std::string& target, const http::Values& form,
              const std::map<std::string, std::string>& headers = {}) {
    return send("POST", target, form.encode(), headers);
  }
  // A form post that carries the CSRF token of the last page seen.
  Answer submit(const std::string& target, http::Values form, const std::map<std::string, std::string>& headers = {}) {
    form.set("csrf", csrf);
    return post(target, form, headers);
  }

  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::map<std::string, std::string>& headers) {
    http::RequestParts p;
    p.method = method;
    p.target = target;
    const auto q = target.find('?');
    p.raw_path = target.substr(0, q);
    p.path = *http::path_unescape(p.raw_path);
    if (q != std::string::npos) p.raw_query = target.substr(q + 1);
    p.remote_addr = remote_;
    p.remote_ip = remote_.substr(0, remote_.rfind(':'));
    for (const auto& [k, v] : headers) p.headers.add(k, v);
    std::string cookies;
    for (const auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) p.headers.add("Cookie", cookies);
    BodyExchange ex(body);
    if (method == "POST") {
      if (!p.headers.has("Content-Type")) p.headers.add("Content-Type", "application/x-www-form-urlencoded");
      p.content_length = body.size();
      p.has_body = true;
    }
    http::Request req(std::move(p), &ex);
    Recorder rec;
    h_(rec, req);
    Answer a{rec.code(), rec.headers(), rec.body};
    for (auto v : a.headers.values("Set-Cookie")) absorb(std::string(v));
    const std::string token = hidden(a.body, "csrf");
    if (!token.empty()) csrf = token;
    return a;
  }

  std::map<std::string, std::string> jar;
  std::string csrf;  // the token of the last page that carried one

 private:
  void absorb(const std::string& header) {
    const auto eq = header.find('=');
    const auto semi = header.find(';');
    const std::string name = header.substr(0, eq);
    const std::string value = header.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    if (header.find("Max-Age=0") != std::string::npos || value.empty()) {
      jar.erase(name);
    } else {
      jar[name] = value;
    }
  }
  http::Handler h_;
  std::string remote_;
};

inline const std::string& testPasswordHash() {
  static const std::string h = *auth::HashPassword("correct horse battery");
  return h;
}
inline constexpr const char* kPassword = "correct horse battery";

// A Server over a migrated database, with a configuration directory of its
// own and an audit sink that records the events.
class IdentityServerTest : public authifadapter::testing::IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/plm-console-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    configDir_ = tmpl;
    server_ = makeServer(config());
  }
  void TearDown() override {
    server_.reset();
    for (const char* f : {"/csrf.key", "/secretbox.key"}) ::unlink((configDir_ + f).c_str());
    ::rmdir(configDir_.c_str());
    IdentityDB::TearDown();
  }
  virtual config::Config config() {
    config::Config c;
    c.InsecureCookies = false;
    return c;
  }
  std::unique_ptr<Server> makeServer(config::Config c) {
    auto s = Server::NewServer(pool(), std::move(c), configDir_);
    EXPECT_TRUE(s.ok());
    (*s)->setAuditSink([this](const http::Request&, const auditEntry& e) {
      std::lock_guard<std::mutex> lock(auditMu_);
      audits.push_back(e);
    });
    return std::move(s).value();
  }
  // The route table the way Routes() builds it, plus stand-ins for pages of
  // other features so the guards in front of them can be exercised.
  http::Handler handler(Server& s) {
    http::Router router;
    s.registerIdentityRoutes(router);
    auto stub = [](const char* what) {
      return [what](http::ResponseWriter& w, http::Request& r) {
        const adminSession& a = sessionFromRequest(r);
        http::write_text(w, 200, std::string(what) + " " + a.Email + " " + a.Role);
      };
    };
    router.must_handle("GET /admin/jobs", s.withPermission("jobs.read", stub("jobs")));
    router.must_handle("POST /admin/jobs/trigger", s.withPermission("jobs.trigger", stub("trigger")));
    router.must_handle("GET /admin/dashboard", s.withSession(stub("dashboard")));
    router.must_handle("GET /admin/idp", s.withSSOAdminPermission("idp.write", stub("idp")));
    return securityHeaders(std::string(kContentSecurityPolicy),
                           localeMiddleware(s.standbyWriteGuard(router.handler())));
  }
  http::Handler handler() { return handler(*server_); }

  authifadapter::testing::SeededUser seed(const std::string& email, const std::string& role,
                                          const std::string& hash = testPasswordHash()) {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), email, hash, role);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message());
    return *u;
  }
  // A live session row of `u` in its tenant (pending: second factor still
  // owed), created through the store's own operation; the cookie's token.
  std::string sessionToken(const authifadapter::testing::SeededUser& u, bool pending = false) {
    std::string raw(32, '\0');
    EXPECT_TRUE(auth::RandomBytes(raw.data(), raw.size()).ok());
    const std::string t = platform::text::base64_encode(raw, platform::text::kRawUrlEncoding);
    authif::Session s;
    s.UserID = u.id;
    s.TenantID = u.tenant;
    s.RefreshHash = auth::SHA256Hex(t);
    s.ExpiresAt = s.IdleExpiresAt = real_clock().now() + std::chrono::hours(1);
    s.MFAPending = pending;
    EXPECT_TRUE(server_->svc().CreateSession(ctx(), s).ok());
    return t;
  }
  // A browser over `routes` that carries a live session of `u`.
  Browser signedIn(http::Handler routes, const authifadapter::testing::SeededUser& u) {
    Browser b(std::move(routes));
    b.jar["pellomar_session"] = sessionToken(u);
    return b;
  }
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
  static std::string codeNow(const std::string& secret, int step_offset = 0) {
    return *auth::TOTPForStep(secret, auth::TOTPStep(real_clock().now()) + step_offset);
  }

  std::string configDir_;
  std::unique_ptr<Server> server_;
  std::mutex auditMu_;
  std::vector<auditEntry> audits;
};

}  // namespace pellomar::api::testing
