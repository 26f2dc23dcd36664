#include "internal/platform/io/pipeline.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::platform::io {
namespace {

using testing::K64;
using testing::pattern;

using testing::FailingWriter;
using testing::write_in_pieces;

// A stage that changes the stream: its input cut into blocks of `size`
// bytes, each behind a two-byte length, and at the end the rest (perhaps
// empty) as a last, shorter block. What it emits in finish() shows whether
// the stages after it see the end of the stream in order.
class Blocks final : public Filter {
 public:
  explicit Blocks(size_t size) : size_(size) {}
  Status process(std::string_view in, Writer& out) override {
    while (!in.empty()) {
      const size_t k = std::min(in.size(), size_ - held_.size());
      held_.append(in.substr(0, k));
      in.remove_prefix(k);
      if (held_.size() == size_) PLM_TRY(flush(out));
    }
    return Status();
  }
  Status finish(Writer& out) override {
    ++finishes;
    return flush(out);
  }
  int finishes = 0;

 private:
  Status flush(Writer& out) {
    const std::string block =
        std::string{static_cast<char>(held_.size() >> 8), static_cast<char>(held_.size())} + held_;
    held_.clear();
    return out.write(block);
  }
  size_t size_;
  std::string held_;
};

// What Blocks(size) makes of `s`, written out directly.
std::string blocks(std::string_view s, size_t size) {
  std::string out;
  for (;;) {
    const size_t k = std::min(s.size(), size);
    out += std::string{static_cast<char>(k >> 8), static_cast<char>(k)};
    out += s.substr(0, k);
    s.remove_prefix(k);
    if (k < size) return out;
  }
}

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

TEST(Pipeline, ResultsAreReadFromTheStagesAfterClose) {
  struct Case {
    const char* what;
    size_t size, piece;
  } cases[] = {
      {"empty input", 0, 0},
      {"one byte", 1, 0},
      {"exactly 64 KiB", K64, 0},
      {"64 KiB + 1 in 64 KiB writes", K64 + 1, K64},
      {"many small writes", 100000, 7},
      {"one huge write", 4 << 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = pattern(c.size);
    FailingWriter sink(SIZE_MAX, Error("unused"));
    Pipeline p(sink);
    const auto& in_count = p.add<CountFilter>();
    auto& outer = p.add<Blocks>(4096);
    const auto& mid_count = p.add<CountFilter>();
    const auto& mid_sha = p.add<Sha256Filter>();
    auto& inner = p.add(std::make_unique<Blocks>(1000));
    const auto& out_count = p.add<CountFilter>();
    ASSERT_TRUE(write_in_pieces(p, input, c.piece).ok());
    EXPECT_EQ(sink.closes, 0);
    ASSERT_TRUE(p.close().ok());

    const std::string mid = blocks(input, 4096);
    EXPECT_TRUE(sink.out == blocks(mid, 1000));
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(in_count.bytes(), input.size());
    EXPECT_EQ(mid_count.bytes(), mid.size());
    EXPECT_EQ(mid_sha.digest(), sha256(mid));
    EXPECT_EQ(out_count.bytes(), sink.out.size());
    EXPECT_EQ(outer.finishes, 1);
    EXPECT_EQ(inner.finishes, 1);

    // Closed is closed: nothing more reaches a stage or the sink.
    ASSERT_TRUE(p.close().ok());
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(outer.finishes, 1);
    auto late = p.write("x");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "write on closed pipeline");
  }
}

TEST(Pipeline, WithoutStagesItIsTheSink) {
  FailingWriter sink(SIZE_MAX, Error("unused"));
  Pipeline p(sink);
  ASSERT_TRUE(p.write("ab").ok());
  ASSERT_TRUE(p.write("").ok());
  ASSERT_TRUE(p.write("c").ok());
  ASSERT_TRUE(p.close().ok());
  EXPECT_EQ(sink.out, "abc");
  EXPECT_EQ(sink.closes, 1);
}

// The first failure stays; the sink is never closed after one, so a sink
// that owns a file or an object throws away the half-written stream.
TEST(Pipeline, AFailureIsKeptAndTheSinkLeftUnclosed) {
  const Error full("no space left on device");
  struct Case {
    const char* what;
    size_t budget;     // bytes the sink takes before failing
    size_t input;      // bytes written, in one call
    bool write_fails;  // else the failure comes while finishing
  } cases[] = {
      {"first block", 0, 5000, true},
      {"a later block", 2000, 9000, true},
      {"the last block at close", 1002 * 3, 3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingWriter sink(c.budget, full);
    Pipeline p(sink);
    auto& outer = p.add<Blocks>(1000);
    auto& inner = p.add<Blocks>(1000);
    auto w = p.write(pattern(c.input));
    EXPECT_EQ(w.ok(), !c.write_fails);
    if (!w.ok()) {
      EXPECT_TRUE(is(w.error(), full));
    }
    const int calls = sink.calls;
    auto again = p.write("more");
    auto closed = p.close();
    auto closed_again = p.close();
    for (const Status* s : {&closed, &closed_again}) {
      ASSERT_FALSE(s->ok());
      EXPECT_TRUE(is(s->error(), full));
    }
    if (c.write_fails) {
      EXPECT_TRUE(is(again.error(), full));
      EXPECT_EQ(sink.calls, calls);
      EXPECT_EQ(outer.finishes, 0);
    } else {
      EXPECT_TRUE(again.ok());
      EXPECT_EQ(outer.finishes, 1);
    }
    EXPECT_EQ(inner.finishes, c.write_fails ? 0 : 1);
    EXPECT_EQ(sink.closes, 0);
  }
}

TEST(Pipeline, AStageAddedAfterTheFirstWriteFailsIt) {
  StringWriter sink;
  Pipeline p(sink);
  ASSERT_TRUE(p.write("abc").ok());
  p.add<CountFilter>();
  auto w = p.write("d");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "pipeline: stage added after the first write");
  EXPECT_FALSE(p.close().ok());
  EXPECT_EQ(sink.str(), "abc");
}

}  // namespace
}  // namespace pellomar::platform::io
