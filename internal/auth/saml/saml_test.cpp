// The service provider against responses signed by the xmlsec1 program
// with keys made for this run (test/support/saml_idp).
#include "internal/auth/saml/saml.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/saml_idp.hpp"

namespace pellomar::auth::saml {
namespace {

namespace text = platform::text;
using Fault = test::TestSAMLIdP::Fault;
using Sign = test::TestSAMLIdP::Sign;

constexpr std::string_view kSP = "https://console.example";
constexpr std::string_view kACS = "https://console.example/auth/saml/acs";
// Serves both as the request a response answers and as the ID ValidateResponse is told to expect.
// It has the shape BuildAuthnRequest produces: an underscore and 32 hex digits.
constexpr std::string_view kRequest = "_0123456789abcdef0123456789abcdef";
// Several causes end in this one message: no signature, another key, altered content, or a
// certificate outside its dates. A row that expects it therefore proves the refusal, not which of
// the causes was found.
constexpr std::string_view kNoSignature =
    "saml: no valid signature found — neither response nor assertion signature validated";

// Undoes the compression of a redirect request. The negative window size tells zlib to expect raw
// deflate data without its header and checksum, so data in the ordinary zlib format would fail
// here.
std::string inflateRaw(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // Fixed room for the whole result. Inflation is a single call with Z_FINISH, so a document above
  // 64 KiB would not reach Z_STREAM_END and the expectation below would fail.
  std::string out(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // avail_out now holds the unused room, so the difference is the number of bytes written.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Replaces `from` by `to` in the decoded response, as a party on the path
// would after the signature was made.
std::string tampered(const std::string& b64, const std::string& from, const std::string& to) {
  // The input must be valid base64, because the result is dereferenced without a test. Callers
  // pass what response() returned.
  std::string doc = *text::base64_decode(b64);
  const size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Changes the first occurrence and leaves later ones alone. If the text is not found, the
  // expectation has already failed and the document goes back unchanged. The two strings may
  // differ in length.
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return text::base64_encode(doc);
}

class SAMLResponses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { idp_ = new test::TestSAMLIdP(); }
  static void TearDownTestSuite() {
    delete idp_;
    idp_ = nullptr;
  }
  // Runs before each test and is also called by hand before each row of the table below. It does
  // not touch the clock, so a caller that has moved the clock must set it again.
  void SetUp() override {
    idp().setFault(Fault::None);
    idp().setSign(Sign::Both);
    idp().setUser({});
    idp().setNow(issued);
  }
  static test::TestSAMLIdP& idp() { return *idp_; }

  ServiceProvider provider(std::string_view certificate = {}, std::string_view idpEntity = {}) {
    const std::string entity = idpEntity.empty() ? idp().entityID() : std::string(idpEntity);
    auto sp = NewServiceProvider(kSP, kACS, entity, idp().ssoURL(),
                                 certificate.empty() ? idp().certificatePEM() : std::string(certificate), "", "", clock,
                                 random);
    EXPECT_TRUE(sp.ok()) << sp.error().message();
    return std::move(*sp);
  }
  std::string response(std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success") {
    return idp().response({std::string(kRequest), std::string(kACS), std::string(kSP), std::move(status)});
  }

  // An hour ahead, so that times up to five minutes before it still lie
  // after the certificate's start.
  const TimePoint issued =
      std::chrono::floor<std::chrono::seconds>(TimePoint(std::chrono::system_clock::now())) + std::chrono::hours(1);
  platform::base::FakeClock clock{issued};
  platform::crypto::DeterministicRandom random{7};
  static test::TestSAMLIdP* idp_;
};
test::TestSAMLIdP* SAMLResponses::idp_ = nullptr;

TEST_F(SAMLResponses, OnlyASignedAnswerToThisRequestForThisProviderPasses) {
  // The assertion is good from the issue time until five minutes later. These two strings are
  // those limits as the error messages print them.
  const std::string until = text::format_rfc3339(issued + std::chrono::minutes(5));
  const std::string at = text::format_rfc3339(issued);
  // A row that leaves out the last two fields runs at the issue time and expects the answer to
  // kRequest.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the response, with idp() arranged
    std::string error;                  // "" accepts
    Duration clockOffset{};
    std::string expected = std::string(kRequest);
  } cases[] = {
      {"assertion signed",
       [&] {
         // SetUp leaves both signatures on, so this row and the next take one away to show that
         // either is enough alone.
         idp().setSign(Sign::Assertion);
         return response();
       },
       ""},
      {"response signed",
       [&] {
         idp().setSign(Sign::Response);
         return response();
       },
       ""},
      {"both signed", [&] { return response(); }, ""},
      {"unsigned",
       [&] {
         idp().setFault(Fault::Unsigned);
         return response();
       },
       std::string(kNoSignature)},
      {"another key",
       [&] {
         idp().setFault(Fault::OtherKey);
         return response();
       },
       std::string(kNoSignature)},
      {"signature names another element",
       [&] {
         // The reference must be "#" followed by the ID of the element that holds the signature.
         // verifyElement compares the two before any cryptography, so a signature that is correct
         // for some other element does not count.
         idp().setFault(Fault::ReferenceOther);
         return response();
       },
       std::string(kNoSignature)},
      {"NameID changed after signing",
       [&] { return tampered(response(), ">person@example.com</saml:NameID>", ">admin@example.com</saml:NameID>"); },
       std::string(kNoSignature)},
      {"assertion changed under a response signature",
       [&] {
         // With just the response signed, the assertion is protected as part of the response's
         // content. Changing a name inside it breaks the outer digest.
         idp().setSign(Sign::Response);
         return tampered(response(), ">person@example.com</saml:NameID>", ">admin@example.com</saml:NameID>");
       },
       std::string(kNoSignature)},
      {"wrapped",
       [&] {
         // Assertions are counted before any signature is looked at, so the message gives the
         // count and not the signature failure.
         idp().setFault(Fault::Wrapped);
         return response();
       },
       "saml: multiple Assertion elements found (2) — possible XSW attack"},
      {"other audience",
       [&] {
         idp().setFault(Fault::OtherAudience);
         return response();
       },
       "saml: audience restriction does not include SP \"https://console.example\""},
      {"no audience restriction",
       [&] {
         idp().setFault(Fault::NoAudience);
         return response();
       },
       "saml: audience restriction missing"},
      {"other recipient",
       [&] {
         idp().setFault(Fault::OtherRecipient);
         return response();
       },
       "saml: subject confirmation recipient \"https://other.example/auth/saml/acs\" does not match ACS "
       "\"https://console.example/auth/saml/acs\""},
      {"other destination",
       [&] {
         idp().setFault(Fault::OtherDestination);
         return response();
       },
       "saml: destination \"https://other.example/acs\" does not match ACS \"https://console.example/auth/saml/acs\""},
      {"no InResponseTo",
       [&] {
         // An absent InResponseTo is refused by itself and not treated as a match.
         idp().setFault(Fault::NoInResponseTo);
         return response();
       },
       "saml: subject confirmation InResponseTo missing"},
      {"no bearer confirmation",
       [&] {
         idp().setFault(Fault::NoConfirmation);
         return response();
       },
       "saml: subject confirmation missing"},
      {"answer to another request", [&] { return response(); },
       "saml: InResponseTo mismatch: got \"_0123456789abcdef0123456789abcdef\", want \"_other\"", Duration{}, "_other"},
      {"expired",
       [&] {
         // The end named in the message lies an hour before the issue time, far outside the five
         // minutes of tolerance that the clock rows below measure.
         idp().setFault(Fault::Expired);
         return response();
       },
       "saml: assertion expired (NotOnOrAfter=" + text::format_rfc3339(issued - std::chrono::hours(1)) + ")"},
      {"DOCTYPE with an entity",
       [&] {
         idp().setFault(Fault::Doctype);
         return response();
       },
       "saml: DOCTYPE not allowed"},
      {"SHA-1",
       [&] {
         // A signature method off the list is an error of its own, not just an invalid signature,
         // so the message names the algorithm.
         idp().setFault(Fault::SHA1);
         return response();
       },
       "saml: signature algorithm http://www.w3.org/2000/09/xmldsig#rsa-sha1 not allowed"},
      {"requester error", [&] { return response("urn:oasis:names:tc:SAML:2.0:status:Requester"); },
       "saml: response status: urn:oasis:names:tc:SAML:2.0:status:Requester"},
      {"299 s after the end", [&] { return response(); }, "", std::chrono::minutes(5) + std::chrono::seconds(299)},
      {"301 s after the end", [&] { return response(); }, "saml: assertion expired (NotOnOrAfter=" + until + ")",
       std::chrono::minutes(5) + std::chrono::seconds(301)},
      {"299 s before the start", [&] { return response(); }, "", -std::chrono::seconds(299)},
      {"301 s before the start", [&] { return response(); }, "saml: assertion not yet valid (NotBefore=" + at + ")",
       -std::chrono::seconds(301)},
      {"time not RFC 3339",
       [&] {
         // The edit falls inside the signed assertion, the one element signed here, so its digest
         // no longer matches and the row ends in the signature message.
         idp().setSign(Sign::Assertion);
         return tampered(response(), "NotBefore=\"" + at, "NotBefore=\"x" + at);
       },
       std::string(kNoSignature)},
      {"certificate expired", [&] { return response(); }, std::string(kNoSignature), std::chrono::hours(24 * 4)},
      {"not base64", [] { return std::string("*not base64*"); }, "saml: decode base64 response: "},
      {"not XML", [] { return text::base64_encode("<Response"); }, "saml: unmarshal response: "},
      {"another root",
       [] { return text::base64_encode("<Assertion xmlns=\"urn:oasis:names:tc:SAML:2.0:assertion\"/>"); },
       "saml: unmarshal response: expected element Response in namespace urn:oasis:names:tc:SAML:2.0:protocol"},
  };
  // The clock rows pin the tolerance at 300 s on both sides. The assertion ends at issued + 300 s:
  // a clock at issued + 599 s is accepted and one at issued + 601 s is refused. Before the start,
  // 299 s early passes and 301 s early does not. The row four days ahead lies past the
  // certificate's end, so validateSignatures skips both signatures.
  for (const auto& c : cases) {
    // The framework calls SetUp once for the whole test, so without this call a fault set by one
    // row would still be on in the next.
    SetUp();
    const std::string value = c.make();
    // Set for each row, also when the offset is zero, because SetUp leaves the clock where the
    // previous row put it.
    clock.set(issued + c.clockOffset);
    auto claims = provider().ValidateResponse(value, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(claims.ok()) << c.name << ": " << claims.error().message();
      EXPECT_EQ(claims->NameID, "person@example.com") << c.name;
      EXPECT_FALSE(claims->AssertionID.empty()) << c.name;
      // The claim carries the time written in the assertion, without the tolerance and whatever
      // the clock offset of the row.
      EXPECT_EQ(claims->ConfirmationNotOnOrAfter, issued + std::chrono::minutes(5)) << c.name;
    } else {
      ASSERT_FALSE(claims.ok()) << c.name;
      // Compares the beginning only. Rows such as "not base64" stop at the colon because the rest
      // comes from the decoder or the parser.
      EXPECT_EQ(claims.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

// Uses a NameID, an address and a name that all differ, so a claim filled from the wrong place
// would show.
TEST_F(SAMLResponses, ClaimsComeFromTheVerifiedAssertion) {
  idp().setUser({.nameID = "u-17@example.com",
                 .email = "Person@Example.com",
                 .name = "Pat Person",
                 .groups = {"Viewers", "Admins", "ops"}});
  const std::string value = response();
  // The same response is checked with the certificate as PEM and as the bare base64 body;
  // parseCertificate adds the PEM lines to the second form.
  for (const std::string& cert : {idp().certificatePEM(), idp().certificateBody()}) {
    auto c = provider(cert).ValidateResponse(value, kRequest);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->NameID, "u-17@example.com");
    EXPECT_EQ(c->Subject, "u-17@example.com");
    // Letter case is kept as sent; a caller that compares addresses has to fold them itself.
    EXPECT_EQ(c->Email, "Person@Example.com");
    EXPECT_EQ(c->Name, "Pat Person");
    // Groups keep both their spelling and the order of the document.
    EXPECT_EQ(c->Groups, (std::vector<std::string>{"Viewers", "Admins", "ops"}));
    EXPECT_EQ(c->Issuer, idp().entityID());
  }
  // The certificate is unchanged here, so the signature still holds and the refusal comes from the
  // issuer alone. A good signature does not make up for a different identity provider name.
  auto other = provider({}, "https://another-idp.example").ValidateResponse(value, kRequest);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "saml: assertion issuer \"" + idp().entityID() + "\" does not match IdP \"https://another-idp.example\"");

  // Without an e-mail attribute the NameID stands in only when it is an
  // address.
  for (const auto& [nameID, email] :
       {std::pair<std::string, std::string>{"a@example.com", "a@example.com"}, {"opaque-17", ""}}) {
    idp().setUser({.nameID = nameID, .email = "", .name = "", .groups = {}});
    auto c = provider().ValidateResponse(response(), kRequest);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Email, email) << nameID;
    EXPECT_TRUE(c->Groups.empty());
  }
}

// Each row up to the certificate fills one argument more than the row before, so it passes the
// earlier checks and stops at the next. The first row, with all arguments empty, shows that the
// first gap is the one reported.
TEST(SAMLProvider, NewServiceProviderChecksInOrder) {
  platform::base::FakeClock clock{TimePoint{}};
  platform::crypto::DeterministicRandom random{1};
  struct Case {
    // In the order of the call below: provider entity, ACS URL, identity provider entity, sign-on
    // URL, certificate.
    std::array<std::string, 5> args;
    std::string error;
  } cases[] = {
      {{"", "", "", "", ""}, "saml: sp_entity_id is required"},
      {{"sp", "", "", "", ""}, "saml: acs_url is required"},
      {{"sp", "acs", "", "", ""}, "saml: idp_entity_id is required"},
      {{"sp", "acs", "idp", "", ""}, "saml: sso_url is required"},
      {{"sp", "acs", "idp", "sso", ""}, "saml: certificate is required"},
      {{"sp", "acs", "idp", "sso", "-----BEGIN CERTIFICATE----- no end"},
       "saml: parse certificate: no PEM block found"},
      {{"sp", "acs", "idp", "sso", "AAAA"}, "saml: parse certificate: x509: malformed certificate"},
  };
  // The last two rows fail at different steps of parseCertificate. The text with a BEGIN marker is
  // not wrapped, and having no line break after the marker it yields no PEM block. "AAAA" is
  // wrapped and decodes to three bytes, which then fail as a certificate.
  for (const auto& c : cases) {
    auto sp = NewServiceProvider(c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], "", "", clock, random);
    ASSERT_FALSE(sp.ok()) << c.error;
    EXPECT_EQ(sp.error().message(), c.error);
  }
}

// The sign-on URL already has a query with z, a and an old SAMLRequest. In the result the new
// SAMLRequest comes first, the old one is gone, and the others follow sorted by name as a=2, z=1.
TEST(SAMLProvider, AuthnRequestKeepsTheQueryAndItsOrder) {
  test::TestSAMLIdP idp;
  // The half second is there to show that IssueInstant is cut to whole seconds: 05:06:07.5 is
  // written as 05:06:07Z.
  platform::base::FakeClock clock{*text::parse_rfc3339("2026-03-04T05:06:07.5Z")};
  platform::crypto::DeterministicRandom random{3};
  auto sp = NewServiceProvider("urn:example:sp", "https://c.example/auth/saml/acs", "idp",
                               "https://idp.example/sso?z=1&a=2&SAMLRequest=old", idp.certificatePEM(), "", "", clock,
                               random);
  ASSERT_TRUE(sp.ok()) << sp.error().message();
  auto req = sp->BuildAuthnRequest();
  ASSERT_TRUE(req.ok()) << req.error().message();
  // An underscore and 32 hex digits. The underscore is needed because an XML ID may not begin with
  // a digit. This is asserted, since the next lines index into the string.
  ASSERT_EQ(req->ID.size(), 33u);
  EXPECT_EQ(req->ID[0], '_');
  EXPECT_EQ(req->ID.find_first_not_of("0123456789abcdef", 1), std::string::npos);

  const std::string prefix = "https://idp.example/sso?SAMLRequest=";
  // A starts-with test. It stops the test on failure because the substrings below are cut at the
  // length of this prefix.
  ASSERT_EQ(req->RedirectURL.rfind(prefix, 0), 0u) << req->RedirectURL;
  const size_t amp = req->RedirectURL.find('&');
  EXPECT_EQ(req->RedirectURL.substr(amp), "&a=2&z=1");
  // The value is unpacked in the reverse order of its making: percent-encoding, then base64, then
  // deflate.
  const std::string encoded =
      *platform::http::query_unescape(req->RedirectURL.substr(prefix.size(), amp - prefix.size()));
  // Destination repeats the configured URL whole, old SAMLRequest included, with its ampersands
  // escaped for XML. Only the redirect URL has its query rebuilt.
  EXPECT_EQ(inflateRaw(*text::base64_decode(encoded)),
            "<AuthnRequest xmlns=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"" + req->ID +
                "\" Version=\"2.0\" IssueInstant=\"2026-03-04T05:06:07Z\" "
                "Destination=\"https://idp.example/sso?z=1&amp;a=2&amp;SAMLRequest=old\" "
                "AssertionConsumerServiceURL=\"https://c.example/auth/saml/acs\" "
                "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
                "<Issuer xmlns=\"urn:oasis:names:tc:SAML:2.0:assertion\">urn:example:sp</Issuer>"
                "<NameIDPolicy xmlns=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
                "Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\" AllowCreate=\"true\">"
                "</NameIDPolicy></AuthnRequest>");
  // Provider and clock are the same as before, so the new ID can only come from the random source
  // moving on.
  auto again = sp->BuildAuthnRequest();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->ID, req->ID);
}

// Compares the document byte for byte, including indentation and the lack of a final line break.
// The ACS address holds an ampersand and quotes, which must come out as &amp; and &#34; inside the
// attribute.
TEST(SAMLMetadata, ServiceProviderDocumentIsExact) {
  auto doc = BuildSPMetadata("urn:example:sp", "https://c.example/auth/saml/acs?a=1&b=\"2\"");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"urn:example:sp\">\n"
            "  <SPSSODescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
            "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\" AuthnRequestsSigned=\"false\" "
            "WantAssertionsSigned=\"true\">\n"
            "    <NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</NameIDFormat>\n"
            "    <NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:persistent</NameIDFormat>\n"
            "    <AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
            "Location=\"https://c.example/auth/saml/acs?a=1&amp;b=&#34;2&#34;\" index=\"0\" "
            "isDefault=\"true\"></AssertionConsumerService>\n"
            "  </SPSSODescriptor>\n"
            "</EntityDescriptor>");
}

// Small builders put together documents that differ in one feature, and each row gives either the
// values to be read or the start of the error.
TEST(SAMLMetadata, IdentityProviderDocuments) {
  const std::string md = "xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\"";
  // The spaces around CERT test trimming, as the result must be exactly "CERT". The word is no
  // certificate, so the rows also show that the parser hands the text on without decoding it.
  const std::string cert =
      "<md:KeyDescriptor use=\"signing\"><KeyInfo><X509Data><X509Certificate> CERT "
      "</X509Certificate></X509Data></KeyInfo></md:KeyDescriptor>";
  auto sso = [](std::string_view binding, std::string_view location) {
    return strf("<md:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:%s\" Location=\"%s\"/>",
                binding, location);
  };
  // The identifier goes in unescaped, which lets the DOCTYPE row place an entity reference in it.
  auto entity = [&](const std::string& id, const std::string& inner) {
    return "<md:EntityDescriptor " + md + " entityID=\"" + id + "\">" + inner + "</md:EntityDescriptor>";
  };
  auto idpDescriptor = [](const std::string& inner) {
    return "<md:IDPSSODescriptor>" + inner + "</md:IDPSSODescriptor>";
  };
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // "" accepts
    // Read for accepted rows only; the refused ones leave both empty.
    std::string entityID, ssoURL;
  } cases[] = {
      {"redirect first",
       entity("https://idp",
              idpDescriptor(cert + sso("HTTP-POST", "https://post") + sso("HTTP-Redirect", "https://redirect"))),
       "", "https://idp", "https://redirect"},
      {"post when no redirect", entity("https://idp", idpDescriptor(cert + sso("HTTP-POST", "https://post"))), "",
       "https://idp", "https://post"},
      {"SP entity first in a group",
       "<md:EntitiesDescriptor " + md + ">" + entity("https://sp", "<md:SPSSODescriptor/>") +
           entity("https://idp2", idpDescriptor(cert + sso("HTTP-Redirect", "https://r2"))) +
           "</md:EntitiesDescriptor>",
       "", "https://idp2", "https://r2"},
      {"SOAP only", entity("https://idp", idpDescriptor(cert + sso("SOAP", "https://soap"))),
       "no SingleSignOnService endpoint found"},
      {"encryption key only",
       entity("https://idp", idpDescriptor("<md:KeyDescriptor use=\"encryption\"><KeyInfo><X509Data><X509Certificate>"
                                           "CERT</X509Certificate></X509Data></KeyInfo></md:KeyDescriptor>" +
                                           sso("HTTP-Redirect", "https://r"))),
       "no signing certificate found in metadata"},
      {"no IdP descriptor", entity("https://sp", "<md:SPSSODescriptor/>"), "no IDPSSODescriptor"},
      {"group without IdP",
       "<md:EntitiesDescriptor " + md + ">" + entity("https://sp", "") + "</md:EntitiesDescriptor>",
       "saml: no IDPSSODescriptor found in metadata"},
      {"DOCTYPE", "<!DOCTYPE x [<!ENTITY e \"https://idp\">]>" + entity("&e;", ""), "saml: DOCTYPE not allowed"},
      {"not metadata", "<html/>", "saml: parse metadata: "},
      {"not XML", "<md:EntityDescriptor", "saml: parse metadata: "},
  };
  // Among the accepted rows, HTTP-Redirect wins although HTTP-POST stands before it, POST is taken
  // when it is alone, and a group is searched past an entity that has no identity provider role.
  for (const auto& c : cases) {
    auto m = ParseIDPMetadata(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->EntityID, c.entityID) << c.name;
      EXPECT_EQ(m->SSOURL, c.ssoURL) << c.name;
      EXPECT_EQ(m->Certificate, "CERT") << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
}

// Follows the path of a real setup: metadata is parsed, its certificate goes straight into a new
// provider, and that provider accepts a signed response. The certificate arrives as a bare base64
// body, without PEM lines.
TEST_F(SAMLResponses, TheStandInsMetadataNamesItsCertificate) {
  auto m = ParseIDPMetadata(idp().metadata());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->EntityID, idp().entityID());
  EXPECT_EQ(m->SSOURL, idp().ssoURL());
  EXPECT_EQ(m->Certificate, idp().certificateBody());
  EXPECT_TRUE(provider(m->Certificate).ValidateResponse(response(), kRequest).ok());
}

}  // namespace
}  // namespace pellomar::auth::saml
