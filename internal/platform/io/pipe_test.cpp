/*
 * Checks the pipe with a producer on a second thread and the reader on the test's own.
 * drain_pipe() reads until the end or an error and returns the bytes with the error, if one came.
 * The producers write more than the pipe holds, so they depend on the reader to take bytes or to
 * close its side.
 */
#include "internal/platform/io/pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/platform/io/io_testing.hpp"

namespace pellomar::platform::io {
namespace {

using testing::pattern;

// Everything the reader side yields until the end or an error.
struct PipeDrained {
  std::string data;
  std::optional<Error> err;
};

// piece must not be 0: read() answers a zero-length request with 0, which would pass for the end.
PipeDrained drain_pipe(Reader& r, size_t piece) {
  PipeDrained d;
  std::string buf(piece, '\0');
  for (;;) {
    auto k = r.read(buf.data(), buf.size());
    if (!k.ok()) {
      d.err = k.error();
      return d;
    }
    if (*k == 0) return d;
    d.data.append(buf.data(), *k);
  }
}

TEST(PipeTest, BytesCrossInOrderWhateverThePieceSizes) {
  // The sizes pass the capacity on both sides: a 65552-byte write exceeds 65536 by 16 and needs at
  // least two rounds, and a 100000-byte read gets at most 1000.
  struct Case {
    size_t capacity, total, write_piece, read_piece;
  } cases[] = {
      {1, 1000, 7, 3},
      {16, 100000, 1000, 5},
      {65536, 1 << 20, 65552, 65536},
      {1000, 123457, 1, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << "/" << c.write_piece << "/" << c.read_piece);
    Pipe p(c.capacity);
    const std::string want = pattern(c.total);
    std::jthread producer([&] {
      for (size_t i = 0; i < want.size(); i += c.write_piece) {
        ASSERT_TRUE(p.writer().write(std::string_view(want).substr(i, c.write_piece)).ok());
      }
      ASSERT_TRUE(p.writer().close().ok());
    });
    PipeDrained got = drain_pipe(p.reader(), c.read_piece);
    producer.join();
    EXPECT_FALSE(got.err.has_value());
    EXPECT_TRUE(got.data == want);
  }
}

TEST(PipeTest, AWriterErrorReachesTheReaderAfterTheBytesBeforeIt) {
  Pipe p(8);
  std::jthread producer([&] {
    // Sixteen bytes through a capacity of 8: write() returns only after the reader has taken at
    // least 8.
    ASSERT_TRUE(p.write("0123456789abcdef").ok());
    p.close_write(Error("read dump: input/output error"));
  });
  PipeDrained got = drain_pipe(p.reader(), 5);
  producer.join();
  EXPECT_EQ(got.data, "0123456789abcdef");
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->message(), "read dump: input/output error");
}

TEST(PipeTest, AGoneReaderStopsABlockedWriter) {
  Pipe p(4);
  Status st;
  std::jthread producer([&] { st = p.write(std::string(1 << 16, 'x')); });
  char c[2];
  // The writer puts its first 4 bytes in at once under the lock, so this read gets both bytes it
  // asks for.
  ASSERT_EQ(*p.read(c, 2), 2u);
  p.close_read();
  producer.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), ErrPipeClosed));
  EXPECT_TRUE(is(p.write("more").error(), ErrPipeClosed));
}

}  // namespace
}  // namespace pellomar::platform::io
