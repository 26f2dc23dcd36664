/*
 * Seals an artifact under its own data key, stored wrapped in a header before a version 3 stream,
 * and opens such artifacts again. Writing runs from GenerateEnvelopeKey to NewEnvelopeWriter,
 * which sends the header out before any stream byte. GenerateEnvelopeKey checks the field lengths,
 * so writeHeader can narrow them without checks of its own. Reading starts in
 * NewDecryptReaderWithKMS, which peeks at the magic and passes the unconsumed source either to the
 * envelope path or to the pre-shared-key reader.
 */
#include "internal/crypto/envelope.hpp"

#include "internal/crypto/stream_internal.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/buffered_source.hpp"

namespace pellomar::crypto {
namespace {

using platform::io::BufferedSource;
using platform::io::read_exact;

// readEnvelopeHeader accepts exactly this value, so raising it alone makes existing artifacts
// unreadable.
constexpr unsigned char kEnvelopeVersion = 1;
constexpr size_t kMaxField16 = 65535;
constexpr size_t kMaxName = 255;

// `out` takes its full size before the read, so after a failure its length says nothing about how
// much arrived.
Status read_bytes(BufferedSource& src, std::string& out, size_t n) {
  out.assign(n, '\0');
  return read_exact(src, out.data(), n);
}

Result<size_t> read_be16(BufferedSource& src) {
  unsigned char b[2];
  PLM_TRY(read_exact(src, reinterpret_cast<char*>(b), 2));
  // The high byte is widened before the shift: 0x00 0x3c gives 60, 0x01 0x02 gives 258.
  return size_t{b[0]} << 8 | b[1];
}

// The length comes from the input, but two bytes cap it at 65535 and so bound the allocation made
// before the data is seen.
Status read_field16(BufferedSource& src, const char* what, std::string& out) {
  auto n = read_be16(src);
  if (!n.ok()) return errorf("read %s length: %w", what, n.error());
  if (auto s = read_bytes(src, out, *n); !s.ok()) return errorf("read %s: %w", what, s.error());
  return Status();
}

Result<std::unique_ptr<Reader>> newEnvelopeReader(detail::Source src, kms::Provider* provider) {
  // The header is read before the provider is checked, so that the error can name the provider the
  // backup needs.
  PLM_ASSIGN_OR_RETURN(EnvelopeKey ek, readEnvelopeHeader(*src.src));
  if (provider == nullptr) {
    return errorf("backup is KMS-envelope-encrypted (provider %q) but no KMS provider is configured", ek.Provider);
  }
  const std::string configured = provider->Name();
  // Comparing names first keeps a wrapped key from being sent to a provider of another kind.
  if (configured != ek.Provider) {
    return errorf("envelope provider mismatch: backup=%q configured=%q", ek.Provider, configured);
  }
  // The caller cannot cancel the unwrap; a remote provider bounds it itself.
  auto dek = provider->DecryptDataKey(Context::background(), ek.KeyID, ek.WrappedDEK);
  if (!dek.ok()) return errorf("unwrap data key (keyID %q): %w", ek.KeyID, dek.error());
  if (dek->size() != kKeySize) return errorf("unwrapped DEK has invalid length %d", dek->size());
  return detail::newDecryptReaderV3(std::move(src), dek->view());
}

}  // namespace

int64_t EnvelopeKey::HeaderSize() const {
  // 11 is the magic (5), the version (1), the name length (1) and two two-byte lengths (4). With a
  // 5-byte name, a 22-byte key id and a 60-byte wrapped DEK the header takes 98 bytes.
  return static_cast<int64_t>(11 + Provider.size() + KeyID.size() + WrappedDEK.size());
}

Result<int64_t> EnvelopeKey::StoredSize(int64_t n) const {
  PLM_ASSIGN_OR_RETURN(int64_t s, EncryptedSizeV3(n));
  return s + HeaderSize();
}

Status EnvelopeKey::writeHeader(Writer& dst) const {
  auto be16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  const char version = static_cast<char>(kEnvelopeVersion);
  const char name_len = static_cast<char>(Provider.size());
  const std::string key_len = be16(KeyID.size());
  const std::string wrapped_len = be16(WrappedDEK.size());
  // The views borrow from the locals above, which therefore must be named variables that live
  // until the loop ends.
  const std::string_view fields[] = {kEnvelopeMagic,
                                     std::string_view(&version, 1),
                                     std::string_view(&name_len, 1),
                                     Provider,
                                     key_len,
                                     KeyID,
                                     wrapped_len,
                                     WrappedDEK};
  // Each field is a separate write, and the first failure stops the rest, so `dst` may be left
  // with part of a header.
  for (std::string_view f : fields) {
    if (auto s = dst.write(f); !s.ok()) return errorf("write envelope header: %w", s.error());
  }
  return Status();
}

Result<EnvelopeKey> GenerateEnvelopeKey(const Context& ctx, kms::Provider* provider) {
  if (provider == nullptr) return Error("nil kms provider");
  const std::string name = provider->Name();
  auto dk = provider->GenerateDataKey(ctx);
  if (!dk.ok()) return errorf("generate data key via %q: %w", name, dk.error());
  if (dk->dek.size() != kKeySize) {
    return errorf("kms provider %q returned DEK of %d bytes (want %d)", name, dk->dek.size(), kKeySize);
  }
  if (dk->key_id.empty()) return errorf("kms provider %q returned empty keyID", name);
  // The header holds the key id behind a two-byte length; a longer one would
  // be written with a wrong length and make the artifact unreadable.
  if (dk->key_id.size() > kMaxField16) {
    return errorf("kms provider %q returned keyID of %d bytes (max %d)", name, dk->key_id.size(), kMaxField16);
  }
  if (dk->wrapped.empty() || dk->wrapped.size() > kMaxField16) {
    return errorf("kms provider %q returned invalid wrapped DEK length %d", name, dk->wrapped.size());
  }
  // The name's length has one byte in the header: 255 still fits, while 256 would be written as 0.
  if (name.empty() || name.size() > kMaxName) return errorf("kms provider name has invalid length %d", name.size());
  return EnvelopeKey{name, std::move(dk->key_id), std::move(dk->wrapped), std::move(dk->dek)};
}

Result<std::unique_ptr<Writer>> NewEnvelopeWriter(Writer& dst, const EnvelopeKey* key) {
  if (key == nullptr) return Error("nil envelope key");
  PLM_TRY(key->writeHeader(dst));
  return detail::newEncryptWriter(dst, key->plaintextDEK.view(), StreamVersion::V3, detail::kMagicV3);
}

Result<EnvelopeKey> readEnvelopeHeader(BufferedSource& src) {
  EnvelopeKey ek;
  std::string magic;
  if (auto s = read_bytes(src, magic, kEnvelopeMagic.size()); !s.ok()) {
    return errorf("read envelope magic: %w", s.error());
  }
  if (magic != kEnvelopeMagic) return Error("not an envelope backup (bad magic)");
  char version = 0;
  if (auto s = read_exact(src, &version, 1); !s.ok()) return errorf("read envelope version: %w", s.error());
  if (static_cast<unsigned char>(version) != kEnvelopeVersion) {
    return errorf("unsupported envelope version %d", static_cast<unsigned char>(version));
  }
  char name_len = 0;
  if (auto s = read_exact(src, &name_len, 1); !s.ok()) return errorf("read provider length: %w", s.error());
  // The cast matters where char is signed: a length byte of 200 would otherwise turn negative and
  // become a huge size.
  if (auto s = read_bytes(src, ek.Provider, static_cast<unsigned char>(name_len)); !s.ok()) {
    return errorf("read provider: %w", s.error());
  }
  PLM_TRY(read_field16(src, "keyID", ek.KeyID));
  PLM_TRY(read_field16(src, "wrappedDEK", ek.WrappedDEK));
  return ek;
}

Result<std::unique_ptr<Reader>> NewDecryptReaderWithKMS(Reader& src, std::string_view psk, kms::Provider* provider,
                                                        DecryptOptions opts) {
  detail::Source s = detail::buffered(src);
  auto head = s.src->peek(kEnvelopeMagic.size());
  // A failed or short peek is not reported here; the plain reader meets the same source and gives
  // the error. The comparison comes before the move because the peeked view belongs to the
  // source's buffer.
  if (head.ok() && *head == kEnvelopeMagic) return newEnvelopeReader(std::move(s), provider);
  return detail::chooseDecryptReader(std::move(s), psk, opts);
}

}  // namespace pellomar::crypto
