// Local passwords: bcrypt with cost 10 ("$2b$10$..."), through libxcrypt.
//
// bcrypt looks at no more than 72 bytes of a password. Rather than letting
// a longer password match by its first 72 bytes, HashPassword refuses it
// with ErrPasswordTooLong and CheckPassword never accepts one. A NUL byte is
// refused the same way, since the library reads C strings.
//
// BurnPasswordCheck spends the time of one comparison against a fixed hash,
// so a sign-in for an unknown account takes as long as one with a wrong
// password. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::auth {

inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 10;

inline constexpr Sentinel ErrPasswordTooLong{"password longer than 72 bytes", Code::InvalidArgument};
inline constexpr Sentinel ErrPasswordInvalid{"password contains a NUL byte", Code::InvalidArgument};

Result<std::string> HashPassword(std::string_view password);
// True when `password` matches the bcrypt `hash` (compared in constant time).
bool CheckPassword(std::string_view hash, std::string_view password);
void BurnPasswordCheck(std::string_view password);

}  // namespace pellomar::auth
