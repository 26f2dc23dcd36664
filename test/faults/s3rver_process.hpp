// An S3 server of one test's own (s3rver on loopback, from the package of
// test/support/s3rver), for a test that kills it under a running system:
// the shared server of scripts/test-services must never be killed by a
// test. Its objects live in a directory of its own, so a server started
// again after a kill serves what the killed one had stored.
//
//   auto s3 = S3rverProcess::start();
//   (*s3)->server();                      // endpoint, keys, bucket "test"
//   (*s3)->kill();  (*s3)->start_again();  // a crash and a restart
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/s3_fixture.hpp"

namespace pellomar::faults {

using platform::base::Result;
using platform::base::Status;

class S3rverProcess {
 public:
  static Result<std::unique_ptr<S3rverProcess>> start();
  ~S3rverProcess();
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;

  test::S3Server server() const;
  // SIGKILL, and the process reaped.
  Status kill();
  // The same port and objects; returns once it answers.
  Status start_again();

 private:
  S3rverProcess() = default;
  std::string dir_;
  int port_ = 0;
  std::optional<platform::proc::Process> proc_;
};

}  // namespace pellomar::faults
