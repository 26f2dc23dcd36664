/*
 * Turns an XML answer into a tree of plain values and escapes text for XML going the other way.
 * parse_xml checks size and forbidden declarations, lets libxml2 build its own tree, copies that
 * into XmlNode values and frees everything libxml2 allocated before returning. The lookup methods
 * then work on the copy alone and hand out pointers into it.
 */
#include "internal/platform/s3/xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <mutex>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::s3 {
namespace {

// Threads arriving during the first call wait until initialisation is done.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Convert libxml2's tree; depth is bounded by the parser's own limit (256
// without XML_PARSE_HUGE).
void convert(xmlNode* node, XmlNode& out) {
  out.name = reinterpret_cast<const char*>(node->name);
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out.children.emplace_back();
      // The reference stays valid through the recursion, which grows only the new child's own
      // vectors and not out.children.
      convert(c, out.children.back());
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
      // Appends, since text may come in several pieces: "a<b/>c" gives the text "ac".
      out.text += reinterpret_cast<const char*>(c->content);
    }
  }
}

}  // namespace

// Looks at direct children only. The pointer refers into this node and lasts only until children
// changes or the node is destroyed.
const XmlNode* XmlNode::child(std::string_view n) const {
  for (const XmlNode& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

// A missing child and an empty one look the same here; use child() to tell them apart.
std::string XmlNode::child_text(std::string_view n) const {
  const XmlNode* c = child(n);
  return c == nullptr ? std::string() : c->text;
}

// Matches come in document order and, as with child(), point into this node.
std::vector<const XmlNode*> XmlNode::all(std::string_view n) const {
  std::vector<const XmlNode*> out;
  for (const XmlNode& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

Result<XmlNode> parse_xml(std::string_view doc, size_t max_bytes) {
  // The length is cast to int for libxml2 below, so max_bytes must stay within int's range; the
  // default is 16777216.
  if (doc.size() > max_bytes) return errorf("%w: document of %d bytes is too large", Error(ErrBadXML), doc.size());
  // A plain byte search before any parsing, so it also refuses these strings inside a comment or
  // CDATA section.
  if (doc.find("<!DOCTYPE") != std::string_view::npos || doc.find("<!ENTITY") != std::string_view::npos) {
    return errorf("%w: document type declarations are refused", Error(ErrBadXML));
  }
  init_once();
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) return errorf("%w: cannot create a parser", Error(ErrBadXML));
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  xmlDocPtr d = xmlCtxtReadMemory(ctxt, doc.data(), static_cast<int>(doc.size()), "answer.xml", nullptr, opts);
  if (d == nullptr) {
    // The error record belongs to ctxt, so message and line are copied before the context is
    // freed.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    std::string why = e != nullptr && e->message != nullptr ? e->message : "parse failed";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    const int line = e != nullptr ? e->line : 0;
    xmlFreeParserCtxt(ctxt);
    return errorf("%w at line %d: %s", Error(ErrBadXML), line, why);
  }
  // Checks the parsed result as well, for declarations the byte search doesn't match, such as
  // those in a UTF-16 document.
  if (d->intSubset != nullptr || d->extSubset != nullptr) {
    xmlFreeDoc(d);
    xmlFreeParserCtxt(ctxt);
    return errorf("%w: document type declarations are refused", Error(ErrBadXML));
  }
  // root belongs to d. convert copies all it needs, and once d is freed root may only be compared
  // with null.
  xmlNode* root = xmlDocGetRootElement(d);
  XmlNode out;
  if (root != nullptr) convert(root, out);
  xmlFreeDoc(d);
  xmlFreeParserCtxt(ctxt);
  if (root == nullptr) return errorf("%w: no root element", Error(ErrBadXML));
  return out;
}

// Reads the input once and never its own output, so an added ampersand isn't escaped again; text
// that already holds "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view s) {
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
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pellomar::platform::s3
