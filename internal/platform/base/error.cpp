/*
 * Holds an error as a shared, constant Impl, so copying an Error copies a pointer. Wrapping builds
 * a new Impl that holds the cause, which makes a chain from the outermost context to the root
 * failure. The matching functions walk that chain from the outside in and compare sentinels by
 * address. The two fatal functions end the process when a Result is read the wrong way.
 */
#include "internal/platform/base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace pellomar::platform::base {

struct Error::Impl {
  std::string message;
  std::optional<Error> cause;
  const Sentinel* sentinel = nullptr;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl_ = std::move(impl);
}

Error::Error(const Sentinel& sentinel) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::string(sentinel.text);
  // Keeps the address, not a copy, so the sentinel must outlive every error made from it.
  impl->sentinel = &sentinel;
  impl_ = std::move(impl);
}

Error::Error(std::string message, const Sentinel& sentinel) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->sentinel = &sentinel;
  impl_ = std::move(impl);
}

Error Error::wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::wrap(std::string message, Error cause, const Sentinel& sentinel) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause);
  impl->sentinel = &sentinel;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

// The cause's text is copied into the new message, so message() gives the full text without
// walking the chain: "open" over "denied" reads "open: denied".
Error Error::wrapf(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return wrap(std::move(text), cause);
}

const std::string& Error::message() const { return impl_->message; }
const Error* Error::cause() const { return impl_->cause ? &*impl_->cause : nullptr; }
const Sentinel* Error::sentinel() const { return impl_->sentinel; }
const ErrorDetail* Error::detail() const { return impl_->detail.get(); }

// Copies the Impl because other errors may share it. The result has a new identity: is() no longer
// matches it to the original by pointer, only through a plain sentinel.
Error Error::with_detail(std::shared_ptr<const ErrorDetail> detail) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->detail = std::move(detail);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

bool Error::is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_ == other.impl_) return true;
    // Two errors made separately from one sentinel have different Impls, so a target that is just
    // the sentinel, with its own text and no cause, matches by sentinel. A target with another
    // text or a cause matches only by identity.
    if (other.impl_->sentinel != nullptr && e->impl_->sentinel == other.impl_->sentinel && !other.impl_->cause &&
        other.impl_->message == other.impl_->sentinel->text) {
      return true;
    }
  }
  return false;
}

bool Error::is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_->sentinel == &sentinel) return true;
  }
  return false;
}

Code code(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // A sentinel without a code is passed over: one with Code::None wrapped around a NotFound
    // cause gives NotFound.
    if (const Sentinel* s = e->sentinel(); s != nullptr && s->code != Code::None) return s->code;
  }
  return Code::None;
}

namespace detail {

// No exception: a caller that reads the value of a failure has a bug, and
// the process ends where the bug is, with the text that explains it.
void fatal_value_of_error(const Error& err) {
  std::fprintf(stderr, "fatal: value of a failed Result: %s\n", err.message().c_str());
  std::abort();
}

void fatal_error_of_success() {
  std::fputs("fatal: error of a successful Result\n", stderr);
  std::abort();
}

}  // namespace detail

}  // namespace pellomar::platform::base
