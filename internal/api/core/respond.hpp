// The shared ways console handlers answer: JSON documents, the public API's
// error envelope and paging, and the idempotency cache of repeated API
// requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

namespace http = platform::http;

// Writes `encoded` (one JSON value, as json::Writer produced it) with
// Content-Type "application/json; charset=utf-8", Cache-Control "no-store",
// the status and a closing line feed.
void writeJSON(http::ResponseWriter& w, int status, std::string_view encoded);
// The same with another Content-Type (the agent API's has no charset).
void writeJSONAs(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view encoded);

// {"error":{"code":…,"message":…,"retryable":…}} with the code derived from
// the status. The answer is retryable for 409 and 429; when the failure
// behind it is given, also when that error's code says a later attempt may
// succeed (Unavailable, DeadlineExceeded), never by reading its text.
void writeAPIErrorV1(http::ResponseWriter& w, int status, std::string_view message);
void writeAPIErrorV1(http::ResponseWriter& w, int status, std::string_view message, const Error& cause);
std::string apiErrorCode(int status);
bool apiErrorRetryable(int status, Code cause = Code::None);

struct PageParams {
  size_t start = 0;
  size_t end = 0;
  std::string next_cursor;
};
// limit (default 50, at most 200) and the opaque cursor of the public API's
// lists; invalid values fall back to the first page of 50.
PageParams parsePageParams(const http::Request& req, size_t total);

// Remembers the answers of requests that carried an Idempotency-Key for 24 h,
// and makes a second request with the same key wait for the first. One per
// process; safe for concurrent use.
class idempotencyCache {
 public:
  // Called with the key when a reserve() starts waiting for the key's
  // owner, under the cache's lock (it must not call into the cache). The
  // owner's commit() or abort() cannot run before the waiter waits, so a
  // test that steps on from this call orders the two without sleeping.
  using WaitObserver = std::function<void(const std::string& key)>;

  explicit idempotencyCache(const Clock& clock = real_clock(), WaitObserver onWait = {});

  struct Reservation {
    std::optional<std::string> value;  // a stored answer (found)
    bool settled = true;               // false: the caller owns the key
  };
  Reservation reserve(const std::string& key);
  void commit(const std::string& key, std::string value);
  void abort(const std::string& key);

  size_t size();

  static constexpr size_t kMaxEntries = 10000;

 private:
  struct Entry {
    std::string value;
    TimePoint expiresAt;
    TimePoint createdAt;
  };
  struct Signal {
    bool fired = false;
    std::condition_variable cv;
  };
  void sweep_locked(TimePoint now);

  const Clock& clock_;
  const WaitObserver onWait_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Signal>> inFlight_;
  TimePoint lastSweep_;
};

}  // namespace pellomar::api
