// The encrypted backup stream: what the agent uploads or writes to storage in
// place of a plaintext dump, base backup, WAL segment or binlog file.
//
// Version 2 and 3 streams are a 19-byte header ("PCGCM" + 0x00 or 0x03, the
// version byte, a fresh random 12-byte nonce) followed by chunk records: a
// 4-byte big-endian length L and the AES-256-GCM seal (ciphertext + 16-byte
// tag) of one plaintext chunk of exactly 64 KiB (only the last may be
// shorter). Each chunk is sealed under the nonce that follows the previous
// one (the nonce is a 96-bit big-endian counter), so dropped, duplicated or
// reordered chunks fail authentication. Version 3 ends with a trailer: a zero
// length and the seal of the chunk count and plaintext byte count, so a
// stream cut at a chunk boundary is detected too; version 2 cannot tell.
// Version 1 (AES-256-CTR without authentication) is read only, and only when
// the caller asks for it.
//
// Encryption is a filter (EncryptFilter), so that it can be one stage of a
// pipeline; NewEncryptWriter drives the same filter as a Writer. Either holds
// one chunk of plaintext. The reader reads each chunk's ciphertext straight
// into the buffer it is opened in: the caller's, when that can take the
// whole chunk, else one chunk of its own; only the first bytes of a stream
// pass through the 4 KiB look-ahead that tells the formats apart.
// A reader releases a chunk's plaintext only after the chunk has
// authenticated; after a failure every later read returns the same
// error. Any read error means the whole artifact is bad, even if plaintext
// came before it.
//
// The key is always 32 bytes. Writers and readers refer to (and never close)
// the Writer or Reader they wrap, which must outlive them. None of the
// objects is safe for concurrent use; separate objects are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::crypto {

enum class StreamVersion : uint8_t { V2 = 2, V3 = 3 };

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kStreamHeaderSize = 19;
inline constexpr size_t kTrailerSize = 36;
// Largest chunk record length a reader accepts (a writer never exceeds 65552).
inline constexpr uint32_t kMaxSealedChunk = 65600;

// A stream whose first bytes match no known format, read without permission
// to take it for a legacy version 1 artifact.
inline constexpr Sentinel ErrUnknownFormat{
    "unknown backup format: not a version 2 or 3 stream (legacy version 1 must be requested explicitly)"};
// The cause of every failed AES-GCM open.
inline constexpr Sentinel ErrMessageAuthFailed{"message authentication failed"};

// Exact stored sizes for a plaintext of n bytes.
Result<int64_t> EncryptedSizeV2(int64_t n);
Result<int64_t> EncryptedSizeV3(int64_t n);
Result<int64_t> EncryptedSize(int64_t n, StreamVersion version);

// The encrypting stage: its output is the whole stream, the header written
// before the first chunk (at the latest by finish(), so an empty input still
// gives a valid stream). Whole chunks of the input are sealed straight from
// the caller's bytes; only a partial chunk is copied, once. Into a
// StringWriter each record is sealed in place at the string's end, not in
// a buffer of the filter's own and then copied. After a failed write of
// its output the filter keeps that error for good.
class EncryptFilter : public platform::io::Filter {
 public:
  // Chunk records sealed so far, the version 3 trailer not counted.
  virtual uint64_t chunks() const = 0;
};

Result<std::unique_ptr<EncryptFilter>> NewEncryptFilter(std::string_view key, StreamVersion version);

// Writes the header to `dst` at once and returns the stream writer (the
// encrypting filter into `dst`). close() must be called to finish the
// stream; it does not close `dst`.
Result<std::unique_ptr<Writer>> NewEncryptWriter(Writer& dst, std::string_view key, StreamVersion version);

struct DecryptOptions {
  // Take a stream that matches no magic for a version 1 artifact. Version 1
  // carries no header and no authentication: a wrong key or a corrupt
  // artifact yields wrong bytes without any error.
  bool allow_legacy_v1 = false;
};

// Chooses the version by the first 6 bytes. An envelope ("PCENV") fails here
// with a message naming its provider: it needs NewDecryptReaderWithKMS.
Result<std::unique_ptr<Reader>> NewDecryptReader(Reader& src, std::string_view key, DecryptOptions opts = {});

}  // namespace pellomar::crypto
