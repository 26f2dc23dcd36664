// The console's encryption at rest: every artifact it stores may be wrapped
// once more, above the agent's own encryption, in a PMCE1 stream under a
// data key of its own; the data key is wrapped by a KeyProvider and kept
// beside the artifact in a Metadata block.
//
// PMCE1 (integers unsigned, big-endian):
//   "PMCE1", version byte 1, chunk size (4 bytes, 1 MiB as written,
//   1..64 MiB accepted), nonce base (8 bytes), then chunk records, each a
//   4-byte length L and the AES-256-GCM seal of one plaintext chunk (L is
//   the plaintext length + 16), then a length of 0 that ends the stream.
//   Chunk i is sealed under the nonce (i as 4 bytes, nonce base), so
//   reordered, dropped or altered chunks fail; a stream cut before its end
//   marker fails on the missing length. Only the last chunk may be short
//   and none is empty: an empty plaintext is 22 bytes.
//
// Both directions stream, holding one chunk: EncryptFilter is the writing
// stage of a pipeline, NewDecryptReader the reading one; Encrypt and
// DecryptStream drive them between a Reader and a Writer. A reader refuses
// a record longer than the header's chunk size + 16 before reading it, so a
// damaged length cannot make it allocate or wait for more.
//
// The metadata block holds no secret. Nothing here keeps state between
// calls; an Envelope, filter or reader belongs to one stream and one
// thread at a time. Providers may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/crypto/kms/secret.hpp"
#include "internal/kms/provider.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::kms {

using crypto::kms::SecretBytes;

inline constexpr std::string_view kMagic = "PMCE1";
inline constexpr uint8_t kStreamVersion = 1;
inline constexpr uint32_t kChunkSize = 1 << 20;
inline constexpr uint32_t kMaxChunkSize = 64 << 20;
inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kNonceBaseSize = 8;
inline constexpr size_t kHeaderSize = 18;

struct Metadata {
  int64_t Version = 1;
  std::string KeyID;
  int64_t KeyVersion = 0;
  std::string WrappedDEK;  // standard base64 of the provider's wrapped key
};

// {"version":..,"key_id":..,"key_version":..,"wrapped_dek":..}, compact.
std::string MarshalMetadata(const Metadata& m);
// Unknown keys are ignored; the version must be 1.
Result<Metadata> UnmarshalMetadata(std::string_view text);

Result<SecretBytes> NewDataKey();
// `provider` may be null (refused).
Result<Metadata> WrapDataKey(const Context& ctx, KeyProvider* provider, std::string_view dataKey,
                             std::string_view keyID, int64_t keyVersion);
Result<SecretBytes> UnwrapDataKey(const Context& ctx, KeyProvider* provider, const Metadata* metadata);

struct Envelope {
  SecretBytes DataKey;
  Metadata Meta;
  std::array<unsigned char, kNonceBaseSize> NonceBase{};

  // Writes the whole PMCE1 stream of `plaintext` to `out` (not closed).
  // The context does not interrupt it; a failing reader or writer does.
  Status Encrypt(const Context& ctx, Reader& plaintext, Writer& out) const;
};

Result<Envelope> NewEnvelope(const Context& ctx, KeyProvider* provider, std::string_view keyID, int64_t keyVersion);

// The writing stage: its output is the whole stream, header first (at the
// latest by finish(), so an empty input still gives 22 bytes).
Result<std::unique_ptr<platform::io::Filter>> NewEncryptFilter(const Envelope& env);

// The plaintext of the PMCE1 stream in `src` (which must outlive it) under
// a 32-byte data key. The header is read at the first read(); a chunk's
// plaintext is released only after it authenticated, and after a failure
// every later read returns the same error.
Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& src, std::string_view dataKey);

// Random access to a whole PMCE1 stream read by offset (a stored file):
// since only the last chunk may be short, the plaintext's size follows from
// the stream's size and its chunk size, and a range is decrypted from the
// chunk that holds its first byte. open() reads the header and checks that
// the stream's size, its last record's length and its end marker agree, so
// a cut or padded stream fails before a byte is given out; each chunk is
// authenticated under its own index before any of its bytes are. After a
// failure the bytes already given out are all that may be trusted: the
// caller must not present them as whole. One reader at a time.
class SealedView {
 public:
  // Fills exactly `n` bytes at `offset` of the stream, or fails.
  using ReadAt = std::function<Status(char* buf, size_t n, uint64_t offset)>;

  // What the header says of the chunks; read by open and plainSize.
  struct Layout {
    std::array<unsigned char, kNonceBaseSize> base{};
    uint64_t chunkSize = 0;
    uint64_t chunks = 0;
    uint64_t lastSize = 0;  // plaintext bytes of the last chunk
  };

  static Result<SealedView> open(ReadAt readAt, uint64_t streamSize, std::string_view dataKey);
  // The plaintext size of a stored stream whose layout fits `streamSize`,
  // without its key: nothing is decrypted.
  static Result<uint64_t> plainSize(const ReadAt& readAt, uint64_t streamSize);
  SealedView(SealedView&&) noexcept;
  SealedView& operator=(SealedView&&) noexcept;
  ~SealedView();

  uint64_t size() const { return plainSize_; }
  // Hands the plaintext bytes [first, first + length) to `out`, one
  // authenticated chunk at a time; the range must lie within size().
  Status copyRange(uint64_t first, uint64_t length, const std::function<Status(std::string_view)>& out);

 private:
  SealedView() = default;
  struct State;
  std::unique_ptr<State> st_;
  uint64_t plainSize_ = 0;
};

// NewEnvelope, then Encrypt; the caller keeps the Metadata beside the
// stream.
Result<Metadata> EncryptStream(const Context& ctx, KeyProvider* provider, std::string_view keyID, int64_t keyVersion,
                               Reader& plaintext, Writer& out);
// Unwraps the data key and writes the stream's plaintext to `out`; what was
// written before a failure stays there.
Status DecryptStream(const Context& ctx, KeyProvider* provider, const Metadata& metadata, Reader& stream, Writer& out);

// Encrypts `plaintext` into memory and decrypts it again: the probe of a
// provider. `metadata`, when given, receives the block once encryption
// succeeded (also when decryption then fails).
Result<std::string> Roundtrip(const Context& ctx, KeyProvider* provider, std::string_view keyID, int64_t keyVersion,
                              std::string_view plaintext, Metadata* metadata = nullptr);

}  // namespace pellomar::kms
