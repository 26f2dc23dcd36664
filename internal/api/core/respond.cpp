#include "internal/api/core/respond.hpp"

#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/number.hpp"

namespace pellomar::api {

namespace text = platform::text;
namespace json = platform::json;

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
  p.start = std::min(offset, total);
  p.end = std::min(p.start + limit, total);
  if (p.end < total) p.next_cursor = text::base64_encode(std::to_string(p.end), text::kUrlEncoding);
  return p;
}

idempotencyCache::idempotencyCache(const Clock& clock, WaitObserver onWait)
    : clock_(clock), onWait_(std::move(onWait)), lastSweep_(clock.now()) {}

idempotencyCache::Reservation idempotencyCache::reserve(const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && clock_.now() < it->second.expiresAt) {
    return Reservation{it->second.value, true};
  }
  auto fl = inFlight_.find(key);
  if (fl == inFlight_.end()) {
    inFlight_.emplace(key, std::make_shared<Signal>());
    return Reservation{std::nullopt, false};
  }
  std::shared_ptr<Signal> sig = fl->second;
  if (onWait_) onWait_(key);
  sig->cv.wait(lock, [&] { return sig->fired; });
  it = entries_.find(key);
  if (it != entries_.end() && clock_.now() < it->second.expiresAt) {
    return Reservation{it->second.value, true};
  }
  return Reservation{std::nullopt, true};
}

void idempotencyCache::commit(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  const TimePoint now = clock_.now();
  entries_[key] = Entry{std::move(value), now + std::chrono::hours(24), now};
  if (auto fl = inFlight_.find(key); fl != inFlight_.end()) {
    fl->second->fired = true;
    fl->second->cv.notify_all();
    inFlight_.erase(fl);
  }
  if (entries_.size() > kMaxEntries) lastSweep_ = TimePoint{};
  sweep_locked(now);
}

void idempotencyCache::abort(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto fl = inFlight_.find(key); fl != inFlight_.end()) {
    fl->second->fired = true;
    fl->second->cv.notify_all();
    inFlight_.erase(fl);
  }
}

size_t idempotencyCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void idempotencyCache::sweep_locked(TimePoint now) {
  if (now - lastSweep_ < std::chrono::hours(1)) return;
  lastSweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiresAt < now; });
  while (entries_.size() > kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.createdAt < oldest->second.createdAt) oldest = it;
    }
    entries_.erase(oldest);
  }
}

}  // namespace pellomar::api
