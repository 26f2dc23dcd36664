#include "internal/auditchain/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace pellomar::auditchain::detail {

namespace {

const EVP_MD* sha256_md() {
  // Fetched once for the process and never freed: the explicit fetch spares
  // every digest the implicit lookup that EVP_sha256() costs.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Digest32 sha256(std::string_view a, std::string_view b) {
  Digest32 out{};
  EVP_MD_CTX* c = thread_ctx();
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of memory exhaustion; a failure
  // here would make every hash wrong, so it ends the process rather than
  // producing a chain that verifies against nothing.
  if (c == nullptr || EVP_DigestInit_ex2(c, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(c, a.data(), a.size()) != 1 || (!b.empty() && EVP_DigestUpdate(c, b.data(), b.size()) != 1) ||
      EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

void append_hex(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out[at + 2 * i] = kHex[p[i] >> 4];
    out[at + 2 * i + 1] = kHex[p[i] & 15];
  }
}

std::string hex32(const Digest32& d) {
  std::string s;
  s.reserve(64);
  append_hex(s, d.data(), d.size());
  return s;
}

}  // namespace pellomar::auditchain::detail
