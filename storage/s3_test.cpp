#include "storage/s3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fake clock whose waits pass at once: each sleep moves it to the wake-up
// time and is recorded, so a retry schedule of minutes runs in microseconds.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(TimePoint start) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  // The hook runs before the cancellation check and outside the lock. A hook that cancels ctx
  // therefore ends this very sleep: it returns false, records nothing and leaves the time alone.
  // Because mu_ is not held yet, a hook may also call now() or advance() without deadlock.
  bool sleep_until(const Context& ctx, TimePoint t) const override {
    if (on_sleep) on_sleep();
    if (ctx.done()) return false;
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.push_back(t - now_);
    // A wake-up time already in the past is recorded as a wait of zero or less, but the clock
    // never runs backwards.
    if (t > now_) now_ = t;
    return true;
  }
  // Lets an attempt use up time without counting as a wait, so sleeps() holds only the pauses
  // between attempts.
  void advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  std::function<void()> on_sleep;

 private:
  mutable std::mutex mu_;
  mutable TimePoint now_;
  mutable std::vector<Duration> sleeps_;
};

// The static local makes the directory once, on first use, and every later call returns the same
// path. The random name keeps test processes that run side by side from counting each other's
// files.
std::string spool_dir() {
  static const std::string d = [] {
    std::string p = ::testing::TempDir() + test::random_name("spool-");
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Counts what is in the shared directory now, whichever test put it there, so a leftover from an
// earlier test also fails a later check for zero.
size_t spool_files() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(spool_dir())) ++n;
  return n;
}

// Leaves S3AutoCreateBucket at its default; a caller that wants the bucket made must set it.
Config s3rver_config(const test::S3Server& s, const std::string& bucket) {
  Config c;
  c.Type = "s3";
  c.S3Endpoint = s.endpoint;
  c.S3Bucket = bucket;
  c.S3AccessKey = s.access_key;
  c.S3SecretKey = s.secret_key;
  return c;
}

class S3BackendTest : public ::testing::Test {
 protected:
  // A fresh bucket name per test keeps listings free of other tests' objects. If an assertion
  // fails here, GoogleTest skips the test body, so backend_ is not used while null.
  void SetUp() override {
    auto s = test::test_s3_server();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = *s;
    Config c = s3rver_config(server_, test::random_name("bk-"));
    c.S3AutoCreateBucket = true;
    S3Options o;
    o.spool_dir = spool_dir();
    auto b = NewS3(c, o);
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_ = std::move(*b);
  }
  Context ctx_ = Context::background();
  test::S3Server server_;
  std::unique_ptr<S3> backend_;
};

TEST_F(S3BackendTest, MissingBucketIsReportedUnlessAutoCreated) {
  const std::string name = test::random_name("nope-");
  S3Options o;
  o.spool_dir = spool_dir();
  auto b = NewS3(s3rver_config(server_, name), o);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            strf("S3 bucket %q does not exist (set S3_AUTO_CREATE_BUCKET=true to auto-create)", name));
  Config bad = s3rver_config(server_, name);
  // Nothing is expected to listen on port 1, so the bucket check itself fails. The prefix keeps
  // that case apart from a bucket that was looked up and found absent.
  bad.S3Endpoint = "127.0.0.1:1";
  EXPECT_THAT(NewS3(bad, o).error().message(), StartsWith("check bucket: "));
  S3Options no_spool;
  EXPECT_FALSE(NewS3(s3rver_config(server_, server_.bucket), no_spool).ok());
}

TEST_F(S3BackendTest, NoSpoolFileOutlivesAWriteAndFolderMarkersAreNotListed) {
  const std::string data(300000, 'q');
  platform::io::StringReader r(data);
  auto n = backend_->Write(ctx_, "tenant/b1.backup", r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 300000);
  EXPECT_EQ(spool_files(), 0u);  // the spool never has a name on disk after the call

  // An empty body under a key ending in a slash is a valid write. ElementsAre matches the whole
  // list, so the marker's key would fail the test if the listing passed it on.
  platform::io::StringReader e("");
  ASSERT_TRUE(backend_->Write(ctx_, "tenant/folder/", e).ok());  // a folder marker
  std::vector<std::string> keys;
  ASSERT_TRUE(backend_
                  ->ListObjectsWithPrefix(ctx_, "tenant/",
                                          [&](std::string_view k) {
                                            keys.emplace_back(k);
                                            return Status();
                                          })
                  .ok());
  EXPECT_THAT(keys, ElementsAre("tenant/b1.backup"));
}

// S3 returns at most 1000 keys per listing request, so 1003 objects need a second page. The
// four-digit padding makes byte order equal numeric order, as in many/0999 before many/1000. The
// strict comparison with the previous key then catches a page that is repeated or starts too
// early, and the count catches one that is dropped.
TEST_F(S3BackendTest, ListingPagesPastTheServersPageSize) {
  for (int i = 0; i < 1003; ++i) {
    platform::io::StringReader r("x");
    ASSERT_TRUE(backend_->Write(ctx_, strf("many/%04d", i), r).ok());
  }
  int count = 0;
  std::string last;
  ASSERT_TRUE(backend_
                  ->ListObjectsWithPrefix(ctx_, "many/",
                                          [&](std::string_view k) {
                                            EXPECT_GT(std::string(k), last);
                                            last = std::string(k);
                                            ++count;
                                            return Status();
                                          })
                  .ok());
  EXPECT_EQ(count, 1003);
}

TEST_F(S3BackendTest, PresignedPut) {
  const std::string url = backend_->client().presign_put(backend_->bucket(), "presigned/a.backup", base::seconds(300));
  const std::string data = "presigned body";
  platform::io::StringReader r(data);
  PresignedTarget target{url, {{"content-type", {"application/octet-stream"}}}};
  Status st = PutPresigned(ctx_, nullptr, &target, r, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*backend_->Size(ctx_, "presigned/a.backup"), static_cast<int64_t>(data.size()));

  platform::io::StringReader r2("x");
  EXPECT_EQ(PutPresigned(ctx_, nullptr, nullptr, r2, 1).error().message(), "presigned put: empty target");
  PresignedTarget bad{"ftp://host/x", {}};
  EXPECT_EQ(PutPresigned(ctx_, nullptr, &bad, r2, 1).error().message(), "presigned put: invalid url");
  // The query string of a presigned URL carries its signature, which is enough to use the URL. The
  // error for a failed connection must therefore not quote it.
  PresignedTarget closed{"http://127.0.0.1:1/x?X-Amz-Signature=secret", {}};
  Status c = PutPresigned(ctx_, nullptr, &closed, r2, 1);
  EXPECT_THAT(c.error().message(), StartsWith("presigned put: Put: "));
  EXPECT_THAT(c.error().message(), ::testing::Not(HasSubstr("secret")));
}

TEST(PutPresigned, ErrorAnswerIsCutTo512Bytes) {
  test::LoopbackServer srv([](platform::http::ResponseWriter& w, platform::http::Request& req) {
    (void)req.read_body(1 << 20);
    // Any header fault turns the answer into a 400, which the message check below then reports.
    // The handler wants x-extra under another letter case, both X-Multi values kept separate, and
    // no X-API-Key added by the client.
    if (req.header("X-Extra") != "a" || req.header_values("X-Multi").size() != 2 || req.header("X-API-Key") != "") {
      w.write_header(400);
      return;
    }
    w.write_header(403);
    (void)w.write("  " + std::string(2000, 'e'));
  });
  platform::io::StringReader r("abc");
  PresignedTarget t{"http://" + srv.address() + "/b/k", {{"x-extra", {"a"}}, {"X-Multi", {"1", "2"}}}};
  platform::http::Client client;
  Status st = PutPresigned(Context::background(), &client, &t, r, 3);
  ASSERT_FALSE(st.ok());
  // The body is cut before it is trimmed: the first 512 bytes are 2 spaces and 510 letters, and
  // trimming leaves the 510. Trimming first would leave 512 letters.
  EXPECT_EQ(st.error().message(), "presigned put: HTTP 403: " + std::string(510, 'e'));
}

struct StandInBackend {
  explicit StandInBackend(test::S3StandIn::Options o = {}) : standin(o), clock(at("2025-01-01T00:00:00Z")) {
    Config c;
    c.Type = "s3";
    c.S3Endpoint = standin.endpoint();
    c.S3Bucket = standin.bucket();
    c.S3AccessKey = "AK";
    c.S3SecretKey = "SK";
    S3Options so;
    so.spool_dir = spool_dir();
    so.clock = &clock;
    // A fixed 25 % makes each wait exactly 2^n s times 1.25: 2.5, 5, 10 and 20 s.
    so.jitter = [] { return 25; };
    auto b = NewS3(c, so);
    EXPECT_TRUE(b.ok()) << b.error().message();
    backend = std::move(*b);
  }
  static TimePoint at(std::string_view s) { return *platform::text::parse_rfc3339(s); }
  test::S3StandIn standin;
  StepClock clock;
  std::unique_ptr<S3> backend;
};

TEST(S3ObjectLock, RetentionHeadersAndContentMD5ReachTheServer) {
  StandInBackend s;
  auto locked = s.backend->ObjectLockEnabled(Context::background());
  ASSERT_TRUE(locked.ok()) << locked.error().message();
  EXPECT_TRUE(*locked);

  const std::string data = "worm artifact";
  platform::io::StringReader r(data);
  // 40 days after 2025-01-01 is 2025-02-10: 31 days reach 1 February and 9 more the 10th. The mode
  // is given in lower case to show that the header carries it in upper case.
  const TimePoint until = s.clock.now() + base::kHour * 24 * 40;
  auto n = s.backend->WriteWithRetention(Context::background(), "t/a.backup", r, Retention{"compliance", until});
  ASSERT_TRUE(n.ok()) << n.error().message();
  auto reqs = s.standin.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& put = reqs.back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers.get("x-amz-object-lock-mode"), "COMPLIANCE");
  EXPECT_EQ(put.headers.get("x-amz-object-lock-retain-until-date"), "2025-02-10T00:00:00Z");
  EXPECT_EQ(put.headers.get("Content-MD5"), put.body_md5_base64);
  EXPECT_EQ(put.headers.get("Content-Type"), "application/octet-stream");
  // A SHA-256 in hex has 64 digits; the literal UNSIGNED-PAYLOAD that S3 also accepts would fail
  // this.
  EXPECT_EQ(put.headers.get("x-amz-content-sha256").size(), 64u);
  EXPECT_EQ(*s.standin.object("t/a.backup"), data);

  // Validation comes first: nothing is sent.
  const size_t before = s.standin.requests().size();
  platform::io::StringReader r2(data);
  // 40 less 20 days leaves 20, below the minimum of 30. The exact figure in the message also shows
  // that the period is measured from the injected clock.
  auto bad = s.backend->WriteWithRetention(Context::background(), "t/b", r2,
                                           Retention{"COMPLIANCE", until - base::kHour * 24 * 20});
  EXPECT_EQ(bad.error().message(), "COMPLIANCE retention 20 days is below minimum 30");
  EXPECT_EQ(s.standin.requests().size(), before);
}

TEST(S3ObjectLock, BucketsWithoutLock) {
  test::S3StandIn::Options none;
  none.lock_configured = false;
  StandInBackend a(none);
  auto r = a.backend->ObjectLockEnabled(Context::background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  test::S3StandIn::Options off;
  off.lock_state = "Disabled";
  StandInBackend b(off);
  EXPECT_FALSE(*b.backend->ObjectLockEnabled(Context::background()));
  // A refused query must surface as an error. Answering false would make a bucket whose lock state
  // is unknown look like one without lock.
  b.standin.fail_next(1, 403, "AccessDenied");
  EXPECT_THAT(b.backend->ObjectLockEnabled(Context::background()).error().message(),
              StartsWith("get object lock config: "));
}

TEST(S3Retry, FiveSlowDownsWithoutDeadline) {
  StandInBackend s;
  // Faults are queued after construction, so the bucket check does not use them up. Five cover
  // every attempt of the write, with four waits between them.
  s.standin.fail_next(5, 503, "SlowDown");
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  platform::io::StringReader r("data");
  auto n = s.backend->Write(Context::background(), "r/x", r);
  // The sink refers to the local vector, so it is removed before the first ASSERT that could leave
  // the test early.
  log::set_sink(nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), StartsWith("S3 put: s3 put_object"));
  EXPECT_EQ(errorResponse(n.error()).code, "SlowDown");
  EXPECT_THAT(s.clock.sleeps(),
              ElementsAre(base::milliseconds(2500), base::seconds(5), base::seconds(10), base::seconds(20)));
  ASSERT_EQ(lines.size(), 4u);
  // The line is logged before the wait and names the attempt to come, hence 2/5 first and 5/5
  // last. The total adds up the waits so far: 2.5 + 5 + 10 + 20 = 37.5 s.
  EXPECT_EQ(lines[0],
            "s3 retry scheduled op=put_object path=r/x attempt=2/5 status=503 code=SlowDown request_id=STANDIN-REQ "
            "wait=2.5s total_wait=2.5s err=s3 put_object locked/r/x: injected fault (SlowDown, HTTP 503)");
  EXPECT_THAT(lines[3], HasSubstr("attempt=5/5"));
  EXPECT_THAT(lines[3], HasSubstr("wait=20s total_wait=37.5s"));
  // Every attempt sent the whole body again.
  int puts = 0;
  for (const auto& req : s.standin.requests()) {
    if (req.method != "PUT") continue;
    ++puts;
    // Four bytes each time proves that a retry starts from the spooled copy; the caller's reader
    // is already at its end after the first pass.
    EXPECT_EQ(req.body_size, 4u);
    EXPECT_EQ(req.headers.get("Content-MD5"), req.body_md5_base64);
  }
  EXPECT_EQ(puts, 5);
  EXPECT_EQ(spool_files(), 0u);
}

TEST(S3Retry, RecoversAfterTransientErrors) {
  StandInBackend s;
  // The error code is empty, so the status alone has to mark the failure as retryable.
  s.standin.fail_next(2, 429, "");
  platform::io::StringReader r("recovered");
  auto n = s.backend->Write(Context::background(), "r/ok", r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*s.standin.object("r/ok"), "recovered");
  EXPECT_EQ(s.clock.sleeps().size(), 2u);
}

TEST(S3Retry, FinalErrorsAreNotRetried) {
  StandInBackend s;
  // With a single fault queued, a wrong retry would succeed and the write would return ok.
  s.standin.fail_next(1, 403, "AccessDenied");
  platform::io::StringReader r("x");
  auto n = s.backend->Write(Context::background(), "r/denied", r);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(errorResponse(n.error()).code, "AccessDenied");
  EXPECT_TRUE(s.clock.sleeps().empty());
  // A stat of a missing object answers at once and reads as missing.
  auto t = s.backend->ModTime(Context::background(), "r/none");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsNotExist(t.error()));
  EXPECT_TRUE(s.clock.sleeps().empty());
}

TEST(S3Retry, ClassifiesTheErrorChain) {
  namespace h = platform::http;
  struct Case {
    const char* name;
    Error err;
    bool retry;
  };
  // The causes sit under one or more %w layers, so the classifier has to search the chain and not
  // just the outermost error. Cancellation is final because the caller has given up.
  const std::vector<Case> cases = {
      {"deadline", errorf("s3 put_object: %w", Error(base::ErrDeadlineExceeded)), true},
      {"client timeout", errorf("s3 put_object: http client: PUT u: %w", errorf("%w: connect", Error(h::ErrTimeout))),
       true},
      {"canceled", errorf("s3 put_object: %w", Error(base::ErrCanceled)), false},
      {"connection refused", errorf("s3 put_object: http client: PUT u: %w", Error("Couldn't connect to server")),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRetryableS3Error(c.err), c.retry) << c.name;
}

TEST(S3Retry, SharedDeadline) {
  StandInBackend s;
  // The context is made without s.clock, so the budgets are compared with a tolerance while the
  // recorded wait is exact. Attempt 1 gets 60 / 5 = 12 s.
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  std::vector<Duration> budgets;
  int attempt = 0;
  Status st = s.backend->retryS3(ctx, "put_object", "k", [&](const Context& actx) -> Status {
    budgets.push_back(actx.remaining());
    ++attempt;
    if (attempt == 1) s.clock.advance(base::seconds(12));  // attempt 1 used its share
    if (attempt == 2) return Status();
    return Error(base::ErrDeadlineExceeded);
  });
  cancel();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(budgets.size(), 2u);
  EXPECT_NEAR(std::chrono::duration<double>(budgets[0]).count(), 12.0, 0.5);
  ASSERT_EQ(s.clock.sleeps().size(), 1u);
  // Half of the 48 s left is 24 s, so the cap does not shorten the wait.
  EXPECT_EQ(s.clock.sleeps()[0], base::milliseconds(2500));
  // (60 - 12 - 2.5) / 4 = 11.375 s for attempt 2.
  EXPECT_NEAR(std::chrono::duration<double>(budgets[1]).count(), 11.375, 0.5);
}

TEST(S3Retry, LittleTimeLeftCapsOrEndsTheRetry) {
  // Half of 3 s is 1.5 s, which replaces the proposed 2.5 s. With 1.9 s left there is no retry,
  // and without a deadline the remaining time is ignored.
  EXPECT_EQ(*boundedRetryDelay(base::milliseconds(2500), true, base::seconds(3)), base::milliseconds(1500));
  EXPECT_FALSE(boundedRetryDelay(base::milliseconds(2500), true, base::milliseconds(1900)).has_value());
  EXPECT_EQ(*boundedRetryDelay(base::seconds(20), false, Duration::max()), base::seconds(20));

  StandInBackend s;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(10));
  int calls = 0;
  Status st = s.backend->retryS3(ctx, "op", "k", [&](const Context&) -> Status {
    ++calls;
    // 10 - 8.1 s falls below the 2 s floor, so retryS3 returns the attempt's own error after one
    // call although that error is retryable.
    s.clock.advance(base::milliseconds(8100));  // 1.9 s left afterwards
    return Error(base::ErrDeadlineExceeded);
  });
  cancel();
  EXPECT_TRUE(is(st.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(calls, 1);
}

TEST(S3Retry, CancelDuringTheWaitReturnsTheContextError) {
  StandInBackend s;
  auto [ctx, cancel] = Context::background().with_cancel();
  // Cancels at the start of the first wait, which makes sleep_until return false. The result must
  // then be the cancellation and not the deadline error of the failed attempt. The init-capture is
  // needed because, before C++20, a lambda cannot capture a structured binding by name.
  s.clock.on_sleep = [c = cancel] { c(); };
  Status st = s.backend->retryS3(
      ctx, "op", "k", [&](const Context&) -> Status { return errorf("x: %w", Error(base::ErrDeadlineExceeded)); });
  EXPECT_TRUE(is(st.error(), base::ErrCanceled));
  EXPECT_FALSE(is(st.error(), base::ErrDeadlineExceeded));
}

TEST(S3Retry, ProbeRetriesOnceWithinItsBudget) {
  StandInBackend s;
  s.standin.fail_next(1, 503, "SlowDown");
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto t = s.backend->ModTime(Context::background(), "r/none");
  log::set_sink(nullptr);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsNotExist(t.error()));  // attempt 2 reached the server
  EXPECT_THAT(s.clock.sleeps(), ElementsAre(base::milliseconds(250)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("s3 probe retry scheduled op=stat_object path=r/none attempt=2/2 status=503"));
  // Two faults use up both probe attempts. The 503 has to come through, since reading it as a
  // missing object would hide an outage.
  s.standin.fail_next(2, 503, "SlowDown");
  EXPECT_EQ(errorResponse(s.backend->ModTime(Context::background(), "r/none").error()).status, 503);
}

}  // namespace
}  // namespace pellomar::agent::storage
