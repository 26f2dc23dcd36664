// The loopback sshd that scripts/test-services starts: address, user, the
// user's private key file, the server's host key (authorized-keys form) and
// a directory the tests may write below, from PELLOMAR_TEST_SFTP_*.
// Without it the lookup fails with a message that says how to start it.
//
// session_pids() names the server's per-connection processes, so that a
// test can end a session (SIGKILL) or freeze it (SIGSTOP) as a network
// fault would, without touching the listener.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::test {

struct SftpServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string key_file;
  std::string host_key;
  std::string root;
  std::string pid_file;
};

Result<SftpServer> test_sftp_server();

// Every process below the listening sshd (its session processes).
std::vector<pid_t> session_pids(const SftpServer& server);
// The session processes that serve the client connection from the local
// port `client_port`, so that tests running side by side never touch each
// other's sessions.
std::vector<pid_t> session_pids_for(const SftpServer& server, int client_port);

}  // namespace pellomar::test
