// TestSAMLIdP: a SAML 2.0 identity provider on a loopback port, for tests of
// the console's SAML sign-in. Each provider makes its own RSA key and
// self-signed certificate with `openssl req -x509` and signs its responses
// with the `xmlsec1` program, so the console checks signatures made by a
// tool it does not share code with.
//
// GET /metadata answers its metadata; GET /sso?SAMLRequest=... inflates the
// request, answers it for the configured user and returns an HTML form that
// posts the response to the request's consumer URL by itself (a browser
// follows it; a test reads the value with formValue). response() makes one
// directly for the table tests. Faults make it answer like a faulty or
// hostile provider.
//
// Its entity ID is "http://127.0.0.1:<port>/metadata". Every setter is safe
// to call while requests are served (one mutex guards the state).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/base/time.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::test {

class TestSAMLIdP {
 public:
  struct User {
    std::string nameID = "person@example.com";
    std::string email = "person@example.com";
    std::string name = "Test Person";
    std::vector<std::string> groups;
  };

  // What is signed: the assertion, the response root, or both.
  enum class Sign { Assertion, Response, Both };

  enum class Fault {
    None,
    Unsigned,          // no signature at all
    OtherKey,          // signed with a key the metadata does not name
    Wrapped,           // a second, unsigned assertion beside the signed one
    OtherAudience,     // the audience names another service provider
    OtherRecipient,    // the confirmation names another consumer URL
    NoInResponseTo,    // neither response nor confirmation names the request
    Expired,           // every validity ended an hour before `now`
    Doctype,           // a DOCTYPE whose entity is the NameID
    SHA1,              // RSA-SHA1 signature and SHA-1 digest
    ReferenceOther,    // a signature under the response that names the assertion
    NoAudience,        // conditions without an audience restriction
    NoConfirmation,    // a subject without a bearer confirmation
    OtherDestination,  // the response is addressed to another consumer
  };

  // What a response says beside the user; empty fields take the request's
  // or the provider's values.
  struct Answer {
    std::string requestID;
    std::string acsURL;
    std::string audience;
    std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success";
    std::string assertionID;  // empty: a fresh one
  };

  TestSAMLIdP();
  ~TestSAMLIdP();

  std::string entityID() const { return "http://" + server_->address() + "/metadata"; }
  std::string ssoURL() const { return "http://" + server_->address() + "/sso"; }
  std::string metadataURL() const { return entityID(); }
  // The certificate as a PEM block and as its bare base64 body.
  const std::string& certificatePEM() const { return certPEM_; }
  std::string certificateBody() const;
  std::string metadata() const;

  void setUser(User u);
  void setFault(Fault f);
  void setSign(Sign s);
  // The instant the responses are issued at (default: the real clock when
  // the response is made). Validity: five minutes from it.
  void setNow(TimePoint t);
  // The assertion ID of every answer of /sso from now on (empty: fresh).
  void setAssertionID(std::string id);

  // A response as its base64 form value.
  std::string response(const Answer& a) const;
  // The SAMLResponse value of a form page of /sso.
  static std::string formValue(const std::string& page);
  // The consumer URL the form posts to.
  static std::string formAction(const std::string& page);

  int ssoRequests() const;

 private:
  struct State;
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  std::string sign(const std::string& xml, const std::string& key, const std::string& cert) const;

  std::string dir_;
  std::string certPEM_;
  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace pellomar::test
