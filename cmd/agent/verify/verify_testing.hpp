// Test helpers of the verification stages: a filter run over a text fed
// whole, byte by byte and in pieces of a few bytes, which must all give the
// same outcome.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify::testing {

struct filtered {
  std::string out;
  std::string error;  // empty: the filter took the whole text
};

inline filtered runFilter(platform::io::Filter& f, std::string_view in, size_t piece) {
  platform::io::StringWriter out;
  filtered r;
  Status st;
  for (size_t i = 0; i < in.size() && st.ok(); i += piece) st = f.process(in.substr(i, piece), out);
  if (st.ok()) st = f.finish(out);
  if (!st.ok()) r.error = st.error().message();
  r.out = out.str();
  return r;
}

// The outcome of a fresh filter over `in`, the same for every split.
template <class F>
filtered filterAllWays(std::string_view in) {
  filtered first;
  bool any = false;
  for (size_t piece : {in.size() + 1, size_t{1}, size_t{7}, size_t{200}}) {
    F f;
    filtered r = runFilter(f, in, piece == 0 ? 1 : piece);
    if (!any) {
      first = r;
      any = true;
      continue;
    }
    EXPECT_EQ(r.error, first.error) << "pieces of " << piece;
    if (first.error.empty()) {
      EXPECT_EQ(r.out, first.out) << "pieces of " << piece;
    }
  }
  return first;
}

}  // namespace pellomar::agent::verify::testing
