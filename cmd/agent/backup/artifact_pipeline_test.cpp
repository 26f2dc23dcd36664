/*
 * Checks the artifact pipeline from both of its ends: known text goes in, sinks in memory record
 * what comes out, and the result is decrypted or unpacked again and compared with the text. The
 * sums the pipeline reports are held against the recorded bytes. The failure tests give a sink or
 * a copy little room, or add a stage that breaks, and then look for the same error from later
 * calls and for no further bytes at either end. The sinks also record a close, which must not come
 * from the pipeline.
 */
#include "cmd/agent/backup/artifact_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "cmd/agent/backup/artifact_pipeline_testing.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::backup {
namespace {

const std::string kKeyHex = "4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b";
const std::string kMasterHex = "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d";

// An encryption whose key comes from a key provider. The settings are read through a lookup over a
// local map, which answers nullopt for other names, so the test does not depend on the process
// environment.
crypto::Encryption withLocalProvider() {
  const std::map<std::string, std::string> vars{{"PELLOMAR_KMS_PROVIDER", "local"},
                                                {"PELLOMAR_KMS_MASTER_KEY", kMasterHex}};
  auto k = crypto::buildKMSProvider(crypto::ReadKeySettings([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }));
  EXPECT_TRUE(k.ok());
  return crypto::Encryption(std::move(*k), "", crypto::StreamVersion::V3);
}

// Hashes the whole of the recorded bytes in one go, outside the pipeline, so that the digest stage
// is compared with a result it had no part in.
std::string sha256Hex(std::string_view data) {
  platform::crypto::Sha256 h;
  h.update(data);
  const auto d = h.finish();
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The same bytes on each run, with no short cycle: i * 131 alone would repeat after 256 bytes, and
// i / 7 shifts it. Byte 0 is 0, while byte 256 is (33536 + 36) & 0xff = 36. A block lost or
// swapped therefore shows in the comparison.
std::string plainOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Takes bytes until it holds `room`, then fails; records a close.
class recordingSink final : public io::Writer {
 public:
  explicit recordingSink(size_t room = SIZE_MAX) : room_(room) {}
  Status write(std::string_view data) override {
    // The size is tested before the append, so a write that crosses the limit is still taken
    // whole. With a room of 1000, a first write of 65536 bytes is kept and the next one is
    // refused. The default room of SIZE_MAX is never reached here.
    if (got_.size() >= room_) {
      ++refused_;
      return Error("disk full");
    }
    got_.append(data);
    return Status();
  }
  Status close() override {
    closed_ = true;
    return Status();
  }
  const std::string& got() const { return got_; }
  bool closed() const { return closed_; }
  int refused() const { return refused_; }

 private:
  size_t room_;
  int refused_ = 0;
  std::string got_;
  bool closed_ = false;
};

// What the pipeline says it made is what a reader of the artifact finds:
// the bytes the sink holds, their digest, and the plain text back.
TEST(ArtifactPipeline, ItsSumsAreWhatTheStoredArtifactHolds) {
  const crypto::Encryption v2(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V2);
  const crypto::Encryption v3(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
  const crypto::Encryption kms = withLocalProvider();
  const struct {
    const char* name;
    const crypto::Encryption* enc;
  } keys[] = {{"psk v2", &v2}, {"psk v3", &v3}, {"local provider", &kms}};
  for (const auto& k : keys) {
    // An empty text, a single byte, 64 KiB exactly, one byte more, and a longer text that is no
    // multiple of 64 KiB. With n = 0 the write loop does not run, so close() alone has to produce
    // a stored form that decrypts to nothing.
    for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{300001}}) {
      for (bool sized : {false, true}) {
        SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n) + (sized ? " sized" : " streamed"));
        const std::string plain = plainOf(n);
        recordingSink sink;
        auto p = artifactPipeline::open(k.enc, sink, sized ? std::optional<int64_t>(n) : std::nullopt);
        ASSERT_TRUE(p.ok()) << p.error().message();
        // Uneven pieces: the stages must not depend on how the producer
        // cuts its bytes.
        for (size_t at = 0; at < n; at += 7777) ASSERT_TRUE((*p)->write(std::string_view(plain).substr(at, 7777)).ok());
        ASSERT_TRUE((*p)->close().ok());
        const artifactSums sums = (*p)->sums();
        EXPECT_EQ(sums.plainBytes, static_cast<int64_t>(n));
        EXPECT_EQ(sums.storedBytes, static_cast<int64_t>(sink.got().size()));
        EXPECT_EQ(sums.sha256, sha256Hex(sink.got()));
        EXPECT_EQ((*p)->expectedStoredSize().has_value(), sized);
        // The size promised by open(), before the first write, must be exact and not an estimate.
        if (sized) EXPECT_EQ(*(*p)->expectedStoredSize(), static_cast<int64_t>(sink.got().size()));
        EXPECT_FALSE(sink.closed()) << "the sink's owner ends it";
        io::StringReader stored(sink.got());
        auto back = k.enc->newDecryptReader(stored);
        ASSERT_TRUE(back.ok()) << back.error().message();
        // The limit leaves room for one byte more than expected, so a text that came back too long
        // could not pass as equal.
        auto text = io::read_all(**back, n + 1);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_TRUE(*text == plain);
      }
    }
  }
}

TEST(ArtifactPipeline, ASinkThatFailsStopsItForGood) {
  const crypto::Encryption v3(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
  // Room for less than a tenth of the 1 MiB text, so the sink has to fail while writes are still
  // going on and not first at close().
  recordingSink sink(100000);
  auto p = artifactPipeline::open(&v3, sink);
  ASSERT_TRUE(p.ok());
  const std::string plain = plainOf(1 << 20);
  Status st;
  for (size_t at = 0; at < plain.size() && st.ok(); at += 65536)
    st = (*p)->write(std::string_view(plain).substr(at, 65536));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  // The encryption may still hold bytes at this point; close() must return the kept failure and
  // not try to pass them on.
  const Status closed = (*p)->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "disk full");
  EXPECT_EQ(sink.refused(), 1) << "nothing is offered to the sink after its failure";
  EXPECT_FALSE(sink.closed());
}

TEST(ArtifactPipeline, NoKeyNoPipeline) {
  recordingSink sink;
  auto p = artifactPipeline::open(nullptr, sink);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "agent has no encryption configured");
  // The constructor takes a key that is not hex without complaint; the error comes from open().
  const crypto::Encryption badKey(crypto::KMSSetup{}, "zz", crypto::StreamVersion::V3);
  // Both ways through open(): without a size the encrypting writer is made directly, with one the
  // key is prepared first. Each must report the bad key alike.
  for (std::optional<int64_t> size : {std::optional<int64_t>(), std::optional<int64_t>(10)}) {
    auto q = artifactPipeline::open(&badKey, sink, size);
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().message().starts_with("decode encryption key: ")) << q.error().message();
  }
  EXPECT_TRUE(sink.got().empty());
}

// The compression runs inside the artifact's one pass, ahead of the
// encryption: what the copy (the dump file) gets is the codec's stream of
// the plain text, in its order also when workers compress it, and what
// the sink gets is that stream sealed.
TEST(ArtifactPipeline, ItCompressesThePlainTextBeforeItSealsIt) {
  const crypto::Encryption v3(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
  // The texts for four workers are many megabytes long, with 17 bytes beyond a round size so that
  // the last piece is a short one. The last case gives two workers no input at all.
  const struct {
    const char* codec;
    int threads;
    size_t n;
  } cases[] = {
      {"none", 1, 300001},         {"gzip", 1, 300001},          {"zstd", 1, 300001},
      {"gzip", 4, (9 << 20) + 17}, {"zstd", 4, (40 << 20) + 17}, {"zstd", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " on " + std::to_string(c.threads) + " n=" + std::to_string(c.n));
    const std::string plain = testing::numberedText(c.n);
    recordingSink sink;
    io::StringWriter copy;
    auto p = artifactPipeline::open(&v3, sink);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto codec = testing::configuredCodec(c.codec, c.threads);
    ASSERT_TRUE(codec.ok()) << codec.error().message();
    // No codec is a null filter, for which store() adds no compression stage; the copy then gets
    // the plain text itself.
    EXPECT_EQ(*codec == nullptr, std::string(c.codec) == "none");
    (*p)->store(std::move(*codec), &copy);
    for (size_t at = 0; at < c.n; at += 100003)
      ASSERT_TRUE((*p)->write(std::string_view(plain).substr(at, 100003)).ok());
    ASSERT_TRUE((*p)->close().ok());
    ASSERT_TRUE((*p)->close().ok()) << "a second close does nothing";

    const artifactSums sums = (*p)->sums();
    EXPECT_EQ(sums.plainBytes, static_cast<int64_t>(c.n));
    EXPECT_EQ(sums.storedBytes, static_cast<int64_t>(sink.got().size()));
    EXPECT_EQ(sums.sha256, sha256Hex(sink.got()));
    auto back = testing::unpacked(c.codec, copy.str());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == plain) << "the copy holds the plain text compressed, in order";
    // Uncompressed, the copy is as long as the text, and an empty text cannot shrink, so neither
    // case is held to this.
    if (std::string(c.codec) != "none" && c.n > 0) {
      EXPECT_LT(copy.str().size(), plain.size());
    }
    io::StringReader stored(sink.got());
    auto opened = v3.newDecryptReader(stored);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Decryption gives back the compressed stream, not the text, so its length is measured against
    // the copy.
    auto sealed = io::read_all(**opened, copy.str().size() + 1);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_TRUE(*sealed == copy.str()) << "the sink holds the copy's bytes sealed";
  }
}

// The text stages read the plain bytes before they are compressed, and a
// pipeline without a sink still feeds its copy.
TEST(ArtifactPipeline, TextStagesSeeThePlainBytesAheadOfTheCompression) {
  const std::string plain = testing::numberedText(200000);
  // Declared ahead of the pipeline, whose stages write into them, so they outlive it.
  io::StringWriter seen, copy;
  auto p = artifactPipeline::unsealed(nullptr);
  // Added before store(), which puts this stage ahead of the counter and the codec.
  p->text().add<io::TeeFilter>(seen);
  auto codec = testing::configuredCodec("gzip", 2);
  ASSERT_TRUE(codec.ok()) << codec.error().message();
  p->store(std::move(*codec), &copy);
  ASSERT_TRUE(p->write(plain).ok());
  ASSERT_TRUE(p->close().ok());
  EXPECT_FALSE(p->sealed());
  EXPECT_TRUE(seen.str() == plain);
  auto back = testing::unpacked("gzip", copy.str());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == plain);
  // The plain side is counted without encryption too.
  EXPECT_EQ(p->sums().plainBytes, 200000);
}

// A stage that fails stops the whole pass: nothing more reaches the copy
// or the sink, and every later write and close gives its failure.
TEST(ArtifactPipeline, AFailingStageStopsThePassForGood) {
  const crypto::Encryption v3(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
  const std::string plain = testing::numberedText(4 << 20);
  // In each case one place fails and the others have unlimited room, so the error can be traced to
  // it. The copy and the sink give the same message, and sinkFailed tells them apart.
  const struct {
    const char* name;
    bool textFails;
    size_t copyRoom;
    size_t sinkRoom;
    const char* want;
    bool sinkFailed;
  } cases[] = {
      {"a text stage", true, SIZE_MAX, SIZE_MAX, "scanner broke", false},
      {"the copy", false, 1000, SIZE_MAX, "disk full", false},
      {"the sink", false, SIZE_MAX, 1000, "disk full", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingSink sink(c.sinkRoom), copy(c.copyRoom);
    auto p = artifactPipeline::open(&v3, sink);
    ASSERT_TRUE(p.ok()) << p.error().message();
    if (c.textFails) (*p)->text().add<testing::failingAfter>(size_t{1} << 20, Error("scanner broke"));
    auto codec = testing::configuredCodec("zstd", 2);
    ASSERT_TRUE(codec.ok()) << codec.error().message();
    (*p)->store(std::move(*codec), &copy);
    Status st;
    // Stops at the first failure. The codec may hold data back on its workers, so a failure behind
    // it may not show in a write at all; for that reason st is checked only if it failed, while
    // close() must fail in each case.
    for (size_t at = 0; at < plain.size() && st.ok(); at += 65536) {
      st = (*p)->write(std::string_view(plain).substr(at, 65536));
    }
    const Status closed = (*p)->close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), c.want);
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), c.want);
    }
    // Measured after close(), so that what the next write might add is seen on its own.
    const size_t copied = copy.got().size(), sunk = sink.got().size();
    const Status again = (*p)->write("more");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.want);
    EXPECT_EQ(copy.got().size(), copied);
    EXPECT_EQ(sink.got().size(), sunk);
    // A text stage fails ahead of both ends, so neither refuses anything. Otherwise the end short
    // of room refuses once, counted over the loop, the close and the extra write.
    EXPECT_EQ(copy.refused() + sink.refused(), c.textFails ? 0 : 1) << "nothing is offered after the failure";
    EXPECT_EQ((*p)->sinkFailure().has_value(), c.sinkFailed);
    EXPECT_FALSE(sink.closed());
    EXPECT_FALSE(copy.closed());
  }
}

}  // namespace
}  // namespace pellomar::agent::backup
