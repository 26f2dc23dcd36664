// The setup wizard: a small local web server that guides an operator in a
// browser through the same setup as the command-line mode, in German pages
// under /setup.
//
// Every route is guarded by a one-time token (64 hex digits of 32 random
// bytes, made once per process and never stored): it must come as the
// query parameter "token" or, without one, in the header X-Setup-Token, and
// is compared in constant time. The token reaches the operator only through
// the log line that Run writes at start.
//
// Progress lives in setup_state, not in the browser: any page can be opened
// at any time with the token. The storage step writes console.env; it is
// marked done only once the file is written, so a failed write never ends
// in a completed installation.
//
// Run serves until its context ends, then stops accepting and waits for the
// running requests. The handlers run concurrently on the server's threads;
// the wizard's fields do not change after Run has opened the pool.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/template/template.hpp"

namespace pellomar::setup {

struct WizardConfig {
  std::string ListenAddr;
  std::string DatabaseURL;
  std::string ConfigPath;
};

class Wizard {
 public:
  // Parses the embedded pages and makes the token.
  static Result<std::unique_ptr<Wizard>> New(WizardConfig cfg);

  // Opens the pool, logs the address and the token and serves until `ctx`
  // ends (then success); other server failures (an address in use) are
  // returned. The pool is closed on return.
  Status Run(const Context& ctx);

  // The route table over `pool` (Run uses it; tests drive it directly).
  platform::http::Handler routes(platform::pg::Pool pool);

  const std::string& token() const { return token_; }

 private:
  Wizard() = default;
  struct Handlers;
  WizardConfig cfg_;
  platform::tmpl::Set tmpl_;
  std::string token_;
};

// The wizard hands out its one-time token over plain HTTP, so it listens on
// loopback only ("127.x.x.x:port", "[::1]:port"); a name, an empty host or
// any other address is refused with kWizardLoopbackOnly.
bool isLoopbackListenAddress(std::string_view address);
inline constexpr std::string_view kWizardLoopbackOnly =
    "Der Einrichtungsassistent lauscht nur auf Loopback (127.0.0.1 oder ::1); für den Zugriff von außen einen "
    "SSH-Tunnel verwenden.";

inline Result<std::unique_ptr<Wizard>> NewWizard(WizardConfig cfg) { return Wizard::New(std::move(cfg)); }

}  // namespace pellomar::setup
