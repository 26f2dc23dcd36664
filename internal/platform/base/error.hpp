// Error, Result<T> and Status: the one way every operation in the system
// reports failure.
//
// An Error is an immutable value (cheap to copy, safe to share between threads)
// with a message, an optional wrapped cause, an optional sentinel and an
// optional typed detail. Wrapping keeps the cause matchable, so
//
//     is(err, ErrUserNotFound)
//
// is true however many contexts were put in front of it. The full text reads
// "context: cause", built by errorf's %w verb (format.hpp).
//
// Sentinels are declared once, as constants with a fixed text and, where
// the failure belongs to one of the categories below, a code:
//
//     inline constexpr Sentinel ErrUserNotFound{"user not found", Code::NotFound};
//
// and compared by address, never by text. code(err) is the code of the
// outermost sentinel in the chain that has one, so a caller maps a failure
// to an HTTP status or decides on a retry without reading its text.
//
// value() of a failed Result (and error() of a successful one) is a
// programming error: it ends the process with the error's text on stderr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellomar::platform::base {

// The category of a failure. None: the error says nothing about it.
enum class Code {
  None,
  NotFound,
  AlreadyExists,
  InvalidArgument,
  PermissionDenied,
  Unavailable,
  DeadlineExceeded,
  FailedPrecondition,
  Canceled,
  // The system's own failure, which no change of the request mends; for a
  // sentinel that stands alone. One that wraps a cause stays without a
  // code when the cause's code must still decide.
  Internal,
};

struct Sentinel {
  std::string_view text;
  Code code = Code::None;
};

// Typed payload an error can carry (an SQLSTATE, an HTTP status, ...). Read it
// back with as<T>(err), which searches the whole chain of causes.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message);
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose, `return ErrX;`
  Error(std::string message, const Sentinel& sentinel);

  // A new error whose text is `message` (already holding the cause's text
  // where it belongs) and whose cause is `cause`.
  static Error wrap(std::string message, Error cause);
  // "context: cause" in one step.
  static Error wrapf(std::string_view context, const Error& cause);
  // As wrap(), and the new error is also `sentinel` (its text stays
  // `message`): a layer that knows what a cause means marks it so.
  static Error wrap(std::string message, Error cause, const Sentinel& sentinel);

  const std::string& message() const;
  const std::string& what() const { return message(); }
  const Error* cause() const;
  const Sentinel* sentinel() const;
  const ErrorDetail* detail() const;

  Error with_detail(std::shared_ptr<const ErrorDetail> detail) const;

  // True when this error or one of its causes is `other` (the same object or a
  // copy of it).
  bool is(const Error& other) const;
  bool is(const Sentinel& sentinel) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool is(const Error& err, const Sentinel& sentinel) { return err.is(sentinel); }
inline bool is(const Error& err, const Error& target) { return err.is(target); }

// The code of the outermost sentinel in err's chain that has one.
Code code(const Error& err);

namespace detail {
[[noreturn]] void fatal_value_of_error(const Error& err);
[[noreturn]] void fatal_error_of_success();
}  // namespace detail

template <class D>
const D* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* d = dynamic_cast<const D*>(e->detail())) return d;
  }
  return nullptr;
}

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> makes no sense");

 public:
  template <class U = T, class = std::enable_if_t<
                             std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                             !std::is_same_v<std::decay_t<U>, Sentinel> && !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT
  Result(const Sentinel& s) : v_(std::in_place_index<1>, Error(s)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_value();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    check_error();
    return *std::get_if<1>(&v_);
  }
  Error&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (v_.index() != 0) detail::fatal_value_of_error(*std::get_if<1>(&v_));
  }
  void check_error() const {
    if (v_.index() != 1) detail::fatal_error_of_success();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT
  Result(const Sentinel& s) : e_(Error(s)) {}    // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    if (!e_) detail::fatal_error_of_success();
    return *e_;
  }
  Error&& error() && {
    if (!e_) detail::fatal_error_of_success();
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace pellomar::platform::base

namespace pellomar {
using platform::base::as;
using platform::base::Code;
using platform::base::code;
using platform::base::Error;
using platform::base::ErrorDetail;
using platform::base::is;
using platform::base::Result;
using platform::base::Sentinel;
using platform::base::Status;
}  // namespace pellomar

#define PLM_CONCAT_INNER(a, b) a##b
#define PLM_CONCAT(a, b) PLM_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing
// function, which must return a Status or a Result.
#define PLM_TRY(expr)                                           \
  do {                                                          \
    auto&& plm_try_r_ = (expr);                                 \
    if (!plm_try_r_.ok()) return std::move(plm_try_r_).error(); \
  } while (0)

// Declares or assigns `lhs` from a Result expression, or returns its error.
//   PLM_ASSIGN_OR_RETURN(auto rows, conn.query(...));
#define PLM_ASSIGN_OR_RETURN(lhs, expr) PLM_ASSIGN_OR_RETURN_IMPL(PLM_CONCAT(plm_aor_, __LINE__), lhs, expr)
#define PLM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
