// Streams the benchmarks feed and drain: a plaintext of any length made on
// the fly from one random block (nothing the size of the input is held) and
// a sink that only counts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "internal/platform/io/io.hpp"

namespace pellomar::bench {

inline std::string random_block(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

class CountingWriter final : public Writer {
 public:
  Status write(std::string_view d) override {
    n += d.size();
    return Status();
  }
  uint64_t n = 0;
};

// `total` bytes cycling through `block`.
class PatternReader final : public Reader {
 public:
  PatternReader(const std::string& block, uint64_t total) : block_(block), left_(total) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>({n, left_, block_.size() - pos_}));
    std::memcpy(buf, block_.data() + pos_, k);
    pos_ = (pos_ + k) % block_.size();
    left_ -= k;
    return k;
  }

 private:
  const std::string& block_;
  uint64_t left_;
  size_t pos_ = 0;
};

}  // namespace pellomar::bench
