// How a store reports a row that is not there: as the sentinel of its own
// header that says what the absence means to the caller (with a code, so a
// handler answers by it), with pg::ErrNoRows kept as the cause.
#pragma once

#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::authifadapter {

inline Error noRow(const Sentinel& meaning) {
  return Error::wrap(std::string(meaning.text), Error(platform::pg::ErrNoRows), meaning);
}

}  // namespace pellomar::authifadapter
