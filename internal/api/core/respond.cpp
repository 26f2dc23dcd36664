/*
 * Builds the JSON answers of the handlers and lets a repeated API request reuse the first one's
 * answer. Both error writers go through one envelope function, which derives the code from the
 * status and ends in the shared JSON writer. The idempotency part works in pairs: reserve() either
 * returns a stored answer or records ownership in owned_, and the owner then calls commit() or
 * abort(), which take that record out again. The database row decides between nodes; owned_ only
 * remembers which lease this process holds.
 */
#include "internal/api/core/respond.hpp"

#include "internal/authifadapter/idempotency_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/number.hpp"

namespace pellomar::api {

std::string textOfCode(codeTexts table, std::string_view code, std::string_view fallback) {
  for (const auto& [c, t] : table) {
    if (c == code) return std::string(t);
  }
  return std::string(fallback);
}

namespace text = platform::text;
namespace json = platform::json;

void writeTextError(http::ResponseWriter& w, int status, std::string_view message) {
  platform::json::Writer j;
  j.begin_object();
  j.field("error", message);
  j.end_object();
  http::write_text(w, status, j.take());
}

void writeJSON(http::ResponseWriter& w, int status, std::string_view encoded) {
  writeJSONAs(w, status, "application/json; charset=utf-8", encoded);
}

void writeJSONAs(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view encoded) {
  w.set("Content-Type", contentType);
  w.set("Cache-Control", "no-store");
  w.write_header(status);
  std::string body(encoded);
  body.push_back('\n');
  (void)w.write(body);
}

std::string apiErrorCode(int status) {
  switch (status) {
    case 400:
    case 422:
      return "validation_failed";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 409:
      return "job_conflict";
    case 429:
      return "rate_limited";
    default:
      return "internal";
  }
}

// A 503 alone is not retryable; it becomes so only through a cause such as Unavailable.
bool apiErrorRetryable(int status, Code cause) {
  return status == 409 || status == 429 || cause == Code::Unavailable || cause == Code::DeadlineExceeded;
}

namespace {

void writeEnvelope(http::ResponseWriter& w, int status, std::string_view message, bool retryable) {
  json::Writer j;
  j.begin_object();
  j.key("error");
  j.begin_object();
  j.field("code", apiErrorCode(status));
  j.field("message", message);
  j.field("retryable", retryable);
  j.end_object();
  j.end_object();
  writeJSON(w, status, j.take());
}

}  // namespace

void writeAPIErrorV1(http::ResponseWriter& w, int status, std::string_view message) {
  writeEnvelope(w, status, message, apiErrorRetryable(status));
}

void writeAPIErrorV1(http::ResponseWriter& w, int status, std::string_view message, const Error& cause) {
  writeEnvelope(w, status, message, apiErrorRetryable(status, code(cause)));
}

PageParams parsePageParams(const http::Request& req, size_t total) {
  size_t limit = 50;
  const std::string_view limit_text = req.query().get("limit");
  if (!limit_text.empty()) {
    auto n = text::parse_int64(limit_text);
    // The comparison runs on the signed value before the cast, so zero, negative and unparsable
    // limits keep 50 and large ones stop at 200.
    if (n.ok() && *n > 0) limit = *n > 200 ? 200 : static_cast<size_t>(*n);
  }
  size_t offset = 0;
  const std::string_view cursor = req.query().get("cursor");
  if (!cursor.empty()) {
    auto decoded = text::base64_decode(cursor, text::kUrlEncoding);
    if (decoded.ok()) {
      auto n = text::parse_int64(*decoded);
      if (n.ok() && *n > 0) offset = static_cast<size_t>(*n);
    }
  }
  PageParams p;
  // Clamping the start first turns an offset past the end into an empty page. With 120 rows,
  // offset 100 and limit 50, start is 100, end is min(150, 120) = 120, and no cursor follows.
  p.start = std::min(offset, total);
  p.end = std::min(p.start + limit, total);
  if (p.end < total) p.next_cursor = text::base64_encode(std::to_string(p.end), text::kUrlEncoding);
  return p;
}

namespace {

// The database keeps microseconds: a reservation's time must read back
// exactly, since it tells this node's lease from a later owner's.
TimePoint toMicros(TimePoint t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Waits cannot outlast this: a lease is renewed by nobody, so a live one
// ends within kLease and a waiter then takes the key over.
constexpr Duration kStoreTimeout = std::chrono::seconds(10);

}  // namespace

idempotencyCache::idempotencyCache(pg::Pool pool, const Clock& clock, WaitObserver onWait)
    : pool_(std::move(pool)), clock_(clock), onWait_(std::move(onWait)) {}

idempotencyCache::Reservation idempotencyCache::reserve(const std::string& key) {
  const std::string hash = platform::crypto::sha256_hex(key);
  authifadapter::IdempotencyStore store(pool_);
  bool waited = false;
  for (;;) {
    // The deadline is made anew in each round, so it bounds one round's queries and not the whole
    // wait.
    auto [ctx, cancel] = Context::background().with_timeout(kStoreTimeout);
    const TimePoint now = toMicros(clock_.now());
    auto mine = store.Reserve(ctx, hash, now, now + kLease);
    if (!mine.ok()) {
      log::printf("[idempotency] reserve: %v", mine.error());
      return Reservation{};
    }
    // The row is read only when the insert lost to an existing one; a won insert leaves it empty
    // and skips the checks below.
    auto row = *mine ? Result<std::optional<authifadapter::IdempotencyKeyRow>>(std::nullopt) : store.Get(ctx, hash);
    if (!row.ok()) {
      log::printf("[idempotency] read: %v", row.error());
      return Reservation{};
    }
    if (!*mine && *row) {
      const auto& r = **row;
      if (r.State == "done" && r.ExpiresAt && now < *r.ExpiresAt) return Reservation{r.Answer, true};
      // Both checks treat the exact end as over: a lease taken at second 0 is free at second 60.
      const bool leaseOver = r.State == "reserved" && (!r.ReservedUntil || *r.ReservedUntil <= now);
      const bool answerOver = r.State == "done" && (!r.ExpiresAt || *r.ExpiresAt <= now);
      if (leaseOver || answerOver) {
        // Several waiters may see the same lapsed row. One that does not win the takeover keeps a
        // false `mine` and goes on polling.
        auto took = store.TakeOver(ctx, hash, now, now + kLease);
        if (!took.ok()) {
          log::printf("[idempotency] take over: %v", took.error());
          return Reservation{};
        }
        mine = *took;
      }
    }
    if (*mine) {
      std::lock_guard<std::mutex> lock(mu_);
      // This is the same `now` that went into the row; commit() and abort() pass it on to name the
      // lease they settle.
      owned_[hash] = now;
      return Reservation{std::nullopt, false};
    }
    // A live reservation, or the row went between the insert and the read:
    // look again shortly.
    if (!waited && onWait_) onWait_(key);
    waited = true;
    // When the row has vanished there is nothing to wait for, so the loop retries the insert at
    // once.
    if (*row) clock_.sleep_until(Context::background(), clock_.now() + kPoll);
  }
}

// Erasing on lookup makes ownership usable once: whichever of commit() or abort() comes first gets
// the time, a later call gets nullopt.
std::optional<TimePoint> idempotencyCache::owned(const std::string& hash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = owned_.find(hash);
  if (it == owned_.end()) return std::nullopt;
  const TimePoint at = it->second;
  owned_.erase(it);
  return at;
}

void idempotencyCache::commit(const std::string& key, std::string value) {
  const std::string hash = platform::crypto::sha256_hex(key);
  const std::optional<TimePoint> at = owned(hash);
  if (!at) return;
  authifadapter::IdempotencyStore store(pool_);
  auto [ctx, cancel] = Context::background().with_timeout(kStoreTimeout);
  const TimePoint now = clock_.now();
  if (Status st = store.Commit(ctx, hash, *at, value, now + kKeep); !st.ok()) {
    log::printf("[idempotency] commit: %v", st.error());
  }
  // Expired rows go on the back of commits, at most 1000 each time, so a backlog is worked off
  // over several commits.
  if (Status st = store.DeleteExpired(ctx, now, kSweepBatch); !st.ok()) {
    log::printf("[idempotency] sweep: %v", st.error());
  }
}

void idempotencyCache::abort(const std::string& key) {
  const std::string hash = platform::crypto::sha256_hex(key);
  const std::optional<TimePoint> at = owned(hash);
  if (!at) return;
  authifadapter::IdempotencyStore store(pool_);
  auto [ctx, cancel] = Context::background().with_timeout(kStoreTimeout);
  if (Status st = store.Abort(ctx, hash, *at); !st.ok()) log::printf("[idempotency] abort: %v", st.error());
}

}  // namespace pellomar::api
