// JSON Web Keys and compact JWS signatures (RFC 7515, 7517, 7518) on
// OpenSSL, as far as ID tokens need them: RSA (PKCS #1 v1.5 and PSS) and
// EC (P-256, P-384) keys, selected by `kid`. Symmetric keys and "none" are
// never accepted, so a token cannot pick a key the provider did not publish
// for signing. Parsed keys are immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::auth::oidc::jose {

// One public key of a key set.
struct PublicKey {
  std::string kid;
  std::string kty;             // "RSA" or "EC"
  std::string crv;             // EC only
  std::shared_ptr<void> pkey;  // EVP_PKEY
};

// The usable signing keys of a JWKS document; keys of other types, of other
// uses than "sig" and malformed entries are left out. A document that is no
// JSON object with a "keys" array fails.
Result<std::vector<PublicKey>> parseKeySet(std::string_view json);

// The header and payload of a compact JWS, decoded but not verified.
struct Compact {
  std::string alg;
  std::string kid;
  std::string signingInput;  // "header.payload" as sent
  std::string payload;       // decoded
  std::string signature;     // decoded
};
Result<Compact> splitCompact(std::string_view jwt);

// Whether `alg` is one this package verifies.
bool supportedAlg(std::string_view alg);
// Whether key `k` can carry `alg` (type and curve).
bool keyFits(const PublicKey& k, std::string_view alg);
// The signature check alone.
Status verifySignature(const Compact& c, const PublicKey& k);

}  // namespace pellomar::auth::oidc::jose
