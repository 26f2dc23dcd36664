#include "storage/factory.hpp"

#include "internal/platform/base/format.hpp"
#include "storage/local.hpp"

namespace pellomar::agent::storage {

Result<std::unique_ptr<Backend>> New(const Config& cfg, const Options& options) {
  if (cfg.Type == "s3") {
    PLM_ASSIGN_OR_RETURN(auto b, NewS3(cfg, options.s3));
    return std::unique_ptr<Backend>(std::move(b));
  }
  if (cfg.Type == "sftp") {
    PLM_ASSIGN_OR_RETURN(auto b, NewSFTP(cfg, options.sftp));
    return std::unique_ptr<Backend>(std::move(b));
  }
  // The console hands a mounted directory only to an agent on its own
  // host, where the mount is the same directory.
  if (cfg.Type == "local" || cfg.Type == "mounted" || cfg.Type.empty()) {
    PLM_ASSIGN_OR_RETURN(auto b, NewLocal(cfg.BasePath));
    return std::unique_ptr<Backend>(std::move(b));
  }
  return errorf("unknown storage type: %s", cfg.Type);
}

}  // namespace pellomar::agent::storage
