/*
 * Builds a libxml2 tree from raw bytes and offers small lookups on it. parse() drives a parser
 * context whose SAX callbacks are replaced, so a DOCTYPE raises a flag and halts the parse; the
 * tree then passes from the context to the returned Doc. The lookups accept a null node and answer
 * null, false or an empty value, so they can be chained without checks in between. Nodes they
 * return still belong to the Doc. Names are matched without their namespace, which inNamespace
 * tests separately.
 */
#include "internal/auth/saml/xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <limits>

#include "internal/platform/base/format.hpp"

namespace pellomar::auth::saml::xml {

namespace {

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// Called for every DOCTYPE, before any declaration of its subset is read.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // libxml2 hands the callbacks its user data, which is the parser context itself by default;
  // _private is the pointer to the flag that parse() keeps on its stack.
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

}  // namespace

Result<Doc> parse(std::string_view bytes) {
  xmlInitParser();
  // The length parameter is an int, so a larger size has to be refused before the cast narrows it.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return errorf("document too large");
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
      xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!ctxt) return errorf("cannot create XML parser");
  // Must come before the assignments below, since it sets handlers and the same context fields
  // from the options.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  bool doctype = false;
  ctxt->_private = &doctype;
  ctxt->sax->internalSubset = refuseDoctype;
  ctxt->sax->externalSubset = refuseDoctype;
  ctxt->sax->getEntity = nullptr;
  ctxt->sax->entityDecl = nullptr;
  ctxt->replaceEntities = 0;
  ctxt->loadsubset = 0;
  ctxt->validate = 0;
  xmlParseDocument(ctxt.get());
  // Freeing a context does not free its myDoc, so doc owns the tree from here, on the error
  // returns too.
  Doc doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  // Tested first, so a DOCTYPE is reported as such even if the halted parse also left a syntax
  // error.
  if (doctype) return Error(ErrDOCTYPE);
  if (!ctxt->wellFormed || !doc) {
    std::string msg = "document is not well-formed";
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    if (e != nullptr && e->message != nullptr) {
      msg = e->message;
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    }
    return errorf("%s", msg);
  }
  // Looks at the finished tree as well, independent of the callbacks.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return Error(ErrDOCTYPE);
  return doc;
}

bool isElement(const xmlNode* n, std::string_view local) {
  if (n == nullptr || n->type != XML_ELEMENT_NODE || n->name == nullptr) return false;
  return std::string_view(reinterpret_cast<const char*>(n->name)) == local;
}

bool inNamespace(const xmlNode* n, std::string_view ns) {
  return n != nullptr && n->ns != nullptr && n->ns->href != nullptr &&
         std::string_view(reinterpret_cast<const char*>(n->ns->href)) == ns;
}

xmlNode* child(const xmlNode* n, std::string_view local) {
  if (n == nullptr) return nullptr;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (isElement(c, local)) return c;
  }
  return nullptr;
}

std::vector<xmlNode*> children(const xmlNode* n, std::string_view local) {
  std::vector<xmlNode*> out;
  if (n == nullptr) return out;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (isElement(c, local)) out.push_back(c);
  }
  return out;
}

xmlNode* path(const xmlNode* n, std::initializer_list<std::string_view> locals) {
  const xmlNode* at = n;
  for (std::string_view l : locals) {
    at = child(at, l);
    if (at == nullptr) return nullptr;
  }
  // With no names the loop does not run and n itself is the answer.
  return const_cast<xmlNode*>(at);
}

bool hasAttr(const xmlNode* n, const char* name) {
  return n != nullptr && xmlHasNsProp(n, reinterpret_cast<const xmlChar*>(name), nullptr) != nullptr;
}

std::string attr(const xmlNode* n, const char* name) {
  if (n == nullptr) return "";
  // The value is a copy owned by the caller, hence the xmlFree. An absent attribute and an empty
  // one look the same here; hasAttr tells them apart.
  xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string text(const xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* v = xmlNodeGetContent(n);
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

}  // namespace pellomar::auth::saml::xml
