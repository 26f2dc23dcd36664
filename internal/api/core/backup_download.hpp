// What the operators' and the agents' downloads of a backup share: how long
// an artifact may stay open without progress, and the keys it is read
// with. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/storage/encrypted.hpp"

namespace pellomar::authifadapter {
class Service;
}

namespace pellomar::api {

// The type both serve an artifact as.
inline constexpr std::string_view kBackupContentType = "application/octet-stream";
// An artifact stays open at most this long without progress.
inline constexpr platform::base::Duration kBackupDownloadInactivity = platform::base::seconds(120);

// The reader of the backup's artifact: none (an empty function) when the
// console stored it as the agent sent it (no key reference), else one over
// the key provider in effect, taking each artifact's own key id.
// ErrBackupNotFound, the store's failures, or "backup ist
// KMS-verschluesselt (key_ref gesetzt), aber kein KMS-Provider
// konfiguriert".
Result<storage::ReadKeyProvider> resolveBackupReadProvider(const authifadapter::Service& svc,
                                                           const platform::base::Context& ctx,
                                                           const platform::id::UUID& tenant,
                                                           const platform::id::UUID& backup);

}  // namespace pellomar::api
