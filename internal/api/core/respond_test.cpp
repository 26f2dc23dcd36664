/*
 * Checks the answer helpers through a recorder and the idempotency cache against a database. The
 * first tests are tables of cases: statuses, causes or queries go in, and the resulting body,
 * status or page bounds are compared. Where two nodes are meant, two caches share one pool, and
 * with separate owned_ maps they meet only in the rows. Where expiry matters a fake clock is moved
 * to the boundary; where threads wait, the real clock runs and the wait observer tells the test
 * when to go on.
 */
#include "internal/api/core/respond.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/api/core/api_testing.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::api {
namespace {

using testing::make_request;
using testing::Recorder;

// No cause is given here, so only 409 and 429 come out retryable; 503 shares the code "internal"
// with 500 through the default branch.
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
  // The last three rows carry a cause without a code, so the status alone decides: 500 is final,
  // 429 and 409 are not.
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
    // The expected code comes from apiErrorCode() itself, so this comparison tests the flag; the
    // code names are pinned in EnvelopeByStatus.
    EXPECT_EQ(rec.body, std::string(R"({"error":{"code":")") + apiErrorCode(c.status) +
                            R"(","message":"m","retryable":)" + (c.retryable ? "true" : "false") + "}}\n")
        << c.what;
  }
}

// A failure's status comes from the code of the outermost coded sentinel
// in its chain: a layer that knows better overrides what it wraps, and an
// error whose text merely sounds like one of the categories is a 500.
TEST(StatusOf, TheOutermostCodeDecides) {
  static constexpr Sentinel kMissing{"row missing", Code::NotFound};
  static constexpr Sentinel kTaken{"name taken", Code::AlreadyExists};
  static constexpr Sentinel kBad{"bad id", Code::InvalidArgument};
  static constexpr Sentinel kDenied{"not yours", Code::PermissionDenied};
  static constexpr Sentinel kState{"wrong state", Code::FailedPrecondition};
  static constexpr Sentinel kDown{"store down", Code::Unavailable};
  static constexpr Sentinel kSlow{"store slow", Code::DeadlineExceeded};
  static constexpr Sentinel kOwn{"own failure", Code::Internal};
  static constexpr Sentinel kQuiet{"no code"};
  struct Case {
    const char* what;
    Error err;
    int status;
  };
  // Error::wrap() takes the inner error second and the outer sentinel third. With kMissing over
  // kDown the answer is therefore 404, not 503, while kQuiet has no code and lets kDenied below it
  // give 403.
  const Case cases[] = {
      {"not found", Error(kMissing), 404},
      {"already exists", Error(kTaken), 409},
      {"invalid argument", Error(kBad), 400},
      {"permission denied", Error(kDenied), 403},
      {"failed precondition", Error(kState), 409},
      {"unavailable", Error(kDown), 503},
      {"deadline exceeded", Error(kSlow), 503},
      {"the context's deadline", Error(base::ErrDeadlineExceeded), 503},
      {"the database unreachable", Error(platform::pg::ErrConnectionFailed), 503},
      {"canceled", Error(base::ErrCanceled), 500},
      {"internal", Error(kOwn), 500},
      {"an internal layer over a coded cause", Error::wrap("x", Error(kMissing), kOwn), 500},
      {"a sentinel without a code", Error(kQuiet), 500},
      {"no sentinel, though the text says not found", Error("user not found"), 500},
      {"wrapped twice", errorf("outer: %w", errorf("inner: %w", Error(kMissing))), 404},
      {"a coded layer over a quiet cause", Error::wrap("x", Error(kQuiet), kMissing), 404},
      {"the outer code over the inner", Error::wrap("x", Error(kDown), kMissing), 404},
      {"a quiet layer over a coded cause", Error::wrap("x", Error(kDenied), kQuiet), 403},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(c.err), c.status) << c.what;
}

std::string cursor(int n) { return platform::text::base64_encode(std::to_string(n), platform::text::kUrlEncoding); }

TEST(PageParams, LimitsAndCursors) {
  struct Case {
    std::string query;
    size_t total;
    size_t start, end;
    std::string next;
  };
  // A cursor past the end is not an error: 900 of 120 rows gives start 120 and end 120, an empty
  // page. The cursors for 0 and -5 decode well but fail the greater-than-zero check, so they start
  // at 0 like undecodable ones.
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

// Ownership is settled by rows, so these tests need the database. rows() counts the table directly
// and shows reservations or answers left behind that the cache's own results would not reveal.
class IdempotencyCache : public test::ConsoleDBTest {
 protected:
  int64_t rows() { return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM api_idempotency_keys"); }
};

TEST_F(IdempotencyCache, OwnerCommitReplaysForADay) {
  // Whole seconds lose nothing when stored, so the comparison at exactly 24 hours below is an
  // equality and not a matter of rounding.
  FakeClock clock(std::chrono::floor<std::chrono::seconds>(real_clock().now()));
  idempotencyCache cache(pool(), clock);
  auto first = cache.reserve("t:d:k");
  EXPECT_FALSE(first.settled);
  EXPECT_FALSE(first.value);
  cache.commit("t:d:k", R"({"id":1})");
  auto again = cache.reserve("t:d:k");
  EXPECT_TRUE(again.settled);
  EXPECT_EQ(again.value.value_or(""), R"({"id":1})");
  EXPECT_FALSE(cache.reserve("t:other:k").settled);  // another database: its own key
  cache.abort("t:other:k");
  // The key itself is not stored, only its hash.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM api_idempotency_keys WHERE key_hash LIKE '%:%'"),
            0);
  clock.advance(std::chrono::hours(24));
  // The clock now equals the stored expiry. reserve() replays only while now is before it, so the
  // old row is taken over and this caller owns the key again.
  auto expired = cache.reserve("t:d:k");
  EXPECT_FALSE(expired.value);
  EXPECT_FALSE(expired.settled);
  cache.abort("t:d:k");
  cache.abort("t:d:k");  // a second abort does nothing
  EXPECT_EQ(rows(), 0);
}

TEST_F(IdempotencyCache, WaiterSeesCommitOrRunsAfterAbort) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "commit" : "abort");
    const std::string key = succeed ? "k-commit" : "k-abort";
    std::promise<std::string> waiting;
    idempotencyCache owner(pool());
    // The observer fires once per reserve(), which a promise needs: a second set_value() would
    // throw.
    idempotencyCache other(pool(), real_clock(), [&](const std::string& k) { waiting.set_value(k); });
    ASSERT_FALSE(owner.reserve(key).settled);
    std::atomic<bool> done{false};
    idempotencyCache::Reservation seen;
    std::thread waiter([&] {
      seen = other.reserve(key);
      done = true;
    });
    // The owner settles only once the second request waits, as when it
    // arrives while the first one works.
    auto waits = waiting.get_future();
    // The thread has to be joined before FAIL() returns, as destroying a joinable std::thread ends
    // the program. The abort comes first because it frees the key and lets the waiter finish.
    if (waits.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      owner.abort(key);
      waiter.join();
      FAIL() << "the second reserve never waited";
    }
    EXPECT_EQ(waits.get(), key);
    EXPECT_FALSE(done.load());
    if (succeed) {
      owner.commit(key, R"({"job_id":"j"})");
    } else {
      owner.abort(key);
    }
    // `seen` is not atomic, so it is read only after the join.
    waiter.join();
    if (succeed) {
      EXPECT_TRUE(seen.settled);
      EXPECT_EQ(seen.value.value_or(""), R"({"job_id":"j"})");
    } else {
      // After an abort the waiter is the key's next owner.
      EXPECT_FALSE(seen.settled);
      EXPECT_FALSE(seen.value);
      other.abort(key);
    }
  }
}

// Two console nodes on one database: one key, one owner; after the owner
// aborts, exactly one of the waiters runs, the others replay its answer.
TEST_F(IdempotencyCache, NodesShareKeysAndOneWaiterTakesOver) {
  idempotencyCache nodeA(pool());
  std::atomic<int> waiters{0};
  idempotencyCache nodeB(pool(), real_clock(), [&](const std::string&) { ++waiters; });
  // This lease is live for kLease, so the three reserves on nodeB find the key taken and start
  // polling; each counts once in `waiters`.
  ASSERT_FALSE(nodeA.reserve("t:d:backup").settled);
  EXPECT_EQ(rows(), 1);

  std::atomic<int> owners{0}, replays{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto r = nodeB.reserve("t:d:backup");
      if (!r.settled) {
        ++owners;
        // The new owner commits at once, and the other two pick the answer up on a later poll;
        // they cannot become owners, since the row then holds an unexpired answer.
        nodeB.commit("t:d:backup", R"({"job_id":"second"})");
      } else if (r.value == std::optional<std::string>(R"({"job_id":"second"})")) {
        ++replays;
      }
    });
  }
  // Liveness only: the waiters poll, so each shows up within its first poll.
  for (int i = 0; i < 600 && waiters.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(waiters.load(), 3);
  nodeA.abort("t:d:backup");
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
  EXPECT_EQ(replays.load(), 2);
  EXPECT_EQ(nodeA.reserve("t:d:backup").value.value_or(""), R"({"job_id":"second"})");
}

TEST_F(IdempotencyCache, LapsedLeasesAreTakenOverAndOldAnswersSwept) {
  FakeClock clock(std::chrono::floor<std::chrono::seconds>(real_clock().now()));
  idempotencyCache nodeA(pool(), clock);
  idempotencyCache nodeB(pool(), clock);
  ASSERT_FALSE(nodeA.reserve("dead-owner").settled);
  // A node that reserved and died: once its lease ran out, the key is free.
  clock.advance(idempotencyCache::kLease);
  // With a lease from second 0 to 60 and the clock at 60, the lease counts as over, and the row
  // now carries nodeB's start time.
  ASSERT_FALSE(nodeB.reserve("dead-owner").settled);
  // The late owner's answer does not overwrite the new reservation.
  nodeA.commit("dead-owner", R"({"late":true})");
  // The commit above already took nodeA's entry out of owned_, so this abort returns before it
  // reaches the database.
  nodeA.abort("dead-owner");
  nodeB.commit("dead-owner", R"({"on":"B"})");
  EXPECT_EQ(nodeA.reserve("dead-owner").value.value_or(""), R"({"on":"B"})");

  // A commit a day later deletes the answers that expired.
  clock.advance(idempotencyCache::kKeep + std::chrono::seconds(1));
  ASSERT_FALSE(nodeA.reserve("fresh").settled);
  nodeA.commit("fresh", "{}");
  // Only the fresh answer is left: commit() stores first and then deletes what has expired, and an
  // answer stored now has 24 hours to go.
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace pellomar::api
