// Artifacts encrypted at rest: files with their side file and S3 objects
// with their metadata entry, read back through the artifact's own key id;
// cut streams leave nothing behind; plain artifacts read unchanged.
#include "internal/storage/encrypted.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::storage {
namespace {

using ::testing::HasSubstr;
using testing::PatternReader;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

// The same bytes a PatternReader of this length gives a writer, for comparing afterwards. With
// false the stream ends normally; with true, as used further down, it breaks off with an error.
std::string pattern(size_t n) {
  PatternReader r(n, false);
  return *platform::io::read_all(r, n + 1);
}

// Two master keys in a key directory, and the read provider that takes
// the artifact's own key file.
struct Keys {
  // The two files hold different keys, so an artifact wrapped with one cannot be unwrapped with
  // the other.
  Keys() {
    writeFile(dir / "a.key", std::string(64, 'a') + "\n");
    writeFile(dir / "b.key", std::string(64, 'b') + "\n");
  }
  // `version`: the current one, whose key is the file itself.
  std::unique_ptr<kms::KeyProvider> provider(const std::string& file, int64_t version = 1) const {
    return std::make_unique<kms::LocalFileProvider>(dir.path(), file, version);
  }
  // The lambda keeps `this`, so a reader must not outlive its Keys. The key file comes from the
  // artifact's metadata, but the version is the one given here, not the one the metadata names.
  ReadKeyProvider reader(int64_t version = 1) const {
    return [this, version](const kms::Metadata& m) -> Result<std::unique_ptr<kms::KeyProvider>> {
      return provider(m.KeyID, version);
    };
  }
  // Ready before the constructor's body runs, which writes the key files into it.
  TempDir dir;
};

// Sorted because directory_iterator promises no order. Temporary files are listed too, so an exact
// match also shows that none was left behind.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EncryptedFile, RoundTripsWithItsSideFile) {
  const Keys keys;
  const Context ctx = Context::background();
  // No chunk at all, one short chunk, and one byte past a full 1 MiB chunk.
  for (size_t n : {size_t{0}, size_t{1}, size_t{(1 << 20) + 1}}) {
    SCOPED_TRACE(n);
    TempDir root;
    const std::string path = root / "t.backup";
    const std::string plain = pattern(n);
    platform::io::StringReader in(plain);
    // Version 3 is used for the provider, the write and the reader alike; it differs from the
    // helpers' default of 1, so a version that was not carried through would show.
    auto provider = keys.provider("a.key", 3);
    auto meta = WriteEncryptedFile(ctx, path, in, provider.get(), 3, "a.key");
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    EXPECT_EQ(meta->KeyID, "a.key");
    EXPECT_EQ(meta->KeyVersion, 3);
    EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"t.backup", "t.backup.kms.json"}));
    // The mask keeps setuid, setgid and sticky beside the permission bits, so a stray one would
    // show as well.
    EXPECT_EQ(testing::statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(testing::statOf(path + ".kms.json").st_mode & 07777, 0640u);
    const std::string stored = [&] {
      std::ifstream f(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    // Header and end marker, and per 1 MiB chunk its length and tag.
    const size_t chunks = (n + (1 << 20) - 1) / (1 << 20);
    // For n = 0 there is no chunk and 22 bytes; n = 1 gives one chunk and 43; n = 1048577 gives
    // two chunks and 22 + 1048577 + 40 = 1048639.
    EXPECT_EQ(stored.size(), 22 + n + 20 * chunks);
    EXPECT_EQ(stored.substr(0, 5), "PMCE1");

    // The configured key moved on to b.key: the artifact names its own.
    platform::io::StringWriter out;
    ASSERT_TRUE(ReadEncryptedFile(ctx, path, keys.reader(3), out).ok());
    // Compared as a bool, so a mismatch does not print a megabyte of pattern.
    EXPECT_TRUE(out.str() == plain);

    // The source is not "s3", so ReadArtifact takes the file at the path and the null S3 settings
    // below are enough. Size is that of the stored, encrypted file.
    const ResolveResult found{path, "customer_target", "t.backup", static_cast<int64_t>(stored.size())};
    const std::string sum = platform::crypto::sha256_hex(plain);
    EXPECT_EQ(*SHA256ArtifactDecrypted(ctx, found, keys.reader(3), nullptr), sum);
    EXPECT_TRUE(VerifyArtifactDecrypted(ctx, found, keys.reader(3), static_cast<int64_t>(n), sum, nullptr).ok());
    // The size is right here, so the hash alone must cause the failure.
    const Status wrong =
        VerifyArtifactDecrypted(ctx, found, keys.reader(3), static_cast<int64_t>(n), std::string(64, '0'), nullptr);
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(wrong.error().message(), StartsWith("artifact sha256 mismatch: "));
    // One byte more than was written and no hash: the size alone must fail, and the message must
    // give the decrypted length n, not the length of the stored file.
    const Status shorter =
        VerifyArtifactDecrypted(ctx, found, keys.reader(3), static_cast<int64_t>(n) + 1, "", nullptr);
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.error().message(),
              platform::base::strf("artifact size mismatch: agent_reported=%d on_disk=%d", n + 1, n));
  }
}

TEST(EncryptedFile, ACutStreamLeavesNothingAndTheEarlierArtifactStays) {
  const Keys keys;
  const Context ctx = Context::background();
  TempDir root;
  const std::string path = root / "t.backup";
  // A plain artifact without a side file. A failed write must not leave a side file next to it, or
  // these bytes would be taken for an encrypted stream.
  writeFile(path, "earlier");
  // The first cut falls inside the first chunk, the second 10 bytes after a full one, when
  // encryption is already under way.
  for (size_t cut : {size_t{10}, size_t{(1 << 20) + 10}}) {
    SCOPED_TRACE(cut);
    PatternReader in(cut, true);
    auto provider = keys.provider("a.key");
    auto meta = WriteEncryptedFile(ctx, path, in, provider.get(), 1, "a.key");
    ASSERT_FALSE(meta.ok());
    // The content reader's own error must still be found in the message after passing through the
    // encryption.
    EXPECT_THAT(meta.error().message(), HasSubstr("client went away"));
    EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"t.backup"}));
    platform::io::StringWriter out;
    ASSERT_TRUE(ReadEncryptedFile(ctx, path, keys.reader(), out).ok());
    EXPECT_EQ(out.str(), "earlier");
  }
  // No provider: refused before anything is written.
  platform::io::StringReader in("x");
  EXPECT_FALSE(WriteEncryptedFile(ctx, root / "u.backup", in, nullptr, 1, "a.key").ok());
  EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"t.backup"}));
}

// A write-once placement never replaces what stands under either name and
// leaves nothing of itself when it cannot be placed.
TEST(EncryptedFile, PlacedWithoutReplacingAnything) {
  const Keys keys;
  const Context ctx = Context::background();
  TempDir root;
  const std::string path = root / "w.seg";
  auto provider = keys.provider("a.key");
  struct Case {
    std::string what, taken;  // the name already standing, "" for none
  };
  // The two taken names fail at different steps. A taken side file stops the placement at once; a
  // taken artifact name stops it after the side file was linked, and that link must then be
  // removed again.
  const Case cases[] = {{"free", ""}, {"file taken", "w.seg"}, {"side file taken", "w.seg.kms.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rounds share one directory, so both names are cleared first and only c.taken stands.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".kms.json");
    if (!c.taken.empty()) writeFile(root / c.taken, "earlier");
    platform::io::StringReader in("segment");
    auto staged = StageEncryptedFile(ctx, path, in, provider.get(), 1, "a.key", root.path());
    // Staging works in each case, because it writes under temporary names; a taken name matters
    // only when placing.
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    Status placed = PlaceEncryptedFile(*staged, false);
    if (c.taken.empty()) {
      ASSERT_TRUE(placed.ok()) << placed.error().message();
      EXPECT_EQ(entries(root.path()), (std::vector<std::string>{"w.seg", "w.seg.kms.json"}));
      platform::io::StringWriter out;
      ASSERT_TRUE(ReadEncryptedFile(ctx, path, keys.reader(), out).ok());
      EXPECT_EQ(out.str(), "segment");
      continue;
    }
    ASSERT_FALSE(placed.ok());
    EXPECT_TRUE(is(placed.error(), ErrFileExists)) << placed.error().message();
    // Assigning an error destroys the staged value. Without this the listing below would still
    // show the temporary names.
    staged = Result<StagedEncryptedFile>(Error("dropped"));  // the temporary files go with it
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{c.taken});
    std::ifstream kept(root / c.taken, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier");
  }
}

TEST(EncryptedFile, SideFilesDecideHowAFileIsRead) {
  const Keys keys;
  const Context ctx = Context::background();
  TempDir root;
  const std::string path = root / "t.backup";
  struct Case {
    const char* what;
    std::optional<std::string> side;  // absent: no side file
    std::string error;                // prefix; empty: read as stored
  } cases[] = {
      {"no side file", std::nullopt, ""},
      {"invalid JSON", "{not json", "kms: sidecar parsen: "},
      {"metadata version 2", R"({"version":2,"key_id":"a.key","key_version":1,"wrapped_dek":""})",
       "kms: sidecar parsen: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // File and side file are set anew in each round, so the case alone decides how the file is
    // read.
    writeFile(path, "stored bytes");
    std::filesystem::remove(path + ".kms.json");
    if (c.side) writeFile(path + ".kms.json", *c.side);
    platform::io::StringWriter out;
    const Status st = ReadEncryptedFile(ctx, path, keys.reader(), out);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(out.str(), "stored bytes");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), StartsWith(c.error));
      // Nothing may have come out: the side file is parsed before the artifact is opened.
      EXPECT_EQ(out.str(), "");
    }
  }

  // A plain upload over an encrypted artifact takes its metadata away.
  platform::io::StringReader secret("secret");
  auto provider = keys.provider("a.key");
  ASSERT_TRUE(WriteEncryptedFile(ctx, path, secret, provider.get(), 1, "a.key").ok());
  platform::io::StringReader plain("plain again");
  // Were the old side file left standing, the plain bytes would be decrypted as if they were the
  // artifact it describes, and the read below would fail.
  ASSERT_TRUE(WriteArtifactFile(path, root.path(), plain).ok());
  platform::io::StringWriter out;
  ASSERT_TRUE(ReadEncryptedFile(ctx, path, keys.reader(), out).ok());
  EXPECT_EQ(out.str(), "plain again");
}

TEST(EncryptedS3, ObjectsCarryTheirMetadataAndCutStreamsLeaveNone) {
  const Keys keys;
  const Context ctx = Context::background();
  const S3Config cfg = testing::s3rver_config();
  // A client of the test's own looks at the stored object directly, not through the functions
  // under test.
  auto client = NewS3Client(cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The sizes are chosen around kS3PartSize: two stay inside the first part, the others run 3 MiB
  // and 1 MiB past it, so a stream is cut both before and after a part is full.
  struct Case {
    const char* what;
    size_t bytes;
    bool cut;
  } cases[] = {
      {"small", 1000, false},
      {"several parts", kS3PartSize + (3 << 20), false},
      {"cut in the first part", 5000, true},
      {"cut after a part", kS3PartSize + (1 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A random key keeps the rounds, and repeated runs on the same bucket, apart.
    const std::string key = test::random_name("encrypted/") + ".backup";
    PatternReader in(c.bytes, c.cut);
    auto provider = keys.provider("b.key");
    auto w = S3WriteEncrypted(ctx, cfg, key, in, nullptr, provider.get(), "b.key", 1);
    auto info = (*client)->stat_object(ctx, cfg.Bucket, key);
    if (c.cut) {
      ASSERT_FALSE(w.ok());
      // The upload sees its stream break as well, but the encryption's error must be the one
      // reported.
      EXPECT_THAT(w.error().message(), StartsWith("kms: verschluesseln: "));
      ASSERT_FALSE(info.ok());
      // The code matters: a stat that failed for another reason would not prove that no object was
      // left.
      EXPECT_EQ(platform::s3::error_response(info.error())->code, "NoSuchKey");
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->Meta.KeyID, "b.key");
    EXPECT_EQ(w->Meta.KeyVersion, 1);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->size, w->Size);
    // Strictly larger, since header and chunk tags come on top of the content.
    EXPECT_GT(w->Size, static_cast<int64_t>(c.bytes));
    bool tagged = false;
    for (const auto& [name, value] : info->metadata) {
      // Lowered before comparing, because a service may return the name in another case.
      if (platform::text::ascii_lower(name) == kKMSMetadataEntry) tagged = true;
    }
    EXPECT_TRUE(tagged);

    const ResolveResult found{"", "s3", key, info->size};
    // The reader `in` is used up by now, so the content is made again from its length.
    const std::string sum = platform::crypto::sha256_hex(pattern(c.bytes));
    EXPECT_EQ(*SHA256ArtifactDecrypted(ctx, found, keys.reader(), &cfg), sum);
    EXPECT_TRUE(VerifyArtifactDecrypted(ctx, found, keys.reader(), static_cast<int64_t>(c.bytes), sum, &cfg).ok());
    // The wrong key cannot unwrap it; nothing of the content comes out.
    platform::io::StringWriter out;
    // This provider ignores the metadata and gives a.key for an object that was wrapped with
    // b.key.
    const Status wrongKey = S3ReadDecrypted(
        ctx, cfg, key,
        [&](const kms::Metadata&) -> Result<std::unique_ptr<kms::KeyProvider>> { return keys.provider("a.key"); }, out);
    EXPECT_FALSE(wrongKey.ok());
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(S3Remove(ctx, cfg, key).ok());
  }

  // An object without the entry reads as stored; an S3 artifact needs its
  // settings.
  const std::string key = test::random_name("encrypted/") + ".backup";
  platform::io::StringReader plain("as the agent sent it");
  ASSERT_TRUE(S3Write(ctx, cfg, key, plain, -1).ok());
  platform::io::StringWriter out;
  // A null provider is enough, which shows that no key is asked for when the entry is absent.
  ASSERT_TRUE(S3ReadDecrypted(ctx, cfg, key, nullptr, out).ok());
  EXPECT_EQ(out.str(), "as the agent sent it");
  // The settings are checked before anything is read, so this fails without a request.
  EXPECT_EQ(ReadArtifact(ctx, ResolveResult{"", "s3", key, 20}, nullptr, out, nullptr).error().message(),
            "s3-artefakt ohne s3-konfiguration");
  EXPECT_TRUE(S3Remove(ctx, cfg, key).ok());
}

TEST(EncryptedS3, TheMetadataEntryIsFoundInAnyLetterCase) {
  const Keys keys;
  const Context ctx = Context::background();
  test::S3StandIn s3;
  const S3Config cfg = testing::standin_config(s3);
  // Written by hand with the entry's name in capitals, as some services
  // hand metadata names back.
  auto provider = keys.provider("a.key");
  platform::io::StringReader content("payload");
  platform::io::StringWriter encrypted;
  // Encrypted by a direct call, since S3WriteEncrypted would store the entry under its lowercase
  // name.
  auto meta = kms::EncryptStream(ctx, provider.get(), "a.key", 1, content, encrypted);
  ASSERT_TRUE(meta.ok());
  platform::io::StringReader body(encrypted.str());
  ASSERT_TRUE(
      S3Write(ctx, cfg, "k.backup", body, -1, nullptr, {{"Pellomar-Kms-Metadata", kms::MarshalMetadata(*meta)}}).ok());
  platform::io::StringWriter out;
  const Status st = S3ReadDecrypted(ctx, cfg, "k.backup", keys.reader(), out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The content is the real check: if the entry were overlooked, the read would still succeed, but
  // hand out the encrypted bytes.
  EXPECT_EQ(out.str(), "payload");
}

}  // namespace
}  // namespace pellomar::storage
