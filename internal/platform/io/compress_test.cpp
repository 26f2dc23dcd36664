/*
 * Runs the gzip and zstd filters and readers over generated data. Filter output is decoded by
 * calling zlib and zstd directly, so a mistake shared by a filter and its reader cannot cancel
 * itself out. The reader tests then take their streams from the filters, which means a broken
 * filter can also show up as reader failures. Tables of codecs, inputs and split sizes drive most
 * tests, and each combination builds a fresh filter or reader because both keep their end or
 * failure state. The generated data is the same on every run, so a failure repeats.
 */
#include "internal/platform/io/compress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/io/io_testing.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::platform::io {
namespace {

using testing::FailingWriter;
using testing::PieceReader;

// Compressible but not trivial: repeated text with a counter woven in.
std::string text_like(size_t n) {
  std::string s;
  // A row is at most 38 bytes (22 of text, up to 6 digits, 10 of text), so the loop overshoots n
  // by at most 37 and the spare 64 avoids a reallocation. The resize below then cuts the last row
  // wherever n falls.
  s.reserve(n + 64);
  // The counter jumps about instead of rising by one: i = 1 gives 7919, and i = 13 gives 102947 %
  // 100003 = 2944.
  for (size_t i = 0; s.size() < n; ++i)
    s += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ", 'row');\n";
  s.resize(n);
  return s;
}

// Incompressible bytes, so the output is larger than one output buffer.
std::string noise(size_t n) {
  std::string s(n, '\0');
  // The xorshift state must not start at zero, since shifts and xors of zero stay zero and the
  // output would be all NUL bytes. The fixed seed gives the same bytes on every run.
  uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Records every piece handed to it.
class PieceRecorder final : public Writer {
 public:
  Status write(std::string_view data) override {
    out.append(data);
    largest = std::max(largest, data.size());
    ++writes;
    return Status();
  }
  std::string out;
  size_t largest = 0;
  int writes = 0;
};

Status feed(Filter& f, std::string_view in, size_t piece, Writer& out) {
  // One step past the end makes a single process() call take everything. The + 1 also keeps the
  // step above zero for empty input, which then gets no process() call at all, only finish().
  if (piece == 0) piece = in.size() + 1;
  // substr() clips the last piece: 65537 bytes in pieces of 4093 make 16 full calls and one of 49
  // bytes.
  for (size_t i = 0; i < in.size(); i += piece) PLM_TRY(f.process(in.substr(i, piece), out));
  return f.finish(out);
}

// The whole gzip input must be exactly one member that inflates to `want`.
::testing::AssertionResult gunzips_to(const std::string& gz, const std::string& want) {
  // Zeroed fields matter: null allocator pointers make zlib use its own, and inflateInit2 reads
  // next_in and avail_in.
  z_stream zs{};
  // 15 is the largest window, so any deflate window fits; adding 16 accepts only the gzip wrapper,
  // so a zlib or raw deflate stream fails here.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return ::testing::AssertionFailure() << "inflateInit2";
  std::string got;
  std::string buf(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // A truncated stream cannot spin here: with no input left and no progress possible, inflate
  // returns Z_BUF_ERROR, which ends the loop and is reported below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    got.append(buf.data(), buf.size() - zs.avail_out);
  }
  // inflate stops at the end of the first member and leaves what follows unread, so a second
  // member or stray bytes show up as a non-zero rest.
  const uInt left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return ::testing::AssertionFailure() << "inflate ended with " << rc;
  if (left != 0) return ::testing::AssertionFailure() << left << " bytes after the gzip member";
  if (got != want) return ::testing::AssertionFailure() << "content differs (" << got.size() << " bytes)";
  return ::testing::AssertionSuccess();
}

// The input must be exactly one zstd frame with a checksum that
// decompresses to `want`.
::testing::AssertionResult unzstds_to(const std::string& z, const std::string& want) {
  // The length check comes first because the descriptor byte z[4] is read next.
  if (z.size() < 5 || z.compare(0, 4, "\x28\xb5\x2f\xfd") != 0) return ::testing::AssertionFailure() << "no zstd magic";
  // Bit 2 of the frame header descriptor is the content checksum flag.
  if ((static_cast<unsigned char>(z[4]) & 0x04) == 0) return ::testing::AssertionFailure() << "frame without checksum";
  // On a malformed or incomplete frame this returns an error code, a huge size_t that cannot equal
  // the size either, so those inputs are turned away here too.
  if (ZSTD_findFrameCompressedSize(z.data(), z.size()) != z.size()) {
    return ::testing::AssertionFailure() << "bytes after the first frame";
  }
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string got;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{z.data(), z.size(), 0};
  // Starts non-zero so that the loop ends only after the library has returned 0, meaning the frame
  // is fully decoded and flushed. Input can run out earlier while output is still held in the
  // context.
  size_t rc = 1;
  while (in.pos < in.size || rc != 0) {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(d, &out, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(d);
      return ::testing::AssertionFailure() << ZSTD_getErrorName(rc);
    }
    got.append(buf.data(), out.pos);
    // All input is used, nothing came out and the frame still wants more: without this exit the
    // loop would never end.
    if (in.pos == in.size && out.pos == 0 && rc != 0) {
      ZSTD_freeDCtx(d);
      return ::testing::AssertionFailure() << "truncated frame";
    }
  }
  ZSTD_freeDCtx(d);
  if (got != want) return ::testing::AssertionFailure() << "content differs (" << got.size() << " bytes)";
  return ::testing::AssertionSuccess();
}

struct Input {
  const char* what;
  std::string data;
  size_t piece;  // 0: one write
};

// The sizes aim at buffer edges: nothing at all, one byte past 64 KiB, noise whose output needs
// many pieces, and 8 MiB of text, which is eight jobs of kZstdJobSize for the codecs with workers.
const Input kInputs[] = {
    {"empty", "", 0},
    {"one byte", "x", 0},
    {"text byte by byte", text_like(5000), 1},
    {"64 KiB + 1 of text in odd pieces", text_like(65537), 4093},
    {"3 MiB of noise in one write", noise(3 << 20), 0},
    {"8 MiB of text in 1 MiB writes", text_like(8 << 20), 1 << 20},
};

// `make` builds a new filter for each use, since a finished or failed one takes no more input.
// `check` gets the compressed bytes first, then the expected plain ones.
struct Codec {
  const char* what;
  std::function<Result<std::unique_ptr<Filter>>()> make;
  std::function<::testing::AssertionResult(const std::string&, const std::string&)> check;
  size_t max_piece;  // the largest write the filter may hand on
};

// Gives the codec lambdas one common return type: an error is passed on, otherwise ownership moves
// into a base class pointer.
template <class F>
Result<std::unique_ptr<Filter>> upcast(Result<std::unique_ptr<F>> r) {
  if (!r.ok()) return r.error();
  return std::unique_ptr<Filter>(std::move(r).value());
}

// Level 0 selects the library's default in both formats. The zstd entries leave frame_size at 0,
// and must, because unzstds_to accepts exactly one frame however many threads compress.
const Codec kCodecs[] = {
    {"gzip default level", [] { return upcast(GzipFilter::create(0)); }, gunzips_to, 64 * 1024},
    {"gzip level 1", [] { return upcast(GzipFilter::create(1)); }, gunzips_to, 64 * 1024},
    {"gzip level 9", [] { return upcast(GzipFilter::create(9)); }, gunzips_to, 64 * 1024},
    {"zstd default level", [] { return upcast(ZstdFilter::create(0)); }, unzstds_to, ZSTD_CStreamOutSize()},
    {"zstd level 1", [] { return upcast(ZstdFilter::create(1)); }, unzstds_to, ZSTD_CStreamOutSize()},
    {"zstd level 7 on two workers", [] { return upcast(ZstdFilter::create(7, 2)); }, unzstds_to, ZSTD_CStreamOutSize()},
    {"zstd level 3 on one thread", [] { return upcast(ZstdFilter::create(3, 1)); }, unzstds_to, ZSTD_CStreamOutSize()},
    {"zstd level 3 on eight threads", [] { return upcast(ZstdFilter::create(3, 8)); }, unzstds_to,
     ZSTD_CStreamOutSize()},
};

TEST(CompressFilters, EveryInputComesBackFromOneStandardStream) {
  for (const auto& codec : kCodecs) {
    for (const auto& in : kInputs) {
      SCOPED_TRACE(std::string(codec.what) + ", " + in.what);
      auto f = codec.make();
      ASSERT_TRUE(f.ok()) << f.error().message();
      PieceRecorder out;
      ASSERT_TRUE(feed(**f, in.data, in.piece, out).ok());
      EXPECT_TRUE(codec.check(out.out, in.data));
      EXPECT_LE(out.largest, codec.max_piece) << "output is not handed on in bounded pieces";
    }
  }
}

TEST(CompressFilters, CompressibleInputShrinks) {
  const std::string in = text_like(1 << 20);
  for (const auto& codec : kCodecs) {
    SCOPED_TRACE(codec.what);
    auto f = codec.make();
    ASSERT_TRUE(f.ok());
    StringWriter out;
    ASSERT_TRUE(feed(**f, in, 0, out).ok());
    // For 1 MiB of input the limit is 262144 bytes.
    EXPECT_LT(out.str().size(), in.size() / 4);
  }
}

TEST(CompressFilters, FinishEndsTheStreamOnce) {
  for (const auto& codec : kCodecs) {
    SCOPED_TRACE(codec.what);
    auto f = codec.make();
    ASSERT_TRUE(f.ok());
    StringWriter out;
    ASSERT_TRUE((*f)->process("abc", out).ok());
    ASSERT_TRUE((*f)->finish(out).ok());
    const std::string once = out.str();
    EXPECT_TRUE((*f)->finish(out).ok());
    EXPECT_EQ(out.str(), once) << "a second finish wrote more";
    // Refused input must also leave no trace: the final check decodes the whole output again and
    // expects only "abc".
    const Status late = (*f)->process("more", out);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(is(late.error(), ErrFilterFinished));
    EXPECT_TRUE(codec.check(out.str(), "abc"));
  }
}

TEST(CompressFilters, SinkFailureIsKept) {
  // Noise does not shrink, so about 1 MiB of output reaches a sink built with a limit of 1000.
  const std::string in = noise(1 << 20);
  for (const auto& codec : kCodecs) {
    SCOPED_TRACE(codec.what);
    auto f = codec.make();
    ASSERT_TRUE(f.ok());
    FailingWriter out(1000, Error("disk full"));
    Status st = (*f)->process(in, out);
    // process() may succeed while output is still buffered or with the workers; the sink's error
    // then first appears in finish().
    if (st.ok()) st = (*f)->finish(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "disk full");
    // Taken before the further calls, so an unchanged count at the end proves that they returned
    // the kept error without touching the sink.
    const int calls = out.calls;
    const Status again = (*f)->process("x", out);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "disk full");
    const Status fin = (*f)->finish(out);
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().message(), "disk full");
    EXPECT_EQ(out.calls, calls) << "the sink was written after it failed";
  }
}

// The readers, against the filters above as their source of streams.

std::string gzip(std::string_view plain) {
  auto f = GzipFilter::create(6);
  StringWriter out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in void
  // functions.
  EXPECT_TRUE(f.value()->process(plain, out).ok());
  EXPECT_TRUE(f.value()->finish(out).ok());
  return out.str();
}

std::string zstd(std::string_view plain) {
  auto f = ZstdFilter::create(3);
  StringWriter out;
  EXPECT_TRUE(f.value()->process(plain, out).ok());
  EXPECT_TRUE(f.value()->finish(out).ok());
  return out.str();
}

using Open = std::function<Result<std::unique_ptr<Reader>>(Reader&)>;

// The reader keeps a reference to `src` and does not own it, so callers declare the source before
// the reader and it is destroyed after it.
Result<std::unique_ptr<Reader>> open_gzip(Reader& src) {
  PLM_ASSIGN_OR_RETURN(auto r, GzipReader::create(src));
  return std::unique_ptr<Reader>(std::move(r));
}
Result<std::unique_ptr<Reader>> open_zstd(Reader& src) {
  PLM_ASSIGN_OR_RETURN(auto r, ZstdReader::create(src));
  return std::unique_ptr<Reader>(std::move(r));
}

// Everything the reader gives, read `want` bytes at a time.
Result<std::string> drain(Reader& r, size_t want) {
  std::string out;
  std::vector<char> buf(want);
  for (;;) {
    PLM_ASSIGN_OR_RETURN(size_t k, r.read(buf.data(), buf.size()));
    // Zero bytes count as the clean end, so `want` must be above 0, and a cut stream has to come
    // back as an error to be noticed.
    if (k == 0) return out;
    out.append(buf.data(), k);
  }
}

TEST(CompressReaders, GivesBackWhatTheCompressorsWroteWhateverThePieces) {
  struct Format {
    const char* name;
    std::function<std::string(std::string_view)> pack;
    Open open;
  };
  const Format formats[] = {{"gzip", gzip, open_gzip}, {"zstd", zstd, open_zstd}};
  const std::string inputs[] = {"", "x", text_like(3 << 20), noise(300 * 1024)};
  struct Split {
    size_t source_piece, read_size;
  };
  // The large inputs skip the two splits with tiny source pieces, which leaves 2 * 4 + 2 * 2 = 12
  // runs per format. One-byte pieces break every header and trailer across refills.
  const Split splits[] = {{1 << 20, 1 << 20}, {1, 7}, {5, 1}, {4096, 100000}};
  for (const auto& f : formats) {
    for (const auto& in : inputs) {
      const std::string packed = f.pack(in);
      for (const auto& s : splits) {
        SCOPED_TRACE(std::string(f.name) + " size " + std::to_string(in.size()) + " piece " +
                     std::to_string(s.source_piece) + " read " + std::to_string(s.read_size));
        // The small splits are slow on megabytes and say nothing more.
        if (in.size() > 4096 && s.source_piece < 16) continue;
        PieceReader src(packed, s.source_piece);
        auto r = f.open(src);
        ASSERT_TRUE(r.ok()) << r.error().message();
        auto got = drain(**r, s.read_size);
        ASSERT_TRUE(got.ok()) << got.error().message();
        // Comparing inside EXPECT_TRUE keeps megabytes of data out of a failure message.
        EXPECT_TRUE(*got == in);
      }
    }
  }
}

TEST(CompressReaders, ReadsStreamsMadeOfSeveralMembersOrFrames) {
  const std::string a = text_like(70000), b = "second part\n";
  for (const auto& [name, packed, open] : std::vector<std::tuple<std::string, std::string, Open>>{
           {"gzip", gzip(a) + gzip(b), open_gzip}, {"zstd", zstd(a) + zstd(b), open_zstd}}) {
    SCOPED_TRACE(name);
    // Unless the first part's packed size is a multiple of 1000, one piece holds its end and the
    // start of the second, so the reader must carry the unread bytes over.
    PieceReader src(packed, 1000);
    auto r = open(src);
    ASSERT_TRUE(r.ok());
    auto got = drain(**r, 4096);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == a + b);
  }
}

TEST(CompressReaders, CutOrDamagedStreamsFailInsteadOfEndingEarly) {
  const std::string plain = text_like(200000);
  const std::string gz = gzip(plain), zs = zstd(plain);
  std::string gz_flipped = gz, zs_flipped = zs;
  // XOR with 0x55 flips four bits, so the byte is sure to change. The middle lies well past the
  // header, which lets the reader still be created.
  gz_flipped[gz.size() / 2] ^= 0x55;
  zs_flipped[zs.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string packed;
    Open open;
    bool cut;  // the error is ErrUnexpectedEOF
  };
  // The gzip trailer is 8 bytes, a CRC and a length, so cutting 3 leaves the CRC whole and the
  // length short. The zstd checksum is 4 bytes, of which 2 remain. Garbage after a full member
  // counts as damage, not as a cut.
  const Case cases[] = {
      {"gzip cut in the data", gz.substr(0, gz.size() / 2), open_gzip, true},
      {"gzip cut in the trailer", gz.substr(0, gz.size() - 3), open_gzip, true},
      {"gzip damaged", gz_flipped, open_gzip, false},
      {"gzip followed by garbage", gz + "garbage", open_gzip, false},
      {"zstd cut in the data", zs.substr(0, zs.size() / 2), open_zstd, true},
      {"zstd cut in the checksum", zs.substr(0, zs.size() - 2), open_zstd, true},
      {"zstd damaged", zs_flipped, open_zstd, false},
      {"zstd of plain text", plain, open_zstd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader src(c.packed, 4096);
    auto r = c.open(src);
    // Creation has to succeed even for plain text given to zstd: that reader reports a bad stream
    // from read(), whereas gzip checks its first header in create().
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto got = drain(**r, 8192);
    ASSERT_FALSE(got.ok());
    if (c.cut) {
      EXPECT_TRUE(is(got.error(), ErrUnexpectedEOF)) << got.error().message();
    }
    // The failure stays: a caller that reads again does not see an end.
    char b[16];
    EXPECT_FALSE((*r)->read(b, sizeof b).ok());
  }
}

TEST(CompressReaders, GzipRefusesAStreamWithoutAGzipHeaderAtCreation) {
  // An empty source, half of the two-byte gzip magic, plain text, and a valid stream of the other
  // format.
  const std::string cases[] = {"", "\x1f", "plain SQL text, not gzip\n", zstd("abc")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    StringReader src(c);
    auto r = GzipReader::create(src);
    EXPECT_FALSE(r.ok());
  }
}

TEST(CompressReaders, SourceErrorsComeThrough) {
  const Error boom("disk on fire");
  for (const auto& [name, packed, open] : std::vector<std::tuple<std::string, std::string, Open>>{
           {"gzip", gzip(text_like(50000)), open_gzip}, {"zstd", zstd(text_like(50000)), open_zstd}}) {
    SCOPED_TRACE(name);
    // Half a stream makes the two outcomes differ: a reader that took the source's failure for its
    // end would report ErrUnexpectedEOF instead of `boom`.
    const std::string half = packed.substr(0, packed.size() / 2);
    PieceReader src(half, 512, boom);
    auto r = open(src);
    ASSERT_TRUE(r.ok());
    auto got = drain(**r, 1024);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(is(got.error(), boom));
  }
}

}  // namespace
}  // namespace pellomar::platform::io
