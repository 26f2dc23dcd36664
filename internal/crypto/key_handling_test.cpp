/*
 * Checks the path from settings to stored artifacts. Variables come from an in-memory map,
 * ReadKeySettings turns them into plain values, and buildKMSProvider or a pre-shared key then
 * feeds an Encryption that writes data and reads it back. The helpers psk_only and with_local
 * build the two key configurations that the later tests compare and mix. Many cases compare whole
 * error texts, so rewording a message in the code under test fails here.
 */
#include "internal/crypto/key_handling.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "internal/crypto/crypto_testing.hpp"
#include "internal/crypto/kms/local.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::crypto {
namespace {

using testing::PieceReader;
using testing::random_bytes;
using testing::read_to_end;
using testing::unhex;

// 64 hex digits, so it decodes to the 32 bytes a stream key must have; tests cut digits off the
// front to get a wrong length.
const std::string kPSK = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMasterHex = "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d";  // 32 'm'

// The returned lookup owns its copy of the map, so it stays valid after this call. A name that is
// not in the map gives nullopt, which differs from a variable set to the empty string, and the
// process environment is not touched.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using platform::crypto::sha256_hex;

// Runs every case twice, directly and through ReadKeySettings, so the parser and its wiring to the
// variable name are both covered. Unknown words such as "enabled" or "2" give version 3; just the
// off words select version 2.
TEST(KeySettings, WriteVersionSetting) {
  struct Case {
    std::optional<std::string> value;
    StreamVersion want;
  } cases[] = {
      {std::nullopt, StreamVersion::V3}, {"", StreamVersion::V3},        {"1", StreamVersion::V3},
      {" TRUE ", StreamVersion::V3},     {"enabled", StreamVersion::V3}, {"2", StreamVersion::V3},
      {"0", StreamVersion::V2},          {" off ", StreamVersion::V2},   {"No", StreamVersion::V2},
      {"\tFALSE\n", StreamVersion::V2},  {"OFF", StreamVersion::V2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteVersionFromSetting(c.value), c.want) << (c.value ? *c.value : "<unset>");
    // An unset value becomes an empty map rather than an empty string, so the nullopt case really
    // takes the path of an absent variable.
    auto s = ReadKeySettings(env_of(c.value ? std::map<std::string, std::string>{{"PELLOMAR_ENCRYPT_V3", *c.value}}
                                            : std::map<std::string, std::string>{}));
    EXPECT_EQ(s.write_version, c.want);
  }
}

// The two groups of variables are treated differently: PELLOMAR values lose their surrounding
// blanks, while AWS credentials keep them, so " AKIA " comes back with both spaces.
TEST(KeySettings, ReadsAndTrims) {
  auto s = ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", "  LoCaL "},
                                   {"PELLOMAR_KMS_MASTER_KEY", " " + kMasterHex + "\n"},
                                   {"PELLOMAR_KMS_REGION", " eu-central-1 "},
                                   {"AWS_ACCESS_KEY_ID", " AKIA "},
                                   {"AWS_SECRET_ACCESS_KEY", " secret "}}));
  EXPECT_EQ(s.kms_provider, "local");
  EXPECT_EQ(s.master_key.view(), kMasterHex);
  EXPECT_EQ(s.region, "eu-central-1");
  EXPECT_EQ(s.access_key, " AKIA ");
  EXPECT_EQ(s.secret_key.view(), " secret ");
  EXPECT_TRUE(s.session_token.empty());
}

// Gives each test its own temporary directory. path_ is just a name until write() creates the
// file.
class MasterKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/plm-kms-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/master.key";
  }
  void TearDown() override {
    // The file goes first because rmdir removes nothing but an empty directory. A test that never
    // called write() makes this call fail harmlessly.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& content) {
    // Binary mode keeps the newlines and blanks around the key exactly as given. The stream closes
    // when the function returns, so the content is on disk before the loader opens it.
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << content;
  }
  std::string dir_, path_;
};

// Covers the source of the master key and the order of its checks. Pointing the file variable at a
// path that does not exist shows that a set key variable is enough by itself. Dropping two digits
// leaves 62, hence the 31 bytes in the message, while dropping one leaves 63 and fails earlier, in
// the hex decoding.
TEST_F(MasterKeyFile, LoadRules) {
  write("\n  " + kMasterHex + "  \n");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string error;  // empty: success with the 'm' key
  } cases[] = {
      {"file, trimmed", {{"PELLOMAR_KMS_MASTER_KEY_FILE", path_}}, ""},
      {"variable wins over the file",
       {{"PELLOMAR_KMS_MASTER_KEY", kMasterHex}, {"PELLOMAR_KMS_MASTER_KEY_FILE", "/nonexistent"}},
       ""},
      {"neither", {}, "kms/local: PELLOMAR_KMS_MASTER_KEY (or PELLOMAR_KMS_MASTER_KEY_FILE) is required"},
      {"62 hex digits",
       {{"PELLOMAR_KMS_MASTER_KEY", kMasterHex.substr(2)}},
       "kms/local: master key must be 32 bytes (64 hex chars), got 31"},
      {"not hex",
       {{"PELLOMAR_KMS_MASTER_KEY", "zz" + kMasterHex.substr(2)}},
       "kms/local: decode master key: invalid hexadecimal digit at position 0"},
      {"odd length",
       {{"PELLOMAR_KMS_MASTER_KEY", kMasterHex.substr(1)}},
       "kms/local: decode master key: odd number of hexadecimal digits"},
      {"missing file",
       {{"PELLOMAR_KMS_MASTER_KEY_FILE", dir_ + "/absent"}},
       "read KMS master key file: open " + dir_ + "/absent: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = loadKMSMasterKey(ReadKeySettings(env_of(c.env)));
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(key->view(), std::string(32, 'm'));
    } else {
      ASSERT_FALSE(key.ok());
      // The search after this comparison starts at digit 2 because the "zz" case replaces the
      // first two digits; the 20 digits from there on occur in every key used here.
      EXPECT_EQ(key.error().message(), c.error);
      // Error texts never carry the key.
      EXPECT_EQ(key.error().message().find(kMasterHex.substr(2, 20)), std::string::npos);
    }
  }
}

TEST(BuildKMSProvider, Choices) {
  // Leaving the provider off is a success with a null provider, not an error, and callers must
  // test the pointer.
  for (const char* off : {"", "off", "psk", " NONE "}) {
    auto k = buildKMSProvider(ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", off}})));
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->provider, nullptr);
    EXPECT_EQ(k->key_id, "");
  }
  auto local = buildKMSProvider(
      ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", "local"}, {"PELLOMAR_KMS_MASTER_KEY", kMasterHex}})));
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->provider->Name(), "local");
  // The local key id is computed from the master key, so no key id setting is needed.
  EXPECT_EQ(local->key_id, kms::LocalKeyID(std::string(32, 'm')));

  auto missing = buildKMSProvider(ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", "local"}})));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "kms/local: PELLOMAR_KMS_MASTER_KEY (or PELLOMAR_KMS_MASTER_KEY_FILE) is required");

  auto vault = buildKMSProvider(ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", " Vault "}})));
  ASSERT_FALSE(vault.ok());
  // The message quotes the name after trimming and lower-casing, so " Vault " is reported as
  // "vault".
  EXPECT_EQ(vault.error().message(), "unknown PELLOMAR_KMS_PROVIDER \"vault\" (want local or aws)");

  auto aws = buildKMSProvider(ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", " AWS "}})));
  ASSERT_FALSE(aws.ok());
  // The prefix appears twice because the text from NewAWS already starts with it and
  // buildKMSProvider puts its own in front.
  EXPECT_EQ(aws.error().message(), "kms/aws: kms/aws: region is required");
  // Success here needs no network: building the provider checks the settings and creates a client,
  // and a request is made only when a data key is wanted.
  auto configured = buildKMSProvider(ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", "aws"},
                                                             {"PELLOMAR_KMS_REGION", "eu-central-1"},
                                                             {"PELLOMAR_KMS_KEY_ID", "alias/backups"},
                                                             {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                             {"AWS_SECRET_ACCESS_KEY", "secret"}})));
  ASSERT_TRUE(configured.ok()) << configured.error().message();
  EXPECT_EQ(configured->provider->Name(), "aws");
  EXPECT_EQ(configured->key_id, "alias/backups");
}

TEST(KeyHash, DigestOfTheDecodedBytes) {
  EXPECT_EQ(keyHash(kPSK), sha256_hex(unhex(kPSK)));
  EXPECT_EQ(keyHash(""), sha256_hex(""));
  // Only the whole valid pairs before a fault count.
  EXPECT_EQ(keyHash("0011zz22"), sha256_hex(unhex("0011")));
  // Five digits make two whole pairs and a leftover digit, which is dropped.
  EXPECT_EQ(keyHash("00112"), sha256_hex(unhex("0011")));
  // The fault sits in the second half of the pair "1x", so the whole pair is lost and just the
  // byte 00 is hashed; the valid "22" after it does not count either.
  EXPECT_EQ(keyHash("001x22"), sha256_hex(unhex("00")));
  EXPECT_EQ(keyHash(kPSK).size(), 64u);
}

TEST(DecodeHex, Faults) {
  // The explicit length is needed because the first byte is zero and would end a C string at once.
  EXPECT_EQ(DecodeHex("00ff10")->view(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(DecodeHex("ABcd")->view(), "\xab\xcd");
  EXPECT_EQ(DecodeHex("0g").error().message(), "invalid hexadecimal digit at position 1");
  // "00g" has both a bad digit and an odd length. The bad digit is the one reported, with a
  // position counted from zero in characters, not pairs.
  EXPECT_EQ(DecodeHex("00g").error().message(), "invalid hexadecimal digit at position 2");
  EXPECT_EQ(DecodeHex("000").error().message(), "odd number of hexadecimal digits");
}

// A default KMSSetup has a null provider, which makes Encryption use the pre-shared key.
Encryption psk_only(StreamVersion v, std::string hex = kPSK) { return Encryption(KMSSetup{}, hex, v); }

// The optional pre-shared key lets a test combine both kinds of key. The version 2 setting has no
// effect on the envelopes this object writes.
Encryption with_local(std::string psk_hex = "") {
  auto k = buildKMSProvider(
      ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", "local"}, {"PELLOMAR_KMS_MASTER_KEY", kMasterHex}})));
  return Encryption(std::move(*k), psk_hex, StreamVersion::V2);
}

// For each configuration, the size promised by prepareEncryption must equal the bytes written, and
// the result must decrypt to the input. The lengths include zero, one, both neighbours of 65536,
// and 200001, which is three times 65536 plus 3393.
TEST(Encryption, StoredSizeIsWhatTheWriterProduces) {
  Encryption v2 = psk_only(StreamVersion::V2);
  Encryption v3 = psk_only(StreamVersion::V3);
  Encryption kms = with_local();
  for (const Encryption* e : {&v2, &v3, &kms}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200001}}) {
      const std::string plain = random_bytes(n, static_cast<uint32_t>(n));
      auto prep = e->prepareEncryption(static_cast<int64_t>(n));
      ASSERT_TRUE(prep.ok()) << prep.error().message();
      platform::io::StringWriter out;
      auto w = prep->writer(out);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE((*w)->write(plain).ok());
      ASSERT_TRUE((*w)->close().ok());
      // The sizes are comparable only after close(), since closing may still add bytes to the
      // output.
      EXPECT_EQ(static_cast<int64_t>(out.str().size()), prep->storedSize) << n;
      PieceReader src(out.str(), 1000);
      auto r = e->newDecryptReader(src);
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto got = read_to_end(**r);
      ASSERT_FALSE(got.error) << got.error->message();
      // Comparing inside EXPECT_TRUE keeps a failure from printing up to 200001 random bytes.
      EXPECT_TRUE(got.plain == plain);
    }
  }
  // The version follows the setting for pre-shared keys; envelopes are
  // version 3 inside whatever it says.
  platform::io::StringWriter a, b, c;
  ASSERT_TRUE((*v2.newEncryptWriter(a))->close().ok());
  ASSERT_TRUE((*v3.newEncryptWriter(b))->close().ok());
  ASSERT_TRUE((*kms.newEncryptWriter(c))->close().ok());
  // Nothing was written before close(), so these three sizes are pure overhead. The envelope costs
  // 98 bytes more than the plain version 3 stream, 153 against 55.
  EXPECT_EQ(a.str().size(), 19u);
  EXPECT_EQ(b.str().size(), 55u);
  EXPECT_EQ(c.str().size(), 153u);
}

TEST(Encryption, ReadsOlderPreSharedKeyArtifactsWithAProvider) {
  platform::io::StringWriter old;
  // The Encryption is a temporary that is gone before the first write, so the writer has to work
  // without it.
  auto w = psk_only(StreamVersion::V2).newEncryptWriter(old);
  ASSERT_TRUE((*w)->write("old backup").ok());
  ASSERT_TRUE((*w)->close().ok());

  // With both keys present the reader must choose by what the artifact is, not by what is
  // configured: this one is no envelope, so the pre-shared key opens it.
  Encryption both = with_local(kPSK);
  PieceReader src(old.str(), 1 << 20);
  auto r = both.newDecryptReader(src);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read_to_end(**r).plain, "old backup");

  Encryption provider_only = with_local();
  PieceReader src2(old.str(), 1 << 20);
  auto r2 = provider_only.newDecryptReader(src2);
  ASSERT_FALSE(r2.ok());
  // The missing pre-shared key decodes to zero bytes, and the fault comes when the reader is made,
  // before any plaintext is asked for.
  EXPECT_EQ(r2.error().message(), "invalid key length: expected 32 bytes, got 0");

  // And an agent without a provider says what an envelope needs.
  platform::io::StringWriter env;
  ASSERT_TRUE((*with_local().newEncryptWriter(env))->close().ok());
  PieceReader src3(env.str(), 1 << 20);
  auto r3 = psk_only(StreamVersion::V3).newDecryptReader(src3);
  ASSERT_FALSE(r3.ok());
  // This agent has no provider, so the name "local" in the message can come only from the envelope
  // itself.
  EXPECT_EQ(r3.error().message(),
            "backup is KMS-envelope-encrypted (provider \"local\") but no KMS provider is configured");
}

TEST(Encryption, BadPreSharedKey) {
  // The constructor accepts malformed hex and has no way to report it; the fault surfaces at the
  // first use of the key.
  Encryption bad = psk_only(StreamVersion::V3, "xyz");
  auto p = bad.prepareEncryption(10);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "decode encryption key: invalid hexadecimal digit at position 0");
  platform::io::StringWriter out;
  EXPECT_EQ(bad.newEncryptWriter(out).error().message(),
            "decode encryption key: invalid hexadecimal digit at position 0");
  // A key that decodes to the wrong length fails when the writer is made.
  Encryption short_key = psk_only(StreamVersion::V3, kPSK.substr(2));
  auto sp = short_key.prepareEncryption(10);
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ(sp->writer(out).error().message(), "invalid key length: expected 32 bytes, got 31");
  // With a bad key and a bad size together the key is reported, so it is decoded before the size
  // is checked. The next case has a good key and gets the size error.
  EXPECT_EQ(bad.prepareEncryption(-1).error().message(),
            "decode encryption key: invalid hexadecimal digit at position 0");
  EXPECT_EQ(psk_only(StreamVersion::V2).prepareEncryption(-1).error().message(), "plaintext size must be non-negative");
}

TEST(Encryption, KeyIdentity) {
  EXPECT_EQ(psk_only(StreamVersion::V3).keyIdentityHash(), keyHash(kPSK));
  const std::string id = kms::LocalKeyID(std::string(32, 'm'));
  // The id itself starts with "local:", so the hashed text begins "kms:local:local:" and ends with
  // 16 hex digits.
  EXPECT_EQ(with_local().keyIdentityHash(), sha256_hex("kms:local:" + id));
  // A pre-shared key kept for reading older artifacts must not change the identity while a
  // provider is configured.
  EXPECT_EQ(with_local().keyIdentityHash(), with_local(kPSK).keyIdentityHash());
  auto other = buildKMSProvider(
      ReadKeySettings(env_of({{"PELLOMAR_KMS_PROVIDER", "local"}, {"PELLOMAR_KMS_MASTER_KEY", std::string(64, 'a')}})));
  EXPECT_NE(Encryption(std::move(*other), "", StreamVersion::V3).keyIdentityHash(), with_local().keyIdentityHash());
}

}  // namespace
}  // namespace pellomar::crypto
