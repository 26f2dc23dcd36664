// PgCluster: a PostgreSQL server of one test's own, for tests that stop and
// start the server under a running program (the shared cluster of
// scripts/test-services must never be stopped by a test).
//
//   auto c = PgCluster::start();        // initdb and pg_ctl in a new /tmp directory
//   ASSERT_TRUE(c.ok());
//   auto db = TestDatabase::create_on((*c)->url());
//   (*c)->stop();  (*c)->start_again();
//   (*c)->kill();  (*c)->start_again();   // a crash and its recovery
//
// As root the server runs as the user postgres (initdb refuses root). The
// destructor stops the server (fast shutdown) and removes the directory.
// One PgCluster belongs to one test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::test {

class PgCluster {
 public:
  static Result<std::unique_ptr<PgCluster>> start();
  ~PgCluster();

  // postgres://postgres@127.0.0.1:<port>/postgres
  const std::string& url() const { return url_; }
  Status stop();
  Status start_again();
  // SIGKILL to the server and every process it started, as a crash would
  // end them; the data stays for start_again, which then recovers.
  Status kill();
  // The commands that stop and start this server, for a program that does
  // so itself (the browser tests).
  std::vector<std::string> stop_argv() const;
  std::vector<std::string> start_argv() const;

 private:
  PgCluster() = default;
  std::vector<std::string> as_owner(std::vector<std::string> argv) const;
  std::string dir_, url_;
  int port_ = 0;
  bool as_postgres_ = false;
};

}  // namespace pellomar::test
