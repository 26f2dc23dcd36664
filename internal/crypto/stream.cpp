#include "internal/crypto/stream.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "internal/crypto/envelope.hpp"
#include "internal/crypto/kms/secret.hpp"
#include "internal/crypto/stream_internal.hpp"
#include "internal/crypto/string_tail.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/aead.hpp"
#include "internal/platform/io/buffered_source.hpp"

namespace pellomar::crypto {

using detail::Nonce;
using detail::Source;
using platform::io::BufferedSource;
using platform::io::ErrEOF;
using platform::io::ErrUnexpectedEOF;
using platform::io::read_exact;

namespace {

constexpr size_t kRecordHeader = 4;
constexpr uint32_t kSealedTrailer = 32;

inline void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void put_be64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}
inline uint32_t get_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t get_be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The next nonce: +1 as a 96-bit big-endian number, a carry out of the first
// byte dropped.
void increment(Nonce& n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (++n[i] != 0) return;
  }
}

std::string_view magic_of(StreamVersion version) {
  return version == StreamVersion::V3 ? detail::kMagicV3 : detail::kMagicV2;
}

Status check_key(std::string_view key) {
  if (key.size() != kKeySize) {
    return errorf("invalid key length: expected %d bytes, got %d", kKeySize, key.size());
  }
  return Status();
}

// The platform's AES-256-GCM, keyed once per stream, with this stream's
// error texts.
class Gcm {
 public:
  Status init(std::string_view key) {
    auto g = platform::crypto::Gcm::New(key);
    if (!g.ok()) return errorf("create gcm: %w", g.error());
    gcm_.emplace(std::move(*g));
    return Status();
  }

  // Seals `n` bytes of `in` into `out` (which may equal `in`), the tag after
  // the ciphertext.
  Status seal(const Nonce& nonce, const unsigned char* in, size_t n, unsigned char* out) {
    if (auto s = gcm_->seal(nonce.data(), in, n, out); !s.ok()) return errorf("seal chunk: %w", s.error());
    return Status();
  }

  // Opens `n` bytes of ciphertext at `data` in place under `tag` (which
  // must be kTagSize bytes to succeed). The bytes are plaintext only when
  // this succeeds; on failure they are wiped.
  Status open(const Nonce& nonce, unsigned char* data, size_t n, const unsigned char* tag, size_t tag_len) {
    if (!gcm_->open(nonce.data(), data, n, tag, tag_len).ok()) return Error(ErrMessageAuthFailed);
    return Status();
  }

 private:
  std::optional<platform::crypto::Gcm> gcm_;
};

// ---------------------------------------------------------------------------
// Writer

class GcmFilter final : public EncryptFilter {
 public:
  GcmFilter(StreamVersion version, std::string_view magic, const Nonce& nonce)
      : magic_(magic),
        nonce_(nonce),
        version_(version),
        out_(std::make_unique<unsigned char[]>(kRecordHeader + kChunkSize + kTagSize)) {}

  ~GcmFilter() override {
    kms::wipe(out_.get(), kRecordHeader + kChunkSize + kTagSize);
    kms::wipe(nonce_.data(), nonce_.size());
  }

  Status init(std::string_view key) { return gcm_.init(key); }

  // Magic, version and the first nonce, as three writes so that a failure
  // says which part did not get out.
  Status writeHeader(Writer& out) {
    if (header_written_) return Status();
    if (auto s = out.write(magic_); !s.ok()) return fail(errorf("write magic: %w", s.error()));
    const char v = static_cast<char>(version_);
    if (auto s = out.write(std::string_view(&v, 1)); !s.ok()) return fail(errorf("write version: %w", s.error()));
    if (auto s = out.write(std::string_view(reinterpret_cast<const char*>(nonce_.data()), nonce_.size())); !s.ok()) {
      return fail(errorf("write nonce: %w", s.error()));
    }
    header_written_ = true;
    return Status();
  }

  Status process(std::string_view data, Writer& out) override {
    if (err_) return *err_;
    if (closed_) return Error("write on closed gcmWriter");
    PLM_TRY(writeHeader(out));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      if (buffered_ == 0 && left >= kChunkSize) {
        // A whole chunk straight from the caller's bytes: no copy into buf.
        plaintext_len_ += kChunkSize;
        PLM_TRY(emit(out, p, kChunkSize));
        p += kChunkSize;
        left -= kChunkSize;
        continue;
      }
      const size_t k = std::min(left, kChunkSize - buffered_);
      std::memcpy(out_.get() + kRecordHeader + buffered_, p, k);
      buffered_ += k;
      plaintext_len_ += k;
      p += k;
      left -= k;
      if (buffered_ == kChunkSize) PLM_TRY(flushChunk(out));
    }
    return Status();
  }

  Status finish(Writer& out) override {
    if (closed_) return Status();
    closed_ = true;
    if (err_) return *err_;
    PLM_TRY(writeHeader(out));
    PLM_TRY(flushChunk(out));
    if (version_ == StreamVersion::V3) return writeTrailer(out);
    return Status();
  }

  uint64_t chunks() const override { return chunk_count_; }

 private:
  Status flushChunk(Writer& out) {
    if (buffered_ == 0) return Status();
    const size_t n = buffered_;
    buffered_ = 0;
    return emit(out, out_.get() + kRecordHeader, n);
  }

  // Seals `n` plaintext bytes at `in` and writes the record as one piece.
  // A stream into memory has the record sealed where it stays, in room
  // that is not zeroed first: growing the string that way costs less than
  // copying each sealed chunk out of the record buffer.
  Status emit(Writer& out, const unsigned char* in, size_t n) {
    const size_t len = kRecordHeader + n + kTagSize;
    if (auto* mem = dynamic_cast<platform::io::StringWriter*>(&out); mem != nullptr) {
      std::string& s = mem->str();
      const size_t at = s.size();
      auto* rec = reinterpret_cast<unsigned char*>(detail::grow_for_overwrite(s, len));
      put_be32(rec, static_cast<uint32_t>(n + kTagSize));
      if (auto st = gcm_.seal(nonce_, in, n, rec + kRecordHeader); !st.ok()) {
        s.resize(at);
        return fail(std::move(st).error());
      }
    } else {
      unsigned char* rec = out_.get();
      put_be32(rec, static_cast<uint32_t>(n + kTagSize));
      if (auto st = gcm_.seal(nonce_, in, n, rec + kRecordHeader); !st.ok()) return fail(std::move(st).error());
      if (auto st = out.write(std::string_view(reinterpret_cast<const char*>(rec), len)); !st.ok()) {
        return fail(std::move(st).error());
      }
    }
    ++chunk_count_;
    increment(nonce_);
    return Status();
  }

  Status writeTrailer(Writer& out) {
    unsigned char rec[kRecordHeader + kSealedTrailer] = {};
    unsigned char counts[16];
    put_be64(counts, chunk_count_);
    put_be64(counts + 8, plaintext_len_);
    if (auto s = gcm_.seal(nonce_, counts, sizeof counts, rec + kRecordHeader); !s.ok()) {
      return fail(std::move(s).error());
    }
    auto s = out.write(std::string_view(reinterpret_cast<const char*>(rec), sizeof rec));
    if (!s.ok()) return fail(std::move(s).error());
    increment(nonce_);
    return Status();
  }

  Status fail(Error e) {
    err_ = e;
    return e;
  }

  Gcm gcm_;
  std::string_view magic_;
  Nonce nonce_;
  StreamVersion version_;
  std::unique_ptr<unsigned char[]> out_;  // record: length, then plaintext sealed in place
  size_t buffered_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  uint64_t chunk_count_ = 0;
  uint64_t plaintext_len_ = 0;
};

Result<std::unique_ptr<GcmFilter>> newGcmFilter(std::string_view key, StreamVersion version, std::string_view magic,
                                                const std::optional<Nonce>& nonce) {
  PLM_TRY(check_key(key));
  Nonce n{};
  if (nonce) {
    n = *nonce;
  } else if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) {
    return errorf("generate nonce: %w", platform::crypto::openssl_error("random source failed"));
  }
  auto f = std::make_unique<GcmFilter>(version, magic, n);
  PLM_TRY(f->init(key));
  return f;
}

// ---------------------------------------------------------------------------
// Readers

class GcmReader final : public Reader {
 public:
  GcmReader(Source src, StreamVersion version, const Nonce& nonce)
      : src_(std::move(src)),
        version_(version),
        nonce_(nonce),
        chunk_(std::make_unique<unsigned char[]>(kMaxSealedChunk)) {}

  ~GcmReader() override { kms::wipe(chunk_.get(), kMaxSealedChunk); }

  Status init(std::string_view key) { return gcm_.init(key); }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    while (pos_ == len_) {
      if (err_) return *err_;
      if (done_) return size_t{0};
      // A caller that can take a whole chunk gets it read and opened in its
      // own buffer, saving a copy; the count is returned only once the
      // chunk has authenticated.
      auto direct = nextChunk(reinterpret_cast<unsigned char*>(buf), n);
      if (!direct.ok()) {
        err_ = std::move(direct).error();
      } else if (*direct > 0) {
        return *direct;
      }
    }
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(buf, chunk_.get() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // Reads from the source, never through its look-ahead buffer, until `n`
  // bytes are at `p` or the source ends; `got` counts what arrived, also
  // when the source fails.
  Status fill(unsigned char* p, size_t n, size_t& got) {
    got = 0;
    while (got < n) {
      PLM_ASSIGN_OR_RETURN(size_t k, src_.src->read_unbuffered(reinterpret_cast<char*>(p + got), n - got));
      if (k == 0) break;
      got += k;
    }
    return Status();
  }

  // Why a record ended after `got` of its bytes: the end of the source
  // before it, or inside it.
  static Error cut_short(size_t got) { return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF); }

  // Reads and opens the next chunk: in `out` when its plaintext fits in
  // `cap` bytes (returning its length), else in chunk_ (between pos_ and
  // len_, returning 0).
  Result<size_t> nextChunk(unsigned char* out, size_t cap) {
    pos_ = len_ = 0;
    // The record's length, of which the last read may have brought a part.
    unsigned char lenbuf[kRecordHeader];
    std::memcpy(lenbuf, ahead_, ahead_n_);
    size_t got = ahead_n_, more = 0;
    ahead_n_ = 0;
    Status st = fill(lenbuf + got, kRecordHeader - got, more);
    got += more;
    if (!st.ok()) return errorf("read chunk length: %w", st.error());
    if (got == 0) {
      if (version_ == StreamVersion::V2) {
        done_ = true;
        return size_t{0};
      }
      return errorf("truncated backup: end-of-stream trailer missing (dropped %d+ trailing chunks)", 1);
    }
    if (got < kRecordHeader) return errorf("read chunk length: %w", cut_short(got));
    const uint32_t l = get_be32(lenbuf);
    if (l == 0 && version_ == StreamVersion::V3) {
      PLM_TRY(readTrailer());
      return size_t{0};
    }
    if (l == 0 || l > kMaxSealedChunk) return errorf("invalid chunk length: %d (max %d)", l, kMaxSealedChunk);

    // The ciphertext goes straight into the buffer it is opened in. The
    // tag follows, read together with as much of the next record's length
    // as the source has at hand (never waiting for it).
    const size_t ct = l > kTagSize ? l - kTagSize : 0;
    const size_t tag = l - ct;  // kTagSize, unless the record is too short for one
    unsigned char* dst = cap >= ct ? out : chunk_.get();
    size_t got_ct = 0, got_tail = 0;
    st = fill(dst, ct, got_ct);
    while (st.ok() && got_ct == ct && got_tail < tag) {
      auto k = src_.src->read_unbuffered(reinterpret_cast<char*>(tail_ + got_tail), tag + kRecordHeader - got_tail);
      if (!k.ok()) {
        st = std::move(k).error();
      } else if (*k == 0) {
        break;
      } else {
        got_tail += *k;
      }
    }
    if (!st.ok()) return errorf("read ciphertext: %w", st.error());
    if (got_ct < ct || got_tail < tag) return errorf("read ciphertext: %w", cut_short(got_ct + got_tail));
    ahead_n_ = got_tail - tag;
    std::memcpy(ahead_, tail_ + tag, ahead_n_);

    if (auto s = gcm_.open(nonce_, dst, ct, tail_, tag); !s.ok()) {
      return errorf("authentication failed (wrong key or tampered backup): %w", s.error());
    }
    ++chunks_;
    bytes_ += ct;
    increment(nonce_);
    if (dst == out) return ct;
    len_ = ct;
    return size_t{0};
  }

  Status readTrailer() {
    unsigned char sealed[kSealedTrailer];
    size_t got = 0;
    if (auto s = fill(sealed, sizeof sealed, got); !s.ok()) {
      return errorf("truncated backup: incomplete trailer: %w", s.error());
    }
    if (got < sizeof sealed) return errorf("truncated backup: incomplete trailer: %w", cut_short(got));
    const size_t counts = sizeof sealed - kTagSize;
    if (auto s = gcm_.open(nonce_, sealed, counts, sealed + counts, kTagSize); !s.ok()) {
      return errorf("authentication failed on trailer (wrong key or tampered backup): %w", s.error());
    }
    increment(nonce_);
    const uint64_t want_chunks = get_be64(sealed);
    const uint64_t want_bytes = get_be64(sealed + 8);
    if (want_chunks != chunks_ || want_bytes != bytes_) {
      return errorf("truncated backup: trailer mismatch (chunks got=%d want=%d, bytes got=%d want=%d)", want_chunks,
                    chunks_, want_bytes, bytes_);
    }
    done_ = true;
    return Status();
  }

  Source src_;
  Gcm gcm_;
  StreamVersion version_;
  Nonce nonce_;
  std::unique_ptr<unsigned char[]> chunk_;             // one chunk for small reads, opened in place
  unsigned char tail_[kTagSize + kRecordHeader] = {};  // a tag, then what came of the next length
  unsigned char ahead_[kRecordHeader] = {};            // the part of the next length already read
  size_t ahead_n_ = 0;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t chunks_ = 0;
  uint64_t bytes_ = 0;
  bool done_ = false;
  std::optional<Error> err_;
};

class CtrReader final : public Reader {
 public:
  explicit CtrReader(Source src) : src_(std::move(src)) {}
  ~CtrReader() override { EVP_CIPHER_CTX_free(ctx_); }

  Status init(std::string_view key, const unsigned char* iv) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || EVP_DecryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr,
                                              reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
      return errorf("create cipher: %w", platform::crypto::openssl_error("cannot create AES-256-CTR cipher"));
    }
    return Status();
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (err_) return *err_;
    n = std::min<size_t>(n, 1 << 30);
    auto k = src_.src->read(buf, n);
    if (!k.ok()) {
      err_ = k.error();
      return k;
    }
    int out = 0;
    auto* p = reinterpret_cast<unsigned char*>(buf);
    if (*k > 0 && EVP_DecryptUpdate(ctx_, p, &out, p, static_cast<int>(*k)) != 1) {
      err_ = errorf("decrypt: %w", platform::crypto::openssl_error("AES-CTR failed"));
      return *err_;
    }
    return k;
  }

 private:
  Source src_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::optional<Error> err_;
};

Result<std::unique_ptr<Reader>> newGcmReader(Source src, std::string_view key, StreamVersion version) {
  const char* name = version == StreamVersion::V2 ? "v2" : "v3";
  char header[kStreamHeaderSize];
  if (auto s = read_exact(*src.src, header, sizeof header); !s.ok()) {
    return errorf("read %s header: %w", name, s.error());
  }
  const auto sub = static_cast<unsigned char>(header[6]);
  if (sub != static_cast<unsigned char>(version)) return errorf("unsupported %s subversion: 0x%02x", name, sub);
  Nonce nonce;
  std::memcpy(nonce.data(), header + 7, kNonceSize);
  auto r = std::make_unique<GcmReader>(std::move(src), version, nonce);
  PLM_TRY(r->init(key));
  return std::unique_ptr<Reader>(std::move(r));
}

}  // namespace

Result<int64_t> EncryptedSizeV2(int64_t n) {
  if (n < 0) return Error("plaintext size must be non-negative");
  const int64_t chunks = n / static_cast<int64_t>(kChunkSize) + (n % static_cast<int64_t>(kChunkSize) != 0);
  return n + chunks * static_cast<int64_t>(kRecordHeader + kTagSize) + static_cast<int64_t>(kStreamHeaderSize);
}

Result<int64_t> EncryptedSizeV3(int64_t n) {
  PLM_ASSIGN_OR_RETURN(int64_t v2, EncryptedSizeV2(n));
  return v2 + static_cast<int64_t>(kTrailerSize);
}

Result<int64_t> EncryptedSize(int64_t n, StreamVersion version) {
  return version == StreamVersion::V3 ? EncryptedSizeV3(n) : EncryptedSizeV2(n);
}

namespace detail {

Result<std::unique_ptr<EncryptFilter>> newEncryptFilter(std::string_view key, StreamVersion version,
                                                        std::string_view magic, const std::optional<Nonce>& nonce) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<GcmFilter> f, newGcmFilter(key, version, magic, nonce));
  return std::unique_ptr<EncryptFilter>(std::move(f));
}

Result<std::unique_ptr<Writer>> newEncryptWriter(Writer& dst, std::string_view key, StreamVersion version,
                                                 std::string_view magic, const std::optional<Nonce>& nonce) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<GcmFilter> f, newGcmFilter(key, version, magic, nonce));
  PLM_TRY(f->writeHeader(dst));
  return std::unique_ptr<Writer>(std::make_unique<platform::io::FilterWriter>(std::move(f), dst));
}

Source buffered(Reader& src) {
  if (auto* b = dynamic_cast<BufferedSource*>(&src); b != nullptr && b->buffer_size() >= BufferedSource::kDefaultSize) {
    return Source{nullptr, b};
  }
  Source s;
  s.owned = std::make_unique<BufferedSource>(src);
  s.src = s.owned.get();
  return s;
}

Result<std::unique_ptr<Reader>> newDecryptReaderV2(Source src, std::string_view key) {
  return newGcmReader(std::move(src), key, StreamVersion::V2);
}

Result<std::unique_ptr<Reader>> newDecryptReaderV3(Source src, std::string_view key) {
  return newGcmReader(std::move(src), key, StreamVersion::V3);
}

Result<std::unique_ptr<Reader>> newDecryptReaderV1(Source src, std::string_view key) {
  unsigned char iv[16];
  if (auto s = read_exact(*src.src, reinterpret_cast<char*>(iv), sizeof iv); !s.ok()) {
    return errorf("read v1 iv: %w", s.error());
  }
  auto r = std::make_unique<CtrReader>(std::move(src));
  PLM_TRY(r->init(key, iv));
  return std::unique_ptr<Reader>(std::move(r));
}

Result<std::unique_ptr<Reader>> chooseDecryptReader(Source src, std::string_view key, DecryptOptions opts) {
  PLM_TRY(check_key(key));
  auto head = src.src->peek(detail::kMagicV2.size());
  if (!head.ok()) return errorf("peek format magic: %w", head.error());
  if (head->size() < detail::kMagicV2.size()) {
    return errorf("payload too short to be a pellomar backup: %w", Error(ErrEOF));
  }
  if (*head == kMagicV3) return newDecryptReaderV3(std::move(src), key);
  if (*head == kMagicV2) return newDecryptReaderV2(std::move(src), key);
  if (head->substr(0, kEnvelopeMagic.size()) == kEnvelopeMagic) {
    // Without a provider the envelope cannot be opened; say so instead of
    // decrypting its header as if it were a version 1 stream.
    PLM_ASSIGN_OR_RETURN(EnvelopeKey ek, readEnvelopeHeader(*src.src));
    return errorf("backup is KMS-envelope-encrypted (provider %q) but no KMS provider is configured", ek.Provider);
  }
  if (!opts.allow_legacy_v1) return Error(ErrUnknownFormat);
  return newDecryptReaderV1(std::move(src), key);
}

}  // namespace detail

Result<std::unique_ptr<EncryptFilter>> NewEncryptFilter(std::string_view key, StreamVersion version) {
  return detail::newEncryptFilter(key, version, magic_of(version));
}

Result<std::unique_ptr<Writer>> NewEncryptWriter(Writer& dst, std::string_view key, StreamVersion version) {
  return detail::newEncryptWriter(dst, key, version, magic_of(version));
}

Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& src, std::string_view key, DecryptOptions opts) {
  PLM_TRY(check_key(key));
  return detail::chooseDecryptReader(detail::buffered(src), key, opts);
}

}  // namespace pellomar::crypto
