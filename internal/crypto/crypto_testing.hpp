// Helpers for the tests of this directory: deterministic data, sources and
// sinks that deliver odd-sized pieces or fail on purpose, and full reads
// that keep the plaintext released before an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::crypto::testing {

// The stream's chunk size, which most shapes of input are measured against.
inline constexpr size_t K64 = 65536;

// Bytes of a hex literal known to be well formed.
inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

inline std::string key_of(char fill) { return std::string(32, fill); }

using platform::io::testing::FailingWriter;
using platform::io::testing::PieceReader;
using platform::io::testing::write_in_pieces;

// Serves `data`, then fails instead of reporting the end.
class FailingReader final : public PieceReader {
 public:
  FailingReader(std::string_view data, Error err) : PieceReader(data, SIZE_MAX, std::move(err)) {}
};

struct ReadOutcome {
  std::string plain;           // everything released before the end or error
  std::optional<Error> error;  // the error that ended the read, if any
};

// Reads `r` to its end with reads of `read_size` bytes.
inline ReadOutcome read_to_end(Reader& r, size_t read_size = 4093) {
  ReadOutcome out;
  std::string buf(read_size, '\0');
  for (;;) {
    auto k = r.read(buf.data(), buf.size());
    if (!k.ok()) {
      out.error = k.error();
      return out;
    }
    if (*k == 0) return out;
    out.plain.append(buf.data(), *k);
  }
}

}  // namespace pellomar::crypto::testing
