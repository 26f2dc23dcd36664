#include "internal/api/core/backup_download.hpp"

#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/service.hpp"

namespace pellomar::api {

Result<storage::ReadKeyProvider> resolveBackupReadProvider(const authifadapter::Service& svc,
                                                           const platform::base::Context& ctx,
                                                           const platform::id::UUID& tenant,
                                                           const platform::id::UUID& backup) {
  PLM_ASSIGN_OR_RETURN(authifadapter::BackupKeyRecord sealedBy, svc.kms().GetBackupKeyRecord(ctx, tenant, backup));
  if (sealedBy.KeyRef.empty()) return storage::ReadKeyProvider();
  PLM_ASSIGN_OR_RETURN(authifadapter::KMSProviderInEffect kms, svc.ResolveKMSProvider(ctx));
  // The version in key_ref is not used: each artifact's metadata names its
  // own key and version.
  return kms.readKeysFor(ctx, sealedBy);
}

}  // namespace pellomar::api
