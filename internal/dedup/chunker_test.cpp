#include "internal/dedup/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::dedup {
namespace {

// Deterministic test data: the same bytes on every run.
std::string data_of(size_t n, uint64_t seed) {
  platform::crypto::DeterministicRandom source(seed);
  return *platform::crypto::random_bytes(n, source);
}

using platform::crypto::sha256_hex;

using platform::io::testing::PieceReader;

struct Cut {
  int64_t offset, length;
  std::string hash;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> chunk_all(std::string_view data, int64_t mn, int64_t avg, int64_t mx, size_t piece = 1 << 20,
                           ChunkerPath path = ChunkerPath::kFastest) {
  PieceReader src(data, piece);
  Chunker c(src, mn, avg, mx, path);
  std::vector<Cut> out;
  for (;;) {
    auto next = c.Next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !*next) return out;
    const Chunk& ch = **next;
    EXPECT_EQ(static_cast<int64_t>(ch.Data.size()), ch.Length);
    EXPECT_EQ(ch.Hash, sha256_hex(ch.Data));
    EXPECT_TRUE(ch.Data == data.substr(static_cast<size_t>(ch.Offset), static_cast<size_t>(ch.Length)));
    out.push_back({ch.Offset, ch.Length, ch.Hash});
  }
}

// The cut rule written out plainly: one byte at a time, every byte hashed.
std::vector<Cut> reference(std::string_view data, int64_t mn, int64_t avg, int64_t mx) {
  if (mn < 1) mn = 65536;
  if (avg < 1) avg = 262144;
  if (mx < 1) mx = 1048576;
  const uint64_t mask = static_cast<uint64_t>(avg) - 1;
  std::vector<Cut> out;
  size_t start = 0;
  uint64_t fp = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    fp = 2 * fp + gearTable()[static_cast<unsigned char>(data[i])];
    const auto len = static_cast<int64_t>(i + 1 - start);
    if ((len >= mn && (fp & mask) == 0) || len >= mx) {
      out.push_back({static_cast<int64_t>(start), len, sha256_hex(data.substr(start, static_cast<size_t>(len)))});
      start = i + 1;
      fp = 0;
    }
  }
  if (start < data.size()) {
    out.push_back(
        {static_cast<int64_t>(start), static_cast<int64_t>(data.size() - start), sha256_hex(data.substr(start))});
  }
  return out;
}

TEST(GearTable, FixedValues) {
  const auto& t = gearTable();
  const uint64_t first[] = {0x5c95c078, 0x22408989, 0x2d48a214, 0x12842087,
                            0x530f8afb, 0x474536b9, 0x2963b4f1, 0x44cb738b};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(t[i], first[i]) << i;
  std::set<uint64_t> distinct(t.begin(), t.end());
  EXPECT_EQ(distinct.size(), 256u);
  for (uint64_t v : t) EXPECT_LT(v, uint64_t{1} << 31);
  // A change to any value changes chunk names for every agent; these pin it.
  EXPECT_EQ(t[8], 1536618110u);
  EXPECT_EQ(t[255], 1298731829u);
  uint64_t fnv = 0xcbf29ce484222325ULL;
  for (uint64_t v : t) fnv = (fnv ^ v) * 0x100000001b3ULL;
  EXPECT_EQ(fnv, 2410865178349146951ULL);
}

TEST(Chunker, PinnedBoundaries) {
  const std::string data = data_of(1 << 20, 42);
  std::vector<int64_t> lengths;
  for (const Cut& c : chunk_all(data, 4096, 16384, 65536)) lengths.push_back(c.length);
  lengths.resize(std::min<size_t>(lengths.size(), 8));
  EXPECT_EQ(lengths, (std::vector<int64_t>{26218, 22081, 5658, 13284, 6010, 13362, 65209, 10640}));

  const std::string big = data_of(6 << 20, 7);
  std::vector<int64_t> dl;
  for (const Cut& c : chunk_all(big, 0, 0, 0)) dl.push_back(c.length);
  dl.resize(std::min<size_t>(dl.size(), 6));
  EXPECT_EQ(dl, (std::vector<int64_t>{161475, 421198, 829000, 95010, 109028, 314959}));
}

TEST(Chunker, AgreesWithThePlainRuleForEveryShapeOfSource) {
  const std::string random = data_of(3 << 20, 1);
  std::string text;
  while (text.size() < (1 << 20))
    text += "INSERT INTO t VALUES (" + std::to_string(text.size() * 7919 % 100003) + ", 'row');\n";
  const std::string zeros(300000, '\0');
  struct Config {
    int64_t mn, avg, mx;
  } configs[] = {
      {0, 0, 0},
      {4096, 16384, 65536},
      {1, 2, 3},
      {100, 64, 50},
      {5000, 8192, 5000},
      {63, 256, 1024},
      {64, 256, 1024},
      {65, 256, 1024},
      {2000, 1000, 9000},
      {-5, 4096, 0},
      {1, 8192, 70000},
      {30, 65536, 300000},
      {70000, 65536, 2 << 20},
      {64, (int64_t{1} << 33) + 1, 9000},
      {200, (int64_t{1} << 31) + (int64_t{1} << 17), 400000},
      {4096, int64_t{1} << 40, 1 << 20},
      // Cuts that fall in any lane of a stretch, often in several at once.
      {300, 1024, 100000},
      {5000, 4096, 1 << 20},
  };
  for (const std::string* full : std::vector<const std::string*>{&random, &text, &zeros}) {
    for (const auto& c : configs) {
      // Tiny chunks make a great many of them; a shorter stretch shows the same.
      const std::string_view d = c.mx > 0 && c.mx < 4096 ? std::string_view(*full).substr(0, 40000) : *full;
      SCOPED_TRACE(::testing::Message() << "data " << d.size() << " min=" << c.mn << " avg=" << c.avg
                                        << " max=" << c.mx);
      const auto want = reference(d, c.mn, c.avg, c.mx);
      for (ChunkerPath path : {ChunkerPath::kFastest, ChunkerPath::kPortable}) {
        SCOPED_TRACE(path == ChunkerPath::kFastest ? "fastest" : "portable");
        EXPECT_EQ(chunk_all(d, c.mn, c.avg, c.mx, 1 << 20, path), want);
        EXPECT_EQ(chunk_all(d, c.mn, c.avg, c.mx, 7, path), want);
      }
    }
  }
}

// A fixed input that does not depend on any generator outside this file:
// random stretches, a long run of zeros (cut at the maximum size) and
// repetitive SQL text.
std::string mixed_input() {
  uint64_t state = 0x243f6a8885a308d3ULL;
  auto next = [&state] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t v = next();
      std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return s;
  };
  std::string out = random(5 << 20);
  out.append(size_t{5} << 19, '\0');
  for (uint64_t i = 0; out.size() < (size_t{19} << 20) / 2; ++i)
    out +=
        "INSERT INTO orders VALUES (" + std::to_string(i) + ", " + std::to_string(i * 7919 % 100003) + ", 'paid');\n";
  out += random((5 << 19) + 12345);
  return out;
}

// Hands out reads of sizes cycling through a few odd values.
class VaryingReader final : public Reader {
 public:
  explicit VaryingReader(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buf, size_t n) override {
    static constexpr size_t kSizes[] = {1, 4096, 13, 300000, 65535, 2, 1048577, 777};
    const size_t k = std::min({n, kSizes[calls_++ % std::size(kSizes)], data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

// Every cut of a source as "offset length hash" lines.
std::string cut_lines(Reader& src, int64_t mn, int64_t avg, int64_t mx, ChunkerPath path = ChunkerPath::kFastest) {
  Chunker c(src, mn, avg, mx, path);
  std::string lines;
  for (;;) {
    auto next = c.Next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !*next) return lines;
    const Chunk& ch = **next;
    EXPECT_EQ(ch.Hash, sha256_hex(ch.Data));
    lines += std::to_string(ch.Offset) + " " + std::to_string(ch.Length) + " " + ch.Hash + "\n";
  }
}

// Chunk names are stored by every agent: the cuts and hashes of a fixed
// input are pinned as this chunker has always made them, whatever the
// sizes of the reads that bring the input.
TEST(Chunker, PinnedCutsAndHashesForEverySplitOfTheInput) {
  const std::string data = mixed_input();
  struct Config {
    int64_t mn, avg, mx;
    size_t chunks;
    const char* first;   // the first chunk's line
    const char* digest;  // SHA-256 of all lines
  } configs[] = {
      {0, 0, 0, 34, "0 75545 7f252cd0beaea1a6987783fdad6901378932025f8254132dda6dbbac22109f12\n",
       "6820422be029b289db362b6d84246bb83700601e6db0b847605f33faaf30fdbe"},
      {4096, 16384, 65536, 495, "0 18137 c39fda11cbc1ff43bbb89db9d5010d86e7bf8473bfb7ad0c07aa77ecbaf66839\n",
       "cf07483b0e21fcadb220826bc6a94a1dc2d8884bf9e43d086ed58bbd3f59bc5d"},
      // Sizes an operator may configure: a mask that is not a power of two
      // less one, and masks with bits above the 32nd.
      {64, 300001, 2 << 20, 28967, "0 153 2b27aff1d247ebc837b0ffc74cae21c43d7754c019787dcd2adfcbbcc840400d\n",
       "54adf51f1df170e3c82ad9369b5e56523fdde73071cdd6a244631f198655c7ec"},
      {1000, (int64_t{1} << 33) + 1, 100000, 9991,
       "0 1000 2e9f8979d473af15c70f91fbb6a38a852a58093a68f1ffd0f553e52a6413c0ea\n",
       "7c99067a82b379f1f497d12bd6e17d422509b887bccf6728137abc237a9f3762"},
      {4096, int64_t{1} << 40, 1 << 20, 13,
       "0 1048576 432d544be2c05be5934a43af103ed5c7fb317f10c6ae5dfa207f09d73fa1b8e8\n",
       "54641710c970b350afe84eaf300a696e7e05e056815951f6aeed6ada079357f8"},
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(::testing::Message() << "min=" << c.mn << " avg=" << c.avg << " max=" << c.mx);
    PieceReader whole(data, data.size());
    const std::string want = cut_lines(whole, c.mn, c.avg, c.mx);
    EXPECT_EQ(static_cast<size_t>(std::count(want.begin(), want.end(), '\n')), c.chunks);
    EXPECT_EQ(want.substr(0, want.find('\n') + 1), c.first);
    EXPECT_EQ(sha256_hex(want), c.digest);
    for (ChunkerPath path : {ChunkerPath::kFastest, ChunkerPath::kPortable}) {
      SCOPED_TRACE(path == ChunkerPath::kFastest ? "fastest" : "portable");
      for (size_t piece : {size_t{1} << 20, size_t{65537}, size_t{4099}, size_t{7}}) {
        SCOPED_TRACE(::testing::Message() << "reads of " << piece);
        PieceReader src(data, piece);
        EXPECT_EQ(cut_lines(src, c.mn, c.avg, c.mx, path), want);
      }
      VaryingReader varying(data);
      EXPECT_EQ(cut_lines(varying, c.mn, c.avg, c.mx, path), want);
    }
  }
}

TEST(Chunker, SizesOffsetsAndDefaults) {
  const std::string data = data_of(5 << 20, 3);
  struct Config {
    int64_t mn, avg, mx;
  } configs[] = {{0, 0, 0}, {4096, 16384, 65536}, {8192, 8192, 8192}, {1000, 4096, 3000}};
  for (const auto& c : configs) {
    SCOPED_TRACE(::testing::Message() << "min=" << c.mn << " avg=" << c.avg << " max=" << c.mx);
    PieceReader src(data, 1 << 20);
    Chunker ch(src, c.mn, c.avg, c.mx);
    const auto cuts = chunk_all(data, c.mn, c.avg, c.mx);
    ASSERT_FALSE(cuts.empty());
    int64_t pos = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].offset, pos);
      pos += cuts[i].length;
      EXPECT_LE(cuts[i].length, ch.maxSize());
      if (i + 1 < cuts.size()) {
        EXPECT_GE(cuts[i].length, std::min(ch.minSize(), ch.maxSize()));
        if (ch.minSize() == ch.maxSize()) {
          EXPECT_EQ(cuts[i].length, ch.maxSize());
        }
      }
      EXPECT_GE(cuts[i].length, 1);
    }
    EXPECT_EQ(pos, static_cast<int64_t>(data.size()));
  }
  PieceReader src("", 1);
  Chunker d(src, 0, -1, 0);
  EXPECT_EQ(d.minSize(), 65536);
  EXPECT_EQ(d.avgSize(), 262144);
  EXPECT_EQ(d.maxSize(), 1048576);
  EXPECT_EQ(d.mask(), 262143u);
  Chunker odd(src, 10, 1000, 5000);
  EXPECT_EQ(odd.mask(), 999u);
}

TEST(Chunker, EmptyAndShortSources) {
  PieceReader empty("", 1);
  Chunker c(empty, 0, 0, 0);
  auto first = c.Next();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(*first);

  const std::string small = data_of(1000, 5);
  const auto cuts = chunk_all(small, 4096, 8192, 16384);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].offset, 0);
  EXPECT_EQ(cuts[0].length, 1000);
  EXPECT_EQ(cuts[0].hash, sha256_hex(small));
}

TEST(Chunker, SameInputSameChunksAndInsertionsStayLocal) {
  const std::string data = data_of(4 << 20, 11);
  const auto a = chunk_all(data, 4096, 16384, 65536);
  EXPECT_EQ(chunk_all(data, 4096, 16384, 65536, 4099), a);
  ASSERT_GT(a.size(), 150u);

  std::set<std::string> names;
  for (const Cut& c : a) names.insert(c.hash);
  struct Edit {
    const char* what;
    std::string data;
  } edits[] = {
      {"100 bytes inserted near the start", data.substr(0, 1000) + data_of(100, 99) + data.substr(1000)},
      {"one byte inserted in the middle", data.substr(0, 2 << 20) + "x" + data.substr(2 << 20)},
      {"5000 bytes removed near the start", data.substr(0, 3000) + data.substr(8000)},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    const auto b = chunk_all(e.data, 4096, 16384, 65536);
    size_t shared = 0;
    for (const Cut& c : b) shared += names.count(c.hash);
    // Only the chunks around the edit differ.
    EXPECT_GE(shared + 4, b.size());
    EXPECT_GE(shared + 4, a.size());
  }
}

TEST(Chunker, ReadFailureDropsThePendingChunk) {
  const std::string data = data_of(10000, 8);
  PieceReader src(data, 3000, Error("read: connection reset"));
  Chunker c(src, 4096, 4096, 4096);
  auto one = c.Next();
  ASSERT_TRUE(one.ok() && *one);
  EXPECT_EQ((*one)->Offset, 0);
  EXPECT_EQ((*one)->Length, 4096);
  auto two = c.Next();
  ASSERT_TRUE(two.ok() && *two);
  EXPECT_EQ((*two)->Offset, 4096);
  auto three = c.Next();
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message(), "read: connection reset");
}

}  // namespace
}  // namespace pellomar::dedup
