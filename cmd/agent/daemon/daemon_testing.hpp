// Test helpers for the daemon: a scratch directory, an environment table
// and a random source that hands out scripted values.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "internal/platform/base/env.hpp"
#include "internal/platform/base/random.hpp"

namespace pellomar::agent::daemon::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "agent-daemon-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using EnvTable = std::map<std::string, std::string>;

inline platform::base::EnvLookup lookup(EnvTable env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Hands out the given 64-bit values one per fill(), then fails.
class ScriptedRandom final : public platform::base::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<uint64_t> values) : values_(std::move(values)) {}
  Status fill(void* out, size_t n) override {
    if (values_.empty() || n != sizeof(uint64_t)) return Error("no more random values");
    std::memcpy(out, &values_.front(), n);
    values_.pop_front();
    return {};
  }

 private:
  std::deque<uint64_t> values_;
};

}  // namespace pellomar::agent::daemon::testing
