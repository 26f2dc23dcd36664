// Test helpers for the daemon: the agent's scratch directory and
// environment table, and a random source that hands out scripted values.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>

#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/random.hpp"

namespace pellomar::agent::daemon::testing {

using link::testing::EnvTable;
using link::testing::lookup;
using link::testing::ScratchDir;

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
