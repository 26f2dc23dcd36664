#include "internal/crypto/stream.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "internal/crypto/envelope.hpp"
#include "internal/crypto/kms/openssl_error.hpp"
#include "internal/crypto/kms/secret.hpp"
#include "internal/crypto/stream_internal.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/buffered_source.hpp"

namespace pellomar::crypto {

using detail::Nonce;
using detail::Source;
using platform::io::BufferedSource;
using platform::io::ErrEOF;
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

// One AES-256-GCM context, keyed once; each seal or open only sets the nonce.
class Gcm {
 public:
  Gcm() = default;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  ~Gcm() { EVP_CIPHER_CTX_free(ctx_); }  // cleanses the key schedule

  Status init(std::string_view key, bool seal) {
    seal_ = seal ? 1 : 0;
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal_) != 1) {
      return errorf("create cipher: %w", kms::openssl_error("cannot create AES-256 cipher"));
    }
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx_, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, seal_) !=
            1) {
      return errorf("create gcm: %w", kms::openssl_error("cannot set up GCM"));
    }
    return Status();
  }

  // Seals `n` bytes of `in` into `out` (which may equal `in`), the tag after
  // the ciphertext.
  Status seal(const Nonce& nonce, const unsigned char* in, size_t n, unsigned char* out) {
    int len = 0;
    int fin = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), seal_) != 1 ||
        (n > 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) ||
        EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + n) != 1) {
      return errorf("seal chunk: %w", kms::openssl_error("AES-GCM seal failed"));
    }
    return Status();
  }

  // Opens `n` sealed bytes (ciphertext + tag) into `out` (which may equal
  // `sealed`). The n - 16 bytes at `out` are plaintext only when this
  // succeeds; on failure they are wiped.
  Status open(const Nonce& nonce, unsigned char* sealed, size_t n, unsigned char* out) {
    if (n < kTagSize) return Error(ErrMessageAuthFailed);
    const size_t ct = n - kTagSize;
    int len = 0;
    int fin = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), seal_) != 1 ||
        (ct > 0 && EVP_CipherUpdate(ctx_, out, &len, sealed, static_cast<int>(ct)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), sealed + ct) != 1 ||
        EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1) {
      kms::openssl_error("");  // drop whatever the failure queued
      kms::wipe(out, ct);
      return Error(ErrMessageAuthFailed);
    }
    return Status();
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  int seal_ = 1;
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

  Status init(std::string_view key) { return gcm_.init(key, true); }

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

  // Seals `n` plaintext bytes at `in` into the record buffer and writes the
  // record as one piece.
  Status emit(Writer& out, const unsigned char* in, size_t n) {
    unsigned char* rec = out_.get();
    put_be32(rec, static_cast<uint32_t>(n + kTagSize));
    if (auto s = gcm_.seal(nonce_, in, n, rec + kRecordHeader); !s.ok()) return fail(std::move(s).error());
    auto s = out.write(std::string_view(reinterpret_cast<const char*>(rec), kRecordHeader + n + kTagSize));
    if (!s.ok()) return fail(std::move(s).error());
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
    return errorf("generate nonce: %w", kms::openssl_error("random source failed"));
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

  Status init(std::string_view key) { return gcm_.init(key, false); }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    while (pos_ == len_) {
      if (err_) return *err_;
      if (done_) return size_t{0};
      // A caller that can take a whole chunk gets it opened straight into
      // its buffer, saving a copy; the count is returned only once the
      // chunk has authenticated.
      auto s = nextChunk(reinterpret_cast<unsigned char*>(buf), n);
      if (!s.ok()) {
        err_ = std::move(s).error();
      } else if (direct_ > 0) {
        const size_t k = direct_;
        direct_ = 0;
        return k;
      }
    }
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(buf, chunk_.get() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // Reads and opens the next chunk: into `out` when it fits in `cap` bytes
  // (its length then in direct_), else into chunk_ (between pos_ and len_).
  Status nextChunk(unsigned char* out, size_t cap) {
    pos_ = len_ = 0;
    unsigned char lenbuf[kRecordHeader];
    if (auto s = read_exact(*src_.src, reinterpret_cast<char*>(lenbuf), sizeof lenbuf); !s.ok()) {
      if (is(s.error(), ErrEOF)) {
        if (version_ == StreamVersion::V2) {
          done_ = true;
          return Status();
        }
        return errorf("truncated backup: end-of-stream trailer missing (dropped %d+ trailing chunks)", 1);
      }
      return errorf("read chunk length: %w", s.error());
    }
    const uint32_t l = get_be32(lenbuf);
    if (l == 0 && version_ == StreamVersion::V3) return readTrailer();
    if (l == 0 || l > kMaxSealedChunk) return errorf("invalid chunk length: %d (max %d)", l, kMaxSealedChunk);
    if (auto s = read_exact(*src_.src, reinterpret_cast<char*>(chunk_.get()), l); !s.ok()) {
      return errorf("read ciphertext: %w", s.error());
    }
    if (cap < l - kTagSize) out = nullptr;
    if (auto s = gcm_.open(nonce_, chunk_.get(), l, out != nullptr ? out : chunk_.get()); !s.ok()) {
      return errorf("authentication failed (wrong key or tampered backup): %w", s.error());
    }
    const size_t plain = l - kTagSize;
    if (out != nullptr) {
      direct_ = plain;
    } else {
      len_ = plain;
    }
    ++chunks_;
    bytes_ += plain;
    increment(nonce_);
    return Status();
  }

  Status readTrailer() {
    unsigned char sealed[kSealedTrailer];
    if (auto s = read_exact(*src_.src, reinterpret_cast<char*>(sealed), sizeof sealed); !s.ok()) {
      return errorf("truncated backup: incomplete trailer: %w", s.error());
    }
    if (auto s = gcm_.open(nonce_, sealed, sizeof sealed, sealed); !s.ok()) {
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
  std::unique_ptr<unsigned char[]> chunk_;  // one sealed chunk, opened in place
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t direct_ = 0;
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
      return errorf("create cipher: %w", kms::openssl_error("cannot create AES-256-CTR cipher"));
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
      err_ = errorf("decrypt: %w", kms::openssl_error("AES-CTR failed"));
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
