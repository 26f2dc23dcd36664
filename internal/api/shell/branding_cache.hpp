// brandingCache: the installation's branding as pages show it, everything
// but the logo's bytes, held in memory so that a page view or the sign-in
// page costs no database round trip. One per console process, owned by the
// shell feature.
//
// A save on this node replaces the value at once (replace). refresh reads
// the row again; the refresher (start) does that every
// kBrandingRefreshInterval on the console's clock, so a save on another
// console node shows on this one within that interval. A failed refresh
// keeps the last good value and logs "[branding] refresh: %v". Until a first
// read has succeeded, current() reads the row itself, one caller at a time;
// the others meanwhile get the error and show the default look.
//
// A refresh that read the row before a save on this node replaced the value
// does not install its older reading over the save.
//
// Safe to use from any number of threads: the value is an immutable record
// behind a shared pointer, swapped under one mutex, so a reader always gets
// one whole branding and never a mix of two.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::api {

inline constexpr Duration kBrandingRefreshInterval = std::chrono::seconds(5);

class brandingCache {
 public:
  // `clock` paces the refresher and must outlive the cache.
  brandingCache(authifadapter::BrandingStore store, const Clock& clock) : store_(std::move(store)), clock_(clock) {}
  // Stops the refresher and waits for it.
  ~brandingCache();
  brandingCache(const brandingCache&) = delete;
  brandingCache& operator=(const brandingCache&) = delete;

  // The branding last read or saved. Before any succeeded: the row, read
  // now, or the read's error ("branding not read yet" while another caller
  // is reading it).
  Result<std::shared_ptr<const authifadapter::brandingSummary>> current(const Context& ctx);
  // Installs the branding a save on this node has just stored.
  void replace(authifadapter::brandingSummary b);
  // Reads the row again and installs it. On failure the value stays, the
  // failure is logged (unless `ctx` is done: the console is stopping) and
  // returned.
  Status refresh(const Context& ctx);
  // Refreshes once now, then every kBrandingRefreshInterval until `ctx` is
  // done or the cache is destroyed. Called once, before serving.
  void start(Context ctx);

 private:
  // One read of the row, installed unless a save came in meanwhile.
  Status load(const Context& ctx);

  authifadapter::BrandingStore store_;
  const Clock& clock_;

  std::mutex mu_;  // guards value_ and generation_
  std::shared_ptr<const authifadapter::brandingSummary> value_;
  uint64_t generation_ = 0;  // raised by every install
  std::mutex firstLoad_;     // one first read at a time

  Canceler stop_;
  std::jthread refresher_;
};

}  // namespace pellomar::api
