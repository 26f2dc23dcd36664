#include "internal/storage/artifact.hpp"

#include <sys/stat.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/s3/client.hpp"

namespace pellomar::storage {

namespace {

// "[a b]", as the lists print in the messages.
std::string listText(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ' ';
    out += l[i];
  }
  return out + "]";
}

std::string joinPath(const std::string& dir, const std::string& key) {
  if (!dir.empty() && dir.back() == '/') return dir + key;
  return dir + "/" + key;
}

}  // namespace

std::string ObjectKey(const UUID& tenant, const UUID& artifact) {
  return tenant.str() + "/" + artifact.str() + ".backup";
}

Result<ResolveResult> resolveS3Artifact(const Context& ctx, const TargetSpec& target, const std::string& key) {
  auto client = NewS3Client(target.S3);
  if (!client.ok()) return platform::base::errorf("s3 resolve: %w", client.error());
  auto info = (*client)->stat_object(ctx, target.S3.Bucket, key);
  if (!info.ok()) {
    const platform::s3::ErrorResponse* r = platform::s3::error_response(info.error());
    if (r != nullptr && r->code == "NoSuchKey") {
      std::vector<std::string> checked{"s3:" + target.S3.Bucket};
      const std::string text = "backup artifact not found in readable storage location(s): " + listText(checked);
      return Error(text, ErrArtifactNotFound).with_detail(std::make_shared<ArtifactLocations>(std::move(checked)));
    }
    return platform::base::errorf("s3 stat object: %w", info.error());
  }
  return ResolveResult{"", "s3", key, info->size};
}

Result<ResolveResult> ResolveBackupArtifact(const Context& ctx, const std::optional<TargetSpec>& target,
                                            const std::string& consoleDir, const UUID& tenant, const UUID& backup) {
  const std::string key = ObjectKey(tenant, backup);
  if (target && target->Kind == "s3") return resolveS3Artifact(ctx, *target, key);
  struct Candidate {
    std::string dir;
    const char* source;
  };
  std::vector<Candidate> candidates;
  if (target && !target->Path.empty()) candidates.push_back({target->Path, "customer_target"});
  if (!consoleDir.empty()) candidates.push_back({consoleDir, "console_storage"});
  if (candidates.empty()) return ErrNoStorageLocation;

  std::vector<std::string> readable, unreadable;
  for (const Candidate& c : candidates) {
    struct stat st {};
    if (::stat(c.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      unreadable.push_back(c.dir);
      continue;
    }
    readable.push_back(c.dir);
    const std::string full = joinPath(c.dir, key);
    if (::stat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return ResolveResult{full, c.source, key, static_cast<int64_t>(st.st_size)};
    }
  }
  if (!readable.empty()) {
    const std::string text = "backup artifact not found in readable storage location(s): " + listText(readable);
    return Error(text, ErrArtifactNotFound).with_detail(std::make_shared<ArtifactLocations>(readable));
  }
  const std::string text =
      "storage location(s) configured but not readable from the console host: " + listText(unreadable);
  return Error(text, ErrStorageLocationUnreadable).with_detail(std::make_shared<ArtifactLocations>(unreadable));
}

}  // namespace pellomar::storage
