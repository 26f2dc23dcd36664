// Context: a deadline and a cancellation token that long work carries.
//
// Cheap to copy (one shared pointer) and safe to use from several threads.
// A derived context is done when its parent is done, when it is cancelled
// itself, or when its deadline has passed; deriving never extends a parent's
// deadline.
//
//     auto [ctx, cancel] = parent.with_timeout(seconds(2));
//     if (!ctx.sleep_for(seconds(1))) return ctx.err();
//
// Deadlines are judged against the monotonic clock, lazily: done() compares
// with the clock, and waits wake at the deadline. Callbacks registered with
// on_cancel() run when a cancel reaches the context (its own, or an
// ancestor's), not when a deadline passes; blocking I/O therefore waits in
// slices bounded by remaining() and asks done() between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::base {

inline constexpr Sentinel ErrCanceled{"context canceled", Code::Canceled};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded", Code::DeadlineExceeded};

using MonoTime = std::chrono::steady_clock::time_point;

class Canceler;

// The key of one kind of context value; each key is one object, compared by
// its address (declare it `inline constexpr` in a header).
template <class T>
struct ContextKey {};

class Context {
 public:
  // A context that is never done.
  static Context background();

  std::pair<Context, Canceler> with_cancel() const;
  std::pair<Context, Canceler> with_deadline(MonoTime deadline) const;
  std::pair<Context, Canceler> with_timeout(Duration timeout) const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, OK before.
  Status err() const;

  // The effective deadline (the earliest of this context and its ancestors).
  bool has_deadline() const;
  MonoTime deadline() const;
  // Time left until the deadline; Duration::max() without one, 0 once past.
  Duration remaining() const;

  // Sleeps for `d` or until the context is done; true when the full time
  // passed.
  bool sleep_for(Duration d) const;
  bool sleep_until(MonoTime t) const;

  // Registers `fn` to run once when a cancel reaches this context (at once,
  // on this thread, if it already has). The returned handle unregisters on
  // destruction; fn must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<void> node_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // A value that travels with the context to the code it reaches (the
  // tenant an outbound call is made for, ...). The key is the address of a
  // ContextKey<T>; the nearest derived context that set it wins.
  template <class T>
  Context with_value(const ContextKey<T>& key, T value) const {
    return with_raw_value(&key, std::make_shared<const T>(std::move(value)));
  }
  // The value under `key`, or null; valid as long as this context lives.
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(raw_value(&key));
  }

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Context with_raw_value(const void* key, std::shared_ptr<const void> value) const;
  const void* raw_value(const void* key) const;
  std::shared_ptr<Node> node_;
  friend class Canceler;
};

// Cancels the context it was created with (and everything derived from it).
// Calling it more than once does nothing more; the destructor does not cancel.
class Canceler {
 public:
  Canceler() = default;
  void cancel() const;
  void operator()() const { cancel(); }

 private:
  friend class Context;
  explicit Canceler(std::shared_ptr<Context::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Context::Node> node_;
};

}  // namespace pellomar::platform::base

namespace pellomar {
using platform::base::Canceler;
using platform::base::Context;
using platform::base::ContextKey;
}  // namespace pellomar
