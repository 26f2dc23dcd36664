// What lies on a storage target, for the checks of the ingest: one stored
// name's size and whether the console sealed it, and the manifest of an
// artifact stored in encrypted parts. With the staging of ingest.cpp this
// is where the ingest tells S3 from directory targets.
//
// Built per request; one thread uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::platform::s3 {
class Client;
}

namespace pellomar::archiveingest {

class StoredObjects {
 public:
  // Fails when the S3 client cannot be made.
  static platform::base::Result<std::unique_ptr<StoredObjects>> Open(const authifadapter::StorageTarget& t,
                                                                     platform::http::OutboundGuard transport);
  ~StoredObjects();

  struct Object {
    int64_t Size = 0;
    bool Sealed = false;  // with the console's key metadata
  };
  // None when nothing (or no regular file) stands under `name`.
  platform::base::Result<std::optional<Object>> Look(const platform::base::Context& ctx, const std::string& name) const;
  // The manifest of `key`'s encrypted parts; none without one.
  platform::base::Result<std::optional<storage::KMSManifest>> Manifest(const platform::base::Context& ctx,
                                                                       const std::string& key) const;

 private:
  StoredObjects() = default;
  storage::S3Config cfg_;
  std::unique_ptr<platform::s3::Client> client_;  // null: a directory target
  storage::KMSLocation at_;
};

}  // namespace pellomar::archiveingest
