#include "cmd/agent/backup/artifact_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "internal/crypto/key_handling.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::backup {
namespace {

const std::string kKeyHex = "4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b";
const std::string kMasterHex = "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d";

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

std::string sha256Hex(std::string_view data) {
  platform::crypto::Sha256 h;
  h.update(data);
  const auto d = h.finish();
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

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
        if (sized) EXPECT_EQ(*(*p)->expectedStoredSize(), static_cast<int64_t>(sink.got().size()));
        EXPECT_FALSE(sink.closed()) << "the sink's owner ends it";
        io::StringReader stored(sink.got());
        auto back = k.enc->newDecryptReader(stored);
        ASSERT_TRUE(back.ok()) << back.error().message();
        auto text = io::read_all(**back, n + 1);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_TRUE(*text == plain);
      }
    }
  }
}

TEST(ArtifactPipeline, ASinkThatFailsStopsItForGood) {
  const crypto::Encryption v3(crypto::KMSSetup{}, kKeyHex, crypto::StreamVersion::V3);
  recordingSink sink(100000);
  auto p = artifactPipeline::open(&v3, sink);
  ASSERT_TRUE(p.ok());
  const std::string plain = plainOf(1 << 20);
  Status st;
  for (size_t at = 0; at < plain.size() && st.ok(); at += 65536)
    st = (*p)->write(std::string_view(plain).substr(at, 65536));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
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
  const crypto::Encryption badKey(crypto::KMSSetup{}, "zz", crypto::StreamVersion::V3);
  for (std::optional<int64_t> size : {std::optional<int64_t>(), std::optional<int64_t>(10)}) {
    auto q = artifactPipeline::open(&badKey, sink, size);
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().message().starts_with("decode encryption key: ")) << q.error().message();
  }
  EXPECT_TRUE(sink.got().empty());
}

}  // namespace
}  // namespace pellomar::agent::backup
