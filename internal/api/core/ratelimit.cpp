/*
 * Counts attempts per key in fixed windows, in one map under one mutex. take() sweeps, finds or
 * starts the key's bucket and hands back the number of its window; allow() is the same without the
 * handle. refund() compares that number, so a slot goes back only to the window it came from.
 */
#include "internal/api/core/ratelimit.hpp"

namespace pellomar::api {

rateLimiter::rateLimiter(int limit, Duration window, MonoClock clock)
    : limit_(limit),
      window_(window),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  lastSweep_ = clock_();
}

bool rateLimiter::allow(std::string_view key) { return take(key).has_value(); }

std::optional<rateLimiter::attempt> rateLimiter::take(std::string_view key) {
  if (limit_ <= 0) return attempt{std::string(key), 0};
  const base::MonoTime now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // Sweeping erases buckets, so it has to come before the find() whose iterator is used below.
  sweepLocked(now);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end() || now - it->second.windowAt >= window_) {
    // The counter goes up before it is stored, so window numbers start at 1 and 0 stays free to
    // mean that nothing was counted.
    buckets_[std::string(key)] = rateBucket{1, now, ++windows_};
    return attempt{std::string(key), windows_};
  }
  if (it->second.count >= limit_) return std::nullopt;
  ++it->second.count;
  return attempt{std::string(key), it->second.window};
}

void rateLimiter::refund(const attempt& a) {
  if (limit_ <= 0 || a.window == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(a.key);
  if (it == buckets_.end() || it->second.window != a.window || it->second.count <= 0) return;
  --it->second.count;
}

void rateLimiter::resetKey(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  buckets_.erase(std::string(key));
}

size_t rateLimiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

void rateLimiter::sweepLocked(base::MonoTime now) {
  if (now - lastSweep_ < window_) return;
  lastSweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (now - it->second.windowAt >= window_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pellomar::api
