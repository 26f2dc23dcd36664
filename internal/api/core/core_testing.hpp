// Test support for every feature of the console: a ServerCore over a
// migrated throwaway database with its own configuration directory, seeded
// accounts with live sessions, and a Browser that keeps cookies between
// requests the way a browser does and drives a handler without sockets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/api/core/api_testing.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/auth/password.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/auth/totp.hpp"
#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api::testing {

namespace http = platform::http;

// The instant `d` after midnight UTC of `day`.
inline TimePoint at(std::chrono::sys_days day, Duration d) { return TimePoint(day.time_since_epoch()) + d; }
using platform::id::UUID;

// A body for a request that never touched a socket. With a `cut` text,
// reading past the end fails with it, as a connection that breaks off.
class BodyExchange final : public http::detail::Exchange {
 public:
  explicit BodyExchange(std::string body, std::string cut = "") : body_(std::move(body)), cut_(std::move(cut)) {}
  Result<size_t> read_body(char* buf, size_t n) override {
    if (pos_ == body_.size() && !cut_.empty()) return Error(cut_);
    const size_t k = std::min(n, body_.size() - pos_);
    std::copy(body_.data() + pos_, body_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }
  void lift_deadlines(Duration) override {}
  void abandon_body() override {}

 private:
  std::string body_;
  std::string cut_;
  size_t pos_ = 0;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool aborted = false;  // the answer was cut short
  std::string location() const { return std::string(headers.get("Location")); }
  // The body without the line break that ends an error answer.
  std::string text() const { return !body.empty() && body.back() == '\n' ? body.substr(0, body.size() - 1) : body; }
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
    p.context = context;
    for (const auto& [k, v] : headers) p.headers.add(k, v);
    std::string cookies;
    for (const auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) p.headers.add("Cookie", cookies);
    BodyExchange ex(body);
    if (method == "POST") {
      if (!p.headers.has("Content-Type")) p.headers.add("Content-Type", "application/x-www-form-urlencoded");
    }
    // PATCH and PUT carry their body as POST does (and take their content
    // type from the caller).
    if (method == "POST" || method == "PATCH" || method == "PUT") {
      p.content_length = body.size();
      p.has_body = true;
      // A caller may declare another length than it sends, as a peer can.
      if (auto declared = headers.find("Content-Length"); declared != headers.end()) {
        p.content_length = std::stoull(declared->second);
      }
    }
    http::Request req(std::move(p), &ex);
    Recorder rec;
    h_(rec, req);
    Answer a{rec.code(), rec.headers(), rec.body, rec.aborted};
    for (auto v : a.headers.values("Set-Cookie")) absorb(std::string(v));
    const std::string token = hidden(a.body, "csrf");
    if (!token.empty()) csrf = token;
    return a;
  }

  std::map<std::string, std::string> jar;
  std::string csrf;  // the token of the last page that carried one
  // The requests' context: cancel it to play a client that hangs up.
  Context context = Context::background();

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

// An election whose outcome the test fixes: leader or standby, and whether
// a standby counts as ready.
class FixedElection final : public haState {
 public:
  explicit FixedElection(bool leader, bool readyWhenStandby = true) : leader_(leader), ready_(readyWhenStandby) {}
  int64_t Failovers() const override { return 0; }
  bool IsLeader() const override { return leader_; }
  bool LeaderStale() const override { return false; }
  std::string NodeID() const override { return "node-test"; }
  bool ReadyWhenStandby() const override { return ready_; }
  std::string Role() const override { return leader_ ? "leader" : "standby"; }

 private:
  bool leader_, ready_;
};

// Waits between the tries of an outbound sender pass at once (counted),
// unless the context has ended.
class InstantClock final : public Clock {
 public:
  TimePoint now() const override { return real_clock().now(); }
  bool sleep_until(const Context& ctx, TimePoint) const override {
    ++sleeps;
    return !ctx.done();
  }
  mutable std::atomic<int> sleeps{0};
};

inline const std::string& testPasswordHash() {
  static const std::string h = *auth::HashPassword("correct horse battery");
  return h;
}
inline constexpr const char* kPassword = "correct horse battery";

// A ServerCore over a migrated database, with a configuration directory of
// its own. Features build their route objects over core().
class CoreTest : public authifadapter::testing::IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    if (HasFatalFailure() || db_ == nullptr) return;
    char tmpl[] = "/tmp/plm-console-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    configDir_ = tmpl;
    core_ = makeCore(config());
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override {
    core_.reset();
    // SetUp may have failed before the directory was made.
    if (!configDir_.empty()) {
      for (const char* f : {"/csrf.key", "/secretbox.key", "/audit-anchor.key"}) ::unlink((configDir_ + f).c_str());
      ::rmdir(configDir_.c_str());
    }
    IdentityDB::TearDown();
  }
  virtual config::Config config() {
    config::Config c;
    c.InsecureCookies = false;
    return c;
  }
  virtual BuildInfo build() { return BuildInfo{}; }
  std::unique_ptr<ServerCore> makeCore(config::Config c) {
    auto s = ServerCore::New(pool(), std::move(c), configDir_, build());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // Throws when SetUp could not make the core: a fixture's SetUp or
  // TearDown that goes on after that failure then ends with this message,
  // which GoogleTest reports, instead of reaching through a null pointer.
  ServerCore& core() {
    if (!core_) throw std::runtime_error("no console core: making it failed (see the first failure of this test)");
    return *core_;
  }

  // One statement a test needs on its rows; a failure ends the test.
  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << sql << ": " << n.error().message();
  }
  // The single value a query gives; the type's zero value when it fails.
  template <class T, class... A>
  T value(const std::string& sql, const A&... args) {
    auto v = pool().query_value<T>(ctx(), sql, args...);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }

  // The route tables behind the console's middleware chain, registered by
  // the same loop as the real table.
  http::Handler routesOf(const std::vector<RouteTable>& tables) {
    http::Router router;
    for (const auto& t : tables) registerRoutes(router, *core_, t);
    return core_->chain(router.handler());
  }

  authifadapter::testing::SeededUser seed(const std::string& email, const std::string& role,
                                          const std::string& hash = testPasswordHash()) {
    auto u = authifadapter::testing::seedUser(pool(), ctx(), email, hash, role);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message());
    return *u;
  }
  // A live session row of `u` in its tenant (pending: second factor still
  // owed), created through the store's own operation; the cookie's token.
  std::string sessionToken(const authifadapter::testing::SeededUser& u, bool pending = false) {
    auto raw = platform::crypto::random_bytes(32);
    EXPECT_TRUE(raw.ok());
    const std::string t = platform::text::base64_encode(raw.ok() ? *raw : "", platform::text::kRawUrlEncoding);
    authif::Session s;
    s.UserID = u.id;
    s.TenantID = u.tenant;
    s.RefreshHash = platform::crypto::sha256_hex(t);
    s.ExpiresAt = s.IdleExpiresAt = core_->clock().now() + std::chrono::hours(1);
    s.MFAPending = pending;
    EXPECT_TRUE(core_->svc().sessions().CreateSession(ctx(), s).ok());
    return t;
  }
  // A browser over `routes` that carries a live session of `u`.
  Browser signedIn(http::Handler routes, const authifadapter::testing::SeededUser& u) {
    Browser b(std::move(routes));
    b.jar["pellomar_session"] = sessionToken(u);
    return b;
  }
  // Stores `secret` as `u`'s enrolled TOTP secret, sealed as enrolment
  // seals it, with no recovery codes.
  void storeTOTPSecret(const authifadapter::testing::SeededUser& u, const std::string& secret) {
    auto box = core_->secretBox();
    ASSERT_TRUE(box.ok()) << box.error().message();
    auto sealed = (*box)->Seal(secret, mfaSecretContext(u.id));
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    ASSERT_TRUE(core_->svc().users().SetUserMFA(ctx(), u.id, *sealed, {}, std::nullopt).ok());
  }
  std::string codeNow(const std::string& secret, int step_offset = 0) {
    return *auth::TOTPForStep(secret, auth::TOTPStep(core_->clock().now()) + step_offset);
  }

  std::string configDir_;
  std::unique_ptr<ServerCore> core_;
};

}  // namespace pellomar::api::testing
