/*
 * Plays a SAML identity provider on a loopback server, so that a service provider's login can be
 * tested against good answers and deliberately faulty ones. A GET of /sso carries a compressed
 * AuthnRequest; handle() unpacks it, response() builds the XML answer, and the openssl and xmlsec1
 * programs supply keys and signatures through files in a scratch directory. The answer goes back
 * as an HTML form that posts itself to the address the request named. Tests steer it through
 * setters that write a mutex-guarded State, which each answer reads once at its start. Both
 * programs must be installed, since a failed run ends the process.
 */
#include "test/support/saml_idp.hpp"

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <sstream>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::test {

namespace {

namespace http = platform::http;
namespace text = platform::text;
namespace proc = platform::proc;

// Algorithm URIs written into signatureTemplate(). The SHA-1 pair is used only under Fault::SHA1,
// and there it replaces both the signature and the digest algorithm.
constexpr std::string_view kRSA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kSHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
constexpr std::string_view kRSA1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kSHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";

// Runs a program to its end with its output discarded. A failure is fatal, so callers may read the
// files the program was to write without checking a status.
void run(const std::vector<std::string>& argv) {
  proc::Command c;
  c.argv = argv;
  c.stdout_mode = proc::Stdio::Null;
  c.stderr_mode = proc::Stdio::Null;
  Status st = proc::run(Context::background(), c);
  if (!st.ok()) log::fatalf("saml stand-in: %s: %v", argv[0], st.error());
}

// Escapes text for element content and for double-quoted attributes. Working one character at a
// time keeps it from escaping its own output: a<b&c becomes a&lt;b&amp;c. The single quote passes
// unchanged, so the templates must quote attributes with double quotes.
std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// Inflates a SAMLRequest of the HTTP-Redirect binding, which is raw deflate without a zlib header;
// the negative window size (-15) tells zlib to expect none. The single inflate call with Z_FINISH
// must reach the end of the stream within the 64 KiB buffer. Truncated, corrupt or larger input
// yields an empty string, which handle() answers with 400.
std::string inflateRaw(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "";
  std::string out(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

// The value of `name="..."` in `xml`, or of the text after `<tag ...>`.
std::string attrValue(const std::string& xml, const std::string& name) {
  // The leading space makes the whole name match: looking for ID does not stop at
  // ProviderID="...". The first match in the document wins, so for an AuthnRequest this is the
  // root element's ID.
  const std::string key = " " + name + "=\"";
  const size_t at = xml.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return xml.substr(from, xml.find('"', from) - from);
}

// An unsigned signature for xmlsec1 to complete: sign() gets the empty DigestValue, SignatureValue
// and X509Data filled in. The reference "#id" names the element to be covered, and the
// enveloped-signature transform leaves the signature itself out of the digest, which is needed
// because it sits inside that element.
std::string signatureTemplate(const std::string& id, bool sha1) {
  return strf(
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
      "<ds:SignatureMethod Algorithm=\"%s\"/><ds:Reference URI=\"#%s\"><ds:Transforms>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
      "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"%s\"/><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>"
      "<ds:SignatureValue></ds:SignatureValue><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>",
      sha1 ? kRSA1 : kRSA256, id, sha1 ? kSHA1 : kSHA256);
}

}  // namespace

// What the setters change and handle() and response() read, all under mu. An empty now means the
// system clock, and an empty assertionID means a fresh random ID for each answer.
struct TestSAMLIdP::State {
  std::mutex mu;
  User user;
  Fault fault = Fault::None;
  Sign sign = Sign::Both;
  std::optional<TimePoint> now;
  std::string assertionID;
  int sso = 0;
};

// Makes two self-signed key pairs of the same form. Only the "idp" certificate is published in
// metadata(); "other" exists for Fault::OtherKey. The server is created last because its handler
// needs the directory and certPEM_.
TestSAMLIdP::TestSAMLIdP() : state_(std::make_unique<State>()) {
  char tmpl[] = "/tmp/saml-idp-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) log::fatalf("saml stand-in: mkdtemp failed");
  dir_ = tmpl;
  for (const char* who : {"idp", "other"}) {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/" + who + "-key.pem", "-out",
         dir_ + "/" + who + "-cert.pem", "-days", "3", "-subj", std::string("/CN=saml-") + who});
  }
  certPEM_ = slurp(dir_ + "/idp-cert.pem");
  server_ = std::make_unique<LoopbackServer>([this](http::ResponseWriter& w, http::Request& r) { handle(w, r); });
}

TestSAMLIdP::~TestSAMLIdP() {
  // The server goes before the directory, since its handler signs with the key files there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The certificate's base64 without the PEM BEGIN and END lines and line breaks, the form an
// X509Certificate element holds.
std::string TestSAMLIdP::certificateBody() const {
  std::string body;
  std::istringstream in(certPEM_);
  for (std::string line; std::getline(in, line);) {
    if (line.find("-----") == std::string::npos) body += line;
  }
  return body;
}

std::string TestSAMLIdP::metadata() const {
  return strf(
      "<?xml version=\"1.0\"?>\n<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
      "entityID=\"%s\"><md:IDPSSODescriptor protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">"
      "<md:KeyDescriptor use=\"signing\"><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:X509Data>"
      "<ds:X509Certificate>\n%s\n</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>"
      "<md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</md:NameIDFormat>"
      "<md:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect\" Location=\"%s\"/>"
      "</md:IDPSSODescriptor></md:EntityDescriptor>\n",
      entityID(), certificateBody(), ssoURL());
}

void TestSAMLIdP::setUser(User u) {
  std::lock_guard l(state_->mu);
  state_->user = std::move(u);
}
void TestSAMLIdP::setFault(Fault f) {
  std::lock_guard l(state_->mu);
  state_->fault = f;
}
void TestSAMLIdP::setSign(Sign s) {
  std::lock_guard l(state_->mu);
  state_->sign = s;
}
// Stops the clock at t: later answers count from this same instant however much real time passes.
void TestSAMLIdP::setNow(TimePoint t) {
  std::lock_guard l(state_->mu);
  state_->now = t;
}
// Every later answer carries this ID, which lets a test send the same assertion ID twice. An empty
// string goes back to random IDs.
void TestSAMLIdP::setAssertionID(std::string id) {
  std::lock_guard l(state_->mu);
  state_->assertionID = std::move(id);
}
int TestSAMLIdP::ssoRequests() const {
  std::lock_guard l(state_->mu);
  return state_->sso;
}

// Completes the first signature template in xml. The random file name keeps concurrent calls
// apart. Without a DTD xmlsec1 does not know which attributes are IDs, so --id-attr declares them
// for Assertion and Response; otherwise the "#id" reference could not be resolved. The certificate
// listed after the key is what fills X509Data.
std::string TestSAMLIdP::sign(const std::string& xml, const std::string& key, const std::string& cert) const {
  const std::string name = dir_ + "/" + *platform::crypto::random_hex(8);
  writeFile(name + ".in.xml", xml);
  run({"xmlsec1", "--sign", "--privkey-pem", key + "," + cert, "--id-attr:ID",
       "urn:oasis:names:tc:SAML:2.0:assertion:Assertion", "--id-attr:ID",
       "urn:oasis:names:tc:SAML:2.0:protocol:Response", "--output", name + ".out.xml", name + ".in.xml"});
  std::string out = slurp(name + ".out.xml");
  std::filesystem::remove(name + ".in.xml");
  std::filesystem::remove(name + ".out.xml");
  // The program writes an XML declaration; the documents here start with
  // their root, as most providers' do.
  if (out.rfind("<?xml", 0) == 0) out = out.substr(out.find("?>") + 2);
  while (!out.empty() && (out.front() == '\n')) out.erase(0, 1);
  return out;
}

std::string TestSAMLIdP::response(const Answer& a) const {
  User user;
  Fault fault;
  Sign signWhat;
  TimePoint now;
  {
    // Takes one consistent copy of the settings and releases the lock before the slow signing
    // runs, so setters are not held up by it.
    std::lock_guard l(state_->mu);
    user = state_->user;
    fault = state_->fault;
    signWhat = state_->sign;
    now = state_->now.value_or(TimePoint(std::chrono::system_clock::now()));
  }
  // Shifts the whole validity window into the past: with the clock at 12:00 the answer is issued
  // at 10:55 and ends at 11:00, an hour ago.
  if (fault == Fault::Expired) now -= std::chrono::hours(1) + std::chrono::minutes(5);
  const std::string at = text::format_rfc3339(now);
  const std::string until = text::format_rfc3339(now + std::chrono::minutes(5));
  const std::string responseID = "_r" + *platform::crypto::random_hex(16);
  const std::string assertionID = a.assertionID.empty() ? "_a" + *platform::crypto::random_hex(16) : a.assertionID;
  const std::string issuer = esc(entityID());
  // Changes only the Recipient inside the assertion; Destination on the response has its own fault
  // below, so each check can be tested alone.
  const std::string acs = fault == Fault::OtherRecipient ? "https://other.example/auth/saml/acs" : a.acsURL;
  const std::string audience = fault == Fault::OtherAudience ? "urn:example:other-sp" : a.audience;
  // Holds its own leading space, so an empty string drops the attribute cleanly from both places
  // that use it, the Response and the SubjectConfirmationData.
  const std::string inResponseTo = fault == Fault::NoInResponseTo ? "" : strf(" InResponseTo=\"%s\"", esc(a.requestID));
  const std::string destination = fault == Fault::OtherDestination ? "https://other.example/acs" : a.acsURL;

  std::string attributes;
  auto attribute = [&](const std::string& name, const std::vector<std::string>& values) {
    if (values.empty()) return;
    attributes += strf("<saml:Attribute Name=\"%s\">", esc(name));
    for (const auto& v : values) attributes += "<saml:AttributeValue>" + esc(v) + "</saml:AttributeValue>";
    attributes += "</saml:Attribute>";
  };
  if (!user.email.empty()) attribute("email", {user.email});
  if (!user.name.empty()) attribute("displayName", {user.name});
  attribute("memberOf", user.groups);

  const bool sha1 = fault == Fault::SHA1;
  // Sign::Both signs both elements and Unsigned neither. ReferenceOther overrides the Sign
  // setting: the assertion gets no signature of its own, and the one placed in the response refers
  // to the assertion's ID instead of the response's.
  const bool signAssertion = fault != Fault::Unsigned && fault != Fault::ReferenceOther && signWhat != Sign::Response;
  const bool signResponse = fault != Fault::Unsigned && (signWhat != Sign::Assertion || fault == Fault::ReferenceOther);
  const std::string nameID = fault == Fault::Doctype ? "&who;" : esc(user.nameID);
  const std::string confirmation =
      fault == Fault::NoConfirmation
          ? ""
          : strf(
                "<saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
                "<saml:SubjectConfirmationData%s Recipient=\"%s\" NotOnOrAfter=\"%s\"/></saml:SubjectConfirmation>",
                inResponseTo, esc(acs), until);
  const std::string conditions =
      fault == Fault::NoAudience
          ? strf("<saml:Conditions NotBefore=\"%s\" NotOnOrAfter=\"%s\"/>", at, until)
          : strf(
                "<saml:Conditions NotBefore=\"%s\" NotOnOrAfter=\"%s\"><saml:AudienceRestriction>"
                "<saml:Audience>%s</saml:Audience></saml:AudienceRestriction></saml:Conditions>",
                at, until, esc(audience));
  // The signature goes directly after Issuer, where the SAML schema wants it. The who text is
  // inserted unescaped, so callers pass escaped text or, for Doctype, an entity reference.
  auto assertionXML = [&](const std::string& id, const std::string& sig, const std::string& who) {
    return strf(
        "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"%s\" Version=\"2.0\" "
        "IssueInstant=\"%s\"><saml:Issuer>%s</saml:Issuer>%s<saml:Subject><saml:NameID "
        "Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\">%s</saml:NameID>%s</saml:Subject>%s"
        "<saml:AuthnStatement AuthnInstant=\"%s\"/><saml:AttributeStatement>%s</saml:AttributeStatement>"
        "</saml:Assertion>",
        id, at, issuer, sig, who, confirmation, conditions, at, attributes);
  };
  auto responseXML = [&](const std::string& sig, const std::string& assertion) {
    return strf(
        "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
        "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"%s\" Version=\"2.0\" IssueInstant=\"%s\" "
        "Destination=\"%s\"%s><saml:Issuer>%s</saml:Issuer>%s<samlp:Status><samlp:StatusCode Value=\"%s\"/>"
        "</samlp:Status>%s</samlp:Response>",
        responseID, at, esc(destination), inResponseTo, issuer, sig, esc(a.status), assertion);
  };

  const std::string who = fault == Fault::OtherKey ? "other" : "idp";
  const std::string key = dir_ + "/" + who + "-key.pem";
  const std::string cert = dir_ + "/" + who + "-cert.pem";
  std::string doc =
      responseXML("", assertionXML(assertionID, signAssertion ? signatureTemplate(assertionID, sha1) : "", nameID));
  // The NameID is the reference &who;, which only a parser that expands the entity declared here
  // turns into the user's name. This answer returns before sign(), so a template inside it keeps
  // its empty values.
  if (fault == Fault::Doctype) {
    doc = "<!DOCTYPE samlp:Response [<!ENTITY who \"" + esc(user.nameID) + "\">]>" + doc;
    return text::base64_encode(doc);
  }
  // The assertion must be signed first: the response's digest covers the assertion with its
  // signature, so signing it afterwards would invalidate the response's signature.
  if (signAssertion) doc = sign(doc, key, cert);
  if (signResponse) {
    // The response's signature goes after its Issuer, so the program finds
    // it first; the assertion inside is already signed.
    const std::string ref = fault == Fault::ReferenceOther ? assertionID : responseID;
    // The first closing Issuer tag is the response's own, as responseXML() writes it ahead of the
    // assertion.
    const size_t after = doc.find("</saml:Issuer>") + std::string_view("</saml:Issuer>").size();
    doc.insert(after, signatureTemplate(ref, sha1));
    doc = sign(doc, key, cert);
  }
  // Adds a second, unsigned assertion with another NameID ahead of the real one. Done after
  // signing, it leaves the real assertion's signature valid, as that covers only its own element,
  // but breaks a signature over the whole response. Use Sign::Assertion to have just the former.
  if (fault == Fault::Wrapped) {
    const size_t after = doc.find("</samlp:Status>") + std::string_view("</samlp:Status>").size();
    doc.insert(after, assertionXML("_evil", "", "admin@example.com"));
  }
  return text::base64_encode(doc);
}

// Reads the first value attribute of the page handle() writes, the SAMLResponse, still in base64.
std::string TestSAMLIdP::formValue(const std::string& page) { return attrValue(page, "value"); }
std::string TestSAMLIdP::formAction(const std::string& page) { return attrValue(page, "action"); }

void TestSAMLIdP::handle(http::ResponseWriter& w, http::Request& r) {
  if (r.path() == "/metadata") {
    w.set("Content-Type", "application/xml");
    w.write_header(200);
    (void)w.write(metadata());
    return;
  }
  if (r.path() != "/sso") return http::write_text(w, 404, "not found");
  Answer a;
  {
    // The block must end before response() is called, which locks the same non-recursive mutex.
    // The count rises before the request is decoded, so malformed requests count too.
    std::lock_guard l(state_->mu);
    ++state_->sso;
    a.assertionID = state_->assertionID;
  }
  auto raw = text::base64_decode(r.query().get("SAMLRequest"));
  const std::string request = raw.ok() ? inflateRaw(*raw) : "";
  if (request.empty()) return http::write_text(w, 400, "bad SAMLRequest");
  a.requestID = attrValue(request, "ID");
  a.acsURL = attrValue(request, "AssertionConsumerServiceURL");
  const size_t issuerAt = request.find("<Issuer");
  const size_t from = request.find('>', issuerAt) + 1;
  // The request's Issuer, the service provider's own entity ID, becomes the audience the assertion
  // is limited to.
  a.audience = request.substr(from, request.find("</Issuer>") - from);
  const std::string value = response(a);
  w.set("Content-Type", "text/html; charset=utf-8");
  w.set("Cache-Control", "no-store");
  w.write_header(200);
  (void)w.write(
      strf("<!DOCTYPE html><html><body onload=\"document.forms[0].submit()\"><form method=\"post\" action=\"%s\">"
           "<input type=\"hidden\" name=\"SAMLResponse\" value=\"%s\"><noscript><button type=\"submit\">Weiter"
           "</button></noscript></form></body></html>",
           esc(a.acsURL), value));
}

}  // namespace pellomar::test
