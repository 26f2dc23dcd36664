// saml: the console's SAML 2.0 service provider.
//
// It reads an identity provider's metadata, writes the console's own
// metadata, builds the authentication request the browser carries to the
// provider (HTTP-Redirect binding) and checks the response the browser posts
// back (HTTP-POST binding) before it hands out the claims of the person who
// signed in.
//
// Every document is parsed once into one libxml2 tree, never with network
// access, DTD loading or entity substitution; a document with a DOCTYPE is
// refused. Signatures are verified on nodes of that tree with xmlsec, and the
// claims are read from the very assertion node whose signature (or whose
// enclosing response's signature) was verified: only RSA or ECDSA with
// SHA-256/384/512, one same-document reference naming the signed element by
// its ID, and only the enveloped-signature and exclusive canonicalisation
// transforms. Only the configured certificate is trusted.
//
// The package keeps no state apart from a once-only initialisation of the
// XML libraries; a ServiceProvider is immutable and safe to use from many
// threads. Time and randomness come from the injected clock and source.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/random.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::auth::saml {

using platform::base::Clock;
using platform::base::RandomSource;

inline constexpr std::string_view kRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view kMetadataNS = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr std::string_view kDefaultNameIDFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
inline constexpr std::string_view kPersistentNameIDFormat = "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
inline constexpr std::string_view kDefaultGroupsAttribute = "memberOf";
inline constexpr std::string_view kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
inline constexpr Duration kClockSkew = platform::base::seconds(300);

struct IDPMetadata {
  std::string EntityID;
  std::string SSOURL;
  std::string Certificate;  // the base64 body as found, trimmed
  std::vector<std::string> NameIDFormats;
};

struct Claims {
  std::string NameID;
  std::string Email;
  std::string Name;
  std::vector<std::string> Groups;
  std::string Subject;  // always NameID
  // What the caller needs to accept the assertion only once: its issuer
  // and ID, and the end of the bearer confirmation's validity.
  std::string Issuer;
  std::string AssertionID;
  TimePoint ConfirmationNotOnOrAfter;
};

struct AuthnRequest {
  std::string ID;
  std::string RedirectURL;
};

class Certificate;  // the parsed X.509 certificate, shared read-only

class ServiceProvider {
 public:
  std::string SPEntityID;
  std::string ACSURL;
  std::string IDPEntityID;
  std::string SSOURL;
  std::string NameIDFormat;
  std::string GroupsAttribute;

  // The request ID to remember and the URL the browser goes to.
  Result<AuthnRequest> BuildAuthnRequest() const;
  // `samlResponse` is the base64 form value as posted.
  Result<Claims> ValidateResponse(std::string_view samlResponse, std::string_view expectedRequestID) const;

 private:
  friend Result<ServiceProvider> NewServiceProvider(std::string_view, std::string_view, std::string_view,
                                                    std::string_view, std::string_view, std::string_view,
                                                    std::string_view, const Clock&, RandomSource&);
  std::shared_ptr<const Certificate> cert_;
  const Clock* clock_ = nullptr;
  RandomSource* random_ = nullptr;
};

// Checks the arguments in order and parses the certificate (PEM or a bare
// base64 body). `clock` and `random` must outlive the provider.
Result<ServiceProvider> NewServiceProvider(std::string_view spEntityID, std::string_view acsURL,
                                           std::string_view idpEntityID, std::string_view ssoURL,
                                           std::string_view certificate, std::string_view nameIDFormat,
                                           std::string_view groupsAttribute, const Clock& clock, RandomSource& random);

Result<IDPMetadata> ParseIDPMetadata(std::string_view document);

// The eight-line service-provider metadata document.
Result<std::string> BuildSPMetadata(std::string_view entityID, std::string_view acsURL);

// Raw DEFLATE at the default level, then standard base64.
Result<std::string> deflateAndEncode(std::string_view data);

}  // namespace pellomar::auth::saml
