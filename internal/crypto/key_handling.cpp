/*
 * Turns settings into key material and decides how an artifact is encrypted or decrypted.
 * ReadKeySettings collects the values, buildKMSProvider makes a provider from them, and Encryption
 * takes the resulting KMSSetup along with the hex pre-shared key. A null provider in that setup
 * selects the pre-shared key; otherwise each artifact written gets a new data key and an envelope.
 * The pre-shared key is kept as hex and decoded on use, so a malformed one shows up as an error of
 * the call that needs it.
 */
#include "internal/crypto/key_handling.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/crypto/kms/aws_provider.hpp"
#include "internal/crypto/kms/local.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::crypto {
namespace {

using platform::crypto::sha256_hex;
using platform::text::ascii_lower;
using platform::text::hex_digit_value;

// Decodes whole valid pairs from the start; returns the index of the first
// fault (hex.size() when there is none, including a lone trailing digit,
// which the caller judges).
size_t decode_prefix(std::string_view hex, kms::SecretBytes& out) {
  // Sized for the whole input, then cut back on a fault to the pairs decoded so far. "12z4" leaves
  // one byte and returns 2; "1z" leaves none and returns 1.
  out = kms::SecretBytes(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]);
    const int lo = hex_digit_value(hex[i + 1]);
    if (hi < 0) break;
    if (lo < 0) {
      out.truncate(i / 2);
      return i + 1;
    }
    out.data()[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // A loop that ran to its end leaves at most one character, so two or more left over mean the
  // break was taken.
  if (i + 1 < hex.size()) {  // stopped on a bad high digit
    out.truncate(i / 2);
    return i;
  }
  return hex.size();
}

Result<kms::SecretBytes> read_secret_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", path, platform::base::errno_text(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      kms::wipe(buf, sizeof buf);
      kms::wipe(content);
      return errorf("read %s: %s", path, platform::base::errno_text(e));
    }
    if (k == 0) break;
    // Since room is made here, the append below never reallocates. A first read of 4096 bytes
    // reserves at least 8192, enough for the next full read too.
    if (content.size() + static_cast<size_t>(k) > content.capacity()) {
      // Grow by hand so that no abandoned buffer keeps a copy of the key.
      std::string bigger;
      bigger.reserve(2 * (content.size() + static_cast<size_t>(k)));
      bigger.append(content);
      // The old buffer is wiped before the swap, because `bigger` then owns it and frees it at the
      // end of this block.
      kms::wipe(content);
      content.swap(bigger);
    }
    content.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  kms::wipe(buf, sizeof buf);
  // Trimming lets the key file end in a newline, which would otherwise count as a bad hex digit.
  auto secret = kms::SecretBytes::copy_of(platform::text::trim_space(content));
  kms::wipe(content);
  return secret;
}

}  // namespace

// Only the four words below select version 2. An unset, empty or unrecognised value means version
// 3.
StreamVersion WriteVersionFromSetting(const std::optional<std::string>& value) {
  if (!value) return StreamVersion::V3;
  const std::string v = ascii_lower(platform::text::trim_space(*value));
  if (v == "0" || v == "off" || v == "no" || v == "false") return StreamVersion::V2;
  return StreamVersion::V3;
}

KeySettings ReadKeySettings(const EnvLookup& env) {
  auto text = [&](const char* name) { return std::string(platform::text::trim_space(env(name).value_or(""))); };
  // The copy must be made before the wipe, as the trimmed view points into `v`.
  auto secret = [&](const char* name, bool trimmed) {
    std::string v = env(name).value_or("");
    auto s = kms::SecretBytes::copy_of(trimmed ? platform::text::trim_space(v) : std::string_view(v));
    kms::wipe(v);
    return s;
  };
  KeySettings s;
  s.write_version = WriteVersionFromSetting(env("PELLOMAR_ENCRYPT_V3"));
  s.kms_provider = ascii_lower(text("PELLOMAR_KMS_PROVIDER"));
  s.master_key = secret("PELLOMAR_KMS_MASTER_KEY", true);
  s.master_key_file = text("PELLOMAR_KMS_MASTER_KEY_FILE");
  s.region = text("PELLOMAR_KMS_REGION");
  s.key_id = text("PELLOMAR_KMS_KEY_ID");
  s.endpoint = text("PELLOMAR_KMS_ENDPOINT");
  s.access_key = env("AWS_ACCESS_KEY_ID").value_or("");
  // The AWS credentials are taken exactly as given, without the trimming that the master key gets.
  s.secret_key = secret("AWS_SECRET_ACCESS_KEY", false);
  s.session_token = secret("AWS_SESSION_TOKEN", false);
  return s;
}

Result<kms::SecretBytes> DecodeHex(std::string_view hex) {
  kms::SecretBytes out;
  const size_t fault = decode_prefix(hex, out);
  if (fault < hex.size()) return errorf("invalid hexadecimal digit at position %d", fault);
  // decode_prefix does not look at a lone last character, so it is judged here: "abz" reports
  // position 2, "abc" an odd number of digits.
  if (hex.size() % 2 != 0) {
    if (hex_digit_value(hex.back()) < 0) return errorf("invalid hexadecimal digit at position %d", hex.size() - 1);
    return Error("odd number of hexadecimal digits");
  }
  return out;
}

Result<kms::SecretBytes> loadKMSMasterKey(const KeySettings& settings) {
  // The key given directly wins; the file is opened only when that is empty. Working on a clone
  // leaves the settings unchanged.
  kms::SecretBytes hex = settings.master_key.clone();
  if (hex.empty() && !settings.master_key_file.empty()) {
    auto content = read_secret_file(settings.master_key_file);
    if (!content.ok()) return errorf("read KMS master key file: %w", content.error());
    hex = std::move(*content);
  }
  if (hex.empty()) return Error("kms/local: PELLOMAR_KMS_MASTER_KEY (or PELLOMAR_KMS_MASTER_KEY_FILE) is required");
  auto key = DecodeHex(hex.view());
  if (!key.ok()) return errorf("kms/local: decode master key: %w", key.error());
  if (key->size() != kKeySize) {
    return errorf("kms/local: master key must be 32 bytes (64 hex chars), got %d", key->size());
  }
  return std::move(*key);
}

Result<KMSSetup> buildKMSProvider(const KeySettings& settings) {
  const std::string& p = settings.kms_provider;
  // The comparisons are exact and rely on ReadKeySettings having trimmed and lower-cased the name.
  // The empty KMSSetup has no provider, which Encryption takes as pre-shared-key mode.
  if (p.empty() || p == "off" || p == "psk" || p == "none") return KMSSetup{};
  if (p == "local") {
    PLM_ASSIGN_OR_RETURN(kms::SecretBytes key, loadKMSMasterKey(settings));
    auto local = kms::NewLocal(key.view());
    if (!local.ok()) return errorf("kms/local: %w", local.error());
    // Fetched before the provider is moved into the setup.
    std::string id = (*local)->CurrentKeyID();
    return KMSSetup{std::shared_ptr<kms::Provider>(std::move(*local)), std::move(id)};
  }
  if (p == "aws") {
    // NewAWS's own errors read "kms/aws: ..." as well; both layers name it.
    auto aws = kms::NewAWS(settings.region, settings.key_id, settings.access_key, settings.secret_key.view(),
                           settings.session_token.view());
    if (!aws.ok()) return errorf("kms/aws: %w", aws.error());
    if (!settings.endpoint.empty()) (*aws)->SetEndpoint(settings.endpoint);
    return KMSSetup{std::shared_ptr<kms::Provider>(std::move(*aws)), settings.key_id};
  }
  return errorf("unknown PELLOMAR_KMS_PROVIDER %q (want local or aws)", p);
}

std::string keyHash(std::string_view key_hex) {
  kms::SecretBytes bytes;
  // The returned fault position is ignored, so the hash covers the bytes decoded before the first
  // bad digit, and a key without a valid first pair hashes as empty input.
  decode_prefix(key_hex, bytes);
  return sha256_hex(bytes.view());
}

Result<std::unique_ptr<Writer>> PreparedEncryption::writer(Writer& dst) const {
  if (envelope) return NewEnvelopeWriter(dst, &*envelope);
  return NewEncryptWriter(dst, psk.view(), version);
}

Encryption::Encryption(KMSSetup kms, std::string_view encryption_key_hex, StreamVersion write_version)
    : kms_(std::move(kms)), psk_hex_(kms::SecretBytes::copy_of(encryption_key_hex)), write_version_(write_version) {}

Result<PreparedEncryption> Encryption::prepareEncryption(int64_t plaintext_size) const {
  PreparedEncryption p;
  if (kms_.provider) {
    // The data key is made here, before anything is written, because the header's length depends
    // on the key id and the wrapped DEK.
    PLM_ASSIGN_OR_RETURN(EnvelopeKey ek, GenerateEnvelopeKey(Context::background(), kms_.provider.get()));
    // Must come before the move below, which empties the strings that StoredSize measures.
    PLM_ASSIGN_OR_RETURN(p.storedSize, ek.StoredSize(plaintext_size));
    p.envelope.emplace(std::move(ek));
    p.version = StreamVersion::V3;
    return p;
  }
  auto psk = DecodeHex(psk_hex_.view());
  if (!psk.ok()) return errorf("decode encryption key: %w", psk.error());
  PLM_ASSIGN_OR_RETURN(p.storedSize, EncryptedSize(plaintext_size, write_version_));
  p.psk = std::move(*psk);
  p.version = write_version_;
  return p;
}

// Makes the same choice as prepareEncryption but without a size. Each call generates its own data
// key, so its output is not tied to an earlier prepareEncryption.
Result<std::unique_ptr<Writer>> Encryption::newEncryptWriter(Writer& dst) const {
  if (kms_.provider) {
    PLM_ASSIGN_OR_RETURN(EnvelopeKey ek, GenerateEnvelopeKey(Context::background(), kms_.provider.get()));
    return NewEnvelopeWriter(dst, &ek);
  }
  auto psk = DecodeHex(psk_hex_.view());
  if (!psk.ok()) return errorf("decode encryption key: %w", psk.error());
  return NewEncryptWriter(dst, psk->view(), write_version_);
}

Result<std::unique_ptr<Reader>> Encryption::newDecryptReader(Reader& src, DecryptOptions opts) const {
  if (kms_.provider) {
    kms::SecretBytes psk;
    // An envelope needs no pre-shared key, so a missing or malformed one is no error at this
    // point. With an empty key a plain stream is then refused for its key length.
    decode_prefix(psk_hex_.view(), psk);
    return NewDecryptReaderWithKMS(src, psk.view(), kms_.provider.get(), opts);
  }
  auto psk = DecodeHex(psk_hex_.view());
  if (!psk.ok()) return errorf("decode encryption key: %w", psk.error());
  return NewDecryptReader(src, psk->view(), opts);
}

std::string Encryption::keyIdentityHash() const {
  // Built from the provider's name and key id alone, so no key material is needed, and the
  // identity changes when either of them does.
  if (kms_.provider) return sha256_hex("kms:" + kms_.provider->Name() + ":" + kms_.key_id);
  return keyHash(psk_hex_.view());
}

}  // namespace pellomar::crypto
