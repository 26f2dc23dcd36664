/*
 * Checks a proposed database name against one rule after another and returns the German message of
 * the first it breaks, or none. The target is trimmed first, while the source is compared as
 * given.
 */
#include "internal/restoretodb/target.hpp"

#include "internal/platform/text/utf8.hpp"
#include "internal/wire/identifier.hpp"

namespace pellomar::restoretodb {

namespace {

// Lowers ASCII letters only and leaves other bytes alone, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> TargetNameProblem(std::string_view target, std::string_view source) {
  const std::string_view n = platform::text::trim_ascii_space(target);
  if (n.empty()) return "Zielname fehlt.";
  if (!wire::IsIdentifier(n)) {
    return "Zielname ist kein gültiger Datenbankname (Buchstaben, Ziffern, Unterstrich, 1–63 Zeichen, kein "
           "verify_-Präfix).";
  }
  if (lower(n).starts_with("verify_")) {
    return "Zielname darf nicht mit verify_ beginnen (reserviert für Wegwerf-Datenbanken).";
  }
  // Both sides are lowered, so "Shop" is refused beside "shop".
  if (lower(n) == lower(source)) return "Zielname muss sich vom Quell-Datenbanknamen unterscheiden.";
  return std::nullopt;
}

}  // namespace pellomar::restoretodb
