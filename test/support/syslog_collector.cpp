/*
 * Reads the collector's address and output file from the environment and waits for messages to
 * turn up in that file. collected() polls: each round read_all parses the whole file again, one
 * JSON object per line, and the caller's predicate picks the messages. No read position is kept
 * and nothing here clears the file, so messages from earlier tests stay visible and the predicate
 * has to tell them apart.
 */
#include "test/support/syslog_collector.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace pellomar::test {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A missing key and a value that is not a string both read as "".
std::string field(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lines the collector wrote completely; a line it is still writing has no
// line end yet and waits for the next read.
std::vector<CollectedMessage> read_all(const std::string& file) {
  std::vector<CollectedMessage> out;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // The last argument turns exceptions off: a line that is not JSON gives a discarded value,
    // which is not an object, and is skipped.
    const auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!j.is_object()) continue;
    CollectedMessage m;
    m.input = field(j, "input");
    m.pri = field(j, "pri");
    m.version = field(j, "version");
    m.timestamp = field(j, "timestamp");
    m.hostname = field(j, "hostname");
    m.app_name = field(j, "app_name");
    m.procid = field(j, "procid");
    m.msgid = field(j, "msgid");
    m.structured_data = field(j, "structured_data");
    m.msg = field(j, "msg");
    const std::string sd = field(j, "sd");
    // The "sd" field is a string that itself holds JSON, hence the second parse. Text that is not
    // an object leaves m.sd empty, but the message is still kept.
    const auto parsed = sd.empty() ? nlohmann::json::object() : nlohmann::json::parse(sd, nullptr, false);
    if (parsed.is_object()) {
      for (const auto& [id, params] : parsed.items()) {
        if (!params.is_object()) continue;
        for (const auto& [name, value] : params.items()) {
          if (value.is_string()) m.sd[id][name] = value.get<std::string>();
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Result<SyslogCollector> test_syslog_collector() {
  SyslogCollector c;
  c.host = env("PELLOMAR_TEST_SYSLOG_HOST");
  c.udp_port = std::atoi(env("PELLOMAR_TEST_SYSLOG_UDP_PORT").c_str());
  c.tcp_port = std::atoi(env("PELLOMAR_TEST_SYSLOG_TCP_PORT").c_str());
  c.file = env("PELLOMAR_TEST_SYSLOG_FILE");
  if (c.host.empty() || c.udp_port == 0 || c.tcp_port == 0 || c.file.empty()) {
    return Error(
        "PELLOMAR_TEST_SYSLOG_HOST is not set: start the test services (scripts/test-services start DIR; . DIR/env)");
  }
  return c;
}

// Returns "" for an unknown element or parameter, so an absent parameter looks the same as an
// empty one.
std::string CollectedMessage::param(const std::string& sd_id, const std::string& name) const {
  auto id = sd.find(sd_id);
  if (id == sd.end()) return std::string();
  auto p = id->second.find(name);
  return p == id->second.end() ? std::string() : p->second;
}

std::vector<CollectedMessage> collected(const SyslogCollector& c,
                                        const std::function<bool(const CollectedMessage&)>& keep, size_t n,
                                        Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Starts empty each round because the file is read from its beginning again; keeping the list
    // would count messages twice.
    std::vector<CollectedMessage> got;
    for (CollectedMessage& m : read_all(c.file)) {
      if (keep(m)) got.push_back(std::move(m));
    }
    // On timeout this returns what there is, which may be fewer than n, so a caller has to check
    // the size. It may also be more than n. The file is read at least once, even with a zero
    // timeout.
    if (got.size() >= n || std::chrono::steady_clock::now() >= until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace pellomar::test
