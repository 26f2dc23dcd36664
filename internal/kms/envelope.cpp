/*
 * Seals plaintext into a framed stream of AES-GCM chunks, opens such streams again, and wraps each
 * stream's data key through a KeyProvider. Both writing paths, Envelope::Encrypt and
 * EncryptFilter, drive one Sealer, which owns the chunk counter; a readable stream needs header,
 * then chunks in order, then end. DecryptReader walks the records front to back with a counter of
 * its own, while SealedView works out record offsets from the stream size and opens just those a
 * range touches. A chunk's number is not stored: both sides rebuild its nonce from its position,
 * so writer and readers must count alike.
 */
#include "internal/kms/envelope.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/aead.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::kms {

namespace pcrypto = platform::crypto;
namespace text = platform::text;
using platform::io::read_exact;

namespace {

// A record is 4 + kTag bytes longer than its plaintext: 20 with the 16-byte GCM tag.
constexpr size_t kTag = pcrypto::kGcmTagSize;
constexpr size_t kMaxMetadata = 64 << 10;

// Shifting makes the byte order independent of the host: kChunkSize, 0x00100000, is stored as 00
// 10 00 00.
void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
// Each byte is widened to uint32_t first, because an unsigned char promotes to signed int and a
// first byte of 0x80 or more would be shifted into the sign bit.
uint32_t get_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
std::string_view bytes(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// The nonce of chunk `index`: the index, then the nonce base.
std::array<unsigned char, pcrypto::kGcmNonceSize> chunk_nonce(uint32_t index,
                                                              const std::array<unsigned char, kNonceBaseSize>& base) {
  std::array<unsigned char, pcrypto::kGcmNonceSize> n{};
  // Four index bytes and the eight of the base fill the 12-byte nonce; chunk 1 starts with 00 00
  // 00 01. Within one stream the base is constant, so the index alone keeps the nonces apart.
  put_be32(n.data(), index);
  std::memcpy(n.data() + 4, base.data(), base.size());
  return n;
}

// Encrypt, the filter and the reading paths all build their cipher here, so a refused key gives
// the same error text whichever way it came in.
Result<pcrypto::Gcm> keyed(std::string_view key) {
  auto g = pcrypto::Gcm::New(key);
  if (!g.ok()) return errorf("kms: gcm init: %w", g.error());
  return g;
}

// Writes the header, seals chunks and ends the stream, each with the error
// text its step fails with.
class Sealer {
 public:
  // The nonce base is copied, so a Sealer keeps no reference to the Envelope's array.
  Sealer(pcrypto::Gcm gcm, const std::array<unsigned char, kNonceBaseSize>& base) : gcm_(std::move(gcm)), base_(base) {}
  // The destructor below would suppress the implicit move, which EncryptFilter needs to take its
  // Sealer over. Declaring the move also removes the copy, so a Sealer cannot be duplicated in
  // mid-stream and go on twice from the same index.
  Sealer(Sealer&&) = default;

  // Sends 5 + 1 + 4 + 8 = 18 bytes in four writes. Errors of the version and size writes pass
  // through without a prefix, and the tests expect exactly these texts by write number.
  Status header(Writer& out) {
    if (auto s = out.write(kMagic); !s.ok()) return errorf("kms: header magic: %w", s.error());
    const char v = static_cast<char>(kStreamVersion);
    PLM_TRY(out.write(std::string_view(&v, 1)));
    unsigned char size[4];
    put_be32(size, kChunkSize);
    PLM_TRY(out.write(bytes(size, 4)));
    if (auto s = out.write(bytes(base_.data(), base_.size())); !s.ok()) {
      return errorf("kms: header nonce base: %w", s.error());
    }
    return Status();
  }

  // Seals `n` (1..kChunkSize) bytes at `in` as the next chunk.
  Status chunk(const unsigned char* in, size_t n, Writer& out) {
    // Shrinking keeps the vector's capacity, so after the first full chunk (4 + 1048576 + 16
    // bytes) later ones need no new allocation.
    sealed_.resize(4 + n + kTag);
    return seal(in, n, sealed_.data(), out);
  }

  // The same for a frame laid out as the stream stores it: 4 bytes for the
  // length, the `n` plaintext bytes, room for the tag. The chunk is sealed
  // where it lies, so a whole artifact needs no second buffer.
  Status chunkInPlace(unsigned char* frame, size_t n, Writer& out) { return seal(frame + 4, n, frame, out); }

  // A length of 0 cannot be confused with a chunk, since a sealed chunk of at least one byte has a
  // length of 17 or more. The view needs its explicit size, because the bytes are all NUL.
  Status end(Writer& out) {
    static constexpr char zero[4] = {};
    return out.write(std::string_view(zero, 4));
  }

  ~Sealer() { pcrypto::wipe(sealed_.data(), sealed_.size()); }

 private:
  // Seals `n` bytes at `in` into `frame` (length, sealed bytes, tag; `in`
  // may be frame + 4) and sends the frame in one write.
  Status seal(const unsigned char* in, size_t n, unsigned char* frame, Writer& out) {
    const auto nonce = chunk_nonce(index_, base_);
    // The ciphertext and its tag land behind the four length bytes. With chunkInPlace the input is
    // that same place, so the plaintext is gone after this call and cannot be sealed a second
    // time.
    PLM_TRY(gcm_.seal(nonce.data(), in, n, frame + 4));
    // The length counts the tag but not itself: 10 plaintext bytes give 26 here and a frame of 30.
    put_be32(frame, static_cast<uint32_t>(n + kTag));
    if (auto s = out.write(bytes(frame, 4 + n + kTag)); !s.ok()) return errorf("kms: chunk write: %w", s.error());
    // Advances only once the writer took the frame. After a failed write the index stands still,
    // and sealing other data then would repeat a nonce; Encrypt therefore returns at once and
    // EncryptFilter keeps the error and refuses further input.
    ++index_;
    return Status();
  }

  pcrypto::Gcm gcm_;
  std::array<unsigned char, kNonceBaseSize> base_;
  std::vector<unsigned char> sealed_;
  uint32_t index_ = 0;
};

// Cuts input pieces of any size into full chunks. Between successful calls buf_ holds the n_ bytes
// not yet sealed, and n_ stays below kChunkSize. With pieces of 1000 bytes, the 1049th supplies
// the missing 576, the chunk goes out and 424 bytes remain.
class EncryptFilter final : public platform::io::Filter {
 public:
  explicit EncryptFilter(Sealer sealer) : sealer_(std::move(sealer)), buf_(kChunkSize) {}
  ~EncryptFilter() override { pcrypto::wipe(buf_.data(), buf_.size()); }

  Status process(std::string_view in, Writer& out) override {
    if (err_) return *err_;
    if (finished_) return Error("kms: write after finish");
    // Runs on the first call even if `in` is empty; later calls find header_ set and send nothing.
    PLM_TRY(keep(header(out)));
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
      // A full chunk is sealed straight from the caller's memory, without the copy. This holds
      // only while buf_ is empty: otherwise the new bytes would overtake the older ones waiting
      // there.
      if (n_ == 0 && left >= kChunkSize) {
        PLM_TRY(keep(sealer_.chunk(p, kChunkSize, out)));
        p += kChunkSize;
        left -= kChunkSize;
        continue;
      }
      // Takes no more than the buffer has room for, so the copy cannot run past kChunkSize.
      const size_t k = std::min(left, size_t{kChunkSize} - n_);
      std::memcpy(buf_.data() + n_, p, k);
      n_ += k;
      p += k;
      left -= k;
      if (n_ == kChunkSize) {
        n_ = 0;
        PLM_TRY(keep(sealer_.chunk(buf_.data(), kChunkSize, out)));
      }
    }
    return Status();
  }

  Status finish(Writer& out) override {
    if (finished_) return Status();
    // Set before anything is written, so a repeated finish cannot send a second end marker and a
    // later process is refused.
    finished_ = true;
    if (err_) return *err_;
    PLM_TRY(keep(header(out)));
    // No empty chunk is ever sealed: 2 MiB of input has gone out as two full records by now, and
    // only the end marker follows.
    if (n_ > 0) {
      const size_t n = n_;
      n_ = 0;
      PLM_TRY(keep(sealer_.chunk(buf_.data(), n, out)));
    }
    return keep(sealer_.end(out));
  }

 private:
  Status header(Writer& out) {
    if (header_) return Status();
    // Marked before the attempt, so a header that failed halfway is not started again in the
    // middle of the output.
    header_ = true;
    return sealer_.header(out);
  }
  // Remembers a failure and passes the status on. Calls that write go through here, so that after
  // a gap in the output no later chunk can follow it.
  Status keep(Status s) {
    if (!s.ok()) err_ = s.error();
    return s;
  }

  Sealer sealer_;
  std::vector<unsigned char> buf_;
  size_t n_ = 0;
  bool header_ = false;
  bool finished_ = false;
  std::optional<Error> err_;
};

// chunk_ from pos_ up to len_ is authenticated plaintext not yet handed out. next() refills it,
// and both read() and chunk() pull through next(), sharing the position, the end flag and the kept
// error.
class DecryptReader final : public Reader {
 public:
  DecryptReader(Reader& src, pcrypto::Gcm gcm) : src_(src), gcm_(std::move(gcm)) {}
  ~DecryptReader() override { pcrypto::wipe(chunk_.data(), chunk_.size()); }

  Result<size_t> read(char* buf, size_t n) override {
    // Answers before looking at the stream, so a result of 0 for n == 0 says nothing about the end
    // or an error.
    if (n == 0) return size_t{0};
    // A loop, because next() can succeed without bytes: at the end marker, or for a record that
    // holds a tag and no plaintext. Errors are stored and returned on the next turn, which also
    // makes them repeat on later calls.
    while (pos_ == len_) {
      if (err_) return *err_;
      if (done_) return size_t{0};
      if (Status s = next(); !s.ok()) err_ = s.error();
    }
    // Serves from one chunk at a time, so a read may return less than asked in mid-stream; only 0
    // means the end.
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(buf, chunk_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // The next authenticated chunk's plaintext in place (valid until the next
  // call); empty at the end of the stream. Not to be mixed with read().
  Result<std::string_view> chunk() {
    // Records without plaintext are skipped here, since the caller takes an empty view for the end
    // of the stream.
    for (;;) {
      if (err_) return *err_;
      if (done_) return std::string_view();
      if (Status s = next(); !s.ok()) {
        err_ = s.error();
        continue;
      }
      if (len_ > 0) {
        // Counts the whole chunk as handed out.
        pos_ = len_;
        return std::string_view(reinterpret_cast<const char*>(chunk_.data()), len_);
      }
    }
  }

 private:
  Status readHeader() {
    char magic[5];
    if (auto s = read_exact(src_, magic, sizeof magic); !s.ok()) return errorf("kms: header magic: %w", s.error());
    if (std::string_view(magic, 5) != kMagic) return Error("kms: kein kms-verschluesseltes artefakt (magic fehlt)");
    unsigned char v = 0;
    PLM_TRY(read_exact(src_, reinterpret_cast<char*>(&v), 1));
    if (v != kStreamVersion) return errorf("kms: ungueltige stream-version %d", int{v});
    unsigned char size[4];
    PLM_TRY(read_exact(src_, reinterpret_cast<char*>(size), 4));
    chunkSize_ = get_be32(size);
    // Checked before any record is read, because this value bounds the buffer next() allocates: at
    // most 64 MiB + 16 bytes.
    if (chunkSize_ == 0 || chunkSize_ > kMaxChunkSize) return errorf("kms: ungueltige chunk-groesse %d", chunkSize_);
    if (auto s = read_exact(src_, reinterpret_cast<char*>(base_.data()), base_.size()); !s.ok()) {
      return errorf("kms: header nonce base: %w", s.error());
    }
    // Set only after the whole header was read and accepted.
    header_ = true;
    return Status();
  }

  // Reads, opens and holds the next chunk, or notes the end marker.
  Status next() {
    // Emptied first, so that whatever fails below, read() finds no bytes to give out.
    pos_ = len_ = 0;
    if (!header_) PLM_TRY(readHeader());
    unsigned char lenbuf[4];
    if (auto s = read_exact(src_, reinterpret_cast<char*>(lenbuf), 4); !s.ok()) {
      return errorf("kms: chunk len: %w", s.error());
    }
    const uint32_t l = get_be32(lenbuf);
    // The end marker stops the reading; bytes behind it stay in the source untouched.
    if (l == 0) {
      done_ = true;
      return Status();
    }
    // A writer never makes a longer record; taking one would let a damaged
    // length decide how much is allocated and awaited.
    if (uint64_t{l} > uint64_t{chunkSize_} + kTag) return errorf("kms: ungueltige chunk-laenge %d", l);
    // The buffer grows to the longest record met and never shrinks, so the wipe in the destructor
    // covers its full extent.
    if (chunk_.size() < l) chunk_.resize(l);
    if (auto s = read_exact(src_, reinterpret_cast<char*>(chunk_.data()), l); !s.ok()) {
      return errorf("kms: chunk read: %w", s.error());
    }
    // For l below 16 the unsigned subtraction would wrap to a huge size; ct is then 0 and open is
    // given all l bytes as the tag.
    const size_t ct = l >= kTag ? l - kTag : 0;
    const auto nonce = chunk_nonce(index_, base_);
    // Decrypts in place. On failure len_ is still 0, so whatever the buffer holds by then is not
    // handed out.
    if (!gcm_.open(nonce.data(), chunk_.data(), ct, chunk_.data() + ct, l - ct).ok()) {
      return Error("kms: chunk entschluesseln fehlgeschlagen (falscher DEK oder manipulierte Daten)");
    }
    ++index_;
    len_ = ct;
    return Status();
  }

  Reader& src_;
  pcrypto::Gcm gcm_;
  std::array<unsigned char, kNonceBaseSize> base_{};
  uint32_t chunkSize_ = 0;
  std::vector<unsigned char> chunk_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint32_t index_ = 0;
  bool header_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace

std::string MarshalMetadata(const Metadata& m) {
  platform::json::Writer w;
  w.begin_object();
  w.field("version", m.Version);
  w.field("key_id", m.KeyID);
  w.field("key_version", m.KeyVersion);
  w.field("wrapped_dek", m.WrappedDEK);
  w.end_object();
  return w.take();
}

// Missing fields fall back to 0 or an empty string, so a missing version ends up as version 0 and
// is refused, while a missing key_id is accepted as empty.
Result<Metadata> UnmarshalMetadata(std::string_view textIn) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json doc, platform::json::parse(textIn, kMaxMetadata));
  if (!doc.is_object()) {
    return errorf("%w: metadata is %s, not an object", Error(platform::json::ErrWrongType),
                  platform::json::type_word(doc));
  }
  Metadata m;
  m.Version = 0;
  PLM_ASSIGN_OR_RETURN(auto version, platform::json::get_optional_int64(doc, "version"));
  PLM_ASSIGN_OR_RETURN(auto keyID, platform::json::get_optional_string(doc, "key_id"));
  PLM_ASSIGN_OR_RETURN(auto keyVersion, platform::json::get_optional_int64(doc, "key_version"));
  PLM_ASSIGN_OR_RETURN(auto wrapped, platform::json::get_optional_string(doc, "wrapped_dek"));
  m.Version = version.value_or(0);
  m.KeyID = keyID.value_or("");
  m.KeyVersion = keyVersion.value_or(0);
  m.WrappedDEK = wrapped.value_or("");
  // Comes after the field reads, so a field of the wrong type is reported as a JSON error even
  // when the version is wrong too.
  if (m.Version != 1) return errorf("kms: ungueltige metadata-version %d", m.Version);
  return m;
}

Result<SecretBytes> NewDataKey() {
  SecretBytes k(kDataKeySize);
  if (Status s = pcrypto::system_random().fill(k.data(), k.size()); !s.ok()) {
    return errorf("kms: data key: %w", s.error());
  }
  return k;
}

// keyID and keyVersion are recorded as given and not checked against the provider. UnwrapDataKey
// passes the version back to it, so the caller must name the one the key was really wrapped under.
Result<Metadata> WrapDataKey(const Context& ctx, KeyProvider* provider, std::string_view dataKey,
                             std::string_view keyID, int64_t keyVersion) {
  if (provider == nullptr) return Error("kms: kein KeyProvider konfiguriert");
  auto wrapped = provider->Wrap(ctx, dataKey);
  if (!wrapped.ok()) return errorf("kms: wrap data key: %w", wrapped.error());
  // The provider's result may be arbitrary bytes, which a JSON string cannot carry; base64 makes
  // them text.
  return Metadata{1, std::string(keyID), keyVersion, text::base64_encode(*wrapped)};
}

Result<SecretBytes> UnwrapDataKey(const Context& ctx, KeyProvider* provider, const Metadata* metadata) {
  if (provider == nullptr) return Error("kms: kein KeyProvider konfiguriert");
  if (metadata == nullptr) return Error("kms: metadaten-block fehlt");
  // Tested again although UnmarshalMetadata does so, because a Metadata can also be filled in
  // directly.
  if (metadata->Version != 1) return errorf("kms: ungueltige envelope-version %d", metadata->Version);
  auto wrapped = text::base64_decode(metadata->WrappedDEK);
  if (!wrapped.ok()) return errorf("kms: wrapped_dek dekodieren: %w", wrapped.error());
  auto key = provider->Unwrap(ctx, metadata->KeyVersion, *wrapped);
  if (!key.ok()) return errorf("kms: unwrap data key: %w", key.error());
  return key;
}

Result<Envelope> NewEnvelope(const Context& ctx, KeyProvider* provider, std::string_view keyID, int64_t keyVersion) {
  PLM_ASSIGN_OR_RETURN(SecretBytes key, NewDataKey());
  PLM_ASSIGN_OR_RETURN(Metadata meta, WrapDataKey(ctx, provider, key.view(), keyID, keyVersion));
  Envelope env{std::move(key), std::move(meta), {}};
  // The base is not part of the Metadata: it travels in the stream header, where both readers pick
  // it up.
  if (Status s = pcrypto::system_random().fill(env.NonceBase.data(), env.NonceBase.size()); !s.ok()) {
    return errorf("kms: nonce base: %w", s.error());
  }
  return env;
}

// Starts a new Sealer at index 0 on each call, so a second, different plaintext under the same
// Envelope would repeat key and nonces. Use one Envelope per stream.
Status Envelope::Encrypt(const Context&, Reader& plaintext, Writer& out) const {
  PLM_ASSIGN_OR_RETURN(pcrypto::Gcm gcm, keyed(DataKey.view()));
  Sealer sealer(std::move(gcm), NonceBase);
  PLM_TRY(sealer.header(out));
  // Left uninitialised: every byte sent is read first, and zeroing a
  // megabyte per artifact is measurable on a route of 16 MiB segments.
  constexpr size_t kFrame = 4 + kChunkSize + kTag;
  std::unique_ptr<unsigned char[]> frame(new unsigned char[kFrame]);
  // Declared after `frame` and so destroyed before it: the buffer is wiped while it is still
  // allocated, on every return path.
  struct Wipe {
    unsigned char* b;
    ~Wipe() { pcrypto::wipe(b, kFrame); }
  } wipe{frame.get()};
  // Plaintext is read to where its sealed form will lie, leaving four bytes in front for the
  // length.
  unsigned char* const plain = frame.get() + 4;
  for (;;) {
    size_t n = 0;
    std::optional<Error> failed;
    bool ended = false;
    // Collects short reads until the chunk is full, because only the last chunk may be short. A
    // source that gives 4096 bytes at a time is called 256 times for one record.
    while (n < kChunkSize) {
      auto k = plaintext.read(reinterpret_cast<char*>(plain) + n, kChunkSize - n);
      if (!k.ok()) {
        failed = k.error();
        break;
      }
      // The requested size is above 0 here, so 0 can only mean the end.
      if (*k == 0) {
        ended = true;
        break;
      }
      n += *k;
    }
    // Bytes read before a failure are still sealed and sent, but no end marker follows, so a
    // reader gets them and then an error. An input of exactly 1 MiB sends its record in the first
    // round and only the marker in the second.
    if (n > 0) PLM_TRY(sealer.chunkInPlace(frame.get(), n, out));
    if (failed) return errorf("kms: read plaintext: %w", *failed);
    if (ended) return sealer.end(out);
  }
}

// The Sealer starts at index 0 with the Envelope's base, so the filter's output equals that of
// Encrypt for the same Envelope and plaintext.
Result<std::unique_ptr<platform::io::Filter>> NewEncryptFilter(const Envelope& env) {
  PLM_ASSIGN_OR_RETURN(pcrypto::Gcm gcm, keyed(env.DataKey.view()));
  return std::unique_ptr<platform::io::Filter>(std::make_unique<EncryptFilter>(Sealer(std::move(gcm), env.NonceBase)));
}

Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& src, std::string_view dataKey) {
  PLM_ASSIGN_OR_RETURN(pcrypto::Gcm gcm, keyed(dataKey));
  return std::unique_ptr<Reader>(std::make_unique<DecryptReader>(src, std::move(gcm)));
}

// What a view keeps between ranges. The cipher is optional because the State is created before the
// key has been accepted.
struct SealedView::State {
  ReadAt readAt;
  std::optional<pcrypto::Gcm> gcm;
  Layout layout;
  std::vector<unsigned char> record;
  ~State() { pcrypto::wipe(record.data(), record.size()); }
};

// These three are defaulted here, where State is complete; unique_ptr cannot destroy the type the
// header only declares.
SealedView::SealedView(SealedView&&) noexcept = default;
SealedView& SealedView::operator=(SealedView&&) noexcept = default;
SealedView::~SealedView() = default;

namespace {

// Checks a stored stream's layout against its size before anything is
// decrypted: header, end marker and the last chunk's length must agree
// with the file, so a cut or padded stream fails here and not midway.
Status readLayout(const SealedView::ReadAt& readAt, uint64_t streamSize, SealedView::Layout& out) {
  // The smallest stream is 18 + 4 = 22 bytes. The check also keeps the subtraction for `records`
  // from wrapping.
  if (streamSize < kHeaderSize + 4) return Error("kms: stream shorter than its header and end marker");
  unsigned char head[kHeaderSize];
  if (Status s = readAt(reinterpret_cast<char*>(head), sizeof head, 0); !s.ok()) {
    return errorf("kms: header: %w", s.error());
  }
  if (bytes(head, kMagic.size()) != kMagic) return Error("kms: kein kms-verschluesseltes artefakt (magic fehlt)");
  if (head[5] != kStreamVersion) return errorf("kms: ungueltige stream-version %d", int{head[5]});
  out.chunkSize = get_be32(head + 6);
  if (out.chunkSize == 0 || out.chunkSize > kMaxChunkSize) {
    return errorf("kms: ungueltige chunk-groesse %d", static_cast<int64_t>(out.chunkSize));
  }
  std::memcpy(out.base.data(), head + 10, kNonceBaseSize);
  const uint64_t records = streamSize - kHeaderSize - 4;  // the chunk records
  const uint64_t full = out.chunkSize + 4 + kTag;
  // Rounds up to count the short last record. For 2 MiB + 5 plaintext bytes `records` is 2097217
  // and `full` 1048596, which gives 3 chunks; 25 bytes are left for the last, so lastSize is 5.
  out.chunks = (records + full - 1) / full;
  if (out.chunks > 0) {
    const uint64_t last = records - (out.chunks - 1) * full;
    // A last record of 20 bytes or less has no room for plaintext. The count is capped at 2^32
    // because the nonce carries the chunk index in 32 bits.
    if (last <= 4 + kTag || out.chunks > uint64_t{UINT32_MAX} + 1) {
      return Error("kms: stream size does not fit its chunk layout");
    }
    out.lastSize = last - 4 - kTag;
  }
  unsigned char tail[4];
  if (Status s = readAt(reinterpret_cast<char*>(tail), 4, streamSize - 4); !s.ok()) {
    return errorf("kms: end marker: %w", s.error());
  }
  // Catches a shifted end: with one byte "x" appended, the last four bytes read 00 00 00 78.
  if (get_be32(tail) != 0) return Error("kms: stream size does not fit its chunk layout");
  // The size alone can mislead, so the last record must confirm it. If the stream above loses its
  // final byte and the tag happens to end in 0, the end marker still looks right, but the record
  // says 21 where 4 + 16 is expected.
  if (out.chunks > 0) {
    unsigned char len[4];
    const uint64_t at = kHeaderSize + (out.chunks - 1) * full;
    if (Status s = readAt(reinterpret_cast<char*>(len), 4, at); !s.ok()) return errorf("kms: chunk len: %w", s.error());
    if (get_be32(len) != out.lastSize + kTag) return Error("kms: stream size does not fit its chunk layout");
  }
  return Status();
}

// Without the zero case, chunks - 1 would wrap. Three chunks with 5 bytes in the last give 2 *
// 1048576 + 5 = 2097157.
uint64_t plainSizeOf(const SealedView::Layout& l) {
  return l.chunks == 0 ? 0 : (l.chunks - 1) * l.chunkSize + l.lastSize;
}

}  // namespace

Result<uint64_t> SealedView::plainSize(const ReadAt& readAt, uint64_t streamSize) {
  Layout l;
  PLM_TRY(readLayout(readAt, streamSize, l));
  return plainSizeOf(l);
}

Result<SealedView> SealedView::open(ReadAt readAt, uint64_t streamSize, std::string_view dataKey) {
  auto st = std::make_unique<State>();
  st->readAt = std::move(readAt);
  PLM_ASSIGN_OR_RETURN(pcrypto::Gcm gcm, keyed(dataKey));
  st->gcm.emplace(std::move(gcm));
  // Uses the moved callback in the State; the parameter is empty or unspecified by now.
  PLM_TRY(readLayout(st->readAt, streamSize, st->layout));
  SealedView v;
  v.plainSize_ = plainSizeOf(st->layout);
  v.st_ = std::move(st);
  return v;
}

Status SealedView::copyRange(uint64_t first, uint64_t length, const std::function<Status(std::string_view)>& out) {
  // Compares by subtraction, since first + length could overflow. An empty range at the very end
  // passes, and a non-empty one is sure to start inside an existing chunk.
  if (first > plainSize_ || length > plainSize_ - first) return Error("kms: range outside the plaintext");
  State& st = *st_;
  const uint64_t full = st.layout.chunkSize + 4 + kTag;
  // For the 4 bytes from 1 MiB - 3, index is 0 and skip 1048573: the first round gives 3 bytes,
  // the second takes 1 from chunk 1. readLayout has refused a chunk size of 0, so the division is
  // defined.
  uint64_t index = first / st.layout.chunkSize;
  uint64_t skip = first % st.layout.chunkSize;
  while (length > 0) {
    const uint64_t plain = index + 1 == st.layout.chunks ? st.layout.lastSize : st.layout.chunkSize;
    const size_t l = static_cast<size_t>(plain + kTag);
    if (st.record.size() < 4 + l) st.record.resize(4 + l);
    // Records before this one are all full, so its offset is a plain product and nothing in
    // between is read.
    if (Status s = st.readAt(reinterpret_cast<char*>(st.record.data()), 4 + l, kHeaderSize + index * full); !s.ok()) {
      return errorf("kms: chunk read: %w", s.error());
    }
    // Every record but the last is whole; anything else is not what a
    // writer makes.
    if (get_be32(st.record.data()) != l) return errorf("kms: ungueltige chunk-laenge %d", get_be32(st.record.data()));
    unsigned char* data = st.record.data() + 4;
    const auto nonce = chunk_nonce(static_cast<uint32_t>(index), st.layout.base);
    // The tag covers the whole chunk, so a range of a single byte still reads and opens the full
    // record.
    if (!st.gcm->open(nonce.data(), data, plain, data + plain, kTag).ok()) {
      return Error("kms: chunk entschluesseln fehlgeschlagen (falscher DEK oder manipulierte Daten)");
    }
    const uint64_t take = std::min<uint64_t>(plain - skip, length);
    // The view points into st.record, which the next round overwrites; the callback must use or
    // copy the bytes before it returns.
    PLM_TRY(out(bytes(data + skip, static_cast<size_t>(take))));
    length -= take;
    skip = 0;
    ++index;
  }
  return Status();
}

// The key is wrapped before the first byte goes out, so a refusing provider leaves `out`
// untouched. If encryption fails later, no Metadata is returned although part of the stream may be
// written.
Result<Metadata> EncryptStream(const Context& ctx, KeyProvider* provider, std::string_view keyID, int64_t keyVersion,
                               Reader& plaintext, Writer& out) {
  PLM_ASSIGN_OR_RETURN(Envelope env, NewEnvelope(ctx, provider, keyID, keyVersion));
  PLM_TRY(env.Encrypt(ctx, plaintext, out));
  return std::move(env.Meta);
}

Status DecryptStream(const Context& ctx, KeyProvider* provider, const Metadata& metadata, Reader& stream, Writer& out) {
  PLM_ASSIGN_OR_RETURN(SecretBytes key, UnwrapDataKey(ctx, provider, &metadata));
  PLM_ASSIGN_OR_RETURN(pcrypto::Gcm gcm, keyed(key.view()));
  // Each chunk goes out from the buffer it was opened in.
  DecryptReader r(stream, std::move(gcm));
  for (;;) {
    PLM_ASSIGN_OR_RETURN(std::string_view plain, r.chunk());
    // An empty view comes only at the end marker; a cut stream gives an error instead.
    if (plain.empty()) return Status();
    if (auto s = out.write(plain); !s.ok()) return errorf("kms: chunk write: %w", s.error());
  }
}

// Passes the Metadata straight from one side to the other, so the probe covers wrapping, sealing
// and base64, but not the JSON form of the block.
Result<std::string> Roundtrip(const Context& ctx, KeyProvider* provider, std::string_view keyID, int64_t keyVersion,
                              std::string_view plaintext, Metadata* metadata) {
  platform::io::StringReader in(plaintext);
  platform::io::StringWriter stream;
  PLM_ASSIGN_OR_RETURN(Metadata meta, EncryptStream(ctx, provider, keyID, keyVersion, in, stream));
  // Copied before decryption is tried, so the block is there even if unwrapping fails.
  if (metadata != nullptr) *metadata = meta;
  platform::io::StringReader back(stream.str());
  platform::io::StringWriter out;
  PLM_TRY(DecryptStream(ctx, provider, meta, back, out));
  return std::move(out.str());
}

}  // namespace pellomar::kms
