/*
 * Turns JWKS entries into OpenSSL keys and checks compact JWS signatures with them. A caller
 * splits the token, picks keys whose type and curve fit its algorithm, and passes both to
 * verifySignature, which tests that fit again. Everything splitCompact returns is unproven until
 * that check succeeds. A bad entry in a key set is dropped, while a malformed token is an error.
 */
#include "internal/auth/oidc/jose.hpp"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::auth::oidc::jose {

namespace {

namespace text = platform::text;
using json = nlohmann::json;

constexpr size_t kMaxKeySet = 1 << 20;

struct bnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;

// Reads big-endian bytes, the order JWK members and raw ECDSA signatures use.
bnPtr bnFrom(std::string_view bytes) {
  return bnPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Missing, non-string, badly encoded and empty members all give nullopt, which makes the callers
// drop the key.
std::optional<std::string> b64member(const json& k, const char* name) {
  auto it = k.find(name);
  if (it == k.end() || !it->is_string()) return std::nullopt;
  auto raw = text::base64_decode(it->get<std::string>(), text::kRawUrlEncoding);
  if (!raw.ok() || raw->empty()) return std::nullopt;
  return *raw;
}

// Takes ownership of `bld` and frees it on every path, so callers must not touch it afterwards.
// The returned pointer carries its own deleter, which lets the header do without OpenSSL types.
std::shared_ptr<void> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  if (pctx != nullptr && EVP_PKEY_fromdata_init(pctx) == 1) {
    if (EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  if (pkey == nullptr) {
    ERR_clear_error();  // a malformed key of the set is skipped, not reported by the next caller
    return nullptr;
  }
  return std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

std::shared_ptr<void> rsaKey(const json& k) {
  auto n = b64member(k, "n");
  auto e = b64member(k, "e");
  if (!n || !e) return nullptr;
  // The builder refers to these numbers until fromData converts them, so both must live past that
  // call.
  bnPtr bn = bnFrom(*n), be = bnFrom(*e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bn || !be || bld == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    return nullptr;
  }
  return fromData("RSA", bld);
}

// The curve's group name and the byte length of one coordinate.
std::pair<const char*, size_t> curveOf(std::string_view crv) {
  if (crv == "P-256") return {"prime256v1", 32};
  if (crv == "P-384") return {"secp384r1", 48};
  return {nullptr, 0};
}

std::shared_ptr<void> ecKey(const json& k, std::string_view crv) {
  auto [group, len] = curveOf(crv);
  auto x = b64member(k, "x");
  auto y = b64member(k, "y");
  // The point is built by plain concatenation, so each coordinate needs its full width, leading
  // zeros included. For P-256 that is 1 + 32 + 32 = 65 bytes.
  if (group == nullptr || !x || !y || x->size() != len || y->size() != len) return nullptr;
  std::string point = "\x04" + *x + *y;  // uncompressed form
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    return nullptr;
  }
  return fromData("EC", bld);
}

// Takes the digits after the two-letter family: "PS384" gives "384" and SHA-384. Null for other
// names, which verifySignature rules out beforehand through supportedAlg.
const EVP_MD* digestOf(std::string_view alg) {
  const std::string_view bits = alg.size() == 5 ? alg.substr(2) : std::string_view();
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// The raw r || s of a JWS ECDSA signature as the DER form OpenSSL verifies.
std::optional<std::string> ecdsaDER(std::string_view raw, size_t len) {
  // Both halves have the fixed coordinate width, so an ES256 signature is exactly 64 bytes.
  if (raw.size() != 2 * len) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  bnPtr r = bnFrom(raw.substr(0, len)), s = bnFrom(raw.substr(len));
  // On success the signature object owns both numbers, hence the releases below; without them they
  // would be freed twice. On failure they still belong to the bnPtrs.
  if (sig == nullptr || !r || !s || ECDSA_SIG_set0(sig, r.get(), s.get()) != 1) {
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  (void)r.release();
  (void)s.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which must go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<std::vector<PublicKey>> parseKeySet(std::string_view body) {
  auto doc = platform::json::parse(body, kMaxKeySet);
  if (!doc.ok()) return errorf("jwks: %w", doc.error());
  if (!doc->is_object() || !doc->contains("keys") || !(*doc)["keys"].is_array()) {
    return errorf("jwks: document holds no keys array");
  }
  std::vector<PublicKey> out;
  for (const json& k : (*doc)["keys"]) {
    if (!k.is_object()) continue;
    auto str = [&](const char* name) {
      auto it = k.find(name);
      return it != k.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string use = str("use");
    // An entry that states no use is kept.
    if (!use.empty() && use != "sig") continue;
    PublicKey pk;
    pk.kid = str("kid");
    pk.kty = str("kty");
    if (pk.kty == "RSA") {
      pk.pkey = rsaKey(k);
    } else if (pk.kty == "EC") {
      pk.crv = str("crv");
      pk.pkey = ecKey(k, pk.crv);
    }
    // Empty for unsupported key types as well as for malformed keys, so one odd entry does not
    // cost the others.
    if (pk.pkey) out.push_back(std::move(pk));
  }
  return out;
}

Result<Compact> splitCompact(std::string_view jwt) {
  const size_t a = jwt.find('.');
  // Exactly two dots are required: "h.p" stops at the missing second one, and a five-part
  // encrypted token at the third.
  const size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  if (b == std::string_view::npos || jwt.find('.', b + 1) != std::string_view::npos) {
    return errorf("malformed jwt: expected three parts");
  }
  Compact c;
  auto header = text::base64_decode(jwt.substr(0, a), text::kRawUrlEncoding);
  auto payload = text::base64_decode(jwt.substr(a + 1, b - a - 1), text::kRawUrlEncoding);
  auto sig = text::base64_decode(jwt.substr(b + 1), text::kRawUrlEncoding);
  if (!header.ok() || !payload.ok() || !sig.ok()) return errorf("malformed jwt: bad base64url");
  auto h = platform::json::parse(*header, 64 << 10);
  if (!h.ok() || !h->is_object()) return errorf("malformed jwt: header is no JSON object");
  auto alg = h->find("alg");
  if (alg == h->end() || !alg->is_string()) return errorf("malformed jwt: header names no alg");
  c.alg = alg->get<std::string>();
  // Without a usable kid the field stays empty, which Facility::verify takes as "try every fitting
  // key".
  if (auto kid = h->find("kid"); kid != h->end() && kid->is_string()) c.kid = kid->get<std::string>();
  // Kept byte for byte, because the signature covers the encoded text and encoding it anew could
  // change it.
  c.signingInput = std::string(jwt.substr(0, b));
  c.payload = std::move(*payload);
  c.signature = std::move(*sig);
  return c;
}

// A new entry here also needs a rule in keyFits and a digest in digestOf.
bool supportedAlg(std::string_view alg) {
  for (std::string_view a : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384"}) {
    if (alg == a) return true;
  }
  return false;
}

// ES algorithms are tied to one curve each, so ES256 with a P-384 key is refused; an RSA key fits
// both RS and PS.
bool keyFits(const PublicKey& k, std::string_view alg) {
  if (alg.substr(0, 2) == "RS" || alg.substr(0, 2) == "PS") return k.kty == "RSA";
  if (alg == "ES256") return k.kty == "EC" && k.crv == "P-256";
  if (alg == "ES384") return k.kty == "EC" && k.crv == "P-384";
  return false;
}

Status verifySignature(const Compact& c, const PublicKey& k) {
  if (!supportedAlg(c.alg) || !keyFits(k, c.alg)) return errorf("unsupported alg %q", c.alg);
  const EVP_MD* md = digestOf(c.alg);
  std::string sig = c.signature;
  // The first letter selects the treatment: E needs the signature in DER, P needs PSS padding, and
  // R works with OpenSSL's default, PKCS #1 v1.5.
  if (c.alg[0] == 'E') {
    auto der = ecdsaDER(c.signature, curveOf(k.crv).second);
    if (!der) return errorf("invalid signature");
    sig = std::move(*der);
  }
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Belongs to `mctx` and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      mctx != nullptr && EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, static_cast<EVP_PKEY*>(k.pkey.get())) == 1;
  // Possible only after the init call, which creates `pctx`. PS algorithms use a salt as long as
  // the digest.
  if (ok && c.alg[0] == 'P') {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Only 1 means a valid signature; 0 and negative results are both failures.
  ok =
      ok && EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(c.signingInput.data()), c.signingInput.size()) == 1;
  EVP_MD_CTX_free(mctx);
  if (!ok) {
    // The error queue belongs to the thread, so leftovers would show up in a later, unrelated
    // OpenSSL call.
    ERR_clear_error();
    return errorf("invalid signature");
  }
  return Status();
}

}  // namespace pellomar::auth::oidc::jose
