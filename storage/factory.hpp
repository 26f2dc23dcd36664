// New: the backend that a storage-target configuration names.
//
// The type is compared exactly: "s3", "sftp", "local" or empty (local),
// and "mounted", the console's kind for network storage mounted on the
// host, which is a directory like a local one; anything else, "S3"
// included, fails with "unknown storage type: %s". A constructor's error
// is returned unchanged.
#pragma once

#include <memory>

#include "storage/backend.hpp"
#include "storage/s3.hpp"
#include "storage/sftp.hpp"

namespace pellomar::agent::storage {

struct Options {
  S3Options s3;  // spool_dir: the agent's work directory
  SFTPOptions sftp;
};

Result<std::unique_ptr<Backend>> New(const Config& cfg, const Options& options = {});

}  // namespace pellomar::agent::storage
