#include "internal/platform/aws/sigv4.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::platform::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TimePoint at(std::string_view rfc3339) { return *text::parse_rfc3339(rfc3339); }

// The AWS Signature Version 4 test suite: credentials, scope and time.
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
Scope suite_scope() { return Scope{"us-east-1", "service", at("2015-08-30T12:36:00Z")}; }

TEST(SigV4, PublishedSuiteVectors) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    const char* signature;
  };
  const Case cases[] = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET", "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "GET", "https://example.amazonaws.com/?Param1=value1",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-unreserved", "GET",
       "https://example.amazonaws.com/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query", "GET", "https://example.amazonaws.com/?%E1%88%B4=bar",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      // Same name twice: sorted by value as well (checked with a reference signer).
      {"query-order-value", "GET", "https://example.amazonaws.com/?Param1=value2&Param1=Value1",
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"post-vanilla", "POST", "https://example.amazonaws.com/",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    Signature sig = sign_request(req, kSuiteCreds, suite_scope(), kEmptyPayloadHash);
    EXPECT_EQ(sig.signature, c.signature);
    EXPECT_EQ(sig.signed_headers, "host;x-amz-date");
    EXPECT_EQ(req.headers.get("Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders=host;x-amz-date, Signature=") +
                  c.signature);
    EXPECT_EQ(req.headers.get("X-Amz-Date"), "20150830T123600Z");
  }
}

TEST(SigV4, GetVanillaIntermediateTexts) {
  http::ClientRequest req;
  req.url = "https://example.amazonaws.com/";
  Signature sig = sign_request(req, kSuiteCreds, suite_scope(), kEmptyPayloadHash);
  EXPECT_EQ(sig.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// The S3 documentation's examples (bucket examplebucket, 2013-05-24).
const Credentials kS3Creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

TEST(SigV4, S3GetObjectExample) {
  http::ClientRequest req;
  req.url = "https://examplebucket.s3.amazonaws.com/test.txt";
  req.headers.set("Range", "bytes=0-9");
  req.headers.set("x-amz-content-sha256", kEmptyPayloadHash);
  Signature sig = sign_request(req, kS3Creds, Scope{"us-east-1", "s3", at("2013-05-24T00:00:00Z")}, kEmptyPayloadHash);
  EXPECT_EQ(sig.signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(sig.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, S3PresignedUrlExample) {
  const std::string url = presign_url("GET", "https://examplebucket.s3.amazonaws.com/test.txt", kS3Creds,
                                      Scope{"us-east-1", "s3", at("2013-05-24T00:00:00Z")}, base::seconds(86400));
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, PresignedUrlWithSignedHeaders) {
  // The URL python3-botocore's S3SigV4QueryAuth gives for the same request
  // at the same time.
  http::Headers h;
  h.set("X-Amz-Object-Lock-Retain-Until-Date", "2031-05-04T03:02:01Z");
  h.set("X-Amz-Object-Lock-Mode", " GOVERNANCE ");
  const std::string url =
      presign_url_with_headers("PUT", "http://127.0.0.1:9000/bucket/tenant/a%20b.backup",
                               Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
                               Scope{"us-east-1", "s3", at("2026-01-02T03:04:05Z")}, base::seconds(1800), h);
  EXPECT_EQ(
      url,
      "http://127.0.0.1:9000/bucket/tenant/a%20b.backup?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIDEXAMPLE%2F20260102%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20260102T030405Z"
      "&X-Amz-Expires=1800&X-Amz-SignedHeaders=host%3Bx-amz-object-lock-mode%3Bx-amz-object-lock-retain-until-date"
      "&X-Amz-Signature=07bf5e2e9dcbef776dc4c3305e78e2b7a5f515b922372fc5da9412f198b5de67");
}

TEST(SigV4, SessionTokenIsSignedOnlyWhenGiven) {
  Credentials with = kSuiteCreds;
  with.session_token = "tok/en+=";
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token);
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:4599/";
    req.headers.set("Content-Type", "application/x-amz-json-1.1");
    req.headers.set("X-Amz-Target", "TrentService.Decrypt");
    req.headers.set("X-Amz-Security-Token", "stale");
    Signature sig = sign_request(req, token ? with : kSuiteCreds, suite_scope(), sha256_hex("{}"));
    if (token) {
      EXPECT_EQ(sig.signed_headers, "content-type;host;x-amz-date;x-amz-security-token;x-amz-target");
      EXPECT_EQ(req.headers.get("X-Amz-Security-Token"), "tok/en+=");
    } else {
      EXPECT_EQ(sig.signed_headers, "content-type;host;x-amz-date;x-amz-target");
      EXPECT_FALSE(req.headers.has("X-Amz-Security-Token"));
      EXPECT_THAT(req.headers.get("Authorization"), Not(HasSubstr("security-token")));
    }
    // A custom endpoint's port is part of the signed host.
    EXPECT_THAT(sig.canonical_request, HasSubstr("\nhost:127.0.0.1:4599\n"));
    EXPECT_EQ(req.headers.get("Host"), "127.0.0.1:4599");
  }
}

TEST(SigV4, HeaderValuesAreTrimmedAndCollapsed) {
  http::ClientRequest req;
  req.url = "https://example.amazonaws.com/";
  req.headers.set("My-Header1", "  value1  ");
  req.headers.set("My-Header2", "a   b\t c");
  req.headers.set("User-Agent", "not signed");
  Signature sig = sign_request(req, kSuiteCreds, suite_scope(), kEmptyPayloadHash);
  EXPECT_THAT(sig.canonical_request, HasSubstr("my-header1:value1\nmy-header2:a b c\n"));
  EXPECT_EQ(sig.signed_headers, "host;my-header1;my-header2;x-amz-date");
}

TEST(SigV4, EscapingAndQueries) {
  EXPECT_EQ(aws_escape("a b/c~d*é"), "a%20b%2Fc~d%2A%C3%A9");
  EXPECT_EQ(aws_escape("dir/file name", true), "dir/file%20name");
  EXPECT_EQ(canonical_query(""), "");
  EXPECT_EQ(canonical_query("b=2&a=1&a=0&c"), "a=0&a=1&b=2&c=");
  EXPECT_EQ(canonical_query("a=%zz"), "");
  EXPECT_EQ(canonical_query("prefix=a%2Fb&list-type=2"), "list-type=2&prefix=a%2Fb");
  EXPECT_EQ(amz_date(at("2024-02-29T23:59:59.900Z")), "20240229T235959Z");
}

TEST(SigV4, SigningKeyDerivation) {
  // The documentation's example key derivation (2012-02-15, us-east-1, iam).
  EXPECT_EQ(
      text::hex_encode(derive_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
      "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, CredentialsAndRegionFromEnvironment) {
  std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"AWS_DEFAULT_REGION", " eu-central-1 "}};
  EnvLookup look = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Credentials c = credentials_from_env(look);
  EXPECT_EQ(c.access_key, "AK");
  EXPECT_EQ(c.secret_key, "SK");
  EXPECT_EQ(c.session_token, "");
  EXPECT_EQ(region_from_env(look), "eu-central-1");
  env["AWS_REGION"] = "us-west-2";
  EXPECT_EQ(region_from_env(look), "us-west-2");
}

}  // namespace
}  // namespace pellomar::platform::aws
