/*
 * Matches the code exactly and hands its German text to web::T with the locale; an unmatched code
 * skips translation and is returned as a copy.
 */
#include "internal/api/core/agent_labels.hpp"

#include "web/translate.hpp"

namespace pellomar::api {

std::string healthCodeLabel(std::string_view locale, std::string_view code) {
  if (code == "disk_full") return web::T(locale, "Speicher voll");
  if (code == "permission_denied") return web::T(locale, "Zugriff verweigert");
  if (code == "engine_unreachable") return web::T(locale, "Engine nicht erreichbar");
  return std::string(code);
}

}  // namespace pellomar::api
