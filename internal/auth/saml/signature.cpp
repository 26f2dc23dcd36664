/*
 * Decides whether a SAML response carries a signature made with the configured certificate's key,
 * and returns the assertion it covers. validateSignatures requires exactly one Assertion, then has
 * verifyElement check the root and the assertion; one valid signature is enough. verifyElement
 * inspects the signature's own structure first and lets xmlsec compute it last, with that
 * certificate as the sole key. Claims should be read from the returned node, since that is the
 * element the checks were about. It belongs to the document and lives no longer than it.
 */
#include "internal/auth/saml/signature.hpp"

#include <libxml/valid.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "internal/auth/saml/xml.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::auth::saml {

namespace text = platform::text;

namespace {

constexpr std::string_view kDSigNS = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr std::string_view kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
// Exact identifiers; whatever is not listed here or in the digest list below is refused with an
// error. A new entry also needs its transform enabled in verifyElement, or xmlsec will still turn
// it down.
constexpr std::string_view kSignatureAlgorithms[] = {
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",   "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",   "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256",
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512",
};
constexpr std::string_view kDigestAlgorithms[] = {
    "http://www.w3.org/2001/04/xmlenc#sha256",
    "http://www.w3.org/2001/04/xmldsig-more#sha384",
    "http://www.w3.org/2001/04/xmlenc#sha512",
};

template <size_t N>
bool oneOf(const std::string& v, const std::string_view (&list)[N]) {
  for (std::string_view s : list) {
    if (v == s) return true;
  }
  return false;
}

// The validator's reasons are not reported; a refusal only makes that one
// signature invalid.
void quietErrors(const char*, int, const char*, const char*, const char*, int, const char*) {}

// Sets up libxml2 and xmlsec once per process, also when several threads arrive together. A
// failure is remembered: later calls do not try again and return the same error.
Status initOnce() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    xmlInitParser();
    ok = xmlSecInit() >= 0 && xmlSecCheckVersion() == 1 && xmlSecCryptoAppInit(nullptr) >= 0 && xmlSecCryptoInit() >= 0;
    xmlSecErrorsSetCallback(quietErrors);
  });
  if (!ok) return errorf("saml: xmlsec initialisation failed");
  return Status();
}

// The certificate handed to the validator as the only key: the signature's
// own key information is never used to find a key.
xmlSecKeyPtr singleCertStore(const Certificate& trusted) {
  // Returns null if the certificate cannot be loaded, which the caller must test. Otherwise the
  // caller owns the key.
  return xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(trusted.der().data()),
                                      static_cast<xmlSecSize>(trusted.der().size()), xmlSecKeyDataFormatCertDer,
                                      nullptr, nullptr, nullptr);
}

// Collects matches at any depth in document order, including those nested in another match. The
// starting node itself is left out, so validateSignatures has to test the root separately.
std::vector<xmlNode*> descendants(xmlNode* n, std::string_view local) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xml::isElement(c, local)) out.push_back(c);
    auto more = descendants(c, local);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Key information, when present, must carry the trusted certificate and
// no other.
bool keyInfoNamesOnly(const xmlNode* signature, const Certificate& trusted) {
  xmlNode* keyInfo = xml::child(signature, "KeyInfo");
  // Absent key information is fine, because the key is fixed beforehand. Key information without a
  // certificate is refused below.
  if (keyInfo == nullptr) return true;
  const auto certs = descendants(keyInfo, "X509Certificate");
  if (certs.empty()) return false;
  text::Base64Encoding enc = text::kStdEncoding;
  enc.ignore_newlines = true;
  for (const xmlNode* c : certs) {
    std::string body;
    for (char ch : xml::text(c)) {
      // Certificates in XML are often wrapped and indented, so white space is dropped before
      // decoding. The comparison is then made on the DER bytes.
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') body += ch;
    }
    auto der = text::base64_decode(body, enc);
    if (!der.ok() || *der != trusted.der()) return false;
  }
  return true;
}

// Ties `id` to the ID attribute of `element` and nothing else.
bool registerID(xmlDoc* doc, xmlNode* element, const std::string& id) {
  if (id.empty()) return false;
  xmlAttr* a = xmlHasNsProp(element, reinterpret_cast<const xmlChar*>("ID"), nullptr);
  if (a == nullptr) return false;
  const auto* value = reinterpret_cast<const xmlChar*>(id.c_str());
  // An earlier call may have registered this ID already. That is accepted if it belongs to the
  // same attribute; if another element holds the same ID, the final comparison fails and the
  // reference cannot lead there.
  xmlAttr* known = xmlGetID(doc, value);
  if (known == nullptr) {
    if (xmlAddID(nullptr, doc, value, a) == nullptr) return false;
    known = xmlGetID(doc, value);
  }
  return known == a;
}

enum class Verdict { Valid, Invalid };

// One element's enveloped signature. An error only for a signature that
// names the element but uses an algorithm that is not allowed.
Result<Verdict> verifyElement(xmlDoc* doc, xmlNode* element, const std::string& id, const Certificate& trusted) {
  xmlNode* sig = findDirectChildSignature(element);
  if (sig == nullptr || !xml::inNamespace(sig, kDSigNS)) return Verdict::Invalid;
  const std::string uri = signatureReferenceURI(sig);
  // For the ID "_a" the reference must read "#_a". An empty URI, which would mean the whole
  // document, is not accepted.
  if (uri.empty() || id.empty() || uri != "#" + id) return Verdict::Invalid;
  xmlNode* signedInfo = xml::child(sig, "SignedInfo");
  const auto refs = xml::children(signedInfo, "Reference");
  if (refs.size() != 1) return Verdict::Invalid;
  const std::string method = xml::attr(xml::child(signedInfo, "SignatureMethod"), "Algorithm");
  // The error leaves validateSignatures at once, so a disallowed algorithm on one signature
  // refuses the response even if the other signature would hold.
  if (!oneOf(method, kSignatureAlgorithms)) return errorf("saml: signature algorithm %s not allowed", method);
  const std::string digest = xml::attr(xml::child(refs[0], "DigestMethod"), "Algorithm");
  if (!oneOf(digest, kDigestAlgorithms)) return errorf("saml: signature algorithm %s not allowed", digest);
  if (xml::attr(xml::child(signedInfo, "CanonicalizationMethod"), "Algorithm") != kExcC14N) return Verdict::Invalid;
  // Other transforms could select or rewrite content before the digest, and the signature would
  // then no longer speak for the element as it is read.
  for (const xmlNode* t : xml::children(xml::child(refs[0], "Transforms"), "Transform")) {
    const std::string alg = xml::attr(t, "Algorithm");
    if (alg != kEnveloped && alg != kExcC14N) return Verdict::Invalid;
  }
  if (!keyInfoNamesOnly(sig, trusted)) return Verdict::Invalid;
  // Has to come before verification, because xmlsec finds the target of "#id" through the
  // document's table of IDs.
  if (!registerID(doc, element, id)) return Verdict::Invalid;

  xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
  if (ctx == nullptr) return Verdict::Invalid;
  // The context takes over the key, and destroying the context frees it.
  ctx->signKey = singleCertStore(trusted);
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // Repeats the lists above inside xmlsec, where enabling one transform shuts out those not
  // enabled. The chain stops at the first failure and leaves ready false.
  bool ready = ctx->signKey != nullptr && xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformExclC14NId) >= 0 &&
               xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformEnvelopedId) >= 0 &&
               xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformSha256Id) >= 0 &&
               xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformSha384Id) >= 0 &&
               xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformSha512Id) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformExclC14NId) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformRsaSha256Id) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformRsaSha384Id) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformRsaSha512Id) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformEcdsaSha256Id) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformEcdsaSha384Id) >= 0 &&
               xmlSecDSigCtxEnableSignatureTransform(ctx, xmlSecTransformEcdsaSha512Id) >= 0;
  // A non-negative return only says that the check ran to its end; the verdict is in status. The
  // reference count is tested again on what xmlsec really processed.
  const bool valid = ready && xmlSecDSigCtxVerify(ctx, sig) >= 0 && ctx->status == xmlSecDSigStatusSucceeded &&
                     xmlSecPtrListGetSize(&ctx->signedInfoReferences) == 1;
  xmlSecDSigCtxDestroy(ctx);
  return valid ? Verdict::Valid : Verdict::Invalid;
}

}  // namespace

// Takes ownership of the X509 object, which the destructor frees. The DER bytes are kept beside it
// for the comparison in keyInfoNamesOnly.
Certificate::Certificate(X509* cert, std::string der) : cert_(cert), der_(std::move(der)) {}
Certificate::~Certificate() { X509_free(cert_); }

// X509_cmp_time returns 0 on error, which satisfies neither comparison, so an unreadable date
// counts as not valid.
bool Certificate::validAt(TimePoint t) const {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  return X509_cmp_time(X509_get0_notBefore(cert_), &now) < 0 && X509_cmp_time(X509_get0_notAfter(cert_), &now) > 0;
}

// Accepts PEM or the bare base64 body as found in metadata, which is wrapped in PEM lines first so
// that both take the same path.
Result<std::shared_ptr<const Certificate>> parseCertificate(std::string_view in) {
  std::string pem(text::trim_ascii_space(in));
  if (pem.find("BEGIN CERTIFICATE") == std::string::npos) {
    pem = "-----BEGIN CERTIFICATE-----\n" + pem + "\n-----END CERTIFICATE-----";
  }
  const size_t begin = pem.find("-----BEGIN ");
  const size_t bodyAt = begin == std::string::npos ? begin : pem.find('\n', begin);
  const size_t end = bodyAt == std::string::npos ? bodyAt : pem.find("-----END ", bodyAt);
  // The opening marker is 11 characters long, so the search starts at the label. For a CERTIFICATE
  // header at position 0 the closing dashes are at 22 and the line break at 27; dashes found after
  // the break, or not at all, mean a broken header.
  if (end == std::string::npos || pem.find("-----", begin + 11) > bodyAt) return errorf("no PEM block found");
  std::string body;
  for (char c : std::string_view(pem).substr(bodyAt, end - bodyAt)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  auto der = text::base64_decode(body);
  if (!der.ok()) return errorf("no PEM block found");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509 moves the pointer it is given, so it gets a separate variable and the buffer stays
  // whole for the Certificate.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (cert == nullptr) return errorf("x509: malformed certificate");
  return std::shared_ptr<const Certificate>(std::make_shared<Certificate>(cert, std::move(*der)));
}

xmlNode* findDirectChildSignature(const xmlNode* n) { return xml::child(n, "Signature"); }

// Returns an empty string when there is no reference, which verifyElement treats as an invalid
// signature.
std::string signatureReferenceURI(const xmlNode* signature) {
  for (const xmlNode* si : xml::children(signature, "SignedInfo")) {
    if (const xmlNode* ref = xml::child(si, "Reference"); ref != nullptr) return xml::attr(ref, "URI");
  }
  return "";
}

Result<xmlNode*> validateSignatures(xmlDoc* doc, const Certificate& trusted, TimePoint now) {
  PLM_TRY(initOnce());
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) return errorf("saml: parse response XML: %w", errorf("no root element"));
  std::vector<xmlNode*> assertions;
  if (xml::isElement(root, "Assertion")) assertions.push_back(root);
  auto below = descendants(root, "Assertion");
  assertions.insert(assertions.end(), below.begin(), below.end());
  if (assertions.empty()) return errorf("saml: no Assertion element found in response");
  // With two assertions, one could be signed and the other read, so the count is settled before
  // any signature is checked.
  if (assertions.size() > 1) {
    return errorf("saml: multiple Assertion elements found (%d) — possible XSW attack",
                  static_cast<int>(assertions.size()));
  }
  xmlNode* assertion = assertions.front();
  const std::string rootID = xml::attr(root, "ID");
  const std::string assertionID = xml::attr(assertion, "ID");
  if (assertionID.empty()) return errorf("saml: Assertion has no ID attribute");
  Verdict response = Verdict::Invalid;
  Verdict signedAssertion = Verdict::Invalid;
  // Outside the certificate's dates both verdicts simply stay Invalid, and the caller gets the
  // general signature message.
  if (trusted.validAt(now)) {
    PLM_ASSIGN_OR_RETURN(response, verifyElement(doc, root, rootID, trusted));
    PLM_ASSIGN_OR_RETURN(signedAssertion, verifyElement(doc, assertion, assertionID, trusted));
  }
  // A valid signature on the root is enough, as the assertion is the root itself or lies below it
  // and is covered by the same digest.
  if (response != Verdict::Valid && signedAssertion != Verdict::Valid) {
    return errorf("saml: no valid signature found — neither response nor assertion signature validated");
  }
  return assertion;
}

}  // namespace pellomar::auth::saml
