/*
 * Tests the envelope by sealing plaintext with the local provider or a scripted fake and reading
 * it back. seal_envelope and open_envelope carry most tests; the latter folds a refusal to open
 * and a failure while reading into one ReadOutcome, so tables can compare messages alone. The
 * cases cover round trips, exact byte offsets, damaged or cut input, plain streams, the limits of
 * the header fields and failing writes. Many offsets rely on the local provider's 98-byte header,
 * which the layout test pins down.
 */
#include "internal/crypto/envelope.hpp"

#include <gtest/gtest.h>

#include "internal/crypto/crypto_testing.hpp"
#include "internal/crypto/kms/local.hpp"
#include "internal/crypto/stream_internal.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::crypto {
namespace {

using testing::FailingWriter;
using testing::K64;
using testing::key_of;
using testing::PieceReader;
using testing::random_bytes;
using testing::read_to_end;
using testing::ReadOutcome;
using testing::write_in_pieces;

// A provider whose answers a test dictates; it "wraps" by prefixing.
class FakeProvider final : public kms::Provider {
 public:
  std::string name = "fake";
  // Length of the key that GenerateDataKey hands out; anything but 32 must be refused when
  // sealing.
  size_t dek_size = 32;
  std::string key_id = "fake-key";
  // When set, the wrapped key becomes that many 'w' bytes. It then lacks the "wrap:" prefix, so
  // DecryptDataKey would reject it.
  std::optional<size_t> wrapped_size;
  std::optional<Error> generate_error;
  // Kept apart from dek_size so that sealing can succeed while unwrapping yields a key of the
  // wrong length.
  size_t unwrap_size = 32;

  Result<kms::SecretBytes> DecryptDataKey(const Context&, std::string_view id, std::string_view wrapped) override {
    if (wrapped.substr(0, 5) != "wrap:") return Error("not wrapped by me");
    // The same 'D' bytes that GenerateDataKey returns, so with both sizes at 32 the stream opens
    // under the key that sealed it.
    return kms::SecretBytes::copy_of(std::string(unwrap_size, 'D'));
  }
  Result<kms::DataKey> GenerateDataKey(const Context&) override {
    if (generate_error) return *generate_error;
    std::string wrapped = "wrap:" + std::string(32, 'D');
    if (wrapped_size) wrapped.assign(*wrapped_size, 'w');
    return kms::DataKey{kms::SecretBytes::copy_of(std::string(dek_size, 'D')), wrapped, key_id};
  }
  std::string Name() const override { return name; }
};

// `fill` makes up the whole 32-byte master key, so two different fills give providers that cannot
// unwrap each other's keys.
std::unique_ptr<kms::Local> local(char fill = 'm') { return std::move(*kms::NewLocal(std::string(32, fill))); }

std::string seal_envelope(std::string_view plain, kms::Provider* p, size_t piece = 0) {
  auto ek = GenerateEnvelopeKey(Context::background(), p);
  EXPECT_TRUE(ek.ok()) << ek.error().message();
  platform::io::StringWriter out;
  auto w = NewEnvelopeWriter(out, &*ek);
  EXPECT_TRUE(w.ok());
  EXPECT_TRUE(write_in_pieces(**w, plain, piece).ok());
  EXPECT_TRUE((*w)->close().ok());
  // Every sealed artifact also checks StoredSize, so the predicted size is tested for each shape
  // and provider used here.
  EXPECT_EQ(static_cast<int64_t>(out.str().size()), *ek->StoredSize(static_cast<int64_t>(plain.size())));
  return out.str();
}

ReadOutcome open_envelope(std::string_view stored, std::string_view psk, kms::Provider* p, size_t read_size = 4093,
                          size_t src_piece = 1 << 20) {
  PieceReader src(stored, src_piece);
  auto r = NewDecryptReaderWithKMS(src, psk, p);
  // A refusal at opening is returned with empty plaintext, in the same form as an error met later
  // by read_to_end.
  if (!r.ok()) return ReadOutcome{"", r.error()};
  return read_to_end(**r, read_size);
}

TEST(Envelope, RoundTripsWithTheLocalProvider) {
  auto p = local();
  struct Shape {
    // The second shape splits the header over many 5-byte source reads; the third writes one byte
    // more than a chunk, so that writes straddle chunk borders.
    size_t write_piece, read_size, src_piece;
  } shapes[] = {{0, 1 << 20, 1 << 20}, {7, 333, 5}, {K64 + 1, K64, 4096}};
  // Empty input, a single byte, both sides of the 65536-byte chunk border, and 48 full chunks
  // followed by 5 bytes.
  for (size_t n : {size_t{0}, size_t{1}, K64 - 1, K64, K64 + 1, size_t{3 * 1024 * 1024 + 5}}) {
    const std::string plain = random_bytes(n, static_cast<uint32_t>(n) + 3);
    for (const auto& sh : shapes) {
      SCOPED_TRACE(strf("n=%d write=%d read=%d src=%d", n, sh.write_piece, sh.read_size, sh.src_piece));
      const std::string s = seal_envelope(plain, p.get(), sh.write_piece);
      ReadOutcome r = open_envelope(s, "", p.get(), sh.read_size, sh.src_piece);
      ASSERT_FALSE(r.error) << r.error->message();
      EXPECT_TRUE(r.plain == plain);
    }
  }
}

TEST(Envelope, LayoutWithTheLocalProvider) {
  auto p = local();
  auto ek = GenerateEnvelopeKey(Context::background(), p.get());
  ASSERT_TRUE(ek.ok());
  // 11 fixed bytes, 5 for "local", 22 for the key id and 60 for the wrapped DEK.
  EXPECT_EQ(ek->HeaderSize(), 98);
  EXPECT_EQ(*ek->StoredSize(0), 153);
  // 65611 is 65556 more than the 55 bytes of an empty stream (153 - 98), which is the size of one
  // full chunk record.
  EXPECT_EQ(*ek->StoredSize(K64), 98 + 65611);
  EXPECT_EQ(ek->StoredSize(-1).error().message(), "plaintext size must be non-negative");

  const std::string s = seal_envelope("", p.get());
  ASSERT_EQ(s.size(), 153u);
  EXPECT_EQ(s.substr(0, 7), std::string("PCENV\x01\x05", 7));
  EXPECT_EQ(s.substr(7, 5), "local");
  // 0x16 is 22, the key id's length. The explicit size of 2 is needed because the literal starts
  // with a zero byte, which would otherwise end the string.
  EXPECT_EQ(s.substr(12, 2), std::string("\x00\x16", 2));
  EXPECT_EQ(s.substr(14, 22), p->CurrentKeyID());
  // 0x3c is 60: the wrapped DEK fills bytes 38 to 97, and the stream starts at 98.
  EXPECT_EQ(s.substr(36, 2), std::string("\x00\x3c", 2));
  // The inner stream is version 3 with its trailer, always.
  EXPECT_EQ(s.substr(98, 7), std::string("PCGCM\x03\x03", 7));
}

TEST(Envelope, ReadFailures) {
  auto p = local();
  const std::string plain = random_bytes(2 * K64 + 9, 21);
  const std::string s = seal_envelope(plain, p.get());
  FakeProvider aws;
  aws.name = "aws";
  // Also named "local", so it passes the name check and fails only when asked to unwrap.
  auto other = local('o');

  std::string v2 = s;
  // Byte 5 is the envelope version, right after the five magic bytes.
  v2[5] = 2;
  std::string inner_v2 = s;
  // The seventh byte of the inner stream, which begins at 98; the envelope header itself stays
  // valid.
  inner_v2[98 + 6] = 2;
  std::string bad_wrap = s;
  // Byte 40 lies inside the wrapped DEK (38 to 97), so the header still parses and the unwrap has
  // to notice the change.
  bad_wrap[40] ^= 1;

  const std::string unwrap_prefix =
      strf("unwrap data key (keyID %q): kms: unwrap authentication failed: ", p->CurrentKeyID());
  // The cuts follow the layout: the name is at 7 to 11, the key id at 14 to 35 and its length
  // between them. A cut at 12 falls exactly between fields and gives "EOF", while a cut inside a
  // field gives "unexpected EOF".
  struct Case {
    const char* what;
    std::string stored;
    kms::Provider* provider;
    std::string error;  // a prefix when it ends with ": "
  } cases[] = {
      {"version 2 envelope", v2, p.get(), "unsupported envelope version 2"},
      {"written by another provider", seal_envelope("x", &aws), p.get(),
       "envelope provider mismatch: backup=\"aws\" configured=\"local\""},
      {"no provider configured", s, nullptr,
       "backup is KMS-envelope-encrypted (provider \"local\") but no KMS provider is configured"},
      {"inner stream of version 2", inner_v2, p.get(), "unsupported v3 subversion: 0x02"},
      {"cut inside the provider name", s.substr(0, 9), p.get(), "read provider: unexpected EOF"},
      {"cut before the key id length", s.substr(0, 12), p.get(), "read keyID length: EOF"},
      {"cut inside the key id", s.substr(0, 20), p.get(), "read keyID: unexpected EOF"},
      {"cut inside the wrapped DEK length", s.substr(0, 37), p.get(), "read wrappedDEK length: unexpected EOF"},
      {"cut inside the wrapped DEK", s.substr(0, 60), p.get(), "read wrappedDEK: unexpected EOF"},
      {"cut inside the inner header", s.substr(0, 110), p.get(), "read v3 header: unexpected EOF"},
      {"wrapped DEK tampered", bad_wrap, p.get(), unwrap_prefix},
      {"another master key", s, other.get(),
       strf("unwrap data key (keyID %q): kms: master key not found: %s", p->CurrentKeyID(), p->CurrentKeyID())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A pre-shared key of valid length is supplied on purpose: the expected errors show that an
    // envelope does not fall back to it.
    ReadOutcome r = open_envelope(c.stored, key_of('p'), c.provider);
    ASSERT_TRUE(r.error);
    if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ") {
      // rfind with position 0 matches only at the start, which makes this a prefix test.
      EXPECT_EQ(r.error->message().rfind(c.error, 0), 0u) << r.error->message();
    } else {
      EXPECT_EQ(r.error->message(), c.error);
    }
    EXPECT_TRUE(r.plain.empty());
  }

  // Cut inside the stream: as a version 3 stream, after the whole chunks.
  const size_t rec = 4 + K64 + 16;
  // Keeps the header (98), the stream's first 19 bytes and two records of 65556 bytes, 131229 in
  // all. The last 9 plaintext bytes and the trailer are lost.
  ReadOutcome cut = open_envelope(std::string_view(s).substr(0, 98 + 19 + 2 * rec), "", p.get());
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->message(), "truncated backup: end-of-stream trailer missing (dropped 1+ trailing chunks)");
  EXPECT_TRUE(cut.plain == plain.substr(0, 2 * K64));

  // A provider that unwraps to a key of the wrong size.
  FakeProvider odd;
  // Sealing still uses a 32-byte key, so the error can come only from the length check after
  // unwrapping.
  odd.unwrap_size = 16;
  ReadOutcome wrong = open_envelope(seal_envelope("x", &odd), "", &odd);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->message(), "unwrapped DEK has invalid length 16");
}

TEST(Envelope, PlainStreamsUseThePreSharedKey) {
  auto p = local();
  const std::string psk = key_of('p');
  const std::string plain = random_bytes(K64 + 77, 5);
  // Neither version begins with "PCENV", so both must reach the plain reader even though a
  // provider is configured.
  for (StreamVersion v : {StreamVersion::V2, StreamVersion::V3}) {
    platform::io::StringWriter out;
    auto w = NewEncryptWriter(out, psk, v);
    ASSERT_TRUE((*w)->write(plain).ok());
    ASSERT_TRUE((*w)->close().ok());
    ReadOutcome r = open_envelope(out.str(), psk, p.get());
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_TRUE(r.plain == plain);
    // The empty key is not refused up front; the plain reader rejects it by its length.
    ReadOutcome nokey = open_envelope(out.str(), "", p.get());
    ASSERT_TRUE(nokey.error);
    EXPECT_EQ(nokey.error->message(), "invalid key length: expected 32 bytes, got 0");
  }
  // Short sources fall through to the plain reader's checks.
  ReadOutcome tiny = open_envelope("PCE", psk, p.get());
  // "PCE" is a beginning of the envelope magic but too short to match it, so the plain reader's
  // message is expected.
  ASSERT_TRUE(tiny.error);
  EXPECT_EQ(tiny.error->message(), "payload too short to be a pellomar backup: EOF");
}

TEST(Envelope, GenerateRefusesWhatTheHeaderCannotCarry) {
  // Each setup spoils one answer of an otherwise valid provider, so the message can be tied to a
  // single check.
  struct Case {
    const char* what;
    std::function<void(FakeProvider&)> setup;
    std::string error;
  } cases[] = {
      {"16-byte DEK", [](FakeProvider& f) { f.dek_size = 16; },
       "kms provider \"fake\" returned DEK of 16 bytes (want 32)"},
      {"empty key id", [](FakeProvider& f) { f.key_id.clear(); }, "kms provider \"fake\" returned empty keyID"},
      {"key id too long", [](FakeProvider& f) { f.key_id.assign(65536, 'k'); },
       "kms provider \"fake\" returned keyID of 65536 bytes (max 65535)"},
      {"wrapped DEK too long", [](FakeProvider& f) { f.wrapped_size = 65536; },
       "kms provider \"fake\" returned invalid wrapped DEK length 65536"},
      {"empty wrapped DEK", [](FakeProvider& f) { f.wrapped_size = 0; },
       "kms provider \"fake\" returned invalid wrapped DEK length 0"},
      {"name too long", [](FakeProvider& f) { f.name.assign(256, 'n'); }, "kms provider name has invalid length 256"},
      {"provider failure", [](FakeProvider& f) { f.generate_error = Error("throttled"); },
       "generate data key via \"fake\": throttled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProvider f;
    c.setup(f);
    auto ek = GenerateEnvelopeKey(Context::background(), &f);
    ASSERT_FALSE(ek.ok());
    EXPECT_EQ(ek.error().message(), c.error);
  }
  EXPECT_EQ(GenerateEnvelopeKey(Context::background(), nullptr).error().message(), "nil kms provider");
  platform::io::StringWriter out;
  EXPECT_EQ(NewEnvelopeWriter(out, nullptr).error().message(), "nil envelope key");

  // The longest fields the header can carry still round-trip.
  FakeProvider big;
  // 65535 and 255 fill every length byte with 0xff, which would show a sign error or a lost high
  // byte in either direction.
  big.key_id.assign(65535, 'k');
  big.name.assign(255, 'n');
  ReadOutcome r = open_envelope(seal_envelope("abc", &big), "", &big);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.plain, "abc");
}

TEST(Envelope, HeaderWriteFailure) {
  auto p = local();
  auto ek = GenerateEnvelopeKey(Context::background(), p.get());
  // Nothing more is written after the first failing field.
  struct Case {
    // Bytes accepted before the writer fails. With 0 the magic is refused; with 5 the magic fits
    // and the version byte fails. The first seven fields take 38 bytes, so with 40 the eighth
    // write, the 60-byte wrapped DEK, is the one that fails.
    size_t budget;
    int calls;
  } cases[] = {{0, 1}, {5, 2}, {40, 8}};
  for (const auto& c : cases) {
    FailingWriter out(c.budget, Error("disk full"));
    auto w = NewEnvelopeWriter(out, &*ek);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "write envelope header: disk full");
    EXPECT_EQ(out.calls, c.calls);
  }
}

}  // namespace
}  // namespace pellomar::crypto
