// The KMS envelope: a short header in front of a version 3 encrypted stream
// that is sealed under a per-artifact random data key (DEK). The header names
// the provider, the id of the key that wrapped the DEK and the wrapped DEK:
//
//   "PCENV" | 0x01 | N (1 byte) | provider name | K (2 bytes BE) | key id |
//   W (2 bytes BE) | wrapped DEK | version 3 stream under the DEK
//
// Reading needs the same kind of provider to unwrap the DEK. Once the magic
// "PCENV" has been seen there is no fallback to the pre-shared key.
//
// Thread safety: GenerateEnvelopeKey may run in several workers at once (the
// provider must allow it). An EnvelopeKey belongs to one artifact and is not
// changed after it is made; writers and readers are for one user at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/crypto/kms/provider.hpp"
#include "internal/crypto/kms/secret.hpp"
#include "internal/crypto/stream.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/io/buffered_source.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::crypto {

inline constexpr std::string_view kEnvelopeMagic{"PCENV"};

struct EnvelopeKey {
  std::string Provider;
  std::string KeyID;
  std::string WrappedDEK;
  kms::SecretBytes plaintextDEK;  // 32 bytes; never written anywhere

  // 11 + N + K + W.
  int64_t HeaderSize() const;
  // EncryptedSizeV3(n) plus the header.
  Result<int64_t> StoredSize(int64_t n) const;
  Status writeHeader(Writer& dst) const;
};

// A fresh DEK from `provider`, checked for the sizes the header can carry.
Result<EnvelopeKey> GenerateEnvelopeKey(const Context& ctx, kms::Provider* provider);

// Writes the header, then returns the version 3 stream writer under the DEK
// (whatever version pre-shared-key streams are written in).
Result<std::unique_ptr<Writer>> NewEnvelopeWriter(Writer& dst, const EnvelopeKey* key);

// Reads an envelope through `provider` or, when the source does not begin
// with "PCENV", a plain stream with the pre-shared key `psk` (which may be
// empty, failing on its length then). `provider` may be null: an envelope
// then fails with a message naming the provider it needs.
Result<std::unique_ptr<Reader>> NewDecryptReaderWithKMS(Reader& src, std::string_view psk, kms::Provider* provider,
                                                        DecryptOptions opts = {});

// The envelope header without the DEK; the source is left at the stream.
Result<EnvelopeKey> readEnvelopeHeader(platform::io::BufferedSource& src);

}  // namespace pellomar::crypto
