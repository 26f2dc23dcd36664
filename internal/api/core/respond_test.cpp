#include "internal/api/core/respond.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/api/core/api_testing.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {
namespace {

using testing::make_request;
using testing::Recorder;

TEST(APIError, EnvelopeByStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {400, R"({"error":{"code":"validation_failed","message":"m","retryable":false}})"},
      {422, R"({"error":{"code":"validation_failed","message":"m","retryable":false}})"},
      {401, R"({"error":{"code":"unauthorized","message":"m","retryable":false}})"},
      {403, R"({"error":{"code":"forbidden","message":"m","retryable":false}})"},
      {404, R"({"error":{"code":"not_found","message":"m","retryable":false}})"},
      {409, R"({"error":{"code":"job_conflict","message":"m","retryable":true}})"},
      {429, R"({"error":{"code":"rate_limited","message":"m","retryable":true}})"},
      {500, R"({"error":{"code":"internal","message":"m","retryable":false}})"},
      {503, R"({"error":{"code":"internal","message":"m","retryable":false}})"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    writeAPIErrorV1(rec, c.status, "m");
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body, c.body + "\n");
    EXPECT_EQ(rec.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.header("Cache-Control"), "no-store");
  }
  Recorder rec;
  writeAPIErrorV1(rec, 404, "<Job> & \"x\"");
  EXPECT_EQ(rec.body,
            "{\"error\":{\"code\":\"not_found\",\"message\":\"\\u003cJob\\u003e \\u0026 \\\"x\\\"\","
            "\"retryable\":false}}\n");
}

// The failure behind an answer decides its retryability by its code alone,
// however deeply it is wrapped; its text plays no part.
TEST(APIError, RetryableFromTheCauseCode) {
  static constexpr Sentinel kDown{"store down", Code::Unavailable};
  static constexpr Sentinel kSlow{"store slow", Code::DeadlineExceeded};
  static constexpr Sentinel kMissing{"row missing", Code::NotFound};
  struct Case {
    const char* what;
    int status;
    Error cause;
    bool retryable;
  };
  const Case cases[] = {
      {"unavailable", 500, Error(kDown), true},
      {"unavailable, wrapped twice", 503, errorf("outer: %w", errorf("inner: %w", Error(kDown))), true},
      {"deadline exceeded", 500, Error(kSlow), true},
      {"the context's deadline", 500, Error(base::ErrDeadlineExceeded), true},
      {"not found", 404, Error(kMissing), false},
      {"no code, though the text says so", 500, Error("connection unavailable, timeout, retry later"), false},
      {"no code, but a retryable status", 429, Error("x"), true},
      {"no code, conflict", 409, Error("x"), true},
  };
  for (const Case& c : cases) {
    Recorder rec;
    writeAPIErrorV1(rec, c.status, "m", c.cause);
    EXPECT_EQ(rec.code(), c.status) << c.what;
    EXPECT_EQ(rec.body, std::string(R"({"error":{"code":")") + apiErrorCode(c.status) +
                            R"(","message":"m","retryable":)" + (c.retryable ? "true" : "false") + "}}\n")
        << c.what;
  }
}

std::string cursor(int n) { return platform::text::base64_encode(std::to_string(n), platform::text::kUrlEncoding); }

TEST(PageParams, LimitsAndCursors) {
  struct Case {
    std::string query;
    size_t total;
    size_t start, end;
    std::string next;
  };
  const Case cases[] = {
      {"", 120, 0, 50, cursor(50)},
      {"cursor=" + cursor(50), 120, 50, 100, cursor(100)},
      {"cursor=" + cursor(100), 120, 100, 120, ""},
      {"limit=0", 500, 0, 50, cursor(50)},
      {"limit=-3", 500, 0, 50, cursor(50)},
      {"limit=many", 500, 0, 50, cursor(50)},
      {"limit=1000", 500, 0, 200, cursor(200)},
      {"limit=200", 500, 0, 200, cursor(200)},
      {"limit=7", 5, 0, 5, ""},
      {"cursor=" + cursor(900), 120, 120, 120, ""},
      {"cursor=NTA", 120, 0, 50, cursor(50)},           // "50" without its padding
      {"cursor=%2B%2F%3D%3D", 120, 0, 50, cursor(50)},  // standard alphabet
      {"cursor=" + cursor(0), 120, 0, 50, cursor(50)},
      {"cursor=" + cursor(-5), 120, 0, 50, cursor(50)},
      {"", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto req = make_request({"GET", "/api/v1/jobs?" + c.query, {}});
    auto p = parsePageParams(req, c.total);
    EXPECT_EQ(p.start, c.start) << c.query;
    EXPECT_EQ(p.end, c.end) << c.query;
    EXPECT_EQ(p.next_cursor, c.next) << c.query;
  }
}

TEST(IdempotencyCache, OwnerCommitReplaysForADay) {
  FakeClock clock(TimePoint(std::chrono::hours(1000)));
  idempotencyCache cache(clock);
  auto first = cache.reserve("t:d:k");
  EXPECT_FALSE(first.settled);
  EXPECT_FALSE(first.value);
  cache.commit("t:d:k", R"({"id":1})");
  auto again = cache.reserve("t:d:k");
  EXPECT_TRUE(again.settled);
  EXPECT_EQ(again.value.value_or(""), R"({"id":1})");
  EXPECT_FALSE(cache.reserve("t:other:k").settled);  // another database: its own key
  clock.advance(std::chrono::hours(24));
  auto expired = cache.reserve("t:d:k");
  EXPECT_FALSE(expired.value);
  EXPECT_FALSE(expired.settled);
}

TEST(IdempotencyCache, WaiterSeesCommitOrRunsAfterAbort) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "commit" : "abort");
    std::promise<std::string> waiting;
    idempotencyCache cache(real_clock(), [&](const std::string& key) { waiting.set_value(key); });
    ASSERT_FALSE(cache.reserve("k").settled);
    std::atomic<bool> done{false};
    idempotencyCache::Reservation seen;
    std::thread waiter([&] {
      seen = cache.reserve("k");
      done = true;
    });
    // The owner settles only once the second request waits, as when it
    // arrives while the first one works.
    auto waits = waiting.get_future();
    if (waits.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      cache.abort("k");
      waiter.join();
      FAIL() << "the second reserve never waited";
    }
    EXPECT_EQ(waits.get(), "k");
    EXPECT_FALSE(done.load());
    if (succeed) {
      cache.commit("k", "answer");
    } else {
      cache.abort("k");
    }
    waiter.join();
    EXPECT_TRUE(seen.settled);
    EXPECT_EQ(seen.value.has_value(), succeed);
    cache.abort("k");  // a second abort does nothing
  }
}

TEST(IdempotencyCache, EvictsOldestBeyondLimit) {
  FakeClock clock(TimePoint(std::chrono::hours(1000)));
  idempotencyCache cache(clock);
  for (size_t i = 0; i <= idempotencyCache::kMaxEntries; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    cache.commit("k" + std::to_string(i), "v");
  }
  EXPECT_EQ(cache.size(), idempotencyCache::kMaxEntries);
  EXPECT_FALSE(cache.reserve("k0").value);  // the oldest went
  EXPECT_TRUE(cache.reserve("k1").value);
}

}  // namespace
}  // namespace pellomar::api
