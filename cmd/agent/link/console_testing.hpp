// Test support for the agent's console link: a console stand-in on loopback
// that answers from a script and records what it was sent, an agent wired
// to it, a key store in memory, and a clock and random source that make the
// retry waits instant and exact.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/random.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::link::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Received {
  std::string method;
  std::string path;
  platform::http::Headers headers;
  std::string body;
};

// Answers requests with the script in order; once it is used up, with the
// last answer again (or 200 "{}" when there was none).
class ScriptedConsole {
 public:
  explicit ScriptedConsole(std::vector<Answer> script = {})
      : script_(script.begin(), script.end()), server_([this](auto& w, auto& r) { serve(w, r); }) {}

  std::string url() const { return "http://" + server_.address(); }
  void push(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    Received got;
    got.method = r.method();
    got.path = r.path();
    got.headers = r.headers();
    // Every byte is read, whatever the answer: an answer sent over an
    // unread body closes the connection, and the client may then see a
    // reset instead of the answer.
    auto body = r.read_body(size_t{256} << 20);
    if (body.ok()) got.body = *body;
    Answer a;
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(got));
      if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
      }
      a = last_;
    }
    for (const auto& [k, v] : a.headers) w.set(k, v);
    w.write_header(a.status);
    (void)w.write(a.body);
  }

  mutable std::mutex mu_;
  std::deque<Answer> script_;
  Answer last_{200, "{}", {}};
  std::vector<Received> received_;
  test::LoopbackServer server_;
};

// The claim tokens `console` received, as letters in order of first use:
// "A A B" when the second claim sent the first one's token again and the
// third a new one. A token that is not 32 hexadecimal digits stands as
// itself in quotes, a body that is no JSON object in parentheses.
inline std::string claimTokenPattern(const ScriptedConsole& console) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& r : console.received()) {
    if (!out.empty()) out += ' ';
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object()) {
      out += "(" + r.body + ")";
      continue;
    }
    const std::string token = doc.value("claim_token", std::string());
    if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
      out += "'" + token + "'";
      continue;
    }
    size_t at = 0;
    while (at < seen.size() && seen[at] != token) ++at;
    if (at == seen.size()) seen.push_back(token);
    out += static_cast<char>('A' + at % 26);
  }
  return out;
}

// Four claims of one kind through `claim` (Result<std::optional<...>> of
// an agent): the first answered 503, the second with no console to answer,
// the last two answered 204. What each ended in ("failed: <message>" for
// the first, "failed", "none" or "a job"), then the tokens they sent as
// claimTokenPattern reads them: "A A B" when the claims without an answer
// are asked again with their token and an answer settles it.
template <class ClaimFn>
std::vector<std::string> claimsAfterNoAnswer(AgentClient& a, ClaimFn claim) {
  ScriptedConsole console({{503, "", {}}, {204, "", {}}, {204, "", {}}});
  std::vector<std::string> out;
  const auto ended = [&](bool withMessage) {
    auto got = claim(a);
    if (!got.ok()) return withMessage ? "failed: " + got.error().message() : std::string("failed");
    return std::string(got->has_value() ? "a job" : "none");
  };
  a.cfg.ServerURL = console.url();
  out.push_back(ended(true));
  {
    ScriptedConsole closed;
    a.cfg.ServerURL = closed.url();
  }
  out.push_back(ended(false));
  a.cfg.ServerURL = console.url();
  out.push_back(ended(false));
  out.push_back(ended(false));
  out.push_back(claimTokenPattern(console));
  return out;
}

// A key store in memory that can be told to refuse.
class MemoryKeyStore final : public AgentKeyStore {
 public:
  std::string current() const override {
    std::lock_guard lock(mu_);
    return key_;
  }
  Status store(const std::string& key) override {
    std::lock_guard lock(mu_);
    ++stores;
    if (refuse) return Error("agent key file /state/agent.key: read-only file system");
    key_ = key;
    return Status();
  }
  Result<bool> forget(const std::string& key) override {
    std::lock_guard lock(mu_);
    ++forgets;
    if (refuse) return Error("agent key file /state/agent.key: read-only file system");
    if (key.empty() || key != key_) return false;
    key_.clear();
    return true;
  }
  bool refuse = false;
  int stores = 0;
  int forgets = 0;

 private:
  mutable std::mutex mu_;
  std::string key_;
};

// An agent talking to `serverURL`, with an empty store and tracker.
// A state directory of this test process (removed at its end), so that
// what agents keep between runs (claim tokens, records, reports) never
// lands in the user's own cache directory.
inline const std::string& testStateDir() {
  struct dir {
    std::string path;
    dir() {
      std::string tmpl = ::testing::TempDir() + "agent-state-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static const dir d;
  return d.path;
}

// An agent of the console at `serverURL`, with the process environment
// but for its state directory (testStateDir()).
inline std::unique_ptr<AgentClient> testAgent(const std::string& serverURL) {
  auto a = std::make_unique<AgentClient>();
  auto tools = std::make_shared<dbclient::ToolEnvironment>();
  // The first entry of a name counts.
  tools->entries.push_back("PELLOMAR_COMPLETION_QUEUE_DIR=" + testStateDir());
  for (char** e = environ; *e != nullptr; ++e) tools->entries.emplace_back(*e);
  a->tools = std::move(tools);
  a->cfg.ServerURL = serverURL;
  a->cfg.APIKey = "install-key";
  a->cfg.APIRequestTimeout = base::seconds(10);
  a->client = std::make_shared<platform::http::Client>();
  a->hostname = "db1";
  a->machineID = "m-1";
  a->consoleConfig = std::make_shared<consoleConfigStore>();
  a->jobTracker = std::make_shared<activeJobTracker>();
  a->agentKey = std::make_shared<MemoryKeyStore>();
  return a;
}

// A clock whose sleeps pass at once and are recorded; now() moves by them.
// With `cancelOnSleep`, the first sleep cancels it instead, as a shutdown
// arriving during a wait would.
class InstantClock final : public base::Clock {
 public:
  explicit InstantClock(TimePoint start) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_until(const Context& ctx, TimePoint t) const override {
    std::lock_guard lock(mu_);
    if (cancelOnSleep) {
      cancelOnSleep->cancel();
      return false;
    }
    if (ctx.done()) return false;
    sleeps.push_back(t - now_);
    if (t > now_) now_ = t;
    return true;
  }
  mutable std::vector<Duration> sleeps;
  std::optional<Canceler> cancelOnSleep;

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_;
};

// Random bytes that are all `byte`: the jitter is then exactly byte % 31
// percent.
class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(unsigned char byte) : byte_(byte) {}
  Status fill(void* out, size_t n) override {
    std::memset(out, byte_, n);
    return Status();
  }

 private:
  unsigned char byte_;
};

class FailingRandom final : public base::RandomSource {
 public:
  Status fill(void*, size_t) override { return Error("no entropy"); }
};

}  // namespace pellomar::agent::link::testing
