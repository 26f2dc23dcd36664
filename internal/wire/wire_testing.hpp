// Test support for the records of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json/writer.hpp"

namespace pellomar::wire::testing {

// The JSON text writeJSON gives for `v`.
template <class T>
std::string encode(const T& v) {
  platform::json::Writer w;
  writeJSON(w, v);
  auto text = w.finish();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

}  // namespace pellomar::wire::testing
