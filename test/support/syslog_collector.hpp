// The rsyslogd that scripts/test-services starts: its loopback address,
// UDP and TCP ports and the file where it writes what its RFC 5424 parser
// read from each message, from PELLOMAR_TEST_SYSLOG_*. Without it the
// lookup fails with a message that says how to start it.
//
// Tests running side by side share the collector; each picks its own
// messages (by tenant, for example).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::test {

struct SyslogCollector {
  std::string host;
  int udp_port = 0;
  int tcp_port = 0;
  std::string file;
};

Result<SyslogCollector> test_syslog_collector();

// One message as the collector parsed it. Absent fields read "-", as
// rsyslog writes them.
struct CollectedMessage {
  std::string input;  // "imudp" or "imtcp"
  std::string pri;
  std::string version;
  std::string timestamp;
  std::string hostname;
  std::string app_name;
  std::string procid;
  std::string msgid;
  std::string structured_data;  // as sent, escapes included
  std::string msg;
  // SD-ID -> parameter name -> value with its escapes undone.
  std::map<std::string, std::map<std::string, std::string>> sd;

  std::string param(const std::string& sd_id, const std::string& name) const;
};

// The messages that `keep` accepts, in the order they arrived, once there
// are at least `n` of them or `timeout` (real time) has passed.
std::vector<CollectedMessage> collected(const SyslogCollector& c,
                                        const std::function<bool(const CollectedMessage&)>& keep, size_t n,
                                        Duration timeout = std::chrono::seconds(30));

}  // namespace pellomar::test
