#include "internal/kms/envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal/platform/crypto/aead.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::kms {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stated independently of kChunkSize, so a changed chunk size fails the layout checks below.
constexpr size_t MiB = 1 << 20;

// Wraps by prefixing, so a test can see the data key it handed out.
class PlainProvider final : public KeyProvider {
 public:
  Result<SecretBytes> Unwrap(const Context&, int64_t version, std::string_view wrapped) override {
    // Noted before the checks, so the version is visible even when unwrapping is refused.
    last_version = version;
    if (fail_unwrap) return Error("provider refused");
    if (wrapped.substr(0, 2) != "w:") return Error("not wrapped here");
    return SecretBytes::copy_of(wrapped.substr(2));
  }
  Result<std::string> Wrap(const Context&, std::string_view key) override {
    if (fail_wrap) return Error("provider down");
    return "w:" + std::string(key);
  }
  bool fail_wrap = false;
  bool fail_unwrap = false;
  // Starts at a value no test passes as a version, so an Unwrap that never ran is not mistaken for
  // version 0.
  int64_t last_version = -1;
};

// Repeatable bytes that also differ between chunks: i * 131 alone repeats every 256 bytes, and i /
// 7 breaks that. Byte 0 is 0, byte 7 is (917 + 1) & 0xff = 150, and the first byte of the second
// chunk is 36, so chunks in the wrong place show up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Decodes lengths without the code under test, so a wrong byte order there cannot cancel itself
// out.
uint32_t be32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Keeps the Envelope beside the stream, since tests need its data key and nonce base to open
// records themselves.
struct Encrypted {
  Envelope env;
  std::string stream;
};

// Key version 3 is what the round trip later expects to find in last_version.
Encrypted encrypt(PlainProvider& p, std::string_view plain) {
  Context ctx = Context::background();
  auto env = NewEnvelope(ctx, &p, "/etc/pellomar/master.key", 3);
  // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
  // functions.
  EXPECT_TRUE(env.ok());
  platform::io::StringReader in(plain);
  platform::io::StringWriter out;
  Status s = env->Encrypt(ctx, in, out);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return Encrypted{std::move(*env), std::move(out.str())};
}

Status decrypt(PlainProvider& p, const Metadata& m, std::string_view stream, std::string& plain) {
  platform::io::StringReader in(stream);
  platform::io::StringWriter out;
  Status s = DecryptStream(Context::background(), &p, m, in, out);
  // Taken before the status is looked at, so the plaintext written ahead of a failure reaches the
  // caller.
  plain = std::move(out.str());
  return s;
}

TEST(PMCE1, LayoutAndRoundTripBySize) {
  PlainProvider p;
  // The sizes sit on the edges of chunking: nothing, one byte, one below, at and above a full
  // chunk, and several chunks with a short last one.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, MiB - 1, MiB, MiB + 1, 3 * MiB + 17}) {
    SCOPED_TRACE(n);
    const std::string plain = pattern(n);
    Encrypted e = encrypt(p, plain);
    // Rounds up: 3 MiB + 17 makes 4 chunks, so the stream is n + 22 + 80 bytes, while n = 0 makes
    // none and leaves 22. Exactly 1 MiB makes one chunk, which shows that no empty one is added.
    const size_t chunks = (n + MiB - 1) / MiB;
    ASSERT_EQ(e.stream.size(), n + 22 + 20 * chunks);
    EXPECT_EQ(e.stream.substr(0, 5), "PMCE1");
    EXPECT_EQ(e.stream[5], '\x01');
    EXPECT_EQ(be32(e.stream, 6), MiB);
    EXPECT_EQ(e.stream.substr(10, 8),
              std::string(reinterpret_cast<const char*>(e.env.NonceBase.data()), e.env.NonceBase.size()));
    // Every record is full but the last, and the stream ends with 0.
    size_t at = 18;
    for (size_t i = 0; i < chunks; ++i) {
      // The last chunk holds what the full ones left over, 17 bytes for 3 MiB + 17, and the stored
      // length adds the tag to that.
      const size_t want = (i + 1 < chunks ? MiB : n - i * MiB) + 16;
      ASSERT_EQ(be32(e.stream, at), want) << "chunk " << i;
      at += 4 + want;
    }
    EXPECT_EQ(be32(e.stream, at), 0u);
    // The end marker closes the stream exactly, with nothing behind it.
    EXPECT_EQ(at + 4, e.stream.size());

    std::string back;
    Status s = decrypt(p, e.env.Meta, e.stream, back);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(back, plain);
    // The version given to NewEnvelope went through the Metadata and came back to the provider.
    EXPECT_EQ(p.last_version, 3);
  }
}

TEST(PMCE1, ChunksAreSealedUnderTheirIndexAndTheNonceBase) {
  PlainProvider p;
  // One byte more than a chunk, so the second record holds a single plaintext byte and can be
  // opened by hand.
  Encrypted e = encrypt(p, pattern(MiB + 1));
  // The second record: 17 bytes at 18 + 4 + MiB + 16 + 4.
  const size_t at = 18 + 4 + MiB + 16;
  ASSERT_EQ(be32(e.stream, at), 17u);
  std::string rec = e.stream.substr(at + 4, 17);
  // Index 1 in big-endian order; the remaining eight bytes are filled with the base on the next
  // line.
  unsigned char nonce[12] = {0, 0, 0, 1};
  std::memcpy(nonce + 4, e.env.NonceBase.data(), 8);
  auto gcm = platform::crypto::Gcm::New(e.env.DataKey.view());
  ASSERT_TRUE(gcm.ok());
  auto* r = reinterpret_cast<unsigned char*>(rec.data());
  // Opens the record with the cipher directly, not through DecryptReader. Otherwise a nonce built
  // wrongly in the same way on both sides would go unnoticed.
  ASSERT_TRUE(gcm->open(nonce, r, 1, r + 1, 16).ok());
  EXPECT_EQ(rec[0], pattern(MiB + 1)[MiB]);
}

TEST(PMCE1, DamagedStreamsAreRefused) {
  PlainProvider p;
  const std::string plain = pattern(2 * MiB + 5);
  Encrypted e = encrypt(p, plain);
  const std::string& s = e.stream;
  const size_t rec = 4 + MiB + 16;  // one full record
  const std::string header = s.substr(0, 18);
  // c2 runs to the end of the stream, so it holds the 5-byte chunk and the end marker: 4 + 5 + 16
  // + 4 = 29 bytes.
  const std::string c0 = s.substr(18, rec), c1 = s.substr(18 + rec, rec), c2 = s.substr(18 + 2 * rec);
  // Replaces bytes 6 to 9, the chunk size in the header, and leaves the records as they are.
  auto with_chunk_size = [&](uint32_t v) {
    std::string t = s;
    t[6] = static_cast<char>(v >> 24);
    t[7] = static_cast<char>(v >> 16);
    t[8] = static_cast<char>(v >> 8);
    t[9] = static_cast<char>(v);
    return t;
  };
  std::string flipped = s;
  // Past the header and the length field, so the changed bit lies in sealed byte 1000 of the first
  // chunk.
  flipped[18 + 4 + 1000] ^= 0x08;
  std::string version2 = s;
  version2[5] = 2;
  std::string long_len = s;
  // One above 1048592, the longest record a 1 MiB chunk size allows, so it must be refused by its
  // length and not by its tag.
  long_len[18] = 0x00, long_len[19] = 0x10, long_len[20] = 0x00, long_len[21] = 0x11;  // MiB + 17

  const std::string auth = "kms: chunk entschluesseln fehlgeschlagen (falscher DEK oder manipulierte Daten)";
  // Order faults show through the index: swapped chunks fail at once, because c1 was sealed under
  // 1 and is opened under 0, while with c1 dropped, c0 still comes out and c2 fails under 1. For
  // cuts, "EOF" means that nothing was left where a field should start, "unexpected EOF" that it
  // broke off inside.
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
    size_t plaintext_before;  // bytes already written when the failure came
  } cases[] = {
      {"swapped chunks", header + c1 + c0 + c2, auth, 0},
      {"flipped bit", flipped, auth, 0},
      {"dropped chunk", header + c0 + c2, auth, MiB},
      {"cut after a chunk", header + c0, "kms: chunk len: EOF", MiB},
      {"cut inside a length", header + c0 + c1.substr(0, 2), "kms: chunk len: unexpected EOF", MiB},
      {"cut inside a chunk", header + c0 + c1.substr(0, 100), "kms: chunk read: unexpected EOF", MiB},
      {"chunk size 0", with_chunk_size(0), "kms: ungueltige chunk-groesse 0", 0},
      {"chunk size 64 MiB + 1", with_chunk_size(67108865), "kms: ungueltige chunk-groesse 67108865", 0},
      {"stream version 2", version2, "kms: ungueltige stream-version 2", 0},
      {"record longer than a chunk", long_len, "kms: ungueltige chunk-laenge 1048593", 0},
      {"no magic", "PMCE2" + s.substr(5), "kms: kein kms-verschluesseltes artefakt (magic fehlt)", 0},
      {"empty input", "", "kms: header magic: EOF", 0},
      {"four bytes", "PMCE", "kms: header magic: unexpected EOF", 0},
      {"no version byte", "PMCE1", "EOF", 0},
      {"short chunk size", s.substr(0, 8), "unexpected EOF", 0},
      {"short nonce base", s.substr(0, 14), "kms: header nonce base: unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string back;
    Status st = decrypt(p, e.env.Meta, c.stream, back);
    ASSERT_FALSE(st.ok());
    // Compares the whole text, so the prefix naming the failed step is pinned too.
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(back.size(), c.plaintext_before);
    // What was written before the failure must be a true prefix of the plaintext, not just of the
    // right length.
    EXPECT_EQ(back, plain.substr(0, c.plaintext_before));
  }

  // The largest chunk size is accepted, and nothing after the end marker
  // is read.
  for (const std::string& ok : {with_chunk_size(67108864), s + "trailing bytes"}) {
    std::string back;
    Status st = decrypt(p, e.env.Meta, ok, back);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(back, plain);
  }
}

// A stored stream read by offset: its plaintext size from its layout, any
// range from the chunk that holds it, and every damage refused before the
// bytes it concerns.
SealedView::ReadAt readerOf(const std::string& stream) {
  // Captures the string by reference: it must outlive the callback and a view made from it.
  return [&stream](char* buf, size_t n, uint64_t off) -> Status {
    // The offset is tested first, so the subtraction after it cannot wrap.
    if (off > stream.size() || n > stream.size() - off) return Error("short read");
    std::memcpy(buf, stream.data() + off, n);
    return Status();
  };
}

Result<SealedView> viewOf(const std::string& stream, std::string_view key) {
  return SealedView::open(readerOf(stream), stream.size(), key);
}

TEST(PMCE1, SealedViewServesRangesOfAStoredStream) {
  PlainProvider p;
  for (size_t n : {size_t{0}, size_t{1}, MiB, MiB + 1, 2 * MiB + 5}) {
    SCOPED_TRACE(n);
    const std::string plain = pattern(n);
    Encrypted e = encrypt(p, plain);
    auto v = viewOf(e.stream, e.env.DataKey.view());
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(v->size(), n);
    // Gets the size through the layout alone; it has to agree with what open() found with the key.
    auto keyless = SealedView::plainSize(readerOf(e.stream), e.stream.size());
    ASSERT_TRUE(keyless.ok()) << keyless.error().message();
    EXPECT_EQ(*keyless, n) << "the size without the key";
    // The whole plaintext, and an empty range at its very end, which is allowed and yields
    // nothing.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, n}, {n, 0}};
    if (n > 0) ranges.insert(ranges.end(), {{0, 1}, {n - 1, 1}});
    // Three bytes come from the first chunk and one from the second, so the callback runs twice
    // and the pieces must join up.
    if (n > MiB) ranges.push_back({MiB - 3, 4});  // across a chunk boundary
    for (auto [first, length] : ranges) {
      std::string got;
      Status st = v->copyRange(first, length, [&](std::string_view b) {
        got += b;
        return Status();
      });
      ASSERT_TRUE(st.ok()) << first << "+" << length << ": " << st.error().message();
      EXPECT_EQ(got, plain.substr(first, length)) << first << "+" << length;
    }
    // One byte beyond the end is refused, also for the empty plaintext.
    EXPECT_FALSE(v->copyRange(n, 1, [](std::string_view) { return Status(); }).ok());
  }

  const std::string plain = pattern(2 * MiB + 5);
  Encrypted e = encrypt(p, plain);
  const std::string& s = e.stream;
  const size_t rec = 4 + MiB + 16;
  const std::string header = s.substr(0, 18);
  const std::string c0 = s.substr(18, rec), c1 = s.substr(18 + rec, rec), c2 = s.substr(18 + 2 * rec);
  const std::string layout = "kms: stream size does not fit its chunk layout";
  const std::string auth = "kms: chunk entschluesseln fehlgeschlagen (falscher DEK oder manipulierte Daten)";
  std::string flipped = s;
  flipped[18 + rec + 4 + 99] ^= 0x20;  // inside the second chunk
  // Layout faults must fail in open(), faults inside records only in copyRange(). A stream cut
  // after c0 has no end marker: its last four bytes are part of a tag, and the record's length
  // would not fit the size either. Swapped full chunks have the same lengths, so the layout
  // accepts them and only the index gives them away.
  struct Case {
    const char* name;
    std::string stream;
    std::string openError;  // empty: opens; then the whole plaintext is read
    std::string readError;
    size_t before;  // plaintext handed out before the read failed
  } cases[] = {
      {"cut by one byte", s.substr(0, s.size() - 1), layout, "", 0},
      {"cut after a chunk", header + c0, layout, "", 0},
      {"a trailing byte", s + "x", layout, "", 0},
      {"shorter than a header", s.substr(0, 21), "kms: stream shorter than its header and end marker", "", 0},
      {"no magic", "PMCE2" + s.substr(5), "kms: kein kms-verschluesseltes artefakt (magic fehlt)", "", 0},
      {"a flipped bit in the second chunk", flipped, "", auth, MiB},
      {"swapped chunks", header + c1 + c0 + c2, "", auth, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = viewOf(c.stream, e.env.DataKey.view());
    auto keyless = SealedView::plainSize(readerOf(c.stream), c.stream.size());
    if (!c.openError.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.openError);
      ASSERT_FALSE(keyless.ok());
      // Both calls run the same layout check, so they must fail with the same text.
      EXPECT_EQ(keyless.error().message(), c.openError);
      continue;
    }
    // Damage inside a chunk leaves the layout intact, so the size is still reported.
    EXPECT_TRUE(keyless.ok());
    ASSERT_TRUE(v.ok()) << v.error().message();
    std::string got;
    Status st = v->copyRange(0, v->size(), [&](std::string_view b) {
      got += b;
      return Status();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.readError);
    // The second chunk fails only after the first was handed out, and nothing of the failed one
    // may appear.
    EXPECT_EQ(got, plain.substr(0, c.before));
  }
  // Another data key opens the layout and authenticates nothing.
  const std::string other(32, 'k');
  auto wrong = viewOf(s, other);
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->copyRange(2 * MiB, 5, [](std::string_view) { return Status(); }).ok());
}

TEST(PMCE1, TwoEncryptionsOfOneTextShareNothing) {
  PlainProvider p;
  const std::string plain = pattern(5000);
  Encrypted a = encrypt(p, plain), b = encrypt(p, plain);
  EXPECT_NE(a.env.DataKey.view(), b.env.DataKey.view());
  EXPECT_NE(a.env.NonceBase, b.env.NonceBase);
  // Skips the 18-byte header and the first length, which is equal in both streams, and compares
  // from the first sealed byte.
  EXPECT_NE(a.stream.substr(22), b.stream.substr(22));
  std::string back;
  // A stream does not open under another artifact's key.
  Status st = decrypt(p, b.env.Meta, a.stream, back);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("entschluesseln fehlgeschlagen"));
}

TEST(PMCE1, TheFilterWritesWhatEncryptWrites) {
  PlainProvider p;
  const std::string plain = pattern(2 * MiB + 333);
  Encrypted e = encrypt(p, plain);
  // Pieces of 1000 go through the filter's buffer, whole MiB pieces bypass it. MiB + 7 mixes both:
  // one chunk goes out directly, 7 bytes wait, and the next piece completes the second chunk and
  // leaves 333 bytes for finish().
  for (size_t piece : {size_t{1000}, MiB, MiB + 7, plain.size()}) {
    SCOPED_TRACE(piece);
    auto f = NewEncryptFilter(e.env);
    ASSERT_TRUE(f.ok());
    platform::io::StringWriter out;
    for (size_t at = 0; at < plain.size(); at += piece) {
      ASSERT_TRUE((*f)->process(std::string_view(plain).substr(at, piece), out).ok());
    }
    ASSERT_TRUE((*f)->finish(out).ok());
    // Equality is possible because both use one Envelope: the same key, nonce base and chunk
    // numbers give the same bytes.
    EXPECT_EQ(out.str(), e.stream);
  }
  auto f = NewEncryptFilter(e.env);
  platform::io::StringWriter out;
  ASSERT_TRUE((*f)->finish(out).ok());
  // finish() without any process() still has to send the header before the end marker.
  EXPECT_EQ(out.str().size(), 22u);
}

TEST(PMCE1, TheReaderGivesThePlaintextInAnyPieces) {
  PlainProvider p;
  const std::string plain = pattern(MiB + 4321);
  Encrypted e = encrypt(p, plain);
  // The last size is larger than the whole plaintext, yet the first read returns only the first
  // chunk, so the loop has to go on until it gets 0.
  for (size_t piece : {size_t{1}, size_t{1000}, MiB + 4321 + 7}) {
    SCOPED_TRACE(piece);
    platform::io::StringReader in(e.stream);
    auto r = NewDecryptReader(in, e.env.DataKey.view());
    ASSERT_TRUE(r.ok());
    std::string got, buf(piece, '\0');
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      got.append(buf, 0, *n);
    }
    EXPECT_EQ(got, plain);
  }
  // A failure stays: every later read gives it again, and no plaintext of
  // an unauthenticated chunk comes out.
  std::string damaged = e.stream;
  // Flips a bit in the sealed bytes of the first chunk, so not one byte may come out.
  damaged[18 + 4 + 5] ^= 1;
  platform::io::StringReader in(damaged);
  auto r = NewDecryptReader(in, e.env.DataKey.view());
  char buf[64];
  // The second round checks that the error was kept: a fresh attempt would read on behind the
  // damaged record and report something else.
  for (int i = 0; i < 2; ++i) {
    auto n = (*r)->read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().message(), HasSubstr("entschluesseln fehlgeschlagen"));
  }
}

// Fails the write numbered `fail_at` (0 first).
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Status write(std::string_view) override {
    // Counts each call, also the failing one; writes before it succeed and their bytes are
    // dropped.
    if (n_++ == fail_at_) return Error("disk full");
    return Status();
  }

 private:
  int fail_at_;
  int n_ = 0;
};

TEST(PMCE1, EachWriteOfEncryptFailsWithItsOwnText) {
  PlainProvider p;
  auto env = NewEnvelope(Context::background(), &p, "k", 1);
  ASSERT_TRUE(env.ok());
  const std::string plain = pattern(10);
  // The chunk goes out with its length in one write.
  const char* want[] = {"kms: header magic: disk full", "disk full", "disk full", "kms: header nonce base: disk full",
                        "kms: chunk write: disk full",  "disk full"};
  // Ten bytes make one chunk and so six writes: magic, version, chunk size, nonce base, record,
  // end marker. Splitting or joining writes in the code shifts this table.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    platform::io::StringReader in(plain);
    FailingWriter out(i);
    Status s = env->Encrypt(Context::background(), in, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), want[i]);
  }
}

// Gives `data`, then fails.
class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Fails where a normal reader would return 0, so the caller never sees a regular end.
    if (pos_ == data_.size()) return Error("connection reset");
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(PMCE1, AFailingPlaintextEndsTheStreamWithoutEndMarker) {
  PlainProvider p;
  auto env = NewEnvelope(Context::background(), &p, "k", 1);
  // All 300 bytes arrive in one short read, and the error comes on the next call, while the chunk
  // is still being filled.
  BrokenReader in(pattern(300));
  platform::io::StringWriter out;
  Status s = env->Encrypt(Context::background(), in, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "kms: read plaintext: connection reset");
  ASSERT_EQ(out.str().size(), 18u + 4 + 300 + 16);  // the chunk read so far, no end marker
  std::string back;
  Status d = decrypt(p, env->Meta, out.str(), back);
  // The 300 bytes decrypt, and then the missing length reveals that the stream is incomplete.
  EXPECT_EQ(d.error().message(), "kms: chunk len: EOF");
  EXPECT_EQ(back, pattern(300));
}

TEST(Metadata, WrittenInOrderAndReadBack) {
  Metadata m{1, "/etc/pellomar/master.key", 2, "AAEC"};
  EXPECT_EQ(MarshalMetadata(m),
            R"({"version":1,"key_id":"/etc/pellomar/master.key","key_version":2,"wrapped_dek":"AAEC"})");
  // The keys are out of order and one is unknown, and neither may matter.
  auto back = UnmarshalMetadata(R"({"wrapped_dek":"AAEC","key_version":2,"other":[1],"key_id":"k","version":1})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->KeyID, "k");
  EXPECT_EQ(back->KeyVersion, 2);
  EXPECT_EQ(back->WrappedDEK, "AAEC");

  // A missing version counts as 0 and is refused like any other wrong one. Numbers given as
  // strings are not converted but reported as JSON errors, even where the version itself is right.
  struct Case {
    const char* text;
    const char* want;  // prefix
  } cases[] = {
      {R"({"version":2,"key_id":"k","key_version":1,"wrapped_dek":"AA=="})", "kms: ungueltige metadata-version 2"},
      {R"({"key_id":"k"})", "kms: ungueltige metadata-version 0"},
      {"not json", "json: "},
      {"[1]", "json: "},
      {R"({"version":"1"})", "json: "},
      {R"({"version":1,"key_version":"2"})", "json: "},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalMetadata(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.text;
  }
}

TEST(Metadata, WrapAndUnwrapRefuseInOrder) {
  Context ctx = Context::background();
  PlainProvider p;
  auto key = NewDataKey();
  ASSERT_TRUE(key.ok());
  auto m = WrapDataKey(ctx, &p, key->view(), "k", 4);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->KeyID, "k");
  EXPECT_EQ(m->KeyVersion, 4);
  // Decoding the field gives the prefix and the key itself, which proves that the provider's
  // output is stored as it came.
  EXPECT_EQ(*platform::text::base64_decode(m->WrappedDEK), "w:" + std::string(key->view()));

  Metadata v2 = *m;
  v2.Version = 2;
  Metadata bad64 = *m;
  bad64.WrappedDEK = "***";
  PlainProvider refusing;
  refusing.fail_unwrap = true;
  // Each row passes the checks of the rows above it and fails the next one. The first has neither
  // provider nor metadata, so it also shows that the provider is checked first.
  struct Case {
    const char* name;
    KeyProvider* provider;
    const Metadata* meta;
    const char* want;
  } cases[] = {
      {"no provider", nullptr, nullptr, "kms: kein KeyProvider konfiguriert"},
      {"no metadata", &p, nullptr, "kms: metadaten-block fehlt"},
      {"version 2", &p, &v2, "kms: ungueltige envelope-version 2"},
      {"bad base64", &p, &bad64, "kms: wrapped_dek dekodieren: "},
      {"provider refuses", &refusing, &*m, "kms: unwrap data key: provider refused"},
  };
  for (const Case& c : cases) {
    auto r = UnwrapDataKey(ctx, c.provider, c.meta);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.want)) << c.name;
  }

  auto none = WrapDataKey(ctx, nullptr, key->view(), "k", 1);
  EXPECT_EQ(none.error().message(), "kms: kein KeyProvider konfiguriert");
  p.fail_wrap = true;
  auto down = WrapDataKey(ctx, &p, key->view(), "k", 1);
  EXPECT_EQ(down.error().message(), "kms: wrap data key: provider down");

  // Without a provider nothing is written and nothing is read.
  platform::io::StringReader in("data");
  platform::io::StringWriter out;
  auto enc = EncryptStream(ctx, nullptr, "k", 1, in, out);
  EXPECT_EQ(enc.error().message(), "kms: kein KeyProvider konfiguriert");
  // The refusal comes while the Envelope is made, before the header, so the output is still empty.
  EXPECT_EQ(out.str(), "");
}

TEST(Roundtrip, ProbeComesBackWithItsMetadata) {
  PlainProvider p;
  Metadata m;
  auto back = Roundtrip(Context::background(), &p, "transit-key", 7, "pellomar-kms-roundtrip-probe", &m);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "pellomar-kms-roundtrip-probe");
  EXPECT_EQ(m.KeyID, "transit-key");
  EXPECT_EQ(m.KeyVersion, 7);

  // A provider that wraps but cannot unwrap: the error, with the block.
  p.fail_unwrap = true;
  Metadata after;
  auto failed = Roundtrip(Context::background(), &p, "k", 1, "probe", &after);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "kms: unwrap data key: provider refused");
  // KeyID is empty by default, so "k" shows that the block was filled in before decryption failed.
  EXPECT_EQ(after.KeyID, "k");
}

}  // namespace
}  // namespace pellomar::kms
