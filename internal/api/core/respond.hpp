// The shared ways console handlers answer: JSON documents, the public API's
// error envelope and paging, and the idempotency cache of repeated API
// requests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/core/status.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::api {

namespace http = platform::http;
namespace pg = platform::pg;

// Writes `encoded` (one JSON value, as json::Writer produced it) with
// Content-Type "application/json; charset=utf-8", Cache-Control "no-store",
// the status and a closing line feed.
void writeJSON(http::ResponseWriter& w, int status, std::string_view encoded);
// The same with another Content-Type (the agent API's has no charset).
void writeJSONAs(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view encoded);

// A plain-text answer whose body is {"error": message}: the refusals of
// the JSON routes that pages poll.
void writeTextError(http::ResponseWriter& w, int status, std::string_view message);

// A page's texts for the codes its query carries (banners, reasons).
using codeTexts = std::initializer_list<std::pair<std::string_view, std::string_view>>;
// The text `table` gives `code`; `fallback` when it has none.
std::string textOfCode(codeTexts table, std::string_view code, std::string_view fallback);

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

// Remembers the answers of requests that carried an Idempotency-Key for 24 h
// in the console's database, so every node of an installation sees them,
// and makes a second request with the same key wait for the first: reserve()
// inserts a reservation (a lease of kLease, so a node that dies does not
// hold the key for ever); whoever inserts it owns the key; a stored answer
// is replayed; a live reservation is polled every kPoll until it is done
// (replay) or gone (after an abort: the waiters try to insert again, so
// exactly one of them becomes the next owner). Keys are stored as their
// SHA-256. Safe for concurrent use.
//
// The database cannot be read: reserve() logs it and gives settled without
// a value, so the request runs as if it carried no key.
class idempotencyCache {
 public:
  // Called with the key when a reserve() starts waiting for the key's
  // owner (once per reserve); it must not call into the cache.
  using WaitObserver = std::function<void(const std::string& key)>;

  idempotencyCache(pg::Pool pool, const Clock& clock = real_clock(), WaitObserver onWait = {});

  struct Reservation {
    std::optional<std::string> value;  // a stored answer (found)
    bool settled = true;               // false: the caller owns the key
  };
  Reservation reserve(const std::string& key);
  // Stores the owner's answer (one JSON document) for 24 h and deletes at
  // most kSweepBatch answers that have expired.
  void commit(const std::string& key, std::string value);
  // Releases the owner's reservation without storing; a key this node does
  // not own is left alone, so a second abort, or one after a commit, does
  // nothing.
  void abort(const std::string& key);

  static constexpr Duration kLease = std::chrono::seconds(60);
  static constexpr Duration kPoll = std::chrono::milliseconds(100);
  static constexpr Duration kKeep = std::chrono::hours(24);
  static constexpr int kSweepBatch = 1000;

 private:
  // The reservation this node holds for a key (its lease start), so that a
  // late commit or abort never settles a key that another node took over.
  std::optional<TimePoint> owned(const std::string& hash);

  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
  const Clock& clock_;
  const WaitObserver onWait_;
  std::mutex mu_;
  std::map<std::string, TimePoint> owned_;  // key hash -> reservation time
};

}  // namespace pellomar::api
