/*
 * Drives the provider against a local fake of the key service that checks signatures, records each
 * request and can be told to give a canned answer. The tests cover the constructor's checks, a
 * full generate and decrypt round trip, a refused signature, malformed answers and a failed
 * connection. Where an error ends in detail from a parser or the network, just its start is
 * compared.
 */
#include "internal/crypto/kms/aws_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/kms_standin.hpp"

namespace pellomar::crypto::kms {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty secret stands for the one the fake expects; any other value makes the signatures
// mismatch. The endpoint is replaced after construction because NewAWS starts with the public
// regional address.
std::unique_ptr<AWS> provider_for(const test::FakeKms& kms, std::string_view secret = "") {
  const auto& o = kms.options();
  auto p = NewAWS(o.region, o.key_id, o.access_key, secret.empty() ? o.secret_key : secret, o.session_token);
  EXPECT_TRUE(p.ok());
  (*p)->SetEndpoint(kms.endpoint());
  return std::move(*p);
}

TEST(AWSProvider, ConstructorChecksInOrder) {
  struct Case {
    const char *region, *key, *ak, *sk, *want;
  };
  // The first two cases leave later arguments blank too, so the message shows which check comes
  // first. Region and key id made of blanks count as missing.
  const Case cases[] = {
      {"  ", "", "", "", "kms/aws: region is required"},
      {"eu-west-1", " \t", "", "", "kms/aws: keyID is required"},
      {"eu-west-1", "k", "", "sk", "kms/aws: access key and secret key are required"},
      {"eu-west-1", "k", "ak", "", "kms/aws: access key and secret key are required"},
  };
  for (const Case& c : cases) {
    auto p = NewAWS(c.region, c.key, c.ak, c.sk, "");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
  }
  auto p = NewAWS("eu-west-1", "alias/backup", "ak", "sk", "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->endpoint(), "https://kms.eu-west-1.amazonaws.com/");
  EXPECT_EQ((*p)->Name(), "aws");
}

// Runs with and without a session token, because a token adds one header that must be both sent
// and signed.
TEST(AWSProvider, RoundTripThroughAVerifyingEndpoint) {
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token);
    test::FakeKms::Options o;
    if (token) o.session_token = "session/token==";
    test::FakeKms kms(o);
    auto p = provider_for(kms);
    Context ctx = Context::background();
    auto dk = p->GenerateDataKey(ctx);
    ASSERT_TRUE(dk.ok()) << dk.error().message();
    EXPECT_EQ(dk->dek.size(), 32u);
    EXPECT_EQ(dk->key_id, o.key_id);
    EXPECT_FALSE(dk->wrapped.empty());
    // Decrypts under the reported key id, as a restore would with the id stored beside the wrapped
    // key.
    auto back = p->DecryptDataKey(ctx, dk->key_id, dk->wrapped);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->view(), dk->dek.view());

    auto seen = kms.seen();
    std::string requests;  // what the stand-in saw, for a failure's message
    for (const auto& s : seen) requests += "\n  " + s.target + " " + std::to_string(s.status) + " " + s.refusal;
    // One generate and one decrypt make exactly two requests, so a hidden retry would fail here.
    // The index order below relies on this.
    ASSERT_EQ(seen.size(), 2u) << requests;
    EXPECT_EQ(seen[0].target, "TrentService.GenerateDataKey");
    EXPECT_EQ(seen[0].body, "{\"KeyId\":\"" + o.key_id + "\",\"KeySpec\":\"AES_256\"}");
    EXPECT_EQ(seen[1].target, "TrentService.Decrypt");
    for (const auto& s : seen) {
      EXPECT_EQ(s.refusal, "");
      const std::string auth(s.headers.get("Authorization"));
      // SigV4 lists signed headers in alphabetical order, so the token's header falls between the
      // date and the target. Without a token the date is followed directly by the target.
      EXPECT_THAT(auth, HasSubstr(token ? "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target"
                                        : "SignedHeaders=content-type;host;x-amz-date;x-amz-target,"));
      EXPECT_EQ(s.headers.has("X-Amz-Security-Token"), token);
    }
  }
}

// The secret is used just for signing and is never sent, so a wrong one passes construction and
// shows up only when the service answers with HTTP 400.
TEST(AWSProvider, AWrongSecretIsRefusedByTheService) {
  test::FakeKms kms;
  auto p = provider_for(kms, "not-the-secret");
  auto dk = p->GenerateDataKey(Context::background());
  ASSERT_FALSE(dk.ok());
  EXPECT_THAT(dk.error().message(), StartsWith("kms/aws: TrentService.GenerateDataKey HTTP 400: "));
  EXPECT_THAT(dk.error().message(), HasSubstr("InvalidSignatureException"));
  EXPECT_EQ(kms.seen().at(0).refusal, "signature mismatch");
}

TEST(AWSProvider, AnswersTheProviderMustRefuseOrFillIn) {
  test::FakeKms::Options o;
  o.omit_key_id = true;
  test::FakeKms kms(o);
  auto p = provider_for(kms);
  Context ctx = Context::background();
  auto dk = p->GenerateDataKey(ctx);
  ASSERT_TRUE(dk.ok()) << dk.error().message();
  EXPECT_EQ(dk->key_id, o.key_id);  // reported as configured when the answer names none

  struct Case {
    bool decrypt;
    int status;
    const char* body;
    const char* want;
  };
  // The bodies fail at successive stages: HTTP status, JSON shape, base64 and emptiness. The case
  // with a good "AAAA" plaintext and a bad "@@" blob shows that the plaintext is decoded before
  // the blob. An absent Plaintext member is treated like an empty one.
  const Case cases[] = {
      {false, 400, R"({"__type":"ValidationException"})",
       R"(kms/aws: TrentService.GenerateDataKey HTTP 400: {"__type":"ValidationException"})"},
      {false, 200, R"({"KeyId":"k","CiphertextBlob":"AAAA"})",
       "kms/aws: GenerateDataKey returned empty plaintext/ciphertext"},
      {false, 200, "not json", "kms/aws: decode GenerateDataKey response: "},
      {false, 200, R"({"Plaintext":"***","CiphertextBlob":"AAAA"})", "kms/aws: decode plaintext DEK: "},
      {false, 200, R"({"Plaintext":"AAAA","CiphertextBlob":"@@"})", "kms/aws: decode ciphertext blob: "},
      // Members of the wrong type are a malformed answer, never a crash.
      {false, 200, R"({"Plaintext":42,"CiphertextBlob":"AAAA"})", "kms/aws: decode GenerateDataKey response: "},
      {false, 200, R"({"Plaintext":"AAAA","CiphertextBlob":["AAAA"]})", "kms/aws: decode GenerateDataKey response: "},
      {false, 200, R"({"Plaintext":"AAAA","CiphertextBlob":"AAAA","KeyId":{}})",
       "kms/aws: decode GenerateDataKey response: "},
      {false, 200, R"(["Plaintext"])", "kms/aws: decode GenerateDataKey response: "},
      {true, 200, R"({"Plaintext":true})", "kms/aws: decode Decrypt response: "},
      {true, 200, R"("AAAA")", "kms/aws: decode Decrypt response: "},
      {true, 200, R"({"Plaintext":""})", "kms/aws: Decrypt returned empty plaintext"},
      {true, 200, "[", "kms/aws: decode Decrypt response: "},
      {true, 503, "busy", "kms/aws: TrentService.Decrypt HTTP 503: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    kms.fail_next(c.status, c.body);
    // Starts out as success and is replaced only by an error, so a call that wrongly succeeds is
    // caught by the assertion after the branches.
    Status st;
    if (c.decrypt) {
      auto r = p->DecryptDataKey(ctx, "k", "blob");
      if (!r.ok()) st = r.error();
    } else {
      auto r = p->GenerateDataKey(ctx);
      if (!r.ok()) st = r.error();
    }
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
  }
}

// Nothing is expected to listen on port 1 of the loopback address, so no HTTP answer exists. The
// message then has the target followed directly by the cause, with no status code.
TEST(AWSProvider, TransportFailureNamesTheTarget) {
  auto p = NewAWS("eu-central-1", "k", "ak", "sk", "");
  ASSERT_TRUE(p.ok());
  (*p)->SetEndpoint("http://127.0.0.1:1/");
  auto r = (*p)->DecryptDataKey(Context::background(), "k", "blob");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("kms/aws: TrentService.Decrypt: "));
}

}  // namespace
}  // namespace pellomar::crypto::kms
