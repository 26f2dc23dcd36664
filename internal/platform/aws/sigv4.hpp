// AWS Signature Version 4: the request signing that S3, KMS and every other
// AWS-compatible service checks.
//
// Two forms:
//   sign_request()  the header form: sets Host, X-Amz-Date (and
//                   X-Amz-Security-Token) on the request and then an
//                   Authorization header over host and every other header
//                   the request carries (except Authorization, User-Agent
//                   and Expect, which proxies and libraries rewrite);
//   presign_url()   the query form: a URL that carries its own credential
//                   and expiry, for a client that holds no keys (the
//                   payload is UNSIGNED-PAYLOAD; the signed headers are
//                   host and whatever the caller names).
// The canonical URI is the URL's path exactly as it will be sent (so callers
// escape keys with aws_escape(..., keep_slash=true)), as S3 requires; the
// canonical query decodes and re-escapes every parameter and sorts by name,
// then value. Header values are trimmed and inner runs of blanks collapsed.
//
// Signing cannot fail and is a pure function of its inputs (the time comes
// from the caller), so it is safe from any thread and testable against the
// published vectors.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/env.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"

namespace pellomar::platform::aws {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: long-term keys
};

using base::EnvLookup;
using base::system_environment;

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, as set.
Credentials credentials_from_env(const EnvLookup& env = system_environment());
// AWS_REGION, else AWS_DEFAULT_REGION (trimmed); empty when neither is set.
std::string region_from_env(const EnvLookup& env = system_environment());

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The SHA-256 of no bytes, the payload hash of a request without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signer's hashes are the platform's.
using crypto::hmac_sha256;
using crypto::sha256_hex;
// HMAC chain "AWS4"+secret over date, region, service, "aws4_request".
std::string derive_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                               std::string_view service);
// A-Z a-z 0-9 - . _ ~ stay; every other byte becomes %XX (uppercase hex);
// with keep_slash, "/" stays too (object keys in a path).
std::string aws_escape(std::string_view s, bool keep_slash = false);
// The canonical form of a raw query ("b=2&a=1" -> "a=1&b=2"); empty when
// there is none or it holds a malformed escape.
std::string canonical_query(std::string_view raw_query);
// "20150830T123600Z".
std::string amz_date(TimePoint t);

struct Scope {
  std::string region;
  std::string service;
  TimePoint time;
};

// The intermediate texts, for tests and for error reports of a peer that
// refuses a signature.
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;      // lowercase hex
  std::string authorization;  // header form only
};

// Signs `req` in place (header form). `payload_hash` is the hex SHA-256 of
// the body or kUnsignedPayload.
Signature sign_request(http::ClientRequest& req, const Credentials& creds, const Scope& scope,
                       std::string_view payload_hash);

// `url` with the query-form signature appended; valid for `expires`
// (1 s to 7 days, clamped).
std::string presign_url(std::string_view method, std::string_view url, const Credentials& creds, const Scope& scope,
                        Duration expires, Signature* out = nullptr);
// As presign_url(), with `headers` signed beside host: the URL is valid
// only for a request that carries exactly those values.
std::string presign_url_with_headers(std::string_view method, std::string_view url, const Credentials& creds,
                                     const Scope& scope, Duration expires, const http::Headers& headers,
                                     Signature* out = nullptr);

// The parts of an absolute URL the signer needs. `authority` is host[:port]
// as written (user information dropped), `path` the escaped path as written
// ("" when absent), `query` the raw query without "?".
struct UrlParts {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string query;
};
UrlParts split_url(std::string_view url);

}  // namespace pellomar::platform::aws
