/*
 * Reads identity-provider metadata, writes the service provider's own, and runs both halves of a
 * sign-in. NewServiceProvider checks the settings and parses the certificate; BuildAuthnRequest
 * then yields a redirect URL and a request ID, which the caller keeps and hands to
 * ValidateResponse with the posted response. ValidateResponse checks the envelope first, then the
 * signature, then issuer, times, audience and subject confirmation, and gives out claims only when
 * all of these pass. Each refusal is an error starting at the first check that fails.
 */
#include "internal/auth/saml/saml.hpp"

#include <openssl/x509.h>
#include <zlib.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <ctime>

#include "internal/auth/saml/signature.hpp"
#include "internal/auth/saml/xml.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::auth::saml {

namespace text = platform::text;

namespace {

constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
// Long attribute names accepted beside the short "email" and "displayName".
constexpr std::string_view kClaimsEmail = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress";
constexpr std::string_view kClaimsName = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name";

// Attribute values and texts as XML character references.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Written raw, a tab or line break in an attribute value would be normalised to a space by
      // the reading parser; a character reference survives.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An empty string means the random source failed; the caller must test for it before using the ID.
std::string generateID(RandomSource& random) {
  auto hex = platform::crypto::random_hex(16, random);
  return hex.ok() ? *hex : "";
}

// A non-empty time attribute; a text that does not parse refuses.
Result<std::optional<TimePoint>> optionalTime(const std::string& v) {
  // An absent attribute reads as empty and yields no value, which the caller takes as "no bound on
  // this side".
  if (v.empty()) return std::optional<TimePoint>();
  auto t = text::parse_rfc3339(v);
  if (!t.ok()) return errorf("saml: invalid time %q", v);
  return std::optional<TimePoint>(*t);
}

Result<IDPMetadata> extractIDPFromDescriptor(const xmlNode* ed) {
  const xmlNode* idp = xml::child(ed, "IDPSSODescriptor");
  if (idp == nullptr) return errorf("no IDPSSODescriptor");
  IDPMetadata m;
  m.EntityID = xml::attr(ed, "entityID");
  const auto services = xml::children(idp, "SingleSignOnService");
  // The order of this list is the preference: a Redirect endpoint wins even when a POST endpoint
  // stands earlier in the document. A first match with an empty Location moves the search on to
  // the next binding.
  for (std::string_view binding : {kRedirectBinding, kPostBinding}) {
    for (const xmlNode* s : services) {
      if (xml::attr(s, "Binding") == binding) {
        m.SSOURL = xml::attr(s, "Location");
        break;
      }
    }
    if (!m.SSOURL.empty()) break;
  }
  if (m.SSOURL.empty()) return errorf("no SingleSignOnService endpoint found");
  for (const xmlNode* kd : xml::children(idp, "KeyDescriptor")) {
    const std::string use = xml::attr(kd, "use");
    // A KeyDescriptor without "use" serves every purpose, so it counts for signing too; one marked
    // "encryption" is passed over.
    if (!use.empty() && use != "signing") continue;
    std::string cert(text::trim_ascii_space(xml::text(xml::path(kd, {"KeyInfo", "X509Data", "X509Certificate"}))));
    if (!cert.empty()) {
      m.Certificate = std::move(cert);
      break;
    }
  }
  if (m.Certificate.empty()) return errorf("no signing certificate found in metadata");
  for (const xmlNode* f : xml::children(idp, "NameIDFormat")) m.NameIDFormats.push_back(xml::text(f));
  return m;
}

}  // namespace

// --- Metadata ---

Result<IDPMetadata> ParseIDPMetadata(std::string_view document) {
  auto doc = xml::parse(document);
  if (!doc.ok()) {
    if (is(doc.error(), xml::ErrDOCTYPE)) return doc.error();
    return errorf("saml: parse metadata: %w", doc.error());
  }
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  // A single descriptor as the root is the whole answer, so its own extraction error goes back to
  // the caller. A root without entityID falls through and is refused by the check below.
  if (xml::isElement(root, "EntityDescriptor") && xml::inNamespace(root, kMetadataNS) &&
      !xml::attr(root, "entityID").empty()) {
    return extractIDPFromDescriptor(root);
  }
  if (!xml::isElement(root, "EntitiesDescriptor") || !xml::inNamespace(root, kMetadataNS)) {
    return errorf("saml: parse metadata: %w",
                  errorf("expected element EntitiesDescriptor in namespace %s", kMetadataNS));
  }
  // Namespaces are checked for all descriptors before one is read, so a single foreign one refuses
  // the document even if an earlier one would do.
  for (const xmlNode* ed : xml::children(root, "EntityDescriptor")) {
    if (!xml::inNamespace(ed, kMetadataNS)) {
      return errorf("saml: parse metadata: %w", errorf("EntityDescriptor outside namespace %s", kMetadataNS));
    }
  }
  // In a collection the first descriptor that yields usable identity-provider data wins; the
  // errors of those before it are dropped, since such lists may also hold entities of other roles.
  for (const xmlNode* ed : xml::children(root, "EntityDescriptor")) {
    auto m = extractIDPFromDescriptor(ed);
    if (m.ok()) return m;
  }
  return errorf("saml: no IDPSSODescriptor found in metadata");
}

Result<std::string> BuildSPMetadata(std::string_view entityID, std::string_view acsURL) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Only the caller's values go through escape(); the namespace and format constants hold no
  // characters that need it.
  d += strf("<EntityDescriptor xmlns=\"%s\" entityID=\"%s\">\n", kMetadataNS, escape(entityID));
  d += strf(
      "  <SPSSODescriptor xmlns=\"%s\" protocolSupportEnumeration=\"%s\" AuthnRequestsSigned=\"false\" "
      "WantAssertionsSigned=\"true\">\n",
      kMetadataNS, kProtocolNS);
  d += strf("    <NameIDFormat>%s</NameIDFormat>\n", kDefaultNameIDFormat);
  d += strf("    <NameIDFormat>%s</NameIDFormat>\n", kPersistentNameIDFormat);
  d += strf(
      "    <AssertionConsumerService Binding=\"%s\" Location=\"%s\" index=\"0\" "
      "isDefault=\"true\"></AssertionConsumerService>\n",
      kPostBinding, escape(acsURL));
  d += "  </SPSSODescriptor>\n";
  d += "</EntityDescriptor>";
  return d;
}

// --- The provider ---

Result<ServiceProvider> NewServiceProvider(std::string_view spEntityID, std::string_view acsURL,
                                           std::string_view idpEntityID, std::string_view ssoURL,
                                           std::string_view certificate, std::string_view nameIDFormat,
                                           std::string_view groupsAttribute, const Clock& clock, RandomSource& random) {
  if (spEntityID.empty()) return errorf("saml: sp_entity_id is required");
  if (acsURL.empty()) return errorf("saml: acs_url is required");
  if (idpEntityID.empty()) return errorf("saml: idp_entity_id is required");
  if (ssoURL.empty()) return errorf("saml: sso_url is required");
  if (certificate.empty()) return errorf("saml: certificate is required");
  // Parsing here makes a bad certificate fail at set-up, and lets ValidateResponse dereference
  // cert_ without a test on a provider built by this function.
  auto cert = parseCertificate(certificate);
  if (!cert.ok()) return errorf("saml: parse certificate: %w", cert.error());
  ServiceProvider sp;
  sp.SPEntityID = std::string(spEntityID);
  sp.ACSURL = std::string(acsURL);
  sp.IDPEntityID = std::string(idpEntityID);
  sp.SSOURL = std::string(ssoURL);
  sp.NameIDFormat = std::string(nameIDFormat.empty() ? kDefaultNameIDFormat : nameIDFormat);
  sp.GroupsAttribute = std::string(groupsAttribute.empty() ? kDefaultGroupsAttribute : groupsAttribute);
  sp.cert_ = std::move(*cert);
  sp.clock_ = &clock;
  sp.random_ = &random;
  return sp;
}

Result<std::string> deflateAndEncode(std::string_view data) {
  z_stream z{};
  // Negative window bits ask zlib for a raw DEFLATE stream without header or checksum, the form
  // the HTTP-Redirect binding carries.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errorf("deflate: init failed");
  }
  // deflateBound gives the worst-case size for these settings, so one deflate call with Z_FINISH
  // can complete; it must come after deflateInit2. The string is cut to the bytes really written
  // further down.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return errorf("deflate: %d", rc);
  out.resize(n);
  return text::base64_encode(out);
}

Result<AuthnRequest> ServiceProvider::BuildAuthnRequest() const {
  const std::string hex = generateID(*random_);
  if (hex.empty()) return errorf("saml: marshal authn request: %w", errorf("random source failed"));
  AuthnRequest req;
  // An XML ID may not begin with a digit, which hex text can do, hence the underscore.
  req.ID = "_" + hex;
  // Whole seconds keep a fraction out of IssueInstant.
  const TimePoint now = std::chrono::floor<std::chrono::seconds>(clock_->now());
  const std::string xmlText = strf(
      "<AuthnRequest xmlns=\"%s\" ID=\"%s\" Version=\"2.0\" IssueInstant=\"%s\" Destination=\"%s\" "
      "AssertionConsumerServiceURL=\"%s\" ProtocolBinding=\"%s\"><Issuer xmlns=\"%s\">%s</Issuer>"
      "<NameIDPolicy xmlns=\"%s\" Format=\"%s\" AllowCreate=\"true\"></NameIDPolicy></AuthnRequest>",
      kProtocolNS, req.ID, text::format_rfc3339(now), escape(SSOURL), escape(ACSURL), kPostBinding, kAssertionNS,
      escape(SPEntityID), kProtocolNS, escape(NameIDFormat));
  auto encoded = deflateAndEncode(xmlText);
  if (!encoded.ok()) return errorf("saml: encode authn request: %w", encoded.error());
  auto parsed = boost::urls::parse_uri_reference(SSOURL);
  if (!parsed) return errorf("saml: parse sso url: %w", errorf("%s", parsed.error().message()));
  boost::urls::url u(*parsed);
  // Parameters already in the SSO URL are kept: with "?tenant=a" the result carries tenant as well
  // as SAMLRequest. The query has to be encoded again before it is set, because set_encoded_query
  // expects percent-encoded text and base64 may hold "+", "/" and "=".
  platform::http::Values q = platform::http::parse_query(std::string_view(u.encoded_query()));
  q.set("SAMLRequest", *encoded);
  u.set_encoded_query(q.encode());
  req.RedirectURL = std::string(u.buffer());
  return req;
}

Result<Claims> ServiceProvider::ValidateResponse(std::string_view samlResponse,
                                                 std::string_view expectedRequestID) const {
  text::Base64Encoding enc = text::kStdEncoding;
  // Posted base64 may be broken into lines, so newlines are skipped when decoding.
  enc.ignore_newlines = true;
  auto raw = text::base64_decode(samlResponse, enc);
  if (!raw.ok()) return errorf("saml: decode base64 response: %w", raw.error());
  auto doc = xml::parse(*raw);
  if (!doc.ok()) {
    if (is(doc.error(), xml::ErrDOCTYPE)) return doc.error();
    return errorf("saml: unmarshal response: %w", doc.error());
  }
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!xml::isElement(root, "Response") || !xml::inNamespace(root, kProtocolNS)) {
    return errorf("saml: unmarshal response: %w", errorf("expected element Response in namespace %s", kProtocolNS));
  }
  const std::string status = xml::attr(xml::path(root, {"Status", "StatusCode"}), "Value");
  if (status != kStatusSuccess) return errorf("saml: response status: %s", status);
  const std::string inResponseTo = xml::attr(root, "InResponseTo");
  // A missing InResponseTo on the Response is let through here, because the subject confirmation
  // further down must carry the same ID and has no such exception.
  if (!inResponseTo.empty() && inResponseTo != expectedRequestID) {
    return errorf("saml: InResponseTo mismatch: got %q, want %q", inResponseTo, expectedRequestID);
  }
  // A response signed for another service provider must not sign in here.
  const std::string destination = xml::attr(root, "Destination");
  // hasAttr tells a missing Destination from an empty one: missing passes, while an empty value is
  // compared and refused.
  if (xml::hasAttr(root, "Destination") && destination != ACSURL) {
    return errorf("saml: destination %q does not match ACS %q", destination, ACSURL);
  }
  xmlNode* assertion = nullptr;
  // Only direct children of the Response are looked at, and the first one in the assertion
  // namespace is the candidate.
  for (xmlNode* a : xml::children(root, "Assertion")) {
    if (xml::inNamespace(a, kAssertionNS)) {
      assertion = a;
      break;
    }
  }
  if (assertion == nullptr) return errorf("saml: response contains no assertion");

  const TimePoint now = clock_->now();
  PLM_ASSIGN_OR_RETURN(xmlNode * verified, validateSignatures(doc->get(), *cert_, now));
  // Compares nodes, not contents: the verified element must be the very one the claims are read
  // from. A valid signature over some other element of the tree does not vouch for this assertion,
  // so nothing below may read from another node.
  if (verified != assertion) return errorf("saml: no Assertion element found in response");

  Claims c;
  c.Issuer = xml::text(xml::child(assertion, "Issuer"));
  if (c.Issuer != IDPEntityID) return errorf("saml: assertion issuer %q does not match IdP %q", c.Issuer, IDPEntityID);
  c.AssertionID = xml::attr(assertion, "ID");

  const xmlNode* conditions = xml::child(assertion, "Conditions");
  if (conditions != nullptr) {
    const std::string nb = xml::attr(conditions, "NotBefore");
    PLM_ASSIGN_OR_RETURN(auto notBefore, optionalTime(nb));
    // The skew widens the window on both sides. With 300 seconds, NotBefore 12:00:00 is accepted
    // from 11:55:00, and NotOnOrAfter 12:10:00 up to and including 12:15:00.
    if (notBefore && now < *notBefore - kClockSkew) return errorf("saml: assertion not yet valid (NotBefore=%s)", nb);
    const std::string na = xml::attr(conditions, "NotOnOrAfter");
    PLM_ASSIGN_OR_RETURN(auto notOnOrAfter, optionalTime(na));
    if (notOnOrAfter && now > *notOnOrAfter + kClockSkew) {
      return errorf("saml: assertion expired (NotOnOrAfter=%s)", na);
    }
  }
  const auto restrictions = xml::children(conditions, "AudienceRestriction");
  if (restrictions.empty()) return errorf("saml: audience restriction missing");
  // Restrictions add up, while the audiences within one are alternatives: each AudienceRestriction
  // must name this provider at least once.
  for (const xmlNode* r : restrictions) {
    bool named = false;
    for (const xmlNode* a : xml::children(r, "Audience")) named = named || xml::text(a) == SPEntityID;
    if (!named) return errorf("saml: audience restriction does not include SP %q", SPEntityID);
  }

  const xmlNode* subject = xml::child(assertion, "Subject");
  const xmlNode* data = nullptr;
  // The first bearer confirmation that has data is the one judged; if it fails a check below,
  // later ones are not tried.
  for (const xmlNode* sc : xml::children(subject, "SubjectConfirmation")) {
    if (xml::attr(sc, "Method") == kBearer && xml::child(sc, "SubjectConfirmationData") != nullptr) {
      data = xml::child(sc, "SubjectConfirmationData");
      break;
    }
  }
  if (data == nullptr) return errorf("saml: subject confirmation missing");
  const std::string scInResponseTo = xml::attr(data, "InResponseTo");
  // Required here, unlike on the Response, so an answer that was not asked for is refused.
  if (scInResponseTo.empty()) return errorf("saml: subject confirmation InResponseTo missing");
  if (scInResponseTo != expectedRequestID) return errorf("saml: subject confirmation InResponseTo mismatch");
  const std::string recipient = xml::attr(data, "Recipient");
  if (recipient.empty()) return errorf("saml: subject confirmation recipient missing");
  if (recipient != ACSURL) {
    return errorf("saml: subject confirmation recipient %q does not match ACS %q", recipient, ACSURL);
  }
  const std::string scNotOnOrAfter = xml::attr(data, "NotOnOrAfter");
  // Parsed directly rather than through optionalTime, so a missing end time is not taken as "no
  // limit".
  auto scEnd = text::parse_rfc3339(scNotOnOrAfter);
  if (!scEnd.ok()) return errorf("saml: invalid time %q", scNotOnOrAfter);
  if (now > *scEnd + kClockSkew) return errorf("saml: subject confirmation expired");
  // Stored without the skew, although the check above accepts the assertion for another 300
  // seconds. A caller that remembers used assertion IDs has to keep them at least that much
  // longer.
  c.ConfirmationNotOnOrAfter = *scEnd;

  c.NameID = xml::text(xml::child(subject, "NameID"));
  c.Subject = c.NameID;
  for (const xmlNode* st : xml::children(assertion, "AttributeStatement")) {
    for (const xmlNode* a : xml::children(st, "Attribute")) {
      const auto values = xml::children(a, "AttributeValue");
      // Skipping attributes without values also keeps values.front() below valid.
      if (values.empty()) continue;
      const std::string name = xml::attr(a, "Name");
      // The tests are independent, so one attribute can fill several claims. If an e-mail or name
      // attribute occurs twice, the last one wins; groups collect over all matching attributes and
      // statements, duplicates included.
      if (name == "email" || name == kClaimsEmail) c.Email = xml::text(values.front());
      if (name == "displayName" || name == kClaimsName) c.Name = xml::text(values.front());
      if (name == GroupsAttribute) {
        for (const xmlNode* v : values) c.Groups.push_back(xml::text(v));
      }
    }
  }
  // The NameID stands in for the address only if no attribute gave one and it contains "@"; an
  // opaque identifier leaves Email empty, and the caller has to cope with that.
  if (c.Email.empty() && c.NameID.find('@') != std::string::npos) c.Email = c.NameID;
  return c;
}

}  // namespace pellomar::auth::saml
