/*
 * Checks that text compressed into Zstandard frames of a stated size comes back byte for byte
 * through the in-order reader, the parallel decoder and the indexed file, and that damage, cut
 * input and failing outputs are reported as promised. The input comes from mixed() and is
 * compressed by packed() into sized frames or by one_frame() into a frame of unknown size;
 * frames_of() and size_field() then locate the bytes to damage. Decoder output goes to MemoryOut,
 * which can fail on demand, or to a real temporary file through FdOffsetWriter. The tests share no
 * objects, but one of them lowers a process-wide file size limit and puts it back before its
 * assertions on the results.
 */
#include "internal/platform/io/parallel_zstd_decoder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/framed_zstd_file.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::platform::io {
namespace {

using testing::PieceReader;

// Plain bytes per frame in nearly every test. It must stay within kZstdFrameLimit, or the decoder
// would take these frames in order and the expected frames_spread() counts would no longer hold;
// tests that want that path pass a limit of kFrame / 2.
constexpr size_t kFrame = 64 * 1024;

// Text that compresses, long runs of one byte and noise in turns, so that
// every kind of block shows up and a piece out of place changes the output.
std::string mixed(size_t n) {
  // The result depends on n alone, and a shorter text is a prefix of a longer one, so failures
  // repeat exactly. The first round is 13,890 bytes of numbered lines, a run of 90,000 and 30,000
  // of noise, which means that block kinds change inside frames as well as between them.
  std::string s;
  s.reserve(n + 64);
  // The seed only has to be nonzero: the xorshift steps below would keep a zero at zero for ever
  // and the noise would become one long run.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; s.size() < n; ++i) {
    if (i % 3 == 0) {
      // Each line carries its own number, so two stretches of text swapped by mistake do not
      // compare equal.
      for (int k = 0; k < 1500 && s.size() < n; ++k) s += "line " + std::to_string(i * 104729 + k) + "\n";
    } else if (i % 3 == 1) {
      s.append(std::min<size_t>(90000, n - s.size()), static_cast<char>('a' + i % 26));
    } else {
      for (int k = 0; k < 30000 && s.size() < n; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s += static_cast<char>(x);
      }
    }
  }
  // A numbered line is appended whole and may pass n by a few bytes, which are cut here. The spare
  // 64 bytes reserved above take that overshoot without a reallocation.
  s.resize(n);
  return s;
}

// `plain` as ZstdFilter writes it.
std::string packed(std::string_view plain, int threads = 1, size_t frame = kFrame) {
  // Level 3 is fixed, while the threads and the frame size vary with the caller. Callers count on
  // the cut: 5 * kFrame + 7 bytes give six frames, the last of 7 bytes.
  auto f = ZstdFilter::create(3, threads, frame);
  EXPECT_TRUE(f.ok());
  StringWriter out;
  EXPECT_TRUE(f.value()->process(plain, out).ok());
  EXPECT_TRUE(f.value()->finish(out).ok());
  return out.str();
}

// `plain` as writers before frames of a stated size made it: one streamed
// frame of unknown size, from one thread or from the library's workers.
std::string one_frame(std::string_view plain, int workers) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  // Left unset, the library's worker count stays 0 and the compression happens inside the calls
  // below.
  if (workers > 1) ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers);
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  // The input first, its end after it: the library cannot know the size.
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  // One call may take only part of the input or fill the output buffer, so the loop goes by in.pos
  // and keeps whatever each call produced.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue)));
    out.append(buf.data(), o.pos);
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    // The return value is what the library still has to flush: 0 means that the frame's end is
    // out, and anything else asks for another call with an emptied buffer. An error also ends the
    // loop, which would otherwise never finish.
    const size_t left = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(left));
    out.append(buf.data(), o.pos);
    if (left == 0 || ZSTD_isError(left)) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

// The frames of a stream: where each starts and how long it is.
std::vector<std::pair<size_t, size_t>> frames_of(std::string_view z) {
  std::vector<std::pair<size_t, size_t>> v;
  for (size_t at = 0; at < z.size();) {
    // The library walks the block headers to the frame's end without decoding, and it passes
    // skippable frames the same way, so those are listed too. Anything cut or unknown empties the
    // whole result, which the callers' checks on the frame count then catch.
    const size_t n = ZSTD_findFrameCompressedSize(z.data() + at, z.size() - at);
    if (ZSTD_isError(n)) return {};
    v.emplace_back(at, n);
    at += n;
  }
  return v;
}

// Collects what the decoder writes, wherever it lands; fails the write
// that reaches `fail_at` when that is set.
class MemoryOut final : public OffsetWriter {
 public:
  explicit MemoryOut(std::optional<uint64_t> fail_at = std::nullopt) : fail_at_(fail_at) {}
  Status write_at(uint64_t offset, std::string_view data) override {
    // The decoder calls this from several workers at once, and both the string and the list of
    // ranges change with each write.
    std::lock_guard l(mu_);
    // A write that ends exactly at the limit still succeeds; one that goes a byte past it fails
    // and leaves nothing behind. With a limit of 3 * kFrame + 1, frames 0 to 2 can land and frame
    // 3 cannot.
    if (fail_at_ && offset + data.size() > *fail_at_) return Error("disk full");
    // Later frames may arrive before earlier ones, so the gap is filled with zeros until its own
    // write comes.
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size(), '\0');
    bytes_.replace(offset, data.size(), data);
    ranges_.emplace_back(offset, data.size());
    return Status();
  }
  // Takes no lock, so it is for use after run() has returned and the workers are through.
  const std::string& bytes() const { return bytes_; }
  // Some byte was written more than once.
  bool doubled() const {
    // Once sorted by start, any overlap shows between two neighbours. Ranges (0, 10) and (9, 5)
    // overlap since 10 > 9, while (0, 10) and (10, 5) only touch.
    auto r = ranges_;
    std::sort(r.begin(), r.end());
    for (size_t i = 1; i < r.size(); ++i) {
      if (r[i - 1].first + r[i - 1].second > r[i].first) return true;
    }
    return false;
  }

 private:
  std::optional<uint64_t> fail_at_;
  std::mutex mu_;
  std::string bytes_;
  std::vector<std::pair<uint64_t, size_t>> ranges_;
};

// Runs each length through every mix of thread count and write size and demands identical
// compressed bytes, not merely the same text after decoding. The lengths sit on both sides of a
// frame's edge, where a cut that is off by one would show.
TEST(ZstdFrames, FilterCutsFramesOfTheStatedSizeInInputOrder) {
  for (const size_t n :
       {size_t{0}, size_t{1}, kFrame - 1, kFrame, kFrame + 1, 9 * kFrame + 4321, size_t{3} * ZSTD_CStreamOutSize()}) {
    const std::string plain = mixed(n);
    std::string first;
    for (const int threads : {0, 1, 4}) {
      for (const size_t piece : {size_t{0}, size_t{7001}}) {
        SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(threads) + " threads, pieces of " +
                     std::to_string(piece));
        auto f = ZstdFilter::create(3, threads, kFrame);
        ASSERT_TRUE(f.ok());
        StringWriter out;
        FilterWriter w(std::move(f).value(), out);
        ASSERT_TRUE(testing::write_in_pieces(w, plain, piece).ok());
        ASSERT_TRUE(w.close().ok());
        const std::string z = out.str();
        // Every frame but the last holds a whole frame's input and says so.
        const auto frames = frames_of(z);
        // Empty input still makes one frame, so that the output is a valid stream. Otherwise the
        // count rounds up: kFrame + 1 bytes need (kFrame + 1 + kFrame - 1) / kFrame = 2 frames.
        ASSERT_EQ(frames.size(), n == 0 ? 1 : (n + kFrame - 1) / kFrame);
        for (size_t i = 0; i < frames.size(); ++i) {
          const size_t want = std::min(kFrame, n - i * kFrame);
          EXPECT_EQ(ZSTD_getFrameContentSize(z.data() + frames[i].first, frames[i].second), want) << "frame " << i;
        }
        // One standard stream, whoever compressed which frame.
        PieceReader src(z, 4096);
        auto r = ZstdReader::create(src);
        ASSERT_TRUE(r.ok());
        auto got = read_all(**r, plain.size() + 1);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_TRUE(*got == plain);
        // The first mix of threads and pieces becomes the reference for the others of this length.
        // An empty string can mark it as unset, because even empty input gives a frame with a
        // header.
        if (first.empty()) first = z;
        EXPECT_TRUE(z == first) << "frames differ with the threads or the writes";
      }
    }
  }
}

// All 40 frames arrive in one process() call, so the filter could queue every one of them. The
// peak must stay at one more than its three threads, and reach at least two to show that work
// overlapped.
TEST(ZstdFrames, FilterWorkersHoldABoundedNumberOfFrames) {
  const std::string plain = mixed(40 * kFrame);
  auto f = ZstdFilter::create(3, 3, kFrame);
  ASSERT_TRUE(f.ok());
  StringWriter out;
  ASSERT_TRUE((*f)->process(plain, out).ok());
  ASSERT_TRUE((*f)->finish(out).ok());
  EXPECT_LE((*f)->peak_frames(), 4u);
  EXPECT_GE((*f)->peak_frames(), 2u) << "the workers never had two frames at once";
}

// One decoder input with its expected text and the number of frames that must go through workers;
// frames decoded in order on the caller's thread do not count in `spread`.
struct Stream {
  std::string what;
  std::string plain;
  std::string stored;
  size_t spread;  // frames the workers decode
};

std::vector<Stream> streams() {
  std::vector<Stream> v;
  for (const size_t n : {size_t{0}, size_t{1}, kFrame - 1, kFrame, kFrame + 1, 23 * kFrame + 99}) {
    const std::string plain = mixed(n);
    v.push_back(
        {"frames, " + std::to_string(n) + " bytes", plain, packed(plain, 1), n == 0 ? 1 : (n + kFrame - 1) / kFrame});
    // The thread count does not change where frames are cut, so the expected number is taken from
    // the entry just added.
    v.push_back({"frames from workers, " + std::to_string(n) + " bytes", plain, packed(plain, 4), v.back().spread});
  }
  // Older artifacts: one frame that states no size, much longer than a
  // decoded piece.
  const std::string big = mixed(50 * kFrame);
  v.push_back({"one frame", big, one_frame(big, 1), 0});
  v.push_back({"one frame from the library's workers", big, one_frame(big, 3), 0});
  // Frames after a skippable one; then a frame of unknown size after sized
  // ones, which ends what the workers take.
  const std::string a = mixed(5 * kFrame + 7), b = mixed(3 * kFrame);
  // Six frames from `a` and three from `b` make 9; the skippable one is passed over and not
  // counted. The explicit length 8 is needed because the header contains zero bytes, at which a
  // plain literal would end.
  v.push_back({"a skippable frame between", a + b,
               packed(a) + std::string("\x53\x2a\x4d\x18\x04\x00\x00\x00", 8) + "skip" + packed(b), 9});
  // Only the first six frames are spread. The last copy of `a` has sized frames as well, but it
  // follows the unsized one, after which the rest of the stream stays on the caller's thread.
  v.push_back({"sized frames, then one of unknown size", a + b + a, packed(a) + one_frame(b, 1) + packed(a), 6});
  return v;
}

// Pieces of 777 bytes split headers and blocks across reads, while pieces of a megabyte can bring
// many frames at once; neither may change the result or the number of frames spread.
TEST(ZstdFrames, DecoderGivesBackEveryStreamWhateverTheSplits) {
  for (const Stream& s : streams()) {
    for (const int workers : {1, 4}) {
      for (const size_t piece : {size_t{777}, size_t{1} << 20}) {
        SCOPED_TRACE(s.what + ", " + std::to_string(workers) + " workers, source pieces of " + std::to_string(piece));
        PieceReader src(s.stored, piece);
        MemoryOut out;
        ParallelZstdDecoder d(workers);
        const Status st = d.run(src, out);
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(d.plain_bytes(), s.plain.size());
        EXPECT_TRUE(out.bytes() == s.plain) << "content differs";
        // Comparing the content would miss a frame written twice with the same bytes, so the
        // ranges are checked on their own.
        EXPECT_FALSE(out.doubled()) << "a byte was written twice";
        EXPECT_EQ(d.frames_spread(), s.spread);
        // At most `workers` frames wait and each worker holds one more, which gives 2 * workers.
        EXPECT_LE(d.peak_frames(), static_cast<size_t>(2 * workers));
      }
    }
  }
}

TEST(ZstdFrames, DecoderSpreadsOnlyStreamsThatBeginWithASizedFrame) {
  const std::string plain = mixed(kFrame);
  EXPECT_TRUE(ParallelZstdDecoder::spreads(packed(plain).substr(0, kZstdHeadBytes)));
  EXPECT_FALSE(ParallelZstdDecoder::spreads(one_frame(plain, 1).substr(0, kZstdHeadBytes)));
  // Four bytes are just the magic number, with no descriptor to say whether a size follows, so the
  // answer has to be no.
  EXPECT_FALSE(ParallelZstdDecoder::spreads(packed(plain).substr(0, 4)));
  EXPECT_FALSE(ParallelZstdDecoder::spreads("plain text, no frame"));
  // The frame states 65,536 bytes and the limit is 65,535: one byte over is enough to keep it from
  // the workers.
  EXPECT_FALSE(ParallelZstdDecoder::spreads(packed(plain).substr(0, kZstdHeadBytes), kFrame - 1));
}

// Writes the stream into a real file through its descriptor.
TEST(ZstdFrames, DecoderWritesAFileAtEachFramesOffset) {
  const std::string plain = mixed(31 * kFrame + 5);
  const std::string stored = packed(plain, 2);
  // A writable array, since mkstemp() replaces the X's in place.
  char path[] = "/tmp/plm-zstd-frames-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  PieceReader src(stored, 50000);
  // With the default window of 2 MiB the 2,031,621 bytes never fill the first window, so the right
  // length depends on finish() cutting the file back.
  FdOffsetWriter out(fd, path);
  ParallelZstdDecoder d(4);
  Status st = d.run(src, out);
  if (st.ok()) st = out.finish();
  // Ten bytes more than expected, so that a file left too long gives a larger count instead of
  // passing unnoticed.
  std::string back(plain.size() + 10, '\0');
  const ssize_t k = ::pread(fd, back.data(), back.size(), 0);
  ::close(fd);
  ::unlink(path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(k, static_cast<ssize_t>(plain.size()));
  back.resize(static_cast<size_t>(k));
  EXPECT_TRUE(back == plain);

  // Descriptor -1 makes the first write fail although the stream is sound, so the failure has to
  // be put down to the output. The decoder is the one that just succeeded, which also shows that
  // side() follows the latest run.
  FdOffsetWriter closed(-1, "/gone/file");
  PieceReader again(stored, 50000);
  const Status bad = d.run(again, closed);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(d.side(), ParallelZstdDecoder::Side::kOutput);
  EXPECT_EQ(bad.error().message().rfind("write /gone/file: ", 0), 0u) << bad.error().message();
}

// A frame's header field for its content size: where it is and how long.
std::pair<size_t, size_t> size_field(std::string_view frame) {
  // The descriptor byte follows the four magic bytes. Bit 5 set means no window byte, the low two
  // bits give the length of a dictionary id, and the top two give the length of the size field.
  // For 0xA4 that is at = 5 + 0 + 0 = 5 and len = 4; for 0x80 the window byte moves the field to
  // 6.
  const auto d = static_cast<unsigned char>(frame[4]);
  const bool single = (d & 0x20) != 0;
  const size_t at = 5 + (single ? 0 : 1) + std::vector<size_t>{0, 1, 2, 4}[d & 3];
  const size_t len = (d >> 6) == 0 ? (single ? 1 : 0) : std::vector<size_t>{0, 2, 4, 8}[d >> 6];
  return {at, len};
}

// Pieces from several threads in no order, across the writer's windows:
// the file holds each at its place, exactly as long as the furthest one
// reaches, and windows go as they fill.
TEST(ZstdFrames, FileWriterFillsAFileFromSeveralThreads) {
  constexpr uint64_t kWindow = 64 * 1024;
  // A file open for writing only cannot be mapped: its writes go through
  // pwrite, with the same result.
  for (const auto& [size, writeOnly] : std::vector<std::pair<size_t, bool>>{
           {1, false}, {kWindow, false}, {37 * kWindow + 123, false}, {5 * kWindow + 1, true}}) {
    SCOPED_TRACE(std::to_string(size) + (writeOnly ? ", open for writing only" : ""));
    const std::string plain = mixed(size);
    // Pieces of odd lengths, some across a window's end, dealt out of order.
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t at = 0, k = 0; at < size; ++k) {
      // Lengths run from 1 byte up to three windows: 1, 7,920, 15,839 and so on, the last one
      // clipped to what is left. Some pieces therefore share a window and others cross several.
      const size_t n = std::min(size - at, size_t{1 + (k * 7919) % (3 * kWindow)});
      pieces.emplace_back(at, n);
      at += n;
    }
    std::reverse(pieces.begin(), pieces.end());
    std::swap(pieces.front(), pieces[pieces.size() / 2]);
    char path[] = "/tmp/plm-offset-writer-XXXXXX";
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    // A shared mapping needs a descriptor that can read, so this one forces the pwrite path.
    // `made` stays open for reading the result back.
    const int writer = writeOnly ? ::open(path, O_WRONLY | O_CLOEXEC) : made;
    ASSERT_GE(writer, 0);
    FdOffsetWriter out(writer, path, kWindow);
    // The shared counter gives each piece to exactly one thread, which keeps to the writer's rule
    // that every byte is written once.
    std::atomic<size_t> next{0};
    // One slot per thread, so that errors are stored without a lock. The vector is read only after
    // the inner block has ended and its jthreads have joined; finish() needs that join too, as no
    // write may follow it.
    std::vector<std::string> errors(4);
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
          for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
            const auto [at, n] = pieces[i];
            if (Status st = out.write_at(at, std::string_view(plain).substr(at, n)); !st.ok()) {
              errors[static_cast<size_t>(t)] = st.error().message();
            }
          }
        });
      }
    }
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // Only the last window can be partly filled. For 37 * kWindow + 123 bytes, 37 windows are
    // complete and gone, and the one holding the final 123 bytes may remain.
    EXPECT_LE(out.mapped_windows(), 1u) << "windows that were written whole stay mapped";
    ASSERT_TRUE(out.finish().ok());
    EXPECT_EQ(out.mapped_windows(), 0u);
    std::string back(size + 10, '\0');
    const ssize_t k = ::pread(made, back.data(), back.size(), 0);
    // In the mapped cases both names hold the same descriptor, which must be closed only once.
    if (writer != made) ::close(writer);
    ::close(made);
    ::unlink(path);
    ASSERT_EQ(k, static_cast<ssize_t>(size)) << "the space reserved ahead was not given back";
    back.resize(size);
    EXPECT_TRUE(back == plain);
  }
}

// A file that may not grow as far as a write reaches fails that write, and
// no page was touched (a fault there would kill the process).
TEST(ZstdFrames, FileWriterReportsWhatTheFileCannotHold) {
  char path[] = "/tmp/plm-offset-writer-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it leaves the failing call to return
  // an error that the writer can report.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  FdOffsetWriter out(fd, path, 64 * 1024);
  const std::string piece(1000, 'x');
  // The limit is 1 MiB: this write ends at 5,096 and fits, the next starts at 2 MiB and cannot.
  // Both results are kept and judged only after the limit and the handler are back, so a failed
  // assertion does not leave the other tests restricted.
  const Status inside = out.write_at(4096, piece);
  const Status beyond = out.write_at(2 << 20, piece);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(inside.ok()) << inside.error().message();
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), std::string("write ") + path + ": File too large");
  EXPECT_TRUE(out.finish().ok());
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The refused write must not count as the furthest byte, and any space reserved past 5,096 must
  // be gone after finish().
  EXPECT_EQ(st.st_size, 4096 + 1000);
  ::close(fd);
  ::unlink(path);
}

struct DamagedCase {
  const char* what;
  std::string stored;
};

// `stored` (24 frames of kFrame) with its frame 5 damaged in each way a
// reader must refuse.
std::vector<DamagedCase> damaged_frame5(const std::string& stored) {
  const auto frames = frames_of(stored);
  EXPECT_EQ(frames.size(), 24u);
  // An empty result stops the callers at their own check for four cases, before any frame index is
  // used on a stream cut differently.
  if (frames.size() != 24u) return {};
  const auto [at5, len5] = frames[5];
  const auto [field_at, field_len] = size_field(std::string_view(stored).substr(at5));
  EXPECT_GE(field_len, 2u);
  auto with_size = [&, at5 = at5](int delta) {
    std::string s = stored;
    auto* p = reinterpret_cast<unsigned char*>(s.data() + at5 + field_at);
    p[0] = static_cast<unsigned char>(p[0] + delta);  // the content sizes here leave room below 0xff
    return s;
  };
  std::string flipped = stored;
  // XOR with a nonzero value is certain to change the byte, whatever it was.
  flipped[at5 + len5 / 2] = static_cast<char>(flipped[at5 + len5 / 2] ^ 0x5a);
  std::string checksum = stored;
  // The content checksum is the last field of a frame, so here every block still decodes to the
  // right text and only the comparison of checksums can refuse it.
  checksum[at5 + len5 - 1] = static_cast<char>(checksum[at5 + len5 - 1] ^ 1);
  return {
      {"a damaged block in the middle", flipped},
      {"a wrong checksum", checksum},
      {"a header that states one byte more", with_size(1)},
      {"a header that states one byte less", with_size(-1)},
  };
}

TEST(ZstdFrames, DecoderRefusesDamagedAndLyingFrames) {
  const std::string plain = mixed(24 * kFrame);
  const std::vector<DamagedCase> cases = damaged_frame5(packed(plain, 1));
  ASSERT_EQ(cases.size(), 4u);
  for (const DamagedCase& c : cases) {
    // Decoded whole by the workers, and in order where frames are larger
    // than what the decoder takes whole.
    for (const size_t limit : {kZstdFrameLimit, kFrame / 2}) {
      SCOPED_TRACE(std::string(c.what) + ", frame limit " + std::to_string(limit));
      PieceReader src(c.stored, 10000);
      MemoryOut out;
      ParallelZstdDecoder d(3, limit);
      const Status st = d.run(src, out);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(d.side(), ParallelZstdDecoder::Side::kData);
      EXPECT_EQ(st.error().message().rfind("zstd: decompress: ", 0), 0u) << st.error().message();
      // Frame 5 of 24 fails, so a decoder that stops on failure leaves part of the source unread.
      EXPECT_LT(src.consumed(), c.stored.size()) << "the source was read to its end after the failure";
    }
  }
}

TEST(ZstdFrames, DecoderReportsTheFirstFailureInTheStreamsOrder) {
  const std::string plain = mixed(40 * kFrame);
  const std::string stored = packed(plain, 1);
  const auto frames = frames_of(stored);
  std::string damaged2 = stored;
  damaged2[frames[2].first + frames[2].second / 2] ^= 0x33;
  std::string damaged30 = stored;
  damaged30[frames[30].first + frames[30].second / 2] ^= 0x33;
  // The middle of frame 7: frames 0 to 6 are complete and the stream stops inside the next one.
  const size_t cut = frames[7].first + frames[7].second / 2;
  using Side = ParallelZstdDecoder::Side;
  struct Case {
    const char* what;
    std::string stored;
    std::optional<Error> source_fails;  // at its end
    std::optional<uint64_t> output_fails_at;
    Side side;
    std::string message;
  };
  // Several cases hold two possible failures, and the earlier in the stream must win even if a
  // worker or the reader meets the later one first. In the last case frame 19 ends exactly at 20 *
  // kFrame and still lands, so frame 20 is the first that fails.
  const Case cases[] = {
      {"the source fails inside a frame", stored.substr(0, cut), Error("decrypt: bad tag"), std::nullopt, Side::kSource,
       "decrypt: bad tag"},
      {"the source ends inside a frame", stored.substr(0, cut), std::nullopt, std::nullopt, Side::kData,
       Error(ErrUnexpectedEOF).message()},
      {"a damaged frame before the source fails", damaged2.substr(0, cut), Error("decrypt: bad tag"), std::nullopt,
       Side::kData, "zstd: decompress: "},
      {"the output fails before a damaged frame", damaged30, std::nullopt, 3 * kFrame + 1, Side::kOutput, "disk full"},
      {"the output fails half-way", stored, std::nullopt, 20 * kFrame, Side::kOutput, "disk full"},
  };
  for (const Case& c : cases) {
    for (const int workers : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
      PieceReader src(c.stored, 3000, c.source_fails);
      MemoryOut out(c.output_fails_at);
      ParallelZstdDecoder d(workers);
      const Status st = d.run(src, out);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(d.side(), c.side);
      // Matches a prefix, since for damaged data the text after it is the library's own.
      EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
      // The frames before the failure are all there.
      const size_t whole = std::min<size_t>(out.bytes().size(), c.output_fails_at.value_or(plain.size()));
      // Frame 2 is the earliest one damaged in any case, so at most frames 0 and 1 are compared.
      // Past them the output may hold zero-filled gaps where a frame failed while later ones were
      // written.
      const size_t before = std::min<size_t>(whole, 2 * kFrame);
      EXPECT_TRUE(out.bytes().substr(0, before) == std::string_view(plain).substr(0, before));
      if (c.side == Side::kOutput) {
        // Stopped: the rest of the stream was never asked for.
        EXPECT_LT(src.consumed(), c.stored.size());
      }
    }
  }
}

// A file of `content` that is removed with this object.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    const int fd = ::mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_); }
  std::string path() const { return path_; }

 private:
  // Filled in before the constructor's body runs, where mkstemp() turns the X's into the real name
  // that the destructor removes.
  char path_[32] = "/tmp/plm-framed-XXXXXX";
};

// Three outcomes: an error when the file cannot be opened, no value when it is not made of sized
// frames within `limit`, and otherwise the indexed file.
Result<std::optional<FramedZstdFile>> framed(const TempFile& f, size_t limit = kZstdFrameLimit) {
  return FramedZstdFile::open(f.path(), limit);
}

// Every frame's text through each_frame, joined.
Result<std::string> joined(const FramedZstdFile& f, int workers) {
  // Appended to without a lock: this relies on each_frame calling back one frame at a time and in
  // file order, however many workers decode.
  std::string all;
  Status st = f.each_frame(workers, [&](std::string_view text) {
    all.append(text);
    return Status();
  });
  if (!st.ok()) return st.error();
  return all;
}

TEST(ZstdFrames, FramedFileReadsTheTextAtAnyPlace) {
  // A skippable frame (magic, length, payload) where a writer may add one.
  const std::string skippable = std::string(
      "\x50\x2a\x4d\x18\x03\x00\x00\x00"
      "abc",
      11);
  struct Case {
    std::string what;
    std::string plain;
    std::string stored;
    size_t frame;  // the plain bytes a frame holds
  };
  const std::string big = mixed(5 * kFrame + 17);
  const std::string small = mixed(3000);
  // In each case all frames but the last hold exactly `frame` plain bytes, which the arithmetic
  // below needs. The skippable case keeps to this too: its second part of kFrame + 5 bytes is cut
  // into a full frame and one of 5.
  const std::vector<Case> cases = {
      {"one byte", "x", packed("x"), kFrame},
      {"frames of the writer's size, the last one short", big, packed(big, 3), kFrame},
      {"a frame exactly full", big.substr(0, kFrame), packed(big.substr(0, kFrame)), kFrame},
      {"frames of 7 bytes", small, packed(small, 1, 7), 7},
      {"skippable frames before and between", big.substr(0, 2 * kFrame + 5),
       skippable + packed(big.substr(0, kFrame)) + skippable + packed(big.substr(kFrame, kFrame + 5)), kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile file(c.stored);
    auto opened = framed(file);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(opened->has_value()) << "a file of sized frames was not indexed";
    const FramedZstdFile& f = **opened;
    EXPECT_EQ(f.size(), static_cast<int64_t>(c.plain.size()));
    FramedZstdFile::Cursor a(f), b(f);
    const int64_t size = f.size();
    const auto fr = static_cast<int64_t>(c.frame);
    // Covers both sides of the first frame's edge, a place in the third frame, the last byte, the
    // end and beyond it. Where the file is shorter than that, the position is simply past the end
    // and must read as empty.
    for (const int64_t pos : {int64_t{0}, fr - 1, fr, fr + 1, 2 * fr + 3, size - 1, size, size + 9}) {
      if (pos < 0) continue;
      for (const size_t n : {size_t{1}, size_t{3}, c.frame + 5}) {
        SCOPED_TRACE("at " + std::to_string(pos) + ", " + std::to_string(n) + " bytes");
        // substr() throws for a start beyond the end, so such positions are handled apart; a count
        // that runs too far is clipped by substr() itself.
        const std::string want = pos >= size ? "" : c.plain.substr(static_cast<size_t>(pos), n);
        // Two cursors at once, each keeping a frame of its own.
        auto fromA = a.bytes_at(pos, n);
        // The mirrored position: at pos 0 this cursor reads the last byte, and from the end
        // onwards it reads byte 0, so the two mostly sit in different frames.
        auto fromB = b.bytes_at(size - 1 - std::min(pos, size - 1), 1);
        ASSERT_TRUE(fromA.ok()) << fromA.error().message();
        ASSERT_TRUE(fromB.ok()) << fromB.error().message();
        EXPECT_TRUE(*fromA == want);
        char one[8];
        auto got = a.read_at(one, sizeof one, pos);
        ASSERT_TRUE(got.ok());
        // A read ends at its frame's end, never past it.
        EXPECT_LE(*got, pos >= size ? 0u : c.frame - static_cast<size_t>(pos) % c.frame);
      }
    }
    for (const int workers : {1, 3}) {
      auto all = joined(f, workers);
      ASSERT_TRUE(all.ok()) << all.error().message();
      EXPECT_TRUE(*all == c.plain) << "workers " << workers;
    }
  }
}

// None of these is an error: open() succeeds without a value, so the caller can fall back to
// reading in order. Only a file that cannot be opened, checked last, gives a failure.
TEST(ZstdFrames, FramedFileLeavesEveryOtherFileToTheInOrderReader) {
  const std::string plain = mixed(4 * kFrame);
  const std::string stored = packed(plain);
  struct Case {
    const char* what;
    std::string stored;
    size_t limit;
  };
  const Case cases[] = {
      {"one frame of unknown size", one_frame(plain, 1), kZstdFrameLimit},
      {"the library's workers' frame", one_frame(plain, 3), kZstdFrameLimit},
      {"frames larger than the limit", stored, kFrame / 2},
      {"a cut last frame", stored.substr(0, stored.size() - 3), kZstdFrameLimit},
      {"sized frames, then bytes that are no frame", stored + "trailing text", kZstdFrameLimit},
      {"plain text", plain, kZstdFrameLimit},
      {"an empty stream", packed(""), kZstdFrameLimit},
      {"an empty file", "", kZstdFrameLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile file(c.stored);
    auto opened = framed(file, c.limit);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_FALSE(opened->has_value());
  }
  auto missing = FramedZstdFile::open("/nonexistent/plm-framed", kZstdFrameLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open /nonexistent/plm-framed: ", 0), 0u) << missing.error().message();
}

TEST(ZstdFrames, FramedFileRefusesDamagedAndLyingFrames) {
  const std::string plain = mixed(24 * kFrame);
  const std::vector<DamagedCase> cases = damaged_frame5(packed(plain, 1));
  ASSERT_EQ(cases.size(), 4u);
  const auto frame5 = static_cast<int64_t>(5 * kFrame);
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile file(c.stored);
    auto opened = framed(file);
    // Opening must succeed here, because this damage is for the read that decodes the frame to
    // find.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(opened->has_value());
    const FramedZstdFile& f = **opened;
    FramedZstdFile::Cursor cur(f);
    auto before = cur.bytes_at(frame5 - 10, 10);
    ASSERT_TRUE(before.ok()) << before.error().message();
    EXPECT_TRUE(*before == plain.substr(static_cast<size_t>(frame5) - 10, 10));
    // Ten bytes from frame 4 and ten from frame 5: the whole call fails instead of returning the
    // sound half.
    auto inside = cur.bytes_at(frame5 - 10, 20);
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().message().rfind("zstd: decompress frame 5: ", 0), 0u) << inside.error().message();
    // The frames after it still read: only the damaged one is refused.
    auto after = cur.bytes_at(frame5 + 2 * static_cast<int64_t>(kFrame), 4);
    ASSERT_TRUE(after.ok()) << after.error().message();
    // Just the length is compared, since a changed size in frame 5's header can move the plain
    // offsets of what follows. The read also shows that the same cursor works on after a failure.
    EXPECT_EQ(after->size(), 4u);
    for (const int workers : {1, 4}) {
      size_t seen = 0;
      Status st = f.each_frame(workers, [&](std::string_view) {
        ++seen;
        return Status();
      });
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message().rfind("zstd: decompress frame 5: ", 0), 0u) << st.error().message();
      // Frames 0 to 4 are handed over and then the error comes, even when other workers have
      // already decoded later frames.
      EXPECT_EQ(seen, 5u) << "workers " << workers;
    }
  }
  // What the caller refuses ends the pass there, its workers through.
  const TempFile file(packed(plain, 1));
  auto opened = framed(file);
  ASSERT_TRUE(opened.ok() && opened->has_value());
  size_t seen = 0;
  Status st = (*opened)->each_frame(3, [&](std::string_view) -> Status {
    // Refuses the second frame. The count checked at the end shows that the callback is not called
    // again, although three workers may have more frames ready.
    if (++seen == 2) return Error("no more");
    return Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no more");
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace pellomar::platform::io
