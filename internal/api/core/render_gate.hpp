// renderGate: bounds how many report documents (the PDF exports) are built
// at once. A report holds its whole document, its rows and its logo in
// memory while it is built; without a bound, forty downloads at once hold
// forty of them. A request that finds every slot taken waits for one, up to
// a bounded time and never past its own context; one that gets none is
// answered 503 with Retry-After by its handler.
//
// It also serialises the one-time making of a logo's report form for a
// logo saved before reports kept their own (conversion()), so that the
// first reports asked for at once convert it once, not once each.
//
// Safe from any number of threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::api {

// Four reports at once keep a small console busy without holding a
// document per request in memory.
inline constexpr size_t kReportRenderSlots = 4;

class renderGate {
 public:
  // At most `slots` (at least 1) reports at once.
  explicit renderGate(size_t slots) : free_(std::max<size_t>(slots, 1)) {}
  renderGate(const renderGate&) = delete;
  renderGate& operator=(const renderGate&) = delete;

  // A taken slot, given back when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_ != nullptr) gate_->release();
    }

   private:
    friend class renderGate;
    explicit Slot(renderGate* g) : gate_(g) {}
    renderGate* gate_;
  };

  // A slot, waiting up to `wait` for one to free (not past ctx's end);
  // none when it did not.
  std::optional<Slot> acquire(const Context& ctx, Duration wait) {
    const auto until = std::chrono::steady_clock::now() + std::min(wait, ctx.remaining());
    std::unique_lock<std::mutex> lock(mu_);
    // A cancelled request stops waiting at the next release or at `until`;
    // waking it at once would take a registration per waiter.
    freed_.wait_until(lock, until, [&] { return free_ > 0 || ctx.done(); });
    if (free_ == 0 || ctx.done()) return std::nullopt;
    --free_;
    return Slot(this);
  }

  std::mutex& conversion() { return conversionMu_; }

 private:
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
  std::mutex conversionMu_;
};

}  // namespace pellomar::api
