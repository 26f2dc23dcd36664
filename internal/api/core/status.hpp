// The HTTP status a failure's code stands for, the one mapping every
// console handler uses when the failure itself decides the answer.
//
// Header-only and free of the console's core, so that the SCIM handler,
// which the core links, answers by the same rule.
#pragma once

#include "internal/platform/base/error.hpp"

namespace pellomar::api {

// NotFound 404, AlreadyExists 409, InvalidArgument 400, PermissionDenied
// 403, FailedPrecondition 409 (the state of what the request names forbids
// it now), Unavailable and DeadlineExceeded 503 (a later attempt may
// succeed), anything else (Internal among them) 500.
constexpr int statusOfCode(platform::base::Code c) {
  using platform::base::Code;
  switch (c) {
    case Code::NotFound:
      return 404;
    case Code::AlreadyExists:
    case Code::FailedPrecondition:
      return 409;
    case Code::InvalidArgument:
      return 400;
    case Code::PermissionDenied:
      return 403;
    case Code::Unavailable:
    case Code::DeadlineExceeded:
      return 503;
    default:
      return 500;
  }
}

// The status of the outermost coded sentinel in err's chain.
inline int statusOf(const platform::base::Error& err) { return statusOfCode(code(err)); }

}  // namespace pellomar::api
