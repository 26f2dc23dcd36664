#include "internal/authifadapter/store_support.hpp"

#include <memory>

#include "internal/auth/secretbox.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::authifadapter {

std::optional<std::string> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<int32_t> nullIfZero(int n) {
  if (n == 0) return std::nullopt;
  return static_cast<int32_t>(n);
}

Result<std::optional<std::string>> sealIfSet(const auth::SecretBox& box, std::string_view value,
                                             std::string_view context) {
  if (value.empty()) return std::optional<std::string>();
  PLM_ASSIGN_OR_RETURN(std::string sealed, box.Seal(value, context));
  return std::optional<std::string>(std::move(sealed));
}

Result<UUID> scanUUID(const pg::Row& r, int col) {
  PLM_ASSIGN_OR_RETURN(std::string text, r.get<std::string>(col));
  return UUID::parse(text);
}

std::string pgTextArray(const std::vector<std::string>& items) {
  // Every element double-quoted, with '"' and '\' escaped, so no element can
  // change the array's shape.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string pgUUIDArray(const std::vector<UUID>& ids) {
  std::vector<std::string> text;
  text.reserve(ids.size());
  for (const UUID& id : ids) text.push_back(id.str());
  return pgTextArray(text);
}

Error uniqueViolationAs(const Error& err, const Sentinel& exists) {
  const auto* pe = as<pg::PgError>(err);
  if (pe == nullptr || pe->sqlstate != "23505") return err;
  // An Error holds a sentinel or a cause, not both: the sentinel's error
  // takes over the driver's text and a copy of its fields instead.
  return Error(strf("%s: %s", exists.text, err.message()), exists).with_detail(std::make_shared<pg::PgError>(*pe));
}

}  // namespace pellomar::authifadapter
