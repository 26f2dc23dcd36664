// A small element tree read from the XML that S3-compatible servers answer
// with (listings, multipart results, lock configurations, errors).
//
// Outside input: the parser loads no DTD, substitutes no entities, fetches
// nothing from the network, and refuses any document that declares a
// document type at all (the classic entity-expansion and external-entity
// attacks need one). Element names are local names (namespaces dropped);
// an element's text is its own character data and CDATA, untrimmed.
// Pure functions over values; thread-safe after the library's one-time
// initialisation, which parse_xml does itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::s3 {

inline constexpr Sentinel ErrBadXML{"malformed XML document"};

struct XmlNode {
  std::string name;
  std::string text;
  std::vector<XmlNode> children;

  // The first child element called `name`, or null.
  const XmlNode* child(std::string_view name) const;
  // Its text; empty when there is no such child.
  std::string child_text(std::string_view name) const;
  std::vector<const XmlNode*> all(std::string_view name) const;
};

// Documents larger than `max_bytes` are refused before parsing.
Result<XmlNode> parse_xml(std::string_view doc, size_t max_bytes = 16 << 20);

// Escapes the five XML special characters for element text.
std::string xml_escape(std::string_view s);

}  // namespace pellomar::platform::s3
