// Sources and sinks for stream tests: a reader that hands out odd-sized
// pieces and may fail at its end, a writer that fails after a budget, and
// writing in pieces, so that a stage is seen with every split of its input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io::testing {

// Hands out at most `piece` bytes per read; at the end, fails with `fail`
// instead of reporting the end when one is given.
class PieceReader : public Reader {
 public:
  PieceReader(std::string_view data, size_t piece, std::optional<Error> fail = std::nullopt)
      : data_(data), piece_(piece), fail_(std::move(fail)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == data_.size() && fail_) return *fail_;
    const size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // The bytes handed out so far.
  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t piece_;
  std::optional<Error> fail_;
  size_t pos_ = 0;
};

// Accepts `budget` bytes in total, then fails every write that does not fit;
// counts the calls and whether close() came.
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
  Status close() override {
    ++closes;
    return Status();
  }
  std::string out;
  int calls = 0;
  int closes = 0;

 private:
  size_t budget_;
  Error err_;
};

// Writes `data` to `w` in pieces of `piece` bytes (0: in one call).
inline Status write_in_pieces(Writer& w, std::string_view data, size_t piece) {
  if (piece == 0) return w.write(data);
  for (size_t i = 0; i < data.size(); i += piece) {
    PLM_TRY(w.write(data.substr(i, piece)));
  }
  return Status();
}

// Bytes without a short period, so that a lost, doubled or reordered piece
// of a stream (64 KiB chunks included) changes what arrives.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// The chunk size of the pipes and stages, which the shapes of input are
// measured against.
inline constexpr size_t K64 = 65536;

}  // namespace pellomar::platform::io::testing
