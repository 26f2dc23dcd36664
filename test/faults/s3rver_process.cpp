/*
 * Runs a private s3rver for one test. A directory under /tmp and a free port are set up once, then
 * node is launched through a shell that sends its output to a log, and that log is read until it
 * reports readiness. Directory and port stay in the object, so a launch after a kill serves the
 * stored objects at the same address.
 */
#include "test/faults/s3rver_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/format.hpp"
#include "test/e2e/console_process.hpp"
#include "test/faults/own_server.hpp"

namespace pellomar::faults {

namespace proc = platform::proc;
using platform::base::Error;

namespace {

// A file that cannot be opened reads as "", so polling may begin before the shell has created the
// log.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

Result<std::unique_ptr<S3rverProcess>> S3rverProcess::start() {
  std::unique_ptr<S3rverProcess> s(new S3rverProcess());
  char tmpl[] = "/tmp/plm-s3rver-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("s3rver: mkdtemp failed");
  // Set at once, so that the destructor removes the directory if a later step fails.
  s->dir_ = tmpl;
  std::error_code ec;
  std::filesystem::create_directory(s->dir_ + "/data", ec);
  if (ec) return Error("s3rver: " + ec.message());
  s->port_ = e2e::free_port();
  PLM_TRY(s->start_again());
  return s;
}

test::S3Server S3rverProcess::server() const { return {strf("127.0.0.1:%d", port_), "S3RVER", "S3RVER", "test"}; }

Status S3rverProcess::start_again() {
  if (proc_) return Error("s3rver: already running");
  const char* src = ::getenv("PELLOMAR_SOURCE_DIR");
  if (src == nullptr || *src == '\0') return Error("s3rver: PELLOMAR_SOURCE_DIR is not set");
  const std::string log = dir_ + "/log";
  // An old "ready" line would otherwise pass for the new server's.
  std::filesystem::remove(log);
  // After `sh -c` and its script, the arguments become $0 to $3, so paths need no escaping. `exec`
  // puts node in the shell's place: the pid that is killed later is the server's own.
  proc::Command c;
  // Its continuation tokens use DES, which OpenSSL 3 keeps in the legacy
  // provider.
  c.argv = {"/bin/sh",
            "-c",
            "exec node --openssl-legacy-provider \"$0/test/support/s3rver/run.js\" \"$1\" \"$2\" >\"$3\" 2>&1",
            src,
            std::to_string(port_),
            dir_ + "/data",
            log};
  c.dir = dir_;
  PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(c));
  proc_ = std::move(p);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    const std::string said = slurp(log);
    if (said.find("ready\n") != std::string::npos) return Status();
    // Gives up early when the process is gone or the log shows an error, instead of waiting out
    // the 60 seconds.
    if (::kill(proc_->pid(), 0) != 0 || said.find("Error") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  proc_->stop();
  proc_.reset();
  return Error("s3rver did not start: " + slurp(log));
}

Status S3rverProcess::kill() { return killServerProcess(proc_, "s3rver"); }

S3rverProcess::~S3rverProcess() { removeServer(proc_, dir_); }

}  // namespace pellomar::faults
