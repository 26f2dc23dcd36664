// Pieces of the encrypted stream shared with the envelope code and tests;
// not for other callers.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/crypto/stream.hpp"
#include "internal/platform/io/buffered_source.hpp"

namespace pellomar::crypto::detail {

inline constexpr std::string_view kMagicV2{"PCGCM\x00", 6};
inline constexpr std::string_view kMagicV3{"PCGCM\x03", 6};

using Nonce = std::array<unsigned char, kNonceSize>;

// The common constructors; `nonce` replaces the random one (tests only).
Result<std::unique_ptr<EncryptFilter>> newEncryptFilter(std::string_view key, StreamVersion version,
                                                        std::string_view magic,
                                                        const std::optional<Nonce>& nonce = std::nullopt);
// The filter into `dst`, its header written at once.
Result<std::unique_ptr<Writer>> newEncryptWriter(Writer& dst, std::string_view key, StreamVersion version,
                                                 std::string_view magic,
                                                 const std::optional<Nonce>& nonce = std::nullopt);

// A BufferedSource of at least the default size: `src` itself when it is one,
// else a new one over it.
struct Source {
  std::unique_ptr<platform::io::BufferedSource> owned;
  platform::io::BufferedSource* src = nullptr;
};
Source buffered(Reader& src);

// Readers positioned at their format's first byte (the v2/v3 header, the v1
// IV). They take ownership of `src.owned`, if any.
Result<std::unique_ptr<Reader>> newDecryptReaderV2(Source src, std::string_view key);
Result<std::unique_ptr<Reader>> newDecryptReaderV3(Source src, std::string_view key);
Result<std::unique_ptr<Reader>> newDecryptReaderV1(Source src, std::string_view key);

// Chooses a reader for a plain (non-envelope) stream after the key check.
Result<std::unique_ptr<Reader>> chooseDecryptReader(Source src, std::string_view key, DecryptOptions opts);

}  // namespace pellomar::crypto::detail
