#include "internal/platform/io/io.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/buffered_source.hpp"
#include "internal/platform/io/head_writer.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::platform::io {
namespace {

using testing::FailingWriter;
using testing::PieceReader;

const Sentinel* sentinel_of(const Status& s) { return s.ok() ? nullptr : s.error().sentinel(); }

TEST(ReadExact, TellsACleanEndFromACutRecord) {
  struct Case {
    size_t have, want;
    const Sentinel* error;
  } cases[] = {
      {0, 0, nullptr},     {0, 1, &ErrEOF},           {0, 100, &ErrEOF},
      {1, 1, nullptr},     {1, 2, &ErrUnexpectedEOF}, {99, 100, &ErrUnexpectedEOF},
      {100, 100, nullptr}, {101, 100, nullptr},
  };
  const std::string data(200, 'x');
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(strf("have=%d want=%d piece=%d", c.have, c.want, piece));
      PieceReader r(std::string_view(data).substr(0, c.have), piece);
      std::string buf(c.want, '\0');
      auto s = read_exact(r, buf.data(), c.want);
      EXPECT_EQ(sentinel_of(s), c.error);
      auto full = read_full(r, buf.data(), buf.size());
      ASSERT_TRUE(full.ok());
      EXPECT_EQ(*full, c.have > c.want ? c.have - c.want : 0u);
    }
  }
  // A failing source is reported as it is, not as an end.
  PieceReader broken("ab", 1, Error("disk gone"));
  char buf[4];
  auto s = read_exact(broken, buf, sizeof buf);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "disk gone");
}

TEST(ReadAll, StopsAtTheLimit) {
  struct Case {
    size_t size, limit;
    bool ok;
  } cases[] = {{0, 0, true}, {1, 0, false}, {16384, 16384, true}, {16385, 16384, false}, {100000, 1 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("size=%d limit=%d", c.size, c.limit));
    const std::string data(c.size, 'q');
    PieceReader r(data, 5000);
    auto got = read_all(r, c.limit);
    if (c.ok) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(is(got.error(), ErrTooLarge));
    }
  }
}

TEST(HeadWriter, KeepsTheFirstBytesAcrossWrites) {
  struct Case {
    size_t limit;
    std::vector<std::string> writes;
    const char* want;
  } cases[] = {
      {5, {"ab", "cd", "efgh", "ij"}, "abcde"},
      {5, {"abcde", "f"}, "abcde"},
      {5, {"abc"}, "abc"},
      {0, {"abc"}, ""},
  };
  for (const Case& c : cases) {
    HeadWriter w(c.limit);
    for (const auto& piece : c.writes) ASSERT_TRUE(w.write(piece).ok());
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(Copy, MovesEverythingAndReportsBothSides) {
  using copyFn = Result<uint64_t> (*)(Reader&, Writer&, size_t);
  const std::vector<std::pair<std::string, copyFn>> copies = {{"copy", &copy}, {"copy_overlapped", &copy_overlapped}};
  const std::string data = [] {
    std::string d(30000, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('a' + i % 23);
    return d;
  }();
  for (const auto& [name, fn] : copies) {
    SCOPED_TRACE(name);
    // Buffers smaller than, equal to and larger than the whole, one that
    // divides it evenly (the last read then finds the end alone).
    for (size_t buffer : {size_t{0}, size_t{1000}, size_t{10000}, size_t{30000}, size_t{1} << 20}) {
      PieceReader r(data, 7000);
      StringWriter w;
      auto n = fn(r, w, buffer);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, data.size());
      EXPECT_EQ(w.str(), data);
    }
    PieceReader broken(data, 7000, Error("reset"));
    StringWriter w;
    EXPECT_EQ(fn(broken, w, 4096).error().message(), "reset");
    PieceReader r(data, 7000);
    FailingWriter full(10000, Error("disk full"));
    EXPECT_EQ(fn(r, full, 4096).error().message(), "disk full");
    EXPECT_EQ(full.closes, 0);
    PieceReader empty("", 70000);
    StringWriter none;
    auto zero = fn(empty, none, 64 * 1024);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(*zero, 0u);
  }
}

// A failed write stops the overlapped copy's reads: the reader is not
// drained into a writer that already refused.
TEST(Copy, OverlappedStopsReadingAfterAFailedWrite) {
  const std::string data(8 << 20, 'x');
  PieceReader r(data, 4096);
  FailingWriter full(0, Error("disk full"));
  EXPECT_EQ(copy_overlapped(r, full, 64 * 1024).error().message(), "disk full");
  EXPECT_LT(r.consumed(), data.size() / 2);
}

// Peeking does not consume: whatever is peeked and however the rest is read,
// the bytes come out once, in order.
TEST(BufferedSource, PeekThenReadGivesEveryByteOnce) {
  const std::string data = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s.push_back(static_cast<char>(i * 7 + i / 251));
    return s;
  }();
  struct Case {
    size_t buffer, peek, src_piece, read_size;
  } cases[] = {
      {16, 6, 1, 1}, {4096, 6, 1 << 20, 3}, {4096, 4096, 100, 4096}, {4096, 9000, 3, 10000}, {1000, 0, 999, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("buffer=%d peek=%d src=%d read=%d", c.buffer, c.peek, c.src_piece, c.read_size));
    PieceReader src(data, c.src_piece);
    BufferedSource b(src, c.buffer);
    auto head = b.peek(c.peek);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(*head, data.substr(0, std::min(c.peek, b.buffer_size())));
    auto again = b.peek(c.peek);
    EXPECT_EQ(*again, *head);
    std::string out;
    std::string buf(c.read_size, '\0');
    for (;;) {
      auto k = b.read(buf.data(), buf.size());
      ASSERT_TRUE(k.ok());
      if (*k == 0) break;
      out.append(buf.data(), *k);
    }
    EXPECT_TRUE(out == data);
    EXPECT_EQ(b.peek(4)->size(), 0u);
  }
  // Near the end a peek returns what is left.
  PieceReader src("abc", 1);
  BufferedSource b(src);
  EXPECT_EQ(*b.peek(6), "abc");
  char two[2];
  ASSERT_TRUE(read_exact(b, two, 2).ok());
  EXPECT_EQ(*b.peek(6), "c");
  EXPECT_EQ(sentinel_of(read_exact(b, two, 2)), &ErrUnexpectedEOF);
}

// After a peek, unbuffered reads take what the peek buffered, then ask the
// source for exactly what they want, small reads included; mixed with
// plain reads every byte still comes out once, in order.
TEST(BufferedSource, UnbufferedReadsNeverReadAhead) {
  std::string data;
  for (int i = 0; i < 30000; ++i) data.push_back(static_cast<char>(i * 13 + i / 97));
  // Records the size of every read the source is asked for.
  class Asked final : public Reader {
   public:
    explicit Asked(std::string_view d) : src_(d, 5000) {}
    Result<size_t> read(char* buf, size_t n) override {
      sizes.push_back(n);
      return src_.read(buf, n);
    }
    std::vector<size_t> sizes;

   private:
    testing::PieceReader src_;
  } src(data);
  BufferedSource b(src, 1024);
  ASSERT_EQ(b.peek(6)->size(), 6u);
  ASSERT_EQ(src.sizes, (std::vector<size_t>{1024}));

  struct Step {
    bool unbuffered;
    size_t n;
    size_t want;               // bytes the read returns
    std::vector<size_t> asks;  // reads of the source it makes
  } steps[] = {
      {true, 4, 4, {}},      {true, 2000, 1020, {}}, {true, 20, 20, {20}},       {true, 3, 3, {3}},
      {false, 3, 3, {1024}}, {true, 5000, 1021, {}}, {true, 7000, 5000, {7000}}, {true, 0, 0, {}},
  };
  std::string out;
  size_t asked = src.sizes.size();
  for (const Step& st : steps) {
    SCOPED_TRACE(strf("%s %d", st.unbuffered ? "unbuffered" : "read", st.n));
    std::string buf(st.n, '\0');
    auto k = st.unbuffered ? b.read_unbuffered(buf.data(), st.n) : b.read(buf.data(), st.n);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, st.want);
    out.append(buf.data(), *k);
    EXPECT_EQ(std::vector<size_t>(src.sizes.begin() + static_cast<std::ptrdiff_t>(asked), src.sizes.end()), st.asks);
    asked = src.sizes.size();
  }
  std::string buf(4096, '\0');
  for (;;) {
    auto k = b.read_unbuffered(buf.data(), buf.size());
    ASSERT_TRUE(k.ok());
    if (*k == 0) break;
    out.append(buf.data(), *k);
  }
  EXPECT_TRUE(out == data);
  // The end stays the end without asking the source again.
  asked = src.sizes.size();
  EXPECT_EQ(*b.read_unbuffered(buf.data(), 1), 0u);
  EXPECT_EQ(src.sizes.size(), asked);

  // A failing source fails the unbuffered read.
  testing::PieceReader broken("ab", 1, Error("reset"));
  BufferedSource fb(broken, 16);
  char two[2];
  ASSERT_TRUE(read_exact(fb, two, 2).ok());
  auto k = fb.read_unbuffered(two, 2);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "reset");
}

}  // namespace
}  // namespace pellomar::platform::io
