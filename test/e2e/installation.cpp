/*
 * Sets up, runs and tears down one console installation for a test, and signs users in to it over
 * HTTP. Preparing comes first: it creates the database and a temporary directory, then has the
 * setup program write console.env there. Starting the console reads that file back into the
 * process environment. Signing in needs a running console and yields a web session, which is what
 * requesting an installation key takes. The enrolled TOTP secret is kept between sign-ins, so
 * later ones answer the second factor with it. Failures mostly travel back as error values for the
 * test to assert on.
 */
#include "test/e2e/installation.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/auth/auth_testing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/proc/proc.hpp"

#ifndef PELLOMAR_SETUP_BINARY
#error "PELLOMAR_SETUP_BINARY must name the setup program"
#endif

namespace pellomar::e2e {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace proc = platform::proc;

namespace {

std::string location(const http::ClientResponse& r) { return std::string(r.headers.get("Location")); }

// A transport error is reported before the response is touched, since there is no status to read
// then. A wrong status carries the body along, so a failed test shows what the server answered.
Status expect_status(const Result<http::ClientResponse>& r, int status, const std::string& what) {
  if (!r.ok()) return errorf("%s: %v", what, r.error());
  if (r->status != status) return errorf("%s: status %d, want %d; body: %s", what, r->status, status, r->body);
  return Status();
}

// The code holds only for the current time step, so callers ask for it right before posting. -b
// marks the secret as base32, and -- keeps oathtool from reading it as an option.
Result<std::string> totp_code(const std::string& secret) {
  return auth::testing::run_output({"oathtool", "--totp", "-b", "--", secret});
}

// console.env as the service manager loads it: KEY=value lines, values
// taken literally, comments and blank lines skipped.
std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so a value may contain more of them: A=b=c gives A the value b=c.
    // Of two lines with the same key the later wins.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

const char* setup_binary() { return PELLOMAR_SETUP_BINARY; }

Result<std::unique_ptr<Installation>> Installation::prepare(const std::string& server_url) {
  // The constructor is private, so make_unique cannot reach it. On any early return below, the
  // destructor removes what was made so far.
  std::unique_ptr<Installation> inst(new Installation());
  if (server_url.empty()) {
    PLM_ASSIGN_OR_RETURN(inst->db_, test::TestDatabase::create());
  } else {
    PLM_ASSIGN_OR_RETURN(inst->db_, test::TestDatabase::create_on(server_url));
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/pellomar-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
  inst->dir_ = tmpl;
  const std::string password_file = inst->dir_ + "/admin-password";
  // The temporary stream is closed at the end of this statement, so the password is in the file
  // before the setup program reads it.
  std::ofstream(password_file) << kAdminPassword << "\n";

  proc::Command setup;
  setup.argv = {PELLOMAR_SETUP_BINARY,
                "-mode",
                "cli",
                "-db-url",
                inst->db_->url(),
                "-config",
                inst->dir_ + "/console.env",
                "-admin-email",
                kAdminEmail,
                "-admin-name",
                "E2E Administrator",
                "-admin-password-file",
                password_file,
                "-storage-path",
                inst->dir_ + "/backups"};
  setup.stdout_mode = proc::Stdio::Null;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(120));
  if (auto st = proc::run(ctx, setup); !st.ok()) return errorf("setup tool: %w", st.error());
  return inst;
}

// The console goes first, so its directory is not removed while the object still exists; the
// database member is destroyed after this body. The error_code overload keeps a failed removal
// from throwing out of the destructor. dir_ is empty if preparing failed before the directory was
// made.
Installation::~Installation() {
  console_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Status Installation::start_console(int port, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = read_env_file(dir_ + "/console.env");
  env["CONFIG_PATH"] = dir_ + "/console.env";
  // Plain HTTP on loopback, so the session cookie may not be Secure.
  env["PELLOMAR_INSECURE_COOKIES"] = "1";
  // Being assigned last, extra can replace any entry, even the two set above.
  for (const auto& [k, v] : extra) env[k] = v;
  PLM_ASSIGN_OR_RETURN(console_, ConsoleProcess::start(db_->url(), std::move(env), port));
  return Status();
}

Result<int> Installation::stop_console() {
  if (!console_) return Error("stop console: not running");
  auto code = console_->terminate();
  // Dropped even when terminate reports an error, so the installation counts as stopped either
  // way.
  console_.reset();
  return code;
}

void Installation::kill_console() {
  if (!console_) return;
  console_->kill_hard();
  console_.reset();
}

// totp_secret_ is passed by reference: the first sign-in fills it and later ones read it.
Result<test::WebSession> Installation::sign_in() { return sign_in_as(kAdminEmail, kAdminPassword, totp_secret_); }

Result<test::WebSession> Installation::sign_in_as(const std::string& email, const std::string& password,
                                                  std::string& totp_secret) {
  if (!console_) return Error("sign in: the console is not running");
  test::WebSession s(console_->base_url());
  PLM_TRY(expect_status(s.get("/login"), 200, "GET /login"));
  http::Values login;
  login.set("email", email);
  login.set("password", password);
  auto in = s.post("/login", login);
  PLM_TRY(expect_status(in, 303, "POST /login"));

  // The redirect target of the login decides whether a second factor is enrolled, verified or not
  // needed.
  if (location(*in) == "/mfa/setup") {
    auto page = s.get("/mfa/setup");
    PLM_TRY(expect_status(page, 200, "GET /mfa/setup"));
    const std::string secret = test::hidden_field(page->body, "secret");
    if (secret.empty()) return Error("GET /mfa/setup: no secret on the page");
    PLM_ASSIGN_OR_RETURN(std::string code, totp_code(secret));
    http::Values f;
    f.set("secret", secret);
    f.set("secret_sig", test::hidden_field(page->body, "secret_sig"));
    f.set("totp_code", code);
    PLM_TRY(expect_status(s.post("/mfa/setup", f), 200, "POST /mfa/setup"));
    // Stored only once the server has accepted the enrolment, so a failed attempt leaves the
    // caller's secret as it was.
    totp_secret = secret;
  } else if (location(*in) == "/mfa/verify") {
    if (totp_secret.empty()) return Error("sign in: a second factor is enrolled that this test does not know");
    PLM_TRY(expect_status(s.get("/mfa/verify"), 200, "GET /mfa/verify"));
    // A code is accepted once: one used by an earlier sign-in of this test
    // is refused until the authenticator shows the next one.
    PLM_ASSIGN_OR_RETURN(std::string first, totp_code(totp_secret));
    std::string code = first;
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    for (;;) {
      http::Values v;
      v.set("totp_code", code);
      auto done = s.post("/mfa/verify", v);
      if (done.ok() && done->status == 303) break;
      // The answer is not a 303 at this point, so expect_status is sure to hold an error to
      // return.
      if (std::chrono::steady_clock::now() >= until) return expect_status(done, 303, "POST /mfa/verify").error();
      // Polls once a second until the code differs from the one just refused. If 111111 was
      // refused, it is not posted again until oathtool prints another code or the deadline passes.
      while (code == first && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PLM_ASSIGN_OR_RETURN(code, totp_code(totp_secret));
      }
      // The new code becomes the one to wait out, should it be refused too.
      first = code;
    }
  } else if (location(*in).rfind("/admin", 0) != 0) {
    // Roles that need no second factor land on their start page at once.
    return errorf("POST /login: sent to %q, want the second factor or a page", location(*in));
  }
  // A page that carries the session's CSRF token for the forms to come.
  PLM_TRY(expect_status(s.get("/admin/password"), 200, "GET /admin/password"));
  return s;
}

Result<std::string> Installation::installation_key(test::WebSession& admin) {
  auto r = admin.post("/admin/installation-apikey", http::Values(), {{"Accept", "application/json"}});
  PLM_TRY(expect_status(r, 200, "POST /admin/installation-apikey"));
  PLM_ASSIGN_OR_RETURN(auto doc, platform::json::parse(r->body, 1 << 16));
  PLM_ASSIGN_OR_RETURN(std::string key, platform::json::get_string(doc, "api_key"));
  // An empty key would otherwise surface only later, in whatever uses it.
  if (key.empty()) return Error("POST /admin/installation-apikey: empty api_key");
  return key;
}

Result<std::string> Installation::tenant_id() {
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
  // The id is cast to text because it is read into a string.
  return db().query_value<std::string>(ctx, "SELECT id::text FROM tenants ORDER BY created_at LIMIT 1");
}

std::string Installation::put_master_key(const std::string& name, const std::string& hex) const {
  const std::string dir = dir_ + "/kms";
  // An existing directory is no error here, so several keys can be written one after another.
  // Unlike the cleanup in the destructor, these filesystem calls throw on failure.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::string path = dir + "/" + name;
  { std::ofstream(path) << hex << "\n"; }
  // Set after the inner block has closed the stream, so the whole key is written by then. Writing
  // the same name again replaces the earlier key.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

}  // namespace pellomar::e2e
