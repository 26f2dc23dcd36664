// Helpers for the tests of this directory: deterministic data, sources and
// sinks that deliver odd-sized pieces or fail on purpose, and full reads
// that keep the plaintext released before an error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/io.hpp"

namespace pellomar::crypto::testing {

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

// Hands out at most `piece` bytes per read.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Serves `data`, then fails instead of reporting the end.
class FailingReader final : public Reader {
 public:
  FailingReader(std::string_view data, Error err) : data_(data), err_(std::move(err)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return err_;
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  Error err_;
  size_t pos_ = 0;
};

// Accepts `budget` bytes in total, then fails every write.
class FailingWriter final : public Writer {
 public:
  FailingWriter(size_t budget, Error err) : budget_(budget), err_(std::move(err)) {}
  Status write(std::string_view data) override {
    ++calls;
    if (data.size() > budget_) return err_;
    budget_ -= data.size();
    out.append(data);
    return Status();
  }
  std::string out;
  int calls = 0;

 private:
  size_t budget_;
  Error err_;
};

// Writes `plain` to `w` in pieces of `piece` bytes (0: in one call).
inline Status write_in_pieces(Writer& w, std::string_view plain, size_t piece) {
  if (piece == 0) return w.write(plain);
  for (size_t i = 0; i < plain.size(); i += piece) {
    PLM_TRY(w.write(plain.substr(i, piece)));
  }
  return Status();
}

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
