// Records of the identity layer that the store and the sign-in code share.
//
// Session is one row of the `sessions` table. RefreshHash holds the
// lowercase hex SHA-256 of the secret the browser's session cookie carries;
// the secret itself is never stored, so reading the table does not yield a
// usable session. Plain values, safe to copy between threads.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::authif {

struct Session {
  platform::id::UUID ID;
  platform::id::UUID UserID;
  platform::id::UUID TenantID;
  std::string RefreshHash;
  TimePoint CreatedAt{};
  TimePoint ExpiresAt{};
  TimePoint IdleExpiresAt{};
  std::optional<TimePoint> RevokedAt;  // absent while the session is not revoked
  std::string IP;                      // the client address at sign-in; empty for none
  std::string UserAgent;
  bool MFAPending = false;
};

}  // namespace pellomar::authif
