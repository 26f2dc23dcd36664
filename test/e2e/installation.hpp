// A console installation as an operator makes one, for whole-system tests:
// an empty database of its own on the test cluster, prepared by
// `pellomar-console-setup` (schema, first administrator, storage directory,
// console.env) in a temporary directory, and the console started from that
// console.env on a loopback port.
//
//   auto inst = Installation::prepare();        // ASSERT_TRUE(inst.ok())
//   ASSERT_TRUE((*inst)->start_console().ok());
//   auto admin = (*inst)->sign_in();            // password and TOTP
//   auto key = (*inst)->installation_key(*admin);
//
// Everything the installation and the agents of a test write lives below
// dir(), which is removed with the Installation; the database is dropped
// with it. One Installation belongs to one test (one thread).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/pool.hpp"
#include "test/e2e/console_process.hpp"
#include "test/support/pg_fixture.hpp"
#include "test/support/web_session.hpp"

namespace pellomar::e2e {

class Installation {
 public:
  static constexpr const char* kAdminEmail = "owner@e2e.test";
  static constexpr const char* kAdminPassword = "E2E-Passwort-2026";

  // On the shared test cluster, or on `server_url` (a PgCluster of the
  // test's own, for a test that stops the console's database).
  static Result<std::unique_ptr<Installation>> prepare(const std::string& server_url = "");
  ~Installation();

  // Starts the console from console.env and `extra` (set last). `port` 0
  // picks a free one.
  Status start_console(int port = 0, const std::map<std::string, std::string>& extra = {});
  ConsoleProcess& console() { return *console_; }
  // SIGTERM to the console; its exit code.
  Result<int> stop_console();
  bool console_running() const { return console_ != nullptr; }
  // SIGKILL to the console, as a crashed host would end it; start_console
  // with the same port brings it back where the agents look for it.
  void kill_console();

  // Signs the administrator in through the login page: password, then the
  // second factor (enrolled on the first sign-in, with codes from oathtool
  // as the operator's authenticator would compute them).
  Result<test::WebSession> sign_in();
  // The same for another user of the installation; `totp_secret` is the
  // user's enrolled secret (empty: enrolled now, and stored there). A user
  // whose role needs no second factor is signed in by the password alone.
  Result<test::WebSession> sign_in_as(const std::string& email, const std::string& password, std::string& totp_secret);
  // A new installation key from POST /admin/installation-apikey, as a
  // script asks for it (Accept: application/json).
  Result<std::string> installation_key(test::WebSession& admin);

  // The console's own database, for checks and for preparing rows.
  platform::pg::Pool& db() { return db_->pool(); }
  const std::string& database_url() const { return db_->url(); }
  // The administrator's tenant (the only one the setup tool creates).
  Result<std::string> tenant_id();

  // The test's temporary directory.
  const std::string& dir() const { return dir_; }
  // Writes a local KMS master key file (mode 0600) of `hex` where the KMS
  // page takes keys named anew; returns its path.
  std::string put_master_key(const std::string& name, const std::string& hex) const;
  // What the console logged so far, "" before it started.
  std::string console_log() const { return console_ ? console_->log() : ""; }

 private:
  Installation() = default;
  std::unique_ptr<test::TestDatabase> db_;
  std::string dir_;
  std::string totp_secret_;  // set once the second factor is enrolled
  std::unique_ptr<ConsoleProcess> console_;
};

// The setup tool under test.
const char* setup_binary();

}  // namespace pellomar::e2e
