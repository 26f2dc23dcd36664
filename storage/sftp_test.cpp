/*
 * Runs the SFTP backend against a live test server and checks the result from both ends. A test
 * changes files through the backend and then looks at them directly on disk, which works because
 * the server's root is a local directory. The count of dials shows whether a call reused the
 * connection or made a new one. Connection failures are real ones: the test finds the server's
 * session processes by the client's local port and kills or freezes them with signals, so the port
 * must be read while that connection is still current.
 */
#include "storage/sftp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/scratch.hpp"
#include "test/support/sftp_fixture.hpp"

namespace pellomar::agent::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using SteadyClock = std::chrono::steady_clock;

using test::slurp;

// Gives each test its own randomly named directory below the server's root, so tests sharing one
// server do not see each other's files. The configuration in cfg_ is valid as it stands; tests
// that need a broken one edit a copy.
class SFTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::test_sftp_server();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = *s;
    dir_ = fs::path(server_.root) / test::random_name("t-");
    cfg_.Type = "sftp";
    cfg_.SFTPHost = server_.host;
    cfg_.SFTPPort = server_.port;
    cfg_.SFTPUser = server_.user;
    cfg_.SFTPKeyFile = server_.key_file;
    cfg_.SFTPHostKey = server_.host_key;
    cfg_.SFTPBasePath = dir_.string() + "/";
  }
  void TearDown() override {
    // Sessions a test froze must not outlive it.
    for (pid_t p : frozen_) {
      ::kill(p, SIGKILL);
      ::kill(p, SIGCONT);
    }
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Connects at once, so a returned backend has already dialed. A fatal assertion cannot be used
  // in a function that returns a value, so failure is recorded here and signalled by nullptr,
  // which the caller must check before going on.
  std::unique_ptr<SFTP> open(SFTPOptions o = {}) {
    auto b = NewSFTP(cfg_, o);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }
  Result<int64_t> write(SFTP& b, std::string_view key, std::string_view data, const Context& ctx) {
    platform::io::StringReader r(data);
    return b.Write(ctx, key, r);
  }
  // Without st, a failed listing shows up only as missing keys, since the keys seen before the
  // failure are returned either way.
  std::vector<std::string> list(SFTP& b, std::string_view prefix, Status* st = nullptr) {
    std::vector<std::string> keys;
    Status s = b.ListObjectsWithPrefix(ctx_, prefix, [&](std::string_view k) {
      keys.emplace_back(k);
      return Status();
    });
    if (st != nullptr) *st = s;
    return keys;
  }

  Context ctx_ = Context::background();
  test::SftpServer server_;
  fs::path dir_;
  Config cfg_;
  std::vector<pid_t> frozen_;
};

// The expected prefix names the stage that must refuse the configuration. Only the last case, with
// a port nobody should be listening on, gets as far as dialing.
TEST_F(SFTPTest, ConfigurationIsCheckedBeforeConnecting) {
  struct Case {
    std::function<void(Config&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {[](Config& c) { c.SFTPHost.clear(); }, "SFTP host is required"},
      {[](Config& c) { c.SFTPUser.clear(); }, "SFTP user is required"},
      {[](Config& c) { c.SFTPKeyFile.clear(); }, "SFTP requires either password or key file"},
      {[](Config& c) { c.SFTPHostKey = " "; }, "SFTP host key is required"},
      {[](Config& c) { c.SFTPHostKey = "ssh-bogus AAAA"; }, "parse SFTP_HOST_KEY: "},
      {[](Config& c) { c.SFTPHostKey = "ssh-ed25519 bm90IGEga2V5"; }, "parse SFTP_HOST_KEY: "},
      {[](Config& c) { c.SFTPKeyFile = "/nonexistent/key"; }, "read SSH key: "},
      {[](Config& c) { c.SFTPKeyFile = c.SFTPKeyFile + ".pub"; }, "parse SSH key: "},
      {[](Config& c) { c.SFTPPort = 1; }, "SSH dial: "},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so one case's damage cannot cause the next one's error.
    Config cfg = cfg_;
    c.edit(cfg);
    SCOPED_TRACE(c.want);
    auto b = NewSFTP(cfg);
    ASSERT_FALSE(b.ok());
    EXPECT_THAT(b.error().message(), StartsWith(c.want));
  }
}

TEST_F(SFTPTest, AnotherServersHostKeyFailsTheHandshake) {
  Config cfg = cfg_;
  // The user key is a valid key, just not this server's.
  std::ifstream in(server_.key_file + ".pub");
  std::string type, b64;
  in >> type >> b64;
  // Keeps the first two fields of the public key file, algorithm and encoded key, and drops the
  // trailing comment. The result parses as a host key, so the refusal has to come from the
  // handshake and not from the configuration check.
  cfg.SFTPHostKey = type + " " + b64;
  auto b = NewSFTP(cfg);
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().message(), StartsWith("SSH handshake: "));
  EXPECT_THAT(b.error().message(), HasSubstr("host key mismatch"));
}

TEST_F(SFTPTest, OneConnectionServesEveryOperation) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dials(), 1);
  const std::string big(700000, 'z');
  auto n = write(*b, "t1/a.backup", big, ctx_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 700000 bytes.
  EXPECT_TRUE(slurp(dir_ / "t1/a.backup") == big);
  ASSERT_TRUE(write(*b, "t1/k.backup.parts/1", "p", ctx_).ok());
  // This backend keeps no parts of its own, so nothing below a "*.parts"
  // directory is hidden from the listing.
  EXPECT_THAT(list(*b, "t1"), UnorderedElementsAre("t1/a.backup", "t1/k.backup.parts/1"));
  ASSERT_TRUE(b->ModTime(ctx_, "t1/a.backup").ok());
  auto rd = b->Read(ctx_, "t1/a.backup");
  ASSERT_TRUE(rd.ok()) << rd.error().message();
  // The limit of 1 << 20 (1048576) bytes leaves room for the whole 700000-byte object.
  EXPECT_TRUE(*platform::io::read_all(**rd, 1 << 20) == big);
  // Ends the stream before its file is deleted instead of at the end of the test.
  rd->reset();
  ASSERT_TRUE(b->Delete(ctx_, "t1/a.backup").ok());
  EXPECT_FALSE(*b->Exists(ctx_, "t1/a.backup"));
  EXPECT_FALSE(fs::exists(dir_ / "t1/a.backup"));
  EXPECT_EQ(b->dials(), 1);
}

// Abort must report the error too, rather than pass as a harmless no-op.
TEST_F(SFTPTest, MultipartUploadsAreNotOffered) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  platform::io::StringReader r("x");
  EXPECT_TRUE(is(b->InitMultipart(ctx_, "m/x").error(), ErrNotSupported));
  EXPECT_TRUE(is(b->WritePart(ctx_, "m/x", "id", 1, r, 1).error(), ErrNotSupported));
  EXPECT_TRUE(is(b->CompleteMultipart(ctx_, "m/x", "id", {{1, "etag"}}).error(), ErrNotSupported));
  EXPECT_TRUE(is(b->AbortMultipart(ctx_, "m/x", "id").error(), ErrNotSupported));
}

TEST_F(SFTPTest, ConcurrentCallsShareOneConnection) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string key = strf("c/%d/%d.backup", t, i);
        // Length and letter depend on the thread, so data mixed up between concurrent writes would
        // show. Thread 3, round 4 writes 10000 + 3000 + 4 = 13004 times 'd', the value checked
        // below.
        const std::string data(10000 + t * 1000 + i, static_cast<char>('a' + t));
        platform::io::StringReader r(data);
        // Worker threads only count failures; the main thread reads the counter after joining
        // them.
        if (!b->Write(ctx_, key, r).ok() || !b->ModTime(ctx_, key).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list(*b, "c").size(), 30u);
  EXPECT_EQ(slurp(dir_ / "c/3/4.backup"), std::string(13004, 'd'));
  EXPECT_EQ(b->dials(), 1);
}

// The iterator's own descriptor is counted as well. That happens on each call, so two counts can
// still be compared.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SFTPTest, ReconnectsAfterTheServerEndsTheSession) {
  const size_t fds_before = open_fds();
  auto b = open();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(write(*b, "r/1", "one", ctx_).ok());
  const auto pids = test::session_pids_for(server_, b->local_port());
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) ::kill(p, SIGKILL);
  // Gives the client's socket time to see the end of the session, so the next write meets a
  // connection that is already broken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The caller sees no error: this single write has to notice the loss, dial again and succeed.
  auto n = write(*b, "r/2", "two", ctx_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(slurp(dir_ / "r/2"), "two");
  EXPECT_EQ(b->dials(), 2);
  // Close drops the connection; the next call dials again.
  ASSERT_TRUE(b->Close().ok());
  ASSERT_TRUE(b->ModTime(ctx_, "r/2").ok());
  EXPECT_EQ(b->dials(), 3);
  // The backend must be gone before descriptors are counted, or its current connection would be
  // included.
  b.reset();
  EXPECT_EQ(open_fds(), fds_before);  // no socket of the three connections is left open
}

// Hands out data; before its second piece, the server ends the session.
class KillingReader final : public platform::io::Reader {
 public:
  KillingReader(const test::SftpServer& s, SFTP& b) : server_(s), backend_(b) {}
  // The first call returns data, the second kills the session and still returns data, the third
  // returns data into the broken connection, and the fourth reports the end with 0. With a large
  // enough buffer that makes up to 300000 bytes.
  Result<size_t> read(char* buf, size_t n) override {
    if (calls_ == 3) return size_t{0};
    if (calls_++ == 1) {
      for (pid_t p : test::session_pids_for(server_, backend_.local_port())) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const size_t k = std::min<size_t>(n, 100000);
    std::memset(buf, 'k', k);
    return k;
  }

 private:
  const test::SftpServer& server_;
  SFTP& backend_;
  int calls_ = 0;
};

// The target already holds "old", so the test also proves that a failed overwrite leaves the
// previous object intact.
TEST_F(SFTPTest, AWriteCutByTheServerRemovesItsPartialFile) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(write(*b, "cut/x.backup", "old", ctx_).ok());
  KillingReader src(server_, *b);
  auto n = b->Write(ctx_, "cut/x.backup", src);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), StartsWith("SFTP write: "));
  EXPECT_TRUE(is(n.error(), ErrSFTPTransport)) << n.error().message();
  EXPECT_EQ(slurp(dir_ / "cut/x.backup"), "old");
  std::vector<std::string> names;
  // Reads the directory on disk, where a leftover temporary file would appear beside the target
  // whatever its name.
  for (const auto& e : fs::directory_iterator(dir_ / "cut")) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ElementsAre("x.backup"));
  EXPECT_EQ(b->dials(), 2);  // the clean-up came over a new connection
}

TEST_F(SFTPTest, AStalledCallIsReapedWithinTheGracePeriod) {
  SFTPOptions o;
  o.stall_grace = base::milliseconds(500);
  auto b = open(o);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(write(*b, "s/1", "one", ctx_).ok());
  // Stored in the fixture before the processes are stopped, so the teardown ends them even if an
  // assertion leaves the test early.
  frozen_ = test::session_pids_for(server_, b->local_port());
  ASSERT_FALSE(frozen_.empty());
  // A stopped process keeps its TCP connection open but never answers. The client therefore gets
  // no socket error, unlike after SIGKILL, and only the deadline can end the call.
  for (pid_t p : frozen_) ::kill(p, SIGSTOP);

  auto [ctx, cancel] = Context::background().with_timeout(base::milliseconds(300));
  const auto start = SteadyClock::now();
  auto t = b->ModTime(ctx, "s/1");
  const auto waited = SteadyClock::now() - start;
  cancel();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(is(t.error(), base::ErrDeadlineExceeded)) << t.error().message();
  // The call should return near its 300 ms deadline; the bound is generous to allow for a slow
  // machine.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));

  // After the grace period the watcher has torn the connection down; the
  // next operation dials a fresh one while the old session is still frozen.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // The watcher is due about 800 ms after the start (300 ms deadline plus 500 ms grace). The test
  // has by now waited about 1200 ms, so the stuck connection should be gone.
  auto n = write(*b, "s/2", "two", ctx_);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(b->dials(), 2);
  EXPECT_EQ(slurp(dir_ / "s/2"), "two");
}

}  // namespace
}  // namespace pellomar::agent::storage
