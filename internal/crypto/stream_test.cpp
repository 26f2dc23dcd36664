/*
 * Checks the encrypted stream from both ends: writers and the bare filter must give the defined
 * layout whatever the split of the input, and readers must release only authenticated chunks and
 * name what went wrong. Most tests pass plaintext through encrypt() and hand the result, often
 * cut, altered or rebuilt, to decrypt(), which folds constructor and read errors into one outcome.
 * So that a mistake shared by writer and reader cannot hide, gcm(), add(), be32() and be64()
 * rebuild records with OpenSSL alone, and expected_stream() joins them into whole streams. Tests
 * that compare bytes pass a fixed nonce; the others get a random one and can compare only lengths
 * or decrypted text. Exact error texts, request sizes and digests are pinned, so a change to any
 * of them must be made here too.
 */
#include "internal/crypto/stream.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "internal/crypto/crypto_testing.hpp"
#include "internal/crypto/stream_internal.hpp"
#include "internal/crypto/string_tail.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipeline.hpp"

namespace pellomar::crypto {
namespace {

using detail::Nonce;
using testing::FailingReader;
using testing::FailingWriter;
using testing::K64;
using testing::key_of;
using testing::PieceReader;
using testing::random_bytes;
using testing::read_to_end;
using testing::ReadOutcome;
using testing::unhex;
using testing::write_in_pieces;

// Gives the four bytes most significant first, each cast keeping only the low 8 bits of the
// shifted value. 65552, the sealed length of a full chunk, is 0x00010010 and becomes 00 01 00 10.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The upper word goes first, so the result is one 8-byte big-endian number; two of them make the
// 16 bytes that a version 3 trailer seals.
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// An AES-256-GCM seal/open written independently of the code under test:
// key and nonce are set together for every message.
std::string gcm(bool seal, std::string_view key, const Nonce& nonce, std::string_view in, bool* ok = nullptr) {
  // A new context for each message means that no state carries over from one record to the next.
  // The 12-byte nonce is the length OpenSSL assumes for GCM, so it needs no setting of its own.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce.data(),
                    seal ? 1 : 0);
  // When opening, the last 16 bytes of `in` are the tag and not ciphertext, so only the part
  // before them goes through the cipher. The subtraction is unsigned: an opening caller must pass
  // at least 16 bytes, as the tests do with 26, 32 or a full record.
  const size_t n = seal ? in.size() : in.size() - 16;
  std::string out(n + (seal ? 16 : 0), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_CipherUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n));
  bool good = true;
  if (seal) {
    // The tag exists only once the final call has run, so it must be fetched after it. GCM has no
    // padding, so the final call adds no bytes and the tag belongs at exactly offset n.
    EVP_CipherFinal_ex(ctx, o + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + n);
  } else {
    // The expected tag has to be set before the final call, which makes the comparison and returns
    // 1 only on a match. It is copied because the control call takes a pointer to non-const data.
    // The output is returned even when the comparison fails, so a caller that opens must look at
    // `ok`.
    std::string tag(in.substr(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    good = EVP_CipherFinal_ex(ctx, o + len, &len) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *ok = good;
  return out;
}

// Adds one k times, from the last byte leftwards, and stops at the first byte that does not wrap
// to zero. Ending in 00 ff fe, two steps give 00 ff ff and then 01 00 00. A carry out of byte 0 is
// lost, so twelve 0xff bytes become twelve zeros. The cost grows with k, which is a small record
// index here.
Nonce add(Nonce n, uint64_t k) {
  for (uint64_t i = 0; i < k; ++i) {
    for (size_t j = n.size(); j-- > 0;) {
      if (++n[j] != 0) break;
    }
  }
  return n;
}

// Without `nonce` each call draws a random one, so two streams of the same plaintext differ in
// their bytes and only their sizes and record lengths can be compared. The checks are EXPECT and
// not ASSERT because a fatal assertion can be used only in a function that returns void.
std::string encrypt(std::string_view plain, std::string_view key, StreamVersion v, size_t piece = 0,
                    std::optional<Nonce> nonce = std::nullopt) {
  platform::io::StringWriter out;
  auto w = detail::newEncryptWriter(out, key, v, v == StreamVersion::V3 ? detail::kMagicV3 : detail::kMagicV2, nonce);
  EXPECT_TRUE(w.ok()) << w.error().message();
  EXPECT_TRUE(write_in_pieces(**w, plain, piece).ok());
  EXPECT_TRUE((*w)->close().ok());
  return out.str();
}

// An error from the constructor comes back like a read error, with no plaintext, so callers need
// not know which of the two steps refuses a stream. The default read size of 4093 is below the
// chunk size and does not divide it, so chunk ends fall at uneven places in the caller's reads.
ReadOutcome decrypt(std::string_view stored, std::string_view key, size_t read_size = 4093, size_t src_piece = 1 << 20,
                    DecryptOptions opts = {}) {
  PieceReader src(stored, src_piece);
  auto r = NewDecryptReader(src, key, opts);
  if (!r.ok()) return ReadOutcome{"", r.error()};
  return read_to_end(**r, read_size);
}

// Lengths of the chunk records after the header (the trailer's 0 included).
std::vector<uint32_t> record_lengths(std::string_view s) {
  // Walks the stream by its length fields alone and needs no key. A length counts the ciphertext
  // and its tag; a length of 0 marks the trailer, whose 32 bytes (16 of counts and 16 of tag) the
  // length does not show. Three plaintext bytes in version 3 give {19, 0}.
  std::vector<uint32_t> out;
  size_t p = kStreamHeaderSize;
  while (p + 4 <= s.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data() + p);
    // The bytes are read as unsigned char and widened before the shift; as plain char, a byte of
    // 0x80 or more could be sign-extended and spoil the higher bits.
    const uint32_t l = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    out.push_back(l);
    p += 4 + (l == 0 ? 32 : l);
  }
  return out;
}

// Each chunk costs 20 bytes (4 of length, 16 of tag), the header 19 and the trailer 36. For 65537
// bytes there are two chunks: 65537 + 40 + 19 = 65596 in version 2, and 36 more, 65632, in version
// 3. An empty input has no chunk record at all. 2^40 bytes make 2^24 chunks, which takes the
// arithmetic well beyond 32 bits.
TEST(EncryptedSize, MatchesTheLayout) {
  struct Case {
    int64_t n, v2, v3;
  } cases[] = {
      {0, 19, 55},
      {1, 40, 76},
      {65535, 65574, 65610},
      {65536, 65575, 65611},
      {65537, 65596, 65632},
      {int64_t{1} << 40, (int64_t{1} << 40) + (int64_t{1} << 24) * 20 + 19,
       (int64_t{1} << 40) + (int64_t{1} << 24) * 20 + 55},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*EncryptedSizeV2(c.n), c.v2) << c.n;
    EXPECT_EQ(*EncryptedSizeV3(c.n), c.v3) << c.n;
    EXPECT_EQ(*EncryptedSize(c.n, StreamVersion::V2), c.v2);
    EXPECT_EQ(*EncryptedSize(c.n, StreamVersion::V3), c.v3);
  }
  for (auto f : {EncryptedSizeV2, EncryptedSizeV3}) {
    auto r = f(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "plaintext size must be non-negative");
  }
}

TEST(Stream, RoundTripsEverySizeAndPieceSize) {
  const std::string key = key_of('k');
  // The sizes sit on both sides of a chunk boundary, where an off-by-one error would add an empty
  // record or lose a byte; the two larger ones end in a partial chunk after several full ones.
  const size_t sizes[] = {0, 1, K64 - 1, K64, K64 + 1, 3 * K64 + 12345, 5 * 1024 * 1024 + 7};
  // The shapes move the seams between calls independently of the chunk seams. A source piece of 3
  // splits even the magic and the length fields, 65551 is one byte less than a full sealed chunk,
  // and writes of K64 + 3 make each write cross a chunk boundary.
  struct Shape {
    size_t write_piece, read_size, src_piece;
  } shapes[] = {{0, 1 << 20, 1 << 20}, {7, 4093, 3}, {K64 + 3, 100000, 65551}, {4096, 65536, 1 << 20}};
  for (StreamVersion v : {StreamVersion::V2, StreamVersion::V3}) {
    for (size_t n : sizes) {
      const std::string plain = random_bytes(n, static_cast<uint32_t>(n));
      std::string first;
      for (const auto& sh : shapes) {
        SCOPED_TRACE(strf("v%d n=%d write=%d read=%d src=%d", static_cast<int>(v), n, sh.write_piece, sh.read_size,
                          sh.src_piece));
        const std::string stored = encrypt(plain, key, v, sh.write_piece);
        EXPECT_EQ(static_cast<int64_t>(stored.size()), *EncryptedSize(static_cast<int64_t>(n), v));
        // The chunk boundaries do not depend on how the plaintext was written.
        if (first.empty()) first = stored;
        // The nonces are random here, so the ciphertext differs from shape to shape; the record
        // lengths are what can be compared.
        EXPECT_EQ(record_lengths(stored), record_lengths(first));
        ReadOutcome got = decrypt(stored, key, sh.read_size, sh.src_piece);
        ASSERT_FALSE(got.error) << got.error->message();
        EXPECT_TRUE(got.plain == plain);
      }
    }
  }
}

TEST(Stream, ByteByByteWritesGiveTheSameRecords) {
  const std::string plain = random_bytes(2 * K64 + 5, 9);
  const std::string a = encrypt(plain, key_of('a'), StreamVersion::V3, 0);
  const std::string b = encrypt(plain, key_of('a'), StreamVersion::V3, 1);
  // Two full chunks of 65536 + 16, then 5 + 16 = 21, then the zero length of the trailer. One-byte
  // writes must be gathered into the same chunks and not sealed as they come.
  EXPECT_EQ(record_lengths(a), (std::vector<uint32_t>{65552, 65552, 21, 0}));
  EXPECT_EQ(record_lengths(b), record_lengths(a));
}

TEST(Stream, KnownAnswerAndNonceSequence) {
  // AES-256-GCM with an all-zero key and nonce over 16 zero bytes is a
  // published test vector; the empty version 3 stream's trailer is exactly
  // that seal (two zero counts under the header nonce).
  const std::string zero_key(32, '\0');
  const Nonce zero{};
  const std::string tc = unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(encrypt("", zero_key, StreamVersion::V3, 0, zero),
            std::string("PCGCM\x03\x03", 7) + std::string(12, '\0') + be32(0) + tc);
  // The first chunk is sealed under the header's nonce itself, not the one after it. The length is
  // 32, for 16 bytes of text and 16 of tag, and the version 2 stream ends there without a trailer.
  EXPECT_EQ(encrypt(std::string(16, '\0'), zero_key, StreamVersion::V2, 0, zero),
            std::string("PCGCM\x00\x02", 7) + std::string(12, '\0') + be32(32) + tc);

  // Each chunk and the trailer use the next nonce, with the carry moving
  // left and a carry out of the first byte dropped.
  const std::string key = key_of('n');
  // Starting at ff fe in the last two bytes, chunk 0 uses fe and chunk 1 uses ff, and chunk 2
  // carries through both bytes into byte 9. The other start, all 0xff, wraps to zeros already at
  // chunk 1.
  Nonce near_wrap{};
  near_wrap[10] = 0xff;
  near_wrap[11] = 0xfe;
  Nonce all_ff;
  all_ff.fill(0xff);
  for (const Nonce& start : {near_wrap, all_ff}) {
    const std::string plain = random_bytes(3 * K64 + 10, 4);
    const std::string s = encrypt(plain, key, StreamVersion::V3, 0, start);
    ASSERT_EQ(s.substr(7, 12), std::string(reinterpret_cast<const char*>(start.data()), 12));
    size_t p = kStreamHeaderSize;
    std::string got;
    for (uint64_t i = 0; i < 4; ++i) {
      // Three full chunks and then one of 10 bytes, whose record length is 10 + 16 = 26. The
      // 4-byte length field is skipped by hand and is not part of what is authenticated.
      const size_t l = (i < 3) ? K64 + 16 : 26;
      bool ok = false;
      got += gcm(false, key, add(start, i), std::string_view(s).substr(p + 4, l), &ok);
      EXPECT_TRUE(ok) << "chunk " << i;
      p += 4 + l;
    }
    EXPECT_TRUE(got == plain);
    bool ok = false;
    // The four chunks took nonces 0 to 3, so the trailer uses number 4. Its plaintext is the chunk
    // count followed by the byte count, 8 bytes each, which with the tag makes the 32 bytes cut
    // out here.
    EXPECT_EQ(gcm(false, key, add(start, 4), std::string_view(s).substr(p + 4, 32), &ok), be64(4) + be64(plain.size()));
    EXPECT_TRUE(ok);
  }
  // The loop above trusts add() for its nonces, so the wrap in the helper is checked against a
  // known result as well.
  Nonce after_ff = add(all_ff, 1);
  EXPECT_EQ(after_ff, Nonce{});
}

TEST(Stream, HeaderAndFreshNonce) {
  const std::string key = key_of('h');
  const std::string a = encrypt("x", key, StreamVersion::V2);
  const std::string b = encrypt("x", key, StreamVersion::V2);
  EXPECT_EQ(a.substr(0, 7), std::string("PCGCM\x00\x02", 7));
  EXPECT_EQ(encrypt("x", key, StreamVersion::V3).substr(0, 7), std::string("PCGCM\x03\x03", 7));
  // The nonce follows the 6 magic bytes and the version byte, hence offset 7. Two streams under
  // one key must not share it: with GCM a repeated key and nonce pair exposes the relation between
  // the plaintexts and undermines the tags.
  EXPECT_NE(a.substr(7, 12), b.substr(7, 12));
  EXPECT_NE(a, b);
}

TEST(Stream, KeyAndShortSourceErrors) {
  platform::io::StringWriter out;
  // The key length is checked before anything is written, so a refused key leaves the destination
  // untouched, without even a header.
  auto w = NewEncryptWriter(out, std::string(31, 'k'), StreamVersion::V3);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "invalid key length: expected 32 bytes, got 31");
  EXPECT_TRUE(out.str().empty());

  ReadOutcome r = decrypt(encrypt("abc", key_of('k'), StreamVersion::V3), "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "invalid key length: expected 32 bytes, got 0");

  // Choosing a format takes 6 bytes. Five bytes of a correct magic are therefore still too short,
  // and get the same message as an empty source instead of the one for an unknown format.
  for (std::string_view src : {std::string_view(""), std::string_view("PCGCM")}) {
    ReadOutcome s = decrypt(src, key_of('k'));
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->message(), "payload too short to be a pellomar backup: EOF");
  }

  // A source that fails is kept apart from one that ends: the message names the step and carries
  // the source's own error, so a broken disk is not taken for a short backup.
  FailingReader broken("", Error("disk gone"));
  auto rr = NewDecryptReader(broken, key_of('k'));
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().message(), "peek format magic: disk gone");
}

TEST(Stream, UnknownMagicNeedsExplicitLegacyRead) {
  const std::string junk = random_bytes(100, 1);
  ReadOutcome r = decrypt(junk, key_of('k'));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(is(*r.error, ErrUnknownFormat));
  EXPECT_TRUE(r.plain.empty());

  DecryptOptions legacy;
  legacy.allow_legacy_v1 = true;
  ReadOutcome v1 = decrypt(junk, key_of('k'), 4093, 1 << 20, legacy);
  EXPECT_FALSE(v1.error);
  // The first 16 of the 100 bytes are taken as the version 1 IV and the other 84 are decrypted.
  // The result is meaningless but no error comes, which is why this path needs the caller's
  // permission.
  EXPECT_EQ(v1.plain.size(), 84u);

  // An envelope without a provider names the provider it needs.
  const std::string env = std::string(
                              "PCENV\x01\x03"
                              "aws",
                              10) +
                          std::string("\x00\x01", 2) + "k" + std::string("\x00\x01", 2) + "w" +
                          encrypt("", key_of('d'), StreamVersion::V3);
  // Legacy permission is given here on purpose: an envelope has to be recognised before the
  // fallback to version 1, or it would be decrypted into nonsense. In the literal above, the break
  // before "aws" keeps the hex escape from taking in the letter a, and the explicit lengths keep
  // the zero bytes.
  ReadOutcome e = decrypt(env, key_of('k'), 4093, 1 << 20, legacy);
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->message(),
            "backup is KMS-envelope-encrypted (provider \"aws\") but no KMS provider is configured");
}

// A version 3 stream of three full chunks and a partial one, cut at every
// interesting place: the plaintext released is always whole authenticated
// chunks, and the error says what was lost.
TEST(Stream, TruncationIsReported) {
  const std::string key = key_of('t');
  const std::string plain = random_bytes(3 * K64 + 100, 7);
  const std::string v3 = encrypt(plain, key, StreamVersion::V3);
  const std::string v2 = encrypt(plain, key, StreamVersion::V2);
  // A full record is 4 + 65536 + 16 = 65556 bytes. With the header, three of these and a last
  // record of 4 + 100 + 16, the trailer starts at 196807, which is also the length of the whole
  // version 2 stream.
  const size_t rec = 4 + K64 + 16;
  const size_t h = kStreamHeaderSize;
  const size_t trailer_at = h + 3 * rec + 4 + 116;
  ASSERT_EQ(v3.size(), trailer_at + 36);
  const std::string missing = "truncated backup: end-of-stream trailer missing (dropped 1+ trailing chunks)";
  // One cut is applied to both versions. An empty v2_error means that version 2 reads the cut
  // stream without an error. "EOF" stands for a field of which no byte arrived and "unexpected
  // EOF" for one cut in its middle, so h + 4 and h + rec / 2 differ only in that word.
  struct Case {
    size_t cut;
    std::string v3_error;
    size_t released;  // plaintext bytes released before the error
    std::string v2_error;
  } cases[] = {
      {0, "payload too short to be a pellomar backup: EOF", 0, "payload too short to be a pellomar backup: EOF"},
      {10, "read v3 header: unexpected EOF", 0, "read v2 header: unexpected EOF"},
      {h, missing, 0, ""},
      {h + 2, "read chunk length: unexpected EOF", 0, "read chunk length: unexpected EOF"},
      {h + 4, "read ciphertext: EOF", 0, "read ciphertext: EOF"},
      {h + rec / 2, "read ciphertext: unexpected EOF", 0, "read ciphertext: unexpected EOF"},
      {h + rec - 1, "read ciphertext: unexpected EOF", 0, "read ciphertext: unexpected EOF"},
      {h + rec, missing, K64, ""},
      {h + 2 * rec, missing, 2 * K64, ""},
      {h + 2 * rec + 1000, "read ciphertext: unexpected EOF", 2 * K64, "read ciphertext: unexpected EOF"},
      {h + 3 * rec, missing, 3 * K64, ""},
      {trailer_at, missing, plain.size(), ""},
      {trailer_at + 2, "read chunk length: unexpected EOF", plain.size(), ""},
      {trailer_at + 4, "truncated backup: incomplete trailer: EOF", plain.size(), ""},
      {trailer_at + 20, "truncated backup: incomplete trailer: unexpected EOF", plain.size(), ""},
      {trailer_at + 35, "truncated backup: incomplete trailer: unexpected EOF", plain.size(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("cut at %d", c.cut));
    ReadOutcome r = decrypt(std::string_view(v3).substr(0, c.cut), key, 1000);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.v3_error);
    EXPECT_EQ(r.plain.size(), c.released);
    EXPECT_TRUE(r.plain == plain.substr(0, c.released));
    // Cuts inside the trailer lie beyond the end of the version 2 stream and test version 3 only.
    // The cut at exactly trailer_at still runs for both: there version 2 is complete while version
    // 3 lacks its trailer.
    if (c.cut > v2.size()) continue;
    ReadOutcome r2 = decrypt(std::string_view(v2).substr(0, c.cut), key, 1000);
    if (c.v2_error.empty()) {
      // Version 2 cannot tell a cut at a chunk boundary from the end.
      EXPECT_FALSE(r2.error) << r2.error->message();
      // The division counts the whole records before the cut: at h + 2 * rec it gives 2, so 131072
      // bytes. The full length needs a case of its own, because the last record is a short one and
      // the division would leave out its 100 bytes.
      const size_t expect = c.cut == v2.size() ? plain.size() : (c.cut - h) / rec * K64;
      EXPECT_TRUE(r2.plain == plain.substr(0, expect));
    } else {
      ASSERT_TRUE(r2.error);
      EXPECT_EQ(r2.error->message(), c.v2_error);
    }
  }
  // Bytes after the trailer are never read; a whole v2 stream is fine.
  EXPECT_FALSE(decrypt(v3 + "garbage", key).error);
  EXPECT_TRUE(decrypt(v2, key).plain == plain);
}

// Flips bits in one byte of each part of the stream and checks both the message and how much
// plaintext came before it. Whatever is damaged in a chunk, the chunks before it are released
// whole and the damaged one not at all.
TEST(Stream, TamperingIsReportedBeforeAnyOfTheChunkIsReleased) {
  const std::string key = key_of('x');
  const std::string plain = random_bytes(3 * K64 + 100, 8);
  const std::string s = encrypt(plain, key, StreamVersion::V3);
  const size_t rec = 4 + K64 + 16;
  const size_t h = kStreamHeaderSize;
  const size_t trailer_at = h + 3 * rec + 4 + 116;
  const std::string auth = "authentication failed (wrong key or tampered backup): message authentication failed";
  const std::string trailer_auth =
      "authentication failed on trailer (wrong key or tampered backup): message authentication failed";
  // A full chunk's length is 0x00010010. Flipping the lowest bit gives 65553, still within the
  // limit, so the tag is taken one byte too late and authentication fails; flipping bit 8 gives
  // 65808, refused on its length alone. Offset -17 is the last ciphertext byte because the tag
  // fills the 16 after it. A trailer length turned into 1 makes the reader look for a chunk, hence
  // the chunk message and not the trailer's.
  struct Case {
    const char* what;
    size_t byte;
    unsigned char mask;
    std::string error;
    size_t released;
  } cases[] = {
      {"nonce in header", 10, 0x01, auth, 0},
      {"version byte", 6, 0x01, "unsupported v3 subversion: 0x02", 0},
      {"first ciphertext byte", h + 4, 0x80, auth, 0},
      {"last ciphertext byte of chunk 2", h + 2 * rec - 17, 0x01, auth, K64},
      {"tag of chunk 3", h + 3 * rec - 1, 0x40, auth, 2 * K64},
      {"length of chunk 1 one larger", h + 3, 0x01, auth, 0},
      {"length of chunk 1 beyond the limit", h + 2, 0x01, "invalid chunk length: 65808 (max 65600)", 0},
      {"length of the last chunk", h + 3 * rec + 3, 0x01, auth, 3 * K64},
      {"trailer length", trailer_at + 3, 0x01, auth, plain.size()},
      {"sealed trailer", trailer_at + 10, 0x01, trailer_auth, plain.size()},
      {"trailer tag", trailer_at + 35, 0x01, trailer_auth, plain.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string t = s;
    t[c.byte] = static_cast<char>(t[c.byte] ^ c.mask);
    // Small reads go through the reader's chunk buffer, large ones are
    // opened straight into the caller's buffer.
    for (size_t read_size : {size_t{777}, K64, size_t{1} << 20}) {
      ReadOutcome r = decrypt(t, key, read_size);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), c.error);
      EXPECT_EQ(r.plain.size(), c.released);
      EXPECT_TRUE(r.plain == plain.substr(0, c.released));
    }
    // The error stays: a further read does not resume after the bad chunk.
    PieceReader src(t, 1 << 20);
    // A stream that the constructor itself refuses leaves no reader to try again, hence the check.
    // Otherwise the first pass runs into the error, and one more small read must fail too.
    auto rd = NewDecryptReader(src, key);
    if (rd.ok()) {
      (void)read_to_end(**rd);
      char b[16];
      EXPECT_FALSE((*rd)->read(b, sizeof b).ok());
    }
  }
  // A flipped magic byte makes it no known format.
  std::string m = s;
  m[0] ^= 0x20;
  ReadOutcome r = decrypt(m, key);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(is(*r.error, ErrUnknownFormat));
}

// A large read is opened straight in the caller's buffer, so unauthenticated plaintext may stand
// there before the tag is checked. The reader must wipe it before it returns the error; a caller
// that ignores the error would otherwise find data in its buffer.
TEST(Stream, AFailedChunkLeavesNoPlaintextInTheCallersBuffer) {
  const std::string key = key_of('b');
  const std::string plain = random_bytes(2 * K64, 12);
  std::string t = encrypt(plain, key, StreamVersion::V3);
  t[kStreamHeaderSize + 2 * (4 + K64 + 16) - 1] ^= 1;  // tag of the second chunk
  PieceReader src(t, 1 << 20);
  auto r = NewDecryptReader(src, key);
  ASSERT_TRUE(r.ok());
  std::string buf(1 << 20, '\0');
  auto first = (*r)->read(buf.data(), buf.size());
  ASSERT_TRUE(first.ok());
  // A read returns at most one chunk, even into a buffer of 1 MiB, so the second chunk is not
  // touched until the next call and its failure cannot hold back the first.
  ASSERT_EQ(*first, K64);
  auto second = (*r)->read(buf.data(), buf.size());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), ErrMessageAuthFailed));
  // The search for 64 random bytes of chunk 2 shows that its plaintext is nowhere in the buffer.
  // The line after it is stricter: the whole chunk area must be zeros, so the first chunk's bytes
  // from the previous read are gone as well.
  EXPECT_EQ(buf.find(plain.substr(K64, 64)), std::string::npos);
  EXPECT_EQ(buf.substr(0, K64), std::string(K64, '\0'));
}

TEST(Stream, ReorderedDroppedOrDuplicatedChunksFail) {
  const std::string key = key_of('r');
  const std::string plain = random_bytes(4 * K64, 11);
  const std::string s = encrypt(plain, key, StreamVersion::V3);
  const size_t rec = 4 + K64 + 16;
  const std::string hdr = s.substr(0, kStreamHeaderSize);
  // Works by plain offsets because the four chunks are all full, which makes each record, length
  // field included, exactly `rec` bytes.
  auto record = [&](int i) { return s.substr(kStreamHeaderSize + i * rec, rec); };
  const std::string trailer = s.substr(kStreamHeaderSize + 4 * rec);
  // A record opens only under the nonce of its own position. In "duplicate 0" the second copy is
  // sound in itself but is opened under nonce 1, so only the first K64 bytes come out. With the
  // last chunk dropped, the trailer sealed under nonce 4 is opened under nonce 3 and fails before
  // its counts are looked at.
  struct Case {
    const char* what;
    std::string stream;
    size_t released;
  } cases[] = {
      {"swap 1 and 2", hdr + record(0) + record(2) + record(1) + record(3) + trailer, K64},
      {"duplicate 0", hdr + record(0) + record(0) + record(1) + record(2) + record(3) + trailer, K64},
      {"drop 2", hdr + record(0) + record(1) + record(3) + trailer, 2 * K64},
      {"drop the last and keep the trailer", hdr + record(0) + record(1) + record(2) + trailer, 3 * K64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOutcome r = decrypt(c.stream, key);
    ASSERT_TRUE(r.error);
    const std::string want =
        c.released == 3 * K64 ? "authentication failed on trailer (wrong key or tampered backup): "
                                "message authentication failed"
                              : "authentication failed (wrong key or tampered backup): message authentication failed";
    EXPECT_EQ(r.error->message(), want);
    EXPECT_TRUE(is(*r.error, ErrMessageAuthFailed));
    EXPECT_TRUE(r.plain == plain.substr(0, c.released));
  }
}

TEST(Stream, CraftedRecordsAndTrailers) {
  const std::string key = key_of('c');
  const Nonce n0{};
  const std::string hdr3 = std::string("PCGCM\x03\x03", 7) + std::string(12, '\0');
  const std::string hdr2 = std::string("PCGCM\x00\x02", 7) + std::string(12, '\0');
  // Seals any plaintext as record i under a known key and nonce, so that a test can pass
  // authentication with sizes and counts that the writer would not produce. The 12 zero bytes in
  // the two headers must agree with n0, or nothing sealed here would open.
  auto rec = [&](std::string_view p, uint64_t i) {
    return be32(static_cast<uint32_t>(p.size() + 16)) + gcm(true, key, add(n0, i), p);
  };
  auto trailer = [&](uint64_t chunks, uint64_t bytes, uint64_t i) {
    return be32(0) + gcm(true, key, add(n0, i), be64(chunks) + be64(bytes));
  };

  // The reader accepts records up to 65600 bytes, though no writer makes them.
  const std::string big = random_bytes(65584, 3);
  ReadOutcome ok = decrypt(hdr3 + rec(big, 0) + trailer(1, big.size(), 1), key);
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ok.plain == big);

  // Lengths 15 and 1 cannot even hold a 16-byte tag and must count as failed authentication. The
  // two miscounted trailers are sealed correctly, so only the comparison with the reader's own
  // counts can catch them: "got" is what the trailer claims and "want" what the reader counted.
  // The last trailer has the right counts but was sealed under nonce 2 where nonce 1 is due.
  struct Case {
    const char* what;
    std::string stream;
    std::string error;
  } cases[] = {
      {"length 65601", hdr3 + be32(65601) + std::string(65601, 'x'), "invalid chunk length: 65601 (max 65600)"},
      {"length 15", hdr3 + be32(15) + std::string(15, 'x'),
       "authentication failed (wrong key or tampered backup): message authentication failed"},
      {"length 1", hdr2 + be32(1) + "x",
       "authentication failed (wrong key or tampered backup): message authentication failed"},
      {"zero length in v2", hdr2 + be32(0), "invalid chunk length: 0 (max 65600)"},
      {"trailer counts a chunk too many", hdr3 + rec("abc", 0) + trailer(2, 3, 1),
       "truncated backup: trailer mismatch (chunks got=2 want=1, bytes got=3 want=3)"},
      {"trailer counts other bytes", hdr3 + rec("abc", 0) + trailer(1, 4, 1),
       "truncated backup: trailer mismatch (chunks got=1 want=1, bytes got=4 want=3)"},
      {"trailer under the wrong nonce", hdr3 + rec("abc", 0) + trailer(1, 3, 2),
       "authentication failed on trailer (wrong key or tampered backup): message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadOutcome r = decrypt(c.stream, key);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
  }
}

TEST(Stream, WrongKey) {
  const std::string plain = random_bytes(K64 + 1, 5);
  for (StreamVersion v : {StreamVersion::V2, StreamVersion::V3}) {
    ReadOutcome r = decrypt(encrypt(plain, key_of('a'), v), key_of('b'));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(),
              "authentication failed (wrong key or tampered backup): message authentication failed");
    EXPECT_TRUE(r.plain.empty());
  }
  // With no chunk to open, the trailer is the only thing that can show a wrong key in an empty
  // version 3 stream, so it has to be checked even when it directly follows the header.
  ReadOutcome e3 = decrypt(encrypt("", key_of('a'), StreamVersion::V3), key_of('b'));
  ASSERT_TRUE(e3.error);
  EXPECT_EQ(e3.error->message(),
            "authentication failed on trailer (wrong key or tampered backup): message authentication failed");
  // A header-only version 2 stream has nothing to authenticate.
  ReadOutcome e2 = decrypt(encrypt("", key_of('a'), StreamVersion::V2), key_of('b'));
  EXPECT_FALSE(e2.error);
  EXPECT_TRUE(e2.plain.empty());
}

TEST(Stream, SourceFailureMidStream) {
  const std::string key = key_of('s');
  const std::string s = encrypt(random_bytes(2 * K64, 2), key, StreamVersion::V3);
  // The source gives the header, one length field and 100 bytes of ciphertext, and then fails. The
  // message must carry the source's own error and not call the stream truncated, and none of the
  // 100 bytes may come out.
  FailingReader src(std::string_view(s).substr(0, kStreamHeaderSize + 4 + 100), Error("connection reset"));
  auto r = NewDecryptReader(src, key);
  ASSERT_TRUE(r.ok());
  ReadOutcome out = read_to_end(**r);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "read ciphertext: connection reset");
  EXPECT_TRUE(out.plain.empty());
}

// Past the first bytes, which the format check looks at, the reader asks
// its source for each ciphertext whole and then for the tag together with
// the next record's length: nothing passes through a look-ahead buffer,
// whichever buffer the chunk is opened in.
TEST(Stream, RecordsAreReadWholeFromTheSource) {
  const std::string key = key_of('w');
  const std::string plain = random_bytes(3 * K64 + 100, 21);
  const std::string s = encrypt(plain, key, StreamVersion::V3);
  class Asked final : public Reader {
   public:
    // With a piece size of SIZE_MAX the source can satisfy each request in full, so the recorded
    // sizes are the reader's own requests and not repeats after short reads.
    explicit Asked(std::string_view d) : src_(d, SIZE_MAX) {}
    Result<size_t> read(char* buf, size_t n) override {
      sizes.push_back(n);
      return src_.read(buf, n);
    }
    std::vector<size_t> sizes;

   private:
    PieceReader src_;
  };
  const size_t look_ahead = 4096;
  // The first 4096 bytes hold the 19-byte header, the 4-byte length and 4073 bytes of ciphertext;
  // 65536 - 4073 = 61463 remain to be read for the first chunk.
  const size_t first_rest = K64 - (look_ahead - kStreamHeaderSize - 4);
  // Each 20 is a 16-byte tag and the next 4-byte length, and the 32 at the end is the sealed
  // trailer. The sizes add up to the stream's 196843 bytes, so the list also shows that the reader
  // asks for nothing after the trailer.
  const std::vector<size_t> want = {look_ahead, first_rest, 20, K64, 20, K64, 20, 100, 20, 32};
  for (size_t read_size : {size_t{777}, K64, size_t{1} << 20}) {
    SCOPED_TRACE(read_size);
    Asked src(s);
    auto r = NewDecryptReader(src, key);
    ASSERT_TRUE(r.ok());
    ReadOutcome got = read_to_end(**r, read_size);
    ASSERT_FALSE(got.error) << got.error->message();
    EXPECT_TRUE(got.plain == plain);
    EXPECT_EQ(src.sizes, want);
  }
}

// A source that fails anywhere in a record fails the read of that record
// and releases nothing of it; one that fails after a whole record first
// releases the record.
TEST(Stream, SourceFailureInEveryPartOfARecord) {
  const std::string key = key_of('f');
  const std::string plain = random_bytes(2 * K64, 22);
  const std::string s = encrypt(plain, key, StreamVersion::V3);
  const size_t rec = 4 + K64 + 16;
  const size_t h = kStreamHeaderSize;
  // At h + 4 + K64 the ciphertext is complete but its tag is not, so nothing may be released. At h
  // + rec the tag has come and the next length, asked for in the same request, has not: the reader
  // must still hand out the authenticated chunk and report the failure on a later read. A clean
  // end at h means a missing trailer, but a failing source there is reported as such.
  struct Case {
    size_t cut;
    const char* error;
    size_t released;
  } cases[] = {
      {h, "read chunk length: reset", 0},
      {h + 3, "read chunk length: reset", 0},
      {h + 4, "read ciphertext: reset", 0},
      {h + 4 + K64 - 1, "read ciphertext: reset", 0},
      {h + 4 + K64, "read ciphertext: reset", 0},
      {h + rec - 1, "read ciphertext: reset", 0},
      {h + rec, "read chunk length: reset", K64},
      {h + rec + 2, "read chunk length: reset", K64},
      {h + 2 * rec, "read chunk length: reset", 2 * K64},
      {h + 2 * rec + 4, "truncated backup: incomplete trailer: reset", 2 * K64},
      {h + 2 * rec + 4 + 31, "truncated backup: incomplete trailer: reset", 2 * K64},
  };
  for (const auto& c : cases) {
    for (size_t read_size : {size_t{777}, size_t{1} << 20}) {
      SCOPED_TRACE(strf("cut at %d, reads of %d", c.cut, read_size));
      FailingReader src(std::string_view(s).substr(0, c.cut), Error("reset"));
      auto r = NewDecryptReader(src, key);
      ASSERT_TRUE(r.ok());
      ReadOutcome out = read_to_end(**r, read_size);
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.error);
      EXPECT_TRUE(out.plain == plain.substr(0, c.released));
    }
  }
}

// Streams as agents have always written them: a short one byte for byte,
// longer ones by digest. They still decrypt, and the writer gives the same
// bytes into memory and into any other destination.
TEST(Stream, PinnedStreamsDecryptAndAreWrittenAlikeIntoEveryDestination) {
  const std::string key = key_of('z');
  Nonce start;
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<unsigned char>(0xa0 + i);
  // Each digest covers the whole stream, so a change to the layout, the nonce order or the chunk
  // size shows up here. It also depends on random_bytes giving the same bytes for the same seed.
  // If a digest no longer matches, the writer makes a different format from the one already
  // stored.
  struct Case {
    StreamVersion v;
    size_t size;
    const char* digest;
  } cases[] = {
      {StreamVersion::V3, 3 * K64 + 777, "cd6cb0bada89f81e840b7d008011148302241abdf1bb8cb5b30817b1645374c6"},
      {StreamVersion::V2, 2 * K64, "8556c17d08270960073a488453afebca36110fac443cd682532d8957128f8f79"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("v%d size=%d", static_cast<int>(c.v), c.size));
    const std::string plain = random_bytes(c.size, 78);
    const std::string_view magic = c.v == StreamVersion::V3 ? detail::kMagicV3 : detail::kMagicV2;
    for (size_t piece : {size_t{0}, size_t{1000}, K64}) {
      SCOPED_TRACE(strf("writes of %d", piece));
      const std::string in_memory = encrypt(plain, key, c.v, piece, start);
      EXPECT_EQ(platform::crypto::sha256_hex(in_memory), c.digest);
      // A budget of SIZE_MAX is never used up, so this writer just collects the bytes. It is here
      // because it is not a StringWriter: records are not sealed in place in the destination, and
      // that route must give the same stream.
      FailingWriter elsewhere(SIZE_MAX, Error("unused"));
      auto w = detail::newEncryptWriter(elsewhere, key, c.v, magic, start);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(write_in_pieces(**w, plain, piece).ok());
      ASSERT_TRUE((*w)->close().ok());
      EXPECT_TRUE(elsewhere.out == in_memory);
      ReadOutcome got = decrypt(in_memory, key);
      ASSERT_FALSE(got.error) << got.error->message();
      EXPECT_TRUE(got.plain == plain);
    }
  }
  const std::string short_stream = unhex(
      "504347434d0303a0a1a2a3a4a5a6a7a8a9aaab00000074ef28cabedf6847e9017799716efd03faded86ccba3e90189b2641027b7590ea"
      "e555acf06a68ebf22858c70a27ba31c9ab79ddcc87b8a771016a70d697ced29ec0fcbf79ba7bf0f97f7bf2238ded0c2afe2836e2a1212"
      "21e47dd1b912539d5c27c1a5f6d225410b401b95fee4cd8f5f5380d3957c00000000f778cb1c321e4fa0a0ed40926f2b832a38e33bdf3"
      "986808b7cd4a5692d5d87c3");
  const std::string short_plain = random_bytes(100, 77);
  // Holds the exact bytes of a small stream, so that when something changes, the part that differs
  // can be found, which a digest cannot show.
  EXPECT_TRUE(encrypt(short_plain, key, StreamVersion::V3, 0, start) == short_stream);
  ReadOutcome got = decrypt(short_stream, key);
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_TRUE(got.plain == short_plain);
}

// A stream of many records written into memory in large pieces, as a
// backup is, is the same stream byte for byte whatever the destination and
// the piece sizes, and it decrypts.
TEST(Stream, PinnedLongStreamIntoMemoryInLargePieces) {
  const std::string key = key_of('m');
  Nonce start;
  // The product is cut to its low byte: the first value is 0x31, and the sixth, 0x126, becomes
  // 0x26. This gives a fixed nonce with a different value in each position.
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<unsigned char>(0x31 * (i + 1));
  const std::string plain = random_bytes(81 * K64 + 333, 4242);
  const char* digest = "2ab4cb70bb91dc4611c39e599d8b611f87407d3b4cac6ccfda49b6e5c6a369f4";
  // 5 * K64 + 1 moves the start of each write one byte further into a chunk, so whole chunks are
  // sealed after a partial one has been completed. K64 - 1 never brings a whole chunk at once, and
  // 4099 does not divide the chunk size.
  for (size_t piece : {size_t{0}, size_t{1} << 20, 5 * K64 + 1, K64 - 1, size_t{4099}}) {
    SCOPED_TRACE(strf("writes of %d", piece));
    const std::string in_memory = encrypt(plain, key, StreamVersion::V3, piece, start);
    EXPECT_EQ(platform::crypto::sha256_hex(in_memory), digest);
    EXPECT_EQ(static_cast<int64_t>(in_memory.size()), *EncryptedSizeV3(static_cast<int64_t>(plain.size())));

    // The filter alone, into memory through a pipeline with a stage before it.
    platform::io::StringWriter sink;
    {
      // The pipeline writes to `sink` and so is declared after it and gone before it is read. The
      // counting stage in front passes the bytes on, and the filter must still give the stream
      // that the writer gives.
      platform::io::Pipeline p(sink);
      p.add<platform::io::CountFilter>();
      auto seal = detail::newEncryptFilter(key, StreamVersion::V3, detail::kMagicV3, start);
      ASSERT_TRUE(seal.ok());
      p.add(std::move(*seal));
      ASSERT_TRUE(write_in_pieces(p, plain, piece).ok());
      ASSERT_TRUE(p.close().ok());
    }
    EXPECT_TRUE(sink.str() == in_memory);

    FailingWriter elsewhere(SIZE_MAX, Error("unused"));
    auto w = detail::newEncryptWriter(elsewhere, key, StreamVersion::V3, detail::kMagicV3, start);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(write_in_pieces(**w, plain, piece).ok());
    ASSERT_TRUE((*w)->close().ok());
    EXPECT_TRUE(elsewhere.out == in_memory);

    // Into a string that already holds bytes: the stream follows them.
    platform::io::StringWriter after;
    // Sealing in place works at the string's end, so offsets must be taken from there and not from
    // the start of the string. A mistake would overwrite the earlier bytes or move the header.
    after.str() = "earlier bytes";
    auto a = detail::newEncryptWriter(after, key, StreamVersion::V3, detail::kMagicV3, start);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(write_in_pieces(**a, plain, piece).ok());
    ASSERT_TRUE((*a)->close().ok());
    EXPECT_TRUE(after.str() == "earlier bytes" + in_memory);

    ReadOutcome got = decrypt(in_memory, key, 1 << 20);
    ASSERT_FALSE(got.error) << got.error->message();
    EXPECT_TRUE(got.plain == plain);
  }
}

// Records sealed into memory grow the string in place: what it held stays,
// and its capacity grows geometrically, so a long stream is not copied
// over and over as it grows.
TEST(Stream, GrowingTheStringInMemoryKeepsItsBytesAndDoublesItsRoom) {
  std::string s = "kept";
  std::set<size_t> capacities;
  std::string want = s;
  for (size_t i = 0; i < 20000; ++i) {
    // The additions run from 1 to 97 bytes and come to 979289 in total, so the string has to grow
    // many times, mostly by far less than its size.
    const size_t n = 1 + i % 97;
    // The pointer is to the n new bytes at the end, whose content counts only once it is written,
    // which the memset does. It must be used before the next call, since growing may move the
    // string.
    char* p = detail::grow_for_overwrite(s, n);
    ASSERT_EQ(p, s.data() + s.size() - n);
    std::memset(p, 'a' + static_cast<int>(i % 26), n);
    want.append(n, static_cast<char>('a' + i % 26));
    capacities.insert(s.capacity());
  }
  EXPECT_TRUE(s == want);
  // Doubling from 16 bytes to nearly a million takes about 16 steps, so 24 distinct capacities
  // leave some room for the library's own growth rule. Growing to the exact size each time would
  // give thousands.
  EXPECT_LE(capacities.size(), 24u);
}

TEST(Stream, WriterStates) {
  const std::string key = key_of('w');
  {
    platform::io::StringWriter out;
    auto w = NewEncryptWriter(out, key, StreamVersion::V3);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(out.str().size(), kStreamHeaderSize);  // the header is out before the first write
    ASSERT_TRUE((*w)->write("abc").ok());
    ASSERT_TRUE((*w)->close().ok());
    const size_t len = out.str().size();
    // A second close succeeds and adds nothing, so cleanup code may close again without putting a
    // second trailer on the stream.
    EXPECT_TRUE((*w)->close().ok());
    EXPECT_EQ(out.str().size(), len);
    auto s = (*w)->write("more");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "write on closed gcmWriter");
  }
  {
    // A destination that fails inside the first chunk: the failure is kept,
    // returned unwrapped, and no trailer is written after it.
    const Error disk_full("no space left on device");
    // The budget covers the header and 10 bytes more, so the constructor succeeds and the failure
    // falls inside the first chunk record.
    FailingWriter out(kStreamHeaderSize + 10, disk_full);
    auto w = NewEncryptWriter(out, key, StreamVersion::V3);
    ASSERT_TRUE(w.ok());
    auto s = (*w)->write(random_bytes(K64 + 5, 1));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is(s.error(), disk_full));
    EXPECT_EQ(s.error().message(), "no space left on device");
    // The call count is the proof that the error is kept: the later write and close must report it
    // without going to the destination again. Close hands the failure over once, and a further
    // close then succeeds, so the result of the first close must not be dropped.
    const int calls = out.calls;
    EXPECT_TRUE(is((*w)->write("x").error(), disk_full));
    auto c = (*w)->close();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(is(c.error(), disk_full));
    EXPECT_EQ(out.calls, calls);
    EXPECT_TRUE((*w)->close().ok());
  }
  {
    // A failure while flushing the last partial chunk at close.
    FailingWriter out(kStreamHeaderSize, Error("broken pipe"));
    auto w = NewEncryptWriter(out, key, StreamVersion::V3);
    ASSERT_TRUE(w.ok());
    // Four bytes do not fill a chunk, so they are only held and the write succeeds although the
    // destination has no room left. The failure first appears at close, which is why a caller
    // cannot take successful writes as proof that the data is stored.
    ASSERT_TRUE((*w)->write("tail").ok());
    auto c = (*w)->close();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "broken pipe");
    EXPECT_EQ(out.out.size(), kStreamHeaderSize);
  }
  // The budgets end where one header field ends and the next begins: the magic takes 6 bytes, the
  // version 1, and the nonce the rest. The constructor must name the field that failed and return
  // no writer.
  struct HeaderCase {
    size_t budget;
    const char* error;
  } header_cases[] = {{0, "write magic: nope"}, {6, "write version: nope"}, {7, "write nonce: nope"}};
  for (const auto& c : header_cases) {
    FailingWriter out(c.budget, Error("nope"));
    auto w = NewEncryptWriter(out, key, StreamVersion::V2);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), c.error);
  }
}

// The stream as the layout defines it, built record by record with the
// independent seal above.
std::string expected_stream(std::string_view plain, std::string_view key, StreamVersion v, const Nonce& start) {
  // The length 7 is given explicitly because the version 2 magic contains a zero byte, at which a
  // plain C string would stop.
  std::string out = std::string(v == StreamVersion::V3 ? "PCGCM\x03\x03" : "PCGCM\x00\x02", 7) +
                    std::string(reinterpret_cast<const char*>(start.data()), start.size());
  // After the loop `i` is the number of chunks and also the index of the next nonce, so the
  // trailer uses it for both. For empty input it stays 0 and the trailer is sealed under the
  // header's own nonce.
  uint64_t i = 0;
  for (size_t p = 0; p < plain.size(); p += K64, ++i) {
    const std::string_view chunk = plain.substr(p, K64);
    out += be32(static_cast<uint32_t>(chunk.size() + 16)) + gcm(true, key, add(start, i), chunk);
  }
  if (v == StreamVersion::V3) out += be32(0) + gcm(true, key, add(start, i), be64(i) + be64(plain.size()));
  return out;
}

// The encrypting filter alone on buffers: every split of the input gives
// the same stream, byte for byte the layout, and the same chunk count.
TEST(EncryptFilter, EverySplitGivesTheDefinedStream) {
  const std::string key = key_of('f');
  Nonce start{};
  // With 0xfd in the last byte, chunks 0 to 2 use fd, fe and ff, and the next nonce carries into
  // byte 10, so the cases with four chunks or more cross a byte boundary. The value in byte 3 must
  // come through the carry unchanged.
  start[11] = 0xfd;
  start[3] = 0x42;
  struct Case {
    const char* what;
    size_t size, piece;  // piece 0: one write
    uint64_t chunks;
  } cases[] = {
      {"empty input", 0, 0, 0},
      {"one byte", 1, 0, 1},
      {"exactly 64 KiB", K64, 0, 1},
      {"64 KiB + 1", K64 + 1, 0, 2},
      {"64 KiB + 1 in 64 KiB writes", K64 + 1, K64, 2},
      {"many small writes", 3 * K64 + 100, 7, 4},
      {"one huge write", 5 * 1024 * 1024 + 7, 0, 81},
  };
  for (StreamVersion v : {StreamVersion::V2, StreamVersion::V3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(strf("v%d %s", static_cast<int>(v), c.what));
      const std::string plain = random_bytes(c.size, static_cast<uint32_t>(c.size) + 5);
      auto f = detail::newEncryptFilter(key, v, v == StreamVersion::V3 ? detail::kMagicV3 : detail::kMagicV2, start);
      ASSERT_TRUE(f.ok()) << f.error().message();
      platform::io::StringWriter out;
      // One more than the size makes a single pass and keeps the step above zero, without which
      // the loop would not advance. For the empty case process() is not called at all, so finish()
      // has to write the header by itself.
      const size_t piece = c.piece == 0 ? c.size + 1 : c.piece;
      for (size_t i = 0; i < c.size; i += piece) {
        ASSERT_TRUE((*f)->process(std::string_view(plain).substr(i, piece), out).ok());
      }
      ASSERT_TRUE((*f)->finish(out).ok());
      EXPECT_TRUE(out.str() == expected_stream(plain, key, v, start));
      EXPECT_EQ(static_cast<int64_t>(out.str().size()), *EncryptedSize(static_cast<int64_t>(c.size), v));
      EXPECT_EQ((*f)->chunks(), c.chunks);
      // Finished is finished: no more input, no second trailer.
      const size_t len = out.str().size();
      ASSERT_TRUE((*f)->finish(out).ok());
      EXPECT_FALSE((*f)->process("x", out).ok());
      EXPECT_EQ(out.str().size(), len);
    }
  }
  // A key that is too long is refused as well, not cut to 32 bytes.
  auto bad = NewEncryptFilter(std::string(33, 'k'), StreamVersion::V3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid key length: expected 32 bytes, got 33");
}

// The backup road's shape: plaintext counted, encrypted, the stored bytes
// counted and hashed on their way to the sink, every result read from the
// pipeline's stages after close.
TEST(EncryptFilter, InAPipelineWithCountAndDigest) {
  const std::string key = key_of('p');
  struct Case {
    size_t size, piece;
  } cases[] = {{0, 0}, {1, 0}, {K64, 0}, {K64 + 1, 1000}, {3 * K64 + 100, 7}, {5 * 1024 * 1024 + 7, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("size=%d piece=%d", c.size, c.piece));
    const std::string plain = random_bytes(c.size, static_cast<uint32_t>(c.size) + 9);
    FailingWriter sink(SIZE_MAX, Error("unused"));
    platform::io::Pipeline p(sink);
    // The references point at stages held by the pipeline and can be read only while `p` exists.
    // Bytes pass the stages in the order they are added, which is why the first counter sees
    // plaintext and the second the sealed stream.
    const auto& plain_bytes = p.add<platform::io::CountFilter>();
    auto seal = NewEncryptFilter(key, StreamVersion::V3);
    ASSERT_TRUE(seal.ok());
    const auto& sealed = p.add(std::move(*seal));
    const auto& stored_bytes = p.add<platform::io::CountFilter>();
    const auto& stored_sha = p.add<platform::io::Sha256Filter>();
    ASSERT_TRUE(write_in_pieces(p, plain, c.piece).ok());
    ASSERT_TRUE(p.close().ok());
    // Closing the pipeline closes the sink too, exactly once, unlike the writer from
    // NewEncryptWriter, which leaves its destination open.
    EXPECT_EQ(sink.closes, 1);

    EXPECT_EQ(plain_bytes.bytes(), c.size);
    EXPECT_EQ(static_cast<int64_t>(stored_bytes.bytes()), *EncryptedSizeV3(static_cast<int64_t>(c.size)));
    EXPECT_EQ(stored_bytes.bytes(), sink.out.size());
    // Rounds up to whole chunks: 65537 bytes give (65537 + 65535) / 65536 = 2, and an empty input
    // gives 0 because the trailer is not counted.
    EXPECT_EQ(sealed.chunks(), (c.size + K64 - 1) / K64);
    unsigned char d[32];
    EVP_Digest(sink.out.data(), sink.out.size(), d, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(stored_sha.digest(), std::string(reinterpret_cast<const char*>(d), sizeof d));
    ReadOutcome back = decrypt(sink.out, key);
    ASSERT_FALSE(back.error) << back.error->message();
    EXPECT_TRUE(back.plain == plain);
  }
}

// Version 1 artifacts were plain AES-256-CTR behind their IV; fixtures are
// made here with the openssl command line, independently of this code.
class LegacyV1 : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp puts the generated name in place of the X characters, so it needs a writable array
    // and not a string literal. If it fails, the fatal assertion keeps the test body from running
    // without a directory.
    char tmpl[] = "/tmp/plm-v1-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // rmdir removes only an empty directory, so the two files go first. Removing one that was never
  // made, as after a failed openssl run, does no harm, and the result is ignored.
  void TearDown() override {
    std::remove((dir_ + "/plain").c_str());
    std::remove((dir_ + "/cipher").c_str());
    rmdir(dir_.c_str());
  }

  // Runs the openssl tool on files in the fixture's directory and returns the raw ciphertext.
  // Since the key and IV are given directly, the tool puts no salt header in front, and the caller
  // has to add the IV to get a version 1 artifact.
  std::string openssl_ctr(const std::string& plain, const std::string& key_hex, const std::string& iv_hex) {
    {
      // The inner block closes the file, and so flushes it, before the fork; otherwise the child
      // could read a short or empty plaintext.
      std::ofstream f(dir_ + "/plain", std::ios::binary);
      f.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // execlp finds the tool through PATH and returns only when it cannot start it. The child
      // then leaves by _exit, so that it does not run the parent's exit handlers or flush its
      // copied buffers, and the 127 fails the status check in the parent.
      execlp("openssl", "openssl", "enc", "-aes-256-ctr", "-K", key_hex.c_str(), "-iv", iv_hex.c_str(), "-in",
             (dir_ + "/plain").c_str(), "-out", (dir_ + "/cipher").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    // The output file is complete only after the child has ended, so it must not be opened before
    // this wait.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl enc failed";
    std::ifstream f(dir_ + "/cipher", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST_F(LegacyV1, DecryptsOpensslCtrFixtures) {
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // The first of the two counter cases starts its low 8 bytes at fffffffffffffffe, so the third
  // 16-byte block carries into the upper half, which a 64-bit counter would miss. The other wraps
  // the whole counter to zero at the same block. Sizes 15 and 17 end just before and just after a
  // block boundary.
  struct Case {
    size_t n;
    std::string iv_hex;
  } cases[] = {
      {0, "0f0e0d0c0b0a09080706050403020100"},
      {1, "0f0e0d0c0b0a09080706050403020100"},
      {15, "00112233445566778899aabbccddeeff"},
      {17, "00112233445566778899aabbccddeeff"},
      // The counter carries over all 128 bits.
      {100000, "0000000000000000fffffffffffffffe"},
      {70000, "fffffffffffffffffffffffffffffffe"},
  };
  DecryptOptions legacy;
  legacy.allow_legacy_v1 = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("n=%d iv=%s", c.n, c.iv_hex));
    const std::string plain = random_bytes(c.n, static_cast<uint32_t>(c.n) + 1);
    const std::string cipher = openssl_ctr(plain, key_hex, c.iv_hex);
    ASSERT_EQ(cipher.size(), plain.size());
    const std::string stored = unhex(c.iv_hex) + cipher;
    // Reads of 1 and 13 bytes stop inside a 16-byte block, so the unused keystream has to be kept
    // for the next read. The one-byte size is left out for the long inputs only to save time.
    for (size_t read_size : {size_t{1}, size_t{13}, size_t{4096}, size_t{1} << 20}) {
      if (read_size == 1 && c.n > 20000) continue;
      ReadOutcome r = decrypt(stored, unhex(key_hex), read_size, 4099, legacy);
      ASSERT_FALSE(r.error) << r.error->message();
      EXPECT_TRUE(r.plain == plain);
    }
    // Without permission the same bytes are refused (an IV that happens to
    // spell a magic aside).
    ReadOutcome refused = decrypt(stored, unhex(key_hex));
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(is(*refused.error, ErrUnknownFormat));
    // Version 1 has no authentication: a wrong key gives other bytes, no error.
    if (c.n > 0) {
      ReadOutcome wrong = decrypt(stored, key_of('z'), 4096, 1 << 20, legacy);
      EXPECT_FALSE(wrong.error);
      EXPECT_EQ(wrong.plain.size(), plain.size());
      EXPECT_FALSE(wrong.plain == plain);
    }
  }
  // Ten bytes are enough for the 6-byte format check but not for the 16-byte IV, so the error
  // comes from the version 1 reader and not from the check for a payload that is too short.
  ReadOutcome short_iv = decrypt("0123456789", unhex(key_hex), 4096, 1 << 20, legacy);
  ASSERT_TRUE(short_iv.error);
  EXPECT_EQ(short_iv.error->message(), "read v1 iv: unexpected EOF");
}

}  // namespace
}  // namespace pellomar::crypto
