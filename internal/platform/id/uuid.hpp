// UUID: the 16-byte identifier of the console's rows (users, tenants,
// sessions, ...), with the canonical 36-character text form
// "6ba7b810-9dad-11d1-80b4-00c04fd430c8" that the database and cookies use.
//
// parse() accepts exactly that form (hex digits in either case); anything
// else, also the braced or unhyphenated forms, is refused, so a value that
// parses is always the one the database would print. str() writes lowercase.
// The pg layer binds a UUID as the server's uuid type and reads a uuid
// column into one, so no SQL needs to cast it to text.
// A plain value type, safe to copy between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/random.hpp"

namespace pellomar::platform::id {

inline constexpr Sentinel ErrInvalidUUID{"invalid UUID", Code::InvalidArgument};

class UUID {
 public:
  constexpr UUID() = default;  // the nil UUID

  static Result<UUID> parse(std::string_view text);
  // What outside callers send: the canonical form, the same in braces or
  // behind "urn:uuid:" (prefix in any case), or the 32 hex digits alone.
  static Result<UUID> parse_any_form(std::string_view text);
  // A random (version 4) UUID from the secure random source.
  static Result<UUID> random();
  // A random (version 4) UUID from `source`.
  static Result<UUID> random(base::RandomSource& source);
  // The name-based (version 5, SHA-1) UUID of `name` in `ns` (RFC 4122,
  // section 4.3): the same pair always gives the same UUID.
  static UUID name_based(const UUID& ns, std::string_view name);
  static UUID from_bytes(const std::array<uint8_t, 16>& b) {
    UUID u;
    u.b_ = b;
    return u;
  }

  std::string str() const;
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  bool is_nil() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

}  // namespace pellomar::platform::id

template <>
struct std::hash<pellomar::platform::id::UUID> {
  size_t operator()(const pellomar::platform::id::UUID& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
