/*
 * Makes and checks bcrypt password hashes through crypt_rn. A new hash takes 16 random bytes for
 * its salt; the finished string carries its own method, cost and salt, so a check passes the
 * stored hash back in as the setting and compares the outcome in constant time. BurnPasswordCheck
 * runs the same check against a throwaway hash, for the time it takes.
 */
#include "internal/auth/password.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"

namespace pellomar::auth {

namespace {

// crypt_rn takes a C string, so a password with a NUL inside would be hashed only up to it.
bool acceptable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_rn with a per-call work area (struct crypt_data is large, so it
// lives on the heap rather than on a handler thread's stack).
Result<std::string> run_crypt(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof(crypt_data)));
  // Failure shows as null or as a string starting with "*", which must not be stored as a hash.
  if (out == nullptr || out[0] == '*') return Error("bcrypt: hashing failed");
  return std::string(out);
}

const std::string& burn_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = HashPassword("pellomar timing equaliser");
    hash = h.ok() ? *h : std::string();
  });
  return hash;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordInvalid;
  unsigned char rnd[16];
  if (Status st = platform::crypto::system_random().fill(rnd, sizeof rnd); !st.ok()) {
    return errorf("bcrypt: %w", st.error());
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd, setting, sizeof setting) ==
      nullptr) {
    return Error("bcrypt: cannot make a salt");
  }
  return run_crypt(password, setting);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  // A method and cost prefix such as "$2b$10$" already takes 7 characters.
  if (hash.size() < 7 || hash[0] != '$') return false;
  const bool ok_input = acceptable(password);
  // A refused password still costs one hashing, so its answer takes as long
  // as a wrong one.
  auto got = run_crypt(ok_input ? password : std::string_view("x"), std::string(hash));
  // Without the ok_input test a refused password would be accepted against a hash of "x", which
  // stood in for it above.
  if (!ok_input || !got.ok() || got->size() != hash.size()) return false;
  return platform::crypto::constant_time_equal(*got, hash);
}

void BurnPasswordCheck(std::string_view password) {
  const std::string& h = burn_hash();
  if (!h.empty()) (void)CheckPassword(h, acceptable(password) ? password : std::string_view("x"));
}

}  // namespace pellomar::auth
