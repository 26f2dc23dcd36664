/*
 * Computes digests and MACs through OpenSSL, and compares and erases secret bytes. The helpers
 * start, add and end carry a SHA-256 context through one digest and abort the process when OpenSSL
 * fails. sha256 runs them on a context that its thread reuses, while a Sha256 object owns a
 * context and keeps it started between calls. md5 and hmac_sha256 use one-shot calls and abort on
 * failure in the same way.
 */
#include "internal/platform/crypto/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::crypto {

namespace {

const EVP_MD* sha256_md() {
  // Fetched once for the process and never freed: the explicit fetch spares
  // every digest the implicit lookup that EVP_sha256() costs.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch fails, the implicit SHA-256 method still serves.
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

[[noreturn]] void digest_failed() { std::abort(); }

void start(EVP_MD_CTX* c) {
  // The null check catches a failed allocation, since callers pass on the result of EVP_MD_CTX_new
  // unchecked.
  if (c == nullptr || EVP_DigestInit_ex2(c, sha256_md(), nullptr) != 1) digest_failed();
}

void add(EVP_MD_CTX* c, std::string_view data) {
  if (!data.empty() && EVP_DigestUpdate(c, data.data(), data.size()) != 1) digest_failed();
}

// The context cannot take more data after this until start runs on it again.
Digest end(EVP_MD_CTX* c) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != out.size()) digest_failed();
  return out;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* thread_ctx() {
  // Created on a thread's first hash and freed when the thread ends.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

// The parts are hashed with no separator, so ("ab", "c") and ("a", "bc") give the same digest; a
// caller that must tell them apart has to encode the boundary itself.
Digest sha256(std::string_view data, std::string_view more) {
  EVP_MD_CTX* c = thread_ctx();
  start(c);
  add(c, data);
  add(c, more);
  return end(c);
}

std::array<uint8_t, 20> sha1(std::string_view data, std::string_view more) {
  // Has a context of its own, leaving the thread's context to SHA-256.
  std::unique_ptr<EVP_MD_CTX, CtxFree> c(EVP_MD_CTX_new());
  if (c == nullptr || EVP_DigestInit_ex2(c.get(), EVP_sha1(), nullptr) != 1) digest_failed();
  add(c.get(), data);
  add(c.get(), more);
  std::array<uint8_t, 20> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c.get(), out.data(), &len) != 1 || len != out.size()) digest_failed();
  return out;
}

std::string digest_hex(const Digest& d) { return text::hex_encode(digest_bytes(d)); }

std::string sha256_hex(std::string_view data) { return digest_hex(sha256(data)); }

void Sha256::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { start(ctx_.get()); }

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view data) {
  add(ctx_.get(), data);
  return *this;
}

Digest Sha256::finish() {
  const Digest d = end(ctx_.get());
  // Restarting here keeps the context ready, so update and finish can be called again at once.
  start(ctx_.get());
  return d;
}

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1) {
    digest_failed();
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may have no data pointer, which HMAC() reads as "no key".
  const char* k = key.data() != nullptr ? key.data() : "";
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md, &len) == nullptr ||
      len != 32) {
    digest_failed();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Both ranges must be equally long, because the comparison below reads a.size() bytes from each.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void wipe(std::string& s) {
  // Must come before clear(), after which size() is zero and nothing would be overwritten.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace pellomar::platform::crypto
