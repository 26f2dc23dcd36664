#include "pkg/nativeengine/dump_object.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

std::string enclose(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string quotePGIdentifier(std::string_view name) { return enclose(name, '"'); }

std::string quotePGQualifiedName(std::string_view schema, std::string_view name) {
  return quotePGIdentifier(schema) + "." + quotePGIdentifier(name);
}

std::string quotePGLiteral(std::string_view value) { return enclose(value, '\''); }

std::string commentSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace pellomar::pkg::nativeengine
