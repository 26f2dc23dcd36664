/*
 * Runs the three filters over one table of inputs and write sizes, then checks their finish and
 * failure rules. run() plays the caller: it cuts the input, passes the pieces to process() and
 * ends with finish(). Expected digests come from the table or, where its hex is empty, from a
 * single SHA256() call, so hashing in pieces is compared with hashing the whole input.
 */
#include "internal/platform/io/pass_through.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::io {
namespace {

using testing::K64;
using testing::pattern;

using testing::FailingWriter;

// The one-call digest, for inputs without a published value.
std::string one_shot_sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Feeds `in` to `f` in pieces of `piece` bytes (0: one call), then finishes.
Status run(Filter& f, std::string_view in, size_t piece, Writer& out) {
  // A step one longer than the input gives a single call. It also stays above zero for empty
  // input, where the loop body never runs and finish() alone is exercised.
  if (piece == 0) piece = in.size() + 1;
  for (size_t i = 0; i < in.size(); i += piece) PLM_TRY(f.process(in.substr(i, piece), out));
  return f.finish(out);
}

struct Split {
  const char* what;
  std::string input;
  size_t piece;     // 0: one write
  std::string hex;  // published SHA-256; empty: the one-call digest
};

// Must stay above kSplits: these globals are initialised in the order they are written, and the
// table copies this string.
const std::string kMillionA(1000000, 'a');

// Some cuts leave a short tail: 64 KiB + 1 in 64 KiB writes makes a full piece and 1 byte, and
// 1000000 bytes by 7 make 142857 pieces and 1 byte.
const Split kSplits[] = {
    {"empty input", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"one byte", "a", 0, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
    {"abc byte by byte", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"exactly 64 KiB", pattern(K64), 0, ""},
    {"64 KiB + 1 in 64 KiB writes", pattern(K64 + 1), K64, ""},
    {"many small writes", kMillionA, 7, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"one huge write", kMillionA, 0, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"one huge write of 16 MiB + 5", pattern((16 << 20) + 5), 0, ""},
};

TEST(CountFilter, CountsAndForwardsEverySplit) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.what);
    CountFilter f;
    StringWriter out;
    ASSERT_TRUE(run(f, c.input, c.piece, out).ok());
    EXPECT_EQ(f.bytes(), c.input.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which reach 16 MiB
    // here.
    EXPECT_TRUE(out.str() == c.input);
  }
}

TEST(Sha256Filter, DigestsAndForwardsEverySplit) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.what);
    Sha256Filter f;
    StringWriter out;
    EXPECT_TRUE(f.digest().empty());
    ASSERT_TRUE(run(f, c.input, c.piece, out).ok());
    EXPECT_EQ(text::hex_encode(f.digest()), c.hex.empty() ? one_shot_sha256_hex(c.input) : c.hex);
    EXPECT_TRUE(out.str() == c.input);
  }
}

TEST(PassThrough, FinishEndsTheInputAndOutputFailuresComeBack) {
  CountFilter count;
  Sha256Filter sha;
  for (Filter* f : {static_cast<Filter*>(&count), static_cast<Filter*>(&sha)}) {
    StringWriter out;
    ASSERT_TRUE(f->process("abc", out).ok());
    ASSERT_TRUE(f->finish(out).ok());
    ASSERT_TRUE(f->finish(out).ok());
    EXPECT_TRUE(is(f->process("d", out).error(), ErrFilterFinished));
    // The refused "d" was not forwarded; the checks after the loop show that it was not counted or
    // hashed either, and that the second finish() left the results alone.
    EXPECT_EQ(out.str(), "abc");
  }
  EXPECT_EQ(count.bytes(), 3u);
  EXPECT_EQ(text::hex_encode(sha.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Error full("disk full");
  CountFilter c2;
  Sha256Filter s2;
  for (Filter* f : {static_cast<Filter*>(&c2), static_cast<Filter*>(&s2)}) {
    FailingWriter out(2, full);
    auto s = f->process("abc", out);
    ASSERT_FALSE(s.ok());
    // The writer's own error has to come through the filter still recognisable to is().
    EXPECT_TRUE(is(s.error(), full));
  }
}

TEST(TeeFilter, TheSideGetsEveryByteFirstAndItsFailureStopsTheStream) {
  for (const auto& c : kSplits) {
    SCOPED_TRACE(c.what);
    StringWriter side;
    TeeFilter f(side);
    StringWriter out;
    ASSERT_TRUE(run(f, c.input, c.piece, out).ok());
    EXPECT_TRUE(side.str() == c.input);
    EXPECT_TRUE(out.str() == c.input);
    EXPECT_TRUE(is(f.process("x", out).error(), ErrFilterFinished));
  }

  // A side that fails (a full disk under the local copy) fails the stream
  // before the bytes go on, so nothing reaches the output that the side
  // does not hold.
  const Error full("disk full");
  FailingWriter side(4, full);
  TeeFilter f(side);
  StringWriter out;
  ASSERT_TRUE(f.process("abc", out).ok());
  // The side already took three bytes, so these four would make seven, past the 4 it was built
  // with.
  auto st = f.process("defg", out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is(st.error(), full));
  EXPECT_EQ(out.str(), "abc");
}

}  // namespace
}  // namespace pellomar::platform::io
