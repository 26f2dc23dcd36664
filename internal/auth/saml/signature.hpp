// The signature check of a SAML response on its parsed tree, and the one
// certificate it trusts.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

typedef struct x509_st X509;

namespace pellomar::auth::saml {

// A parsed X.509 certificate and its DER bytes; immutable.
class Certificate {
 public:
  Certificate(X509* cert, std::string der);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const std::string& der() const { return der_; }
  // Whether `t` lies within the validity period.
  bool validAt(TimePoint t) const;

 private:
  X509* cert_;
  std::string der_;
};

// A PEM block (label not checked) or a bare base64 body.
Result<std::shared_ptr<const Certificate>> parseCertificate(std::string_view text);

// The first direct child named Signature (any prefix), or null.
xmlNode* findDirectChildSignature(const xmlNode* n);
// The URI of the first SignedInfo/Reference; empty when there is none.
std::string signatureReferenceURI(const xmlNode* signature);

// Registers the IDs of the root and of the document's one assertion,
// verifies the signatures of both elements and answers the assertion
// element when at least one verified.
Result<xmlNode*> validateSignatures(xmlDoc* doc, const Certificate& trusted, TimePoint now);

}  // namespace pellomar::auth::saml
