// The package's view of libxml2: one safe way to parse a document and the
// namespace-aware lookups by local name that every reader here uses.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::auth::saml::xml {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Never loads DTDs, substitutes entities or touches the network; a
// DOCTYPE stops the parse ("saml: DOCTYPE not allowed"). A document that is
// not well-formed gives the parser's message.
Result<Doc> parse(std::string_view bytes);

// Refusal of a document with a DOCTYPE, kept apart so callers can tell it
// from a malformed document.
inline constexpr Sentinel ErrDOCTYPE{"saml: DOCTYPE not allowed", Code::InvalidArgument};

bool isElement(const xmlNode* n, std::string_view local);
bool inNamespace(const xmlNode* n, std::string_view ns);
// The first element child with that local name (any namespace), or null.
xmlNode* child(const xmlNode* n, std::string_view local);
std::vector<xmlNode*> children(const xmlNode* n, std::string_view local);
// Descends along local names; null when a step is missing.
xmlNode* path(const xmlNode* n, std::initializer_list<std::string_view> locals);
// An attribute without namespace; empty when absent.
std::string attr(const xmlNode* n, const char* name);
bool hasAttr(const xmlNode* n, const char* name);
// The text content of the element (all descendant text, as written).
std::string text(const xmlNode* n);

}  // namespace pellomar::auth::saml::xml
