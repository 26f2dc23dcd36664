/*
 * Compares encoded requests with fixed hex, runs the response reader over hand-made answers, and
 * verifies tokens fetched over HTTP from a TSA that the test support starts. The hand-made answers
 * come from a separate small DER writer, so a mistake in the encoder under test is not repeated in
 * its input. The verification test starts from one good pair of request and response and then
 * changes the request, the nonce, the trusted certificates or the response.
 */
#include "internal/auditchain/timestamp.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ts.h>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/text/encoding.hpp"
#include "test/support/tsa_fixture.hpp"

namespace pellomar::auditchain {
namespace {

namespace http = platform::http;
using Digest = std::array<uint8_t, 32>;

Digest digest_of(std::string_view s) { return platform::crypto::sha256(s); }

std::string hex(std::string_view s) { return platform::text::hex_encode(s); }

// The answers built with this stay below 128 bytes of contents and so use the one-byte length. The
// status with text (17 bytes) beside the token (48 bytes) makes 65.
std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out.push_back(static_cast<char>(content.size()));
  } else {
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>(content.size() >> 8));
    out.push_back(static_cast<char>(content.size() & 0xff));
  }
  return out + std::string(content);
}

TEST(TimestampRequest, EncodesByteForByte) {
  Digest d{};
  // The digest bytes run from 00 to 1f, all different, so that a swapped or missing byte shows in
  // the hex.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  const std::string digest_hex = hex(std::string_view(reinterpret_cast<const char*>(d.data()), 32));
  // The imprint is the same in every case: 30 31 opens 49 bytes, made of the 15-byte algorithm
  // identifier and 04 20 with the digest.
  const std::string head = "3031300d060960864801650304020105000420" + digest_hex;
  struct Case {
    int64_t nonce;
    std::string want;
  };
  // The second byte is the total length and follows the nonce. Version, imprint and certReq take 3
  // + 51 + 3 = 57 bytes (39), a one-byte nonce adds 3 (3c), and the eight-byte one adds 10 (43).
  // 127 and 128 lie on either side of the point where a zero byte must precede the value.
  const Case cases[] = {
      {0x1122334455667788, "3043020101" + head + "02081122334455667788" + "0101ff"},
      {5, "303c020101" + head + "020105" + "0101ff"},
      {127, "303c020101" + head + "02017f" + "0101ff"},
      {128, "303d020101" + head + "02020080" + "0101ff"},
      {0, "3039020101" + head + "0101ff"},
  };
  for (const Case& c : cases) {
    auto req = BuildTimestampRequest(d, c.nonce);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(hex(*req), c.want) << c.nonce;
    // OpenSSL reads it back with the same nonce and imprint.
    const auto* p = reinterpret_cast<const unsigned char*>(req->data());
    TS_REQ* parsed = d2i_TS_REQ(nullptr, &p, static_cast<long>(req->size()));
    ASSERT_NE(parsed, nullptr) << c.nonce;
    // The nonce belongs to `parsed`, so it has to be read before the TS_REQ_free below.
    const ASN1_INTEGER* nonce = TS_REQ_get_nonce(parsed);
    if (c.nonce == 0) {
      EXPECT_EQ(nonce, nullptr);
    } else {
      int64_t v = 0;
      ASSERT_EQ(ASN1_INTEGER_get_int64(&v, nonce), 1);
      EXPECT_EQ(v, c.nonce);
    }
    EXPECT_EQ(TS_REQ_get_cert_req(parsed), 1);
    TS_REQ_free(parsed);
  }
  // 67 bytes of contents after a two-byte header.
  EXPECT_EQ(BuildTimestampRequest(d, 0x1122334455667788)->size(), 69u);
}

TEST(TimestampResponse, AcceptanceRules) {
  const Digest d = digest_of("anchor");
  const std::string digest_bytes(reinterpret_cast<const char*>(d.data()), 32);
  // Not a real token: the digest merely sits between other bytes, which is enough for
  // CheckTimestampResponse because it searches the token for them.
  const std::string token = tlv(0x30, tlv(0x04, "prefix" + digest_bytes + "suffix"));
  const std::string other_token = tlv(0x30, tlv(0x04, std::string(32, 'x')));
  auto status = [](int n) { return tlv(0x30, tlv(0x02, std::string(1, static_cast<char>(n)))); };
  // Adds the two optional fields, a text and a bit string whose first byte gives seven unused
  // bits. The reader must step over both without letting them change the outcome.
  auto status_with_text = [](int n) {
    return tlv(0x30, tlv(0x02, std::string(1, static_cast<char>(n))) + tlv(0x30, tlv(0x0c, "text")) +
                         tlv(0x03, std::string("\x07\x80", 2)));
  };
  struct Case {
    const char* name;
    std::string response;
    std::string error;  // empty: accepted
  };
  // The truncated cases fail on a length that promises too much. 30 05 announces five bytes and
  // two follow; the cut answer announces 53 and has 18 left. In the HTML case 'h' is read as a
  // length of 104 with 15 bytes remaining.
  const Case cases[] = {
      {"granted", tlv(0x30, status(0) + token), ""},
      {"granted with modifications", tlv(0x30, status_with_text(1) + token), ""},
      {"rejection", tlv(0x30, status_with_text(2)), "tsa: abgelehnt (Status 2)"},
      {"waiting", tlv(0x30, status(3) + token), "tsa: abgelehnt (Status 3)"},
      {"trailing byte", tlv(0x30, status(0) + token) + "x", "tsa: Antwort hat Restdaten"},
      // The answer is parsed whole before its length or status is judged.
      {"malformed inside, trailing byte", tlv(0x30, tlv(0x30, tlv(0x04, "x"))) + "x",
       "tsa: Antwort nicht lesbar: asn1: structure error: tags don't match (status is no INTEGER)"},
      {"rejection beside a truncated token",
       tlv(0x30, status(2) + std::string("\x30\x05"
                                         "ab")),
       "tsa: Antwort nicht lesbar: asn1: syntax error: data truncated"},
      {"rejection with a trailing byte", tlv(0x30, status_with_text(2)) + "x", "tsa: Antwort hat Restdaten"},
      {"no token", tlv(0x30, status(0)), "tsa: kein Zeitstempel-Token in der Antwort"},
      {"token for another digest", tlv(0x30, status(0) + other_token),
       "tsa: Token bezieht sich nicht auf den Anker-Digest"},
      {"empty", "", "tsa: Antwort nicht lesbar: asn1: syntax error: data truncated"},
      {"truncated", tlv(0x30, status(0) + token).substr(0, 20),
       "tsa: Antwort nicht lesbar: asn1: syntax error: data truncated"},
      {"html", "<html>busy</html>", "tsa: Antwort nicht lesbar: "},
  };
  for (const Case& c : cases) {
    auto got = CheckTimestampResponse(c.response, d);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      // The token must come back byte for byte, since it is compared whole with what was put into
      // the answer.
      EXPECT_EQ(*got, token) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind from position 0 tests for a prefix, so a case may leave out the parser's detail, as
      // the HTML one does.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": " << got.error().message();
    }
  }
}

// Asks the stand-in TSA for a time stamp of `d` with `nonce`.
struct Stamped {
  std::string request, response;
};
Stamped ask(const test::TestTSA& tsa, const Digest& d, int64_t nonce) {
  Stamped s;
  s.request = *BuildTimestampRequest(d, nonce);
  http::Client client;
  http::ClientRequest req;
  req.method = "POST";
  req.url = tsa.url();
  req.headers.set("Content-Type", "application/timestamp-query");
  req.body = s.request;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
  auto resp = client.send(ctx, req);
  // An ASSERT cannot be used in a function that returns a value. After a failure `response` stays
  // empty, and the caller's own checks then fail on it.
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  if (resp.ok()) {
    EXPECT_EQ(resp->status, 200) << resp->body;
    s.response = resp->body;
  }
  return s;
}

TEST(TimestampVerify, TokensOfTheStandInTSA) {
  auto tsa = test::TestTSA::start();
  ASSERT_TRUE(tsa.ok()) << tsa.error().message();
  // A second TSA is started for its CA file alone, which is later used as a trusted certificate
  // that did not issue the first one's.
  auto stranger = test::TestTSA::start();
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();
  const Digest d = digest_of("pellomar-audit-anchor-v1|payload");

  // A genuine token verifies against its CA, and is exactly what the
  // response carried.
  Stamped good = ask(**tsa, d, 0x0123456789abcdef >> 2);
  // Both steps are run on the good answer first, so the failures below can be put down to the one
  // thing each of them changes.
  auto token = CheckTimestampResponse(good.response, d);
  ASSERT_TRUE(token.ok()) << token.error().message();
  Status st = VerifyTimestampResponse(good.response, good.request, (*tsa)->ca_file());
  EXPECT_TRUE(st.ok()) << st.error().message();

  // The same token does not verify against another request's imprint.
  const Stamped other = ask(**tsa, digest_of("another payload"), 77);
  EXPECT_FALSE(VerifyTimestampResponse(good.response, other.request, (*tsa)->ca_file()).ok());

  // A TSA that signed another nonce: the imprint matches, the nonce not.
  (*tsa)->set_mode(test::TestTSA::Mode::WrongNonce);
  // `good` was fetched before the mode was switched and keeps its right nonce, so the checks
  // further down can still use it.
  Stamped replayed = ask(**tsa, d, 4711);
  // The acceptance rules do not look at the nonce, so this answer passes them and is turned down
  // by the full verification.
  EXPECT_TRUE(CheckTimestampResponse(replayed.response, d).ok());
  st = VerifyTimestampResponse(replayed.response, replayed.request, (*tsa)->ca_file());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("tsa: Zeitstempel nicht verifiziert: ", 0), 0u);
  // The word comes from the reason OpenSSL queued and shows that the nonce, not the signature or
  // the chain, caused the failure.
  EXPECT_NE(st.error().message().find("nonce"), std::string::npos) << st.error().message();

  // A TSA whose certificate no trusted CA issued.
  st = VerifyTimestampResponse(good.response, good.request, (*stranger)->ca_file());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("tsa: Zeitstempel nicht verifiziert: ", 0), 0u);
  // Nor does the system trust store know the test CA.
  EXPECT_FALSE(VerifyTimestampResponse(good.response, good.request, "").ok());
  // An unreadable CA file is a failure, never a pass.
  st = VerifyTimestampResponse(good.response, good.request, (*tsa)->dir() + "/missing.pem");
  ASSERT_FALSE(st.ok());
  // Loading the certificates comes before the signature check, so the message names the CA file
  // even though the token itself is good.
  EXPECT_NE(st.error().message().find("TSA-CA-Zertifikate"), std::string::npos);
  EXPECT_FALSE(VerifyTimestampResponse("junk", good.request, (*tsa)->ca_file()).ok());
}

}  // namespace
}  // namespace pellomar::auditchain
