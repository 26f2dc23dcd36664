// UserStore: the `users` rows as sign-in and the second factor read and
// change them, the role of a membership, and the recovery codes. The
// contract every store keeps is in store.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrUserNotFound{"user not found", Code::NotFound};
// An insert that the unique rule on the e-mail address refuses: the address
// belongs to an account already, in this tenant or another one.
inline constexpr Sentinel ErrUserExists{"user already exists", Code::AlreadyExists};
inline constexpr Sentinel ErrMembershipNotFound{"membership not found", Code::NotFound};

// One `users` row as the identity code reads it.
struct User {
  UUID ID;
  UUID TenantID;
  std::string Email;
  std::string DisplayName;
  bool IsActive = false;
  std::string IDPSubject;  // empty when not linked to an identity provider
  std::string IDPIssuer;
};

// The user as the password sign-in needs it.
struct LoginUser : User {
  std::string PasswordHash;  // empty: no local password (SSO-only account)
  bool MFAEnforced = false;
};

class UserStore {
 public:
  explicit UserStore(pg::Pool pool) : pool_(std::move(pool)) {}

  Result<std::string> GetMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant) const;
  // users.mfa_secret as stored (sealed), empty when not enrolled; an unknown
  // user gives the driver's no-rows error.
  Result<std::string> GetUserMFA(const Context& ctx, const UUID& user) const;
  // One transaction: stores the (sealed) secret and the step its enrolment
  // code used, replaces all recovery codes of the user by `code_hashes` in
  // order. Any failure leaves the previous factor as it was.
  Status SetUserMFA(const Context& ctx, const UUID& user, std::string_view sealed_secret,
                    const std::vector<std::string>& code_hashes, std::optional<int64_t> accepted_step) const;
  // Records `step` as the user's last accepted TOTP step, only when it lies
  // after the stored one; true when it did (the code was not used before).
  Result<bool> ConsumeTOTPStep(const Context& ctx, const UUID& user, int64_t step) const;
  // Marks the user's unused recovery code with that hash used; true when one
  // row changed.
  Result<bool> ConsumeRecoveryCode(const Context& ctx, const UUID& user, std::string_view code_hash) const;
  // Exact match on the stored e-mail; errors other than ErrUserNotFound are
  // "get login user: %w".
  Result<LoginUser> GetLoginUserByEmail(const Context& ctx, std::string_view email) const;
  // ErrUserNotFound, or "scan user: %w".
  Result<User> GetUserByID(const Context& ctx, const UUID& id) const;
  // ErrUserNotFound, or "update user password: %w".
  Status UpdateUserPassword(const Context& ctx, const UUID& user, std::string_view hash) const;
  // One transaction: the new hash, and every other open session of the user
  // revoked, so a password that leaked stops working everywhere else.
  Status ChangeUserPassword(const Context& ctx, const UUID& user, std::string_view hash,
                            const UUID& keep_session) const;
  // "touch last login: %w"; an unknown id is no error.
  Status TouchLastLogin(const Context& ctx, const UUID& user) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
