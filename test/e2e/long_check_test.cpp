// A success whose check outlasts the agent's wait, from end to end. The
// console checks a reported success by reading the artifact back from the
// bucket before it answers; here the bucket's answers come over a slow
// link, so that read takes longer than the agent waits for the answer to
// its completion. The agent gives up, keeps the report and sends it again;
// the backup must still end "success" once, with the object's size and
// digest, settle its request, leave nothing queued on the agent, and
// restore. An agent killed while it waits, started again, reports the
// claim it had not finished as failed: that must not overrule the success
// being checked.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

// A loopback TCP link to a server whose answers come at `rate` bytes a
// second, as from a far bucket; what is sent to the server passes at
// once. Each connection is served by two threads of its own; the
// destructor shuts every connection down and joins them.
class SlowAnswers {
 public:
  static Result<std::unique_ptr<SlowAnswers>> start(int target, size_t rate) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("slow link: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return Error("slow link: listen");
    }
    std::unique_ptr<SlowAnswers> s(new SlowAnswers(fd, ntohs(addr.sin_port), target, rate));
    s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
    return s;
  }
  ~SlowAnswers() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  SlowAnswers(const SlowAnswers&) = delete;
  SlowAnswers& operator=(const SlowAnswers&) = delete;

  int port() const { return port_; }
  // The bytes the server sent back so far.
  uint64_t answered() const { return answered_; }

 private:
  SlowAnswers(int listener, int port, int target, size_t rate)
      : listener_(listener), port_(port), target_(target), rate_(rate) {}

  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target_));
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      threads_.emplace_back([this, client, server] { pump(client, server, 0); });
      threads_.emplace_back([this, client, server] { pump(server, client, rate_); });
    }
  }
  // Copies `from` to `to`, at `rate` bytes a second unless 0, and passes
  // the end on.
  void pump(int from, int to, size_t rate) {
    const size_t piece = rate == 0 ? size_t{64} << 10 : std::max<size_t>(rate / 20, 1);
    std::vector<char> buf(piece);
    const auto began = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      bool failed = false;
      for (ssize_t off = 0; off < n;) {
        const ssize_t k = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
        if (k <= 0) {
          failed = true;
          break;
        }
        off += k;
      }
      if (failed) break;
      sent += static_cast<uint64_t>(n);
      if (rate == 0) continue;
      answered_ += static_cast<uint64_t>(n);
      // The pace of the link: the bytes so far are due no earlier than this.
      std::this_thread::sleep_until(began + std::chrono::microseconds(sent * 1000000 / rate));
      if (stopping_) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  const int listener_;
  const int port_;
  const int target_;
  const size_t rate_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> answered_{0};
  std::mutex mu_;  // guards the two below
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

class LongCheckRoad : public AgentFixture {
 protected:
  // How often `text` occurs in `log`.
  static size_t occurrences(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // Waits until `text` occurs `n` times in `a`'s log; whether it did.
  static bool waitOccurrences(AgentProcess* a, const std::string& text, size_t n) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (occurrences(a->log(), text) < n) {
      if (std::chrono::steady_clock::now() >= until || !a->running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // The reports, kept reports and claim records the agent holds below its
  // state directory `dir`.
  static std::vector<std::string> queued(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir + "/agent-completions", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".json") out.push_back(it->path().string());
    }
    return out;
  }
  static bool waitQueueEmpty(const std::string& dir) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (!queued(dir).empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }
};

// The agent's wait for the answer to a short request: far below the time
// the console takes to read the artifact back over the slow link.
constexpr const char* kLongCheckAgentWait = "2s";
// The bucket's answers over the slow link, in bytes a second: reading an
// artifact back takes longer than the console's own 30-second deadline
// for writing an answer, too.
constexpr size_t kLongCheckAnswerRate = 100 << 10;
// The line the agent logs when its wait for the completion's answer ended
// before the answer came: the case this test is about.
constexpr const char* kLongCheckTimedOut = "backup completion transport error: ";

TEST_F(LongCheckRoad, ASuccessWhoseCheckOutlastsTheAgentsWaitIsRecordedOnce) {
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  const int s3Port = std::stoi(server->endpoint.substr(server->endpoint.rfind(':') + 1));
  auto link = SlowAnswers::start(s3Port, kLongCheckAnswerRate);
  ASSERT_TRUE(link.ok()) << link.error().message();
  test::S3Server far = *server;
  far.endpoint = "127.0.0.1:" + std::to_string((*link)->port());
  ASSERT_EQ(saveS3Target(far), "/admin/storage?success=saved");

  // Random hex text compresses to about half: each artifact is about 3.5
  // MB, some 35 seconds to read back over the link.
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("lc_big").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "lc_big",
                  "CREATE TABLE blobs (id int PRIMARY KEY, payload text); "
                  "INSERT INTO blobs SELECT i, md5(random()::text) || md5(random()::text) FROM generate_series(1, "
                  "100000) i")
                  .ok());

  AgentOptions o = options("e2e-long-check");
  o.state_dir = inst_->dir() + "/long-check";
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "lc_big";
  o.env["PELLOMAR_API_TIMEOUT"] = kLongCheckAgentWait;
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  // Started again, the daemon keeps its backup key, as a host's service does.
  o.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = a->encryption_key_file();
  const std::string agent = agent_id("e2e-long-check");
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM databases WHERE agent_id = $1", agent, "1"), "1") << a->log();
  const std::string tok = operatorToken("long-check");
  const std::string dbID = value("SELECT id::text FROM databases WHERE name = $1", "lc_big");
  const auto backupNow = [&] {
    const std::string asked = call(tok, "POST", "/api/v1/databases/" + dbID + "/backup-now", "");
    EXPECT_EQ(asked.substr(0, 4), "200 ") << asked;
    const std::string at = "\"job_id\":\"";
    const size_t from = asked.find(at);
    return from == std::string::npos ? std::string() : asked.substr(from + at.size(), 36);
  };
  const std::string requestState =
      "SELECT concat_ws('|', status, success, COALESCE(error, '')) FROM backup_requests WHERE request_id = $1::uuid";
  const std::string backupOf = "SELECT COALESCE(backup_id::text, '') FROM backup_requests WHERE request_id = $1::uuid";
  const std::string backupState =
      "SELECT concat_ws('|', status, COALESCE(error_message, '')) FROM backups WHERE id = $1::uuid";
  // The backup `id` as it lies on the bucket: its row carries the object's
  // size and digest, and the object restores every row.
  const auto expectStoredAndRestorable = [&](const std::string& id, const std::string& fresh) {
    const std::string key = tenant_ + "/" + id + ".backup";
    auto bytes = s3Object(*server, key);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(
        value("SELECT concat_ws('|', size_bytes, artifact_sha256, storage_path) FROM backups WHERE id = $1::uuid", id),
        std::to_string(bytes->size()) + "|" + platform::crypto::sha256_hex(*bytes) + "|" + key);
    const std::string file = inst_->dir() + "/" + fresh + ".backup";
    { std::ofstream(file, std::ios::binary) << *bytes; }
    CustomerDatabases restored;
    EXPECT_EQ(restoredRows(restored, a->encryption_key_file(), file, fresh, "blobs"), "100000");
  };

  // What the run took, for the report of the test (--gtest_output=xml).
  const auto figures = [&](const std::string& phase, const std::string& id, const std::string& log,
                           std::chrono::steady_clock::time_point asked, std::chrono::steady_clock::time_point done) {
    RecordProperty(phase + "_artifact_bytes", value("SELECT size_bytes::text FROM backups WHERE id = $1::uuid", id));
    RecordProperty(phase + "_seconds_from_request_to_success",
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(done - asked).count()));
    RecordProperty(phase + "_agent_waits_ended", std::to_string(occurrences(log, kLongCheckTimedOut)));
    RecordProperty(phase + "_answered_503", std::to_string(occurrences(log, "retryable HTTP 503")));
    RecordProperty(phase + "_reconciled_from_queue",
                   std::to_string(occurrences(log, "reconciled queued backup completion: " + id)));
  };

  // The agent waits out its deadline and sends the report again until the
  // check, which runs on, has recorded the success.
  const auto firstAsked = std::chrono::steady_clock::now();
  const std::string first = backupNow();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(wait_past(requestState, first, {"pending|", "claimed|"}, base::seconds(180)), "completed|t|")
      << a->log() << inst_->console_log();
  const std::string firstBackup = value(backupOf, first);
  ASSERT_FALSE(firstBackup.empty());
  EXPECT_EQ(wait_past(backupState, firstBackup, {"pending|", "running|"}), "success|") << a->log();
  const auto firstDone = std::chrono::steady_clock::now();
  ASSERT_GE(occurrences(a->log(), kLongCheckTimedOut), 1u)
      << "the set-up did not reach the case: the agent's first completion call was answered within "
      << kLongCheckAgentWait << "; slow the link down or make the artifact larger\n"
      << a->log();
  expectStoredAndRestorable(firstBackup, "lc_restored_first");
  EXPECT_TRUE(waitQueueEmpty(o.state_dir)) << ::testing::PrintToString(queued(o.state_dir)) << a->log();
  figures("first", firstBackup, a->log(), firstAsked, firstDone);

  // Killed while it waits for the answer, the agent starts again and
  // reports its unfinished claims (the request and its backup) failed
  // while the console still reads the artifact: they wait for the check.
  const auto secondAsked = std::chrono::steady_clock::now();
  const std::string second = backupNow();
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(waitOccurrences(a, kLongCheckTimedOut, occurrences(a->log(), kLongCheckTimedOut) + 1)) << a->log();
  ASSERT_EQ(::kill(a->process().pid(), SIGKILL), 0);
  ASSERT_TRUE(a->wait_exit().ok());
  const std::string secondBackup = value(backupOf, second);
  ASSERT_FALSE(secondBackup.empty());
  AgentProcess* again = start(o);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(wait_past(requestState, second, {"pending|", "claimed|"}, base::seconds(180)), "completed|t|")
      << again->log() << inst_->console_log();
  EXPECT_EQ(wait_past(backupState, secondBackup, {"pending|", "running|"}), "success|") << again->log();
  const auto secondDone = std::chrono::steady_clock::now();
  ASSERT_TRUE(again->wait_log("backup " + secondBackup + " was claimed by a previous run and not finished"))
      << again->log();
  EXPECT_TRUE(again->wait_log("warning: report of unfinished backup " + secondBackup + " kept for a later try"))
      << "the restarted agent's failure report was not kept for a later try: the console took it at once, or "
         "the check had ended before it (then the set-up did not reach the case)\n"
      << again->log();
  expectStoredAndRestorable(secondBackup, "lc_restored_second");
  EXPECT_TRUE(waitQueueEmpty(o.state_dir)) << ::testing::PrintToString(queued(o.state_dir)) << again->log();
  figures("second", secondBackup, a->log() + again->log(), secondAsked, secondDone);

  // Each backup once, both successes, no failed row; each request settled
  // by its own backup.
  EXPECT_EQ(value("SELECT string_agg(b.status::text, ',') FROM backups b JOIN databases d ON d.id = b.database_id "
                  "WHERE d.agent_id = $1",
                  agent),
            "success,success");
  EXPECT_EQ(value("SELECT count(*)::text FROM audit_log WHERE action = 'jobs.watchdog.timeout' AND details->>'job_id' "
                  "IN (SELECT id::text FROM backups WHERE agent_id = $1)",
                  agent),
            "0");
  EXPECT_EQ(inst_->console_log().find("round-trip check failed"), std::string::npos) << inst_->console_log();
  EXPECT_GT((*link)->answered(), 0u);
}

}  // namespace
}  // namespace pellomar::e2e
