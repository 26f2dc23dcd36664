#include "internal/platform/io/parallel_filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::platform::io {
namespace {

using testing::FailingWriter;

ParallelFilter::Factory gzipBlocks() {
  return []() -> Result<std::unique_ptr<Filter>> {
    auto f = GzipFilter::create(1);
    if (!f.ok()) return f.error();
    return std::unique_ptr<Filter>(std::move(f).value());
  };
}

ParallelFilter::Factory zstdBlocks() {
  return []() -> Result<std::unique_ptr<Filter>> {
    auto f = ZstdFilter::create(3);
    if (!f.ok()) return f.error();
    return std::unique_ptr<Filter>(std::move(f).value());
  };
}

// Lines that differ from each other, so that a block out of place shows.
std::string numberedLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + " of the dump\n";
  return s;
}

// `input` through the filter in pieces of `piece` bytes.
std::string compress(ParallelFilter& f, const std::string& input, size_t piece) {
  StringWriter out;
  for (size_t at = 0; at < input.size(); at += piece) {
    EXPECT_TRUE(f.process(std::string_view(input).substr(at, piece), out).ok());
  }
  EXPECT_TRUE(f.finish(out).ok());
  return out.str();
}

template <class R>
std::string unpack(const std::string& packed) {
  StringReader src(packed);
  auto r = R::create(src);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return "";
  auto all = read_all(**r, size_t{64} << 20);
  EXPECT_TRUE(all.ok()) << all.error().message();
  return all.ok() ? *all : "";
}

// Many blocks on several workers, fed in pieces that do not line up with
// the blocks, come out as one stream in input order; never more than
// workers + 1 blocks are out at once.
TEST(ParallelFilter, KeepsTheByteOrderAcrossManyBlocksInBoundedMemory) {
  const std::string input = numberedLines(200000);
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    ParallelFilter gz(gzipBlocks(), workers, 64 * 1024);
    const std::string packed = compress(gz, input, 12345);
    EXPECT_LT(packed.size(), input.size() / 2);
    EXPECT_TRUE(unpack<GzipReader>(packed) == input);
    EXPECT_GE(gz.peak_blocks(), 1u);
    EXPECT_LE(gz.peak_blocks(), static_cast<size_t>(workers) + 1);

    ParallelFilter zs(zstdBlocks(), workers, 64 * 1024);
    EXPECT_TRUE(unpack<ZstdReader>(compress(zs, input, 7777)) == input);
    EXPECT_LE(zs.peak_blocks(), static_cast<size_t>(workers) + 1);
  }
}

TEST(ParallelFilter, EmptyInputIsOneValidStream) {
  ParallelFilter gz(gzipBlocks(), 4, 1024);
  const std::string packed = compress(gz, "", 1);
  EXPECT_FALSE(packed.empty());
  EXPECT_EQ(unpack<GzipReader>(packed), "");
  StringWriter out;
  EXPECT_TRUE(gz.finish(out).ok()) << "a second finish does nothing";
  EXPECT_FALSE(gz.process("x", out).ok());
}

// The first failure, of a block's filter or of the next stage, is kept
// and returned by every later call.
TEST(ParallelFilter, AFailureIsKept) {
  std::atomic<int> made{0};
  ParallelFilter broken(
      [&]() -> Result<std::unique_ptr<Filter>> {
        if (++made > 2) return Error("no more compressors");
        auto f = GzipFilter::create(1);
        if (!f.ok()) return f.error();
        return std::unique_ptr<Filter>(std::move(f).value());
      },
      2, 1000);
  StringWriter out;
  const std::string input = numberedLines(5000);
  Status st;
  for (size_t at = 0; at < input.size() && st.ok(); at += 500) st = broken.process(input.substr(at, 500), out);
  if (st.ok()) st = broken.finish(out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no more compressors");
  EXPECT_EQ(broken.finish(out).error().message(), "no more compressors");

  ParallelFilter gz(gzipBlocks(), 2, 1000);
  FailingWriter refusing(10, Error("disk full"));
  Status w;
  for (size_t at = 0; at < input.size() && w.ok(); at += 500) w = gz.process(input.substr(at, 500), refusing);
  if (w.ok()) w = gz.finish(refusing);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "disk full");
  EXPECT_EQ(gz.process("x", refusing).error().message(), "disk full");
}

}  // namespace
}  // namespace pellomar::platform::io
