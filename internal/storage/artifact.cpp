#include "internal/storage/artifact.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/s3/client.hpp"

namespace pellomar::storage {

std::string ObjectKey(const UUID& tenant, const UUID& artifact) {
  return tenant.str() + "/" + artifact.str() + ".backup";
}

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

Result<ResolveResult> statS3Artifact(const Context& ctx, platform::s3::Client& client, const TargetSpec& target,
                                     const std::string& key) {
  auto info = client.stat_object(ctx, target.S3.Bucket, key);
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

// The directories to look in, in search order, split by whether the
// console can read them.
struct directoryCandidate {
  std::string dir;
  const char* source;
};
struct directoryCandidates {
  std::vector<directoryCandidate> readable;
  std::vector<std::string> readableDirs, unreadableDirs;
};

Result<directoryCandidates> checkDirectories(const std::optional<TargetSpec>& target, const std::string& consoleDir) {
  std::vector<directoryCandidate> all;
  if (target && !target->Path.empty()) all.push_back({target->Path, "customer_target"});
  if (!consoleDir.empty()) all.push_back({consoleDir, "console_storage"});
  if (all.empty()) return ErrNoStorageLocation;
  directoryCandidates out;
  for (directoryCandidate& c : all) {
    struct stat st {};
    if (::stat(c.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out.unreadableDirs.push_back(c.dir);
      continue;
    }
    out.readableDirs.push_back(c.dir);
    out.readable.push_back(std::move(c));
  }
  return out;
}

Result<ResolveResult> findInDirectories(const directoryCandidates& c, const std::string& key) {
  for (const directoryCandidate& d : c.readable) {
    struct stat st {};
    const std::string full = joinPath(d.dir, key);
    if (::stat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return ResolveResult{full, d.source, key, static_cast<int64_t>(st.st_size)};
    }
  }
  if (!c.readable.empty()) {
    const std::string text = "backup artifact not found in readable storage location(s): " + listText(c.readableDirs);
    return Error(text, ErrArtifactNotFound).with_detail(std::make_shared<ArtifactLocations>(c.readableDirs));
  }
  const std::string text =
      "storage location(s) configured but not readable from the console host: " + listText(c.unreadableDirs);
  return Error(text, ErrStorageLocationUnreadable).with_detail(std::make_shared<ArtifactLocations>(c.unreadableDirs));
}

}  // namespace

Result<ResolveResult> resolveS3Artifact(const Context& ctx, const TargetSpec& target, const std::string& key) {
  auto client = NewS3Client(target.S3);
  if (!client.ok()) return platform::base::errorf("s3 resolve: %w", client.error());
  return statS3Artifact(ctx, **client, target, key);
}

Result<ResolveResult> ResolveBackupArtifact(const Context& ctx, const std::optional<TargetSpec>& target,
                                            const std::string& consoleDir, const UUID& tenant, const UUID& backup) {
  const std::string key = ObjectKey(tenant, backup);
  if (target && target->Kind == "s3") return resolveS3Artifact(ctx, *target, key);
  PLM_ASSIGN_OR_RETURN(directoryCandidates dirs, checkDirectories(target, consoleDir));
  return findInDirectories(dirs, key);
}

std::vector<Result<ResolveResult>> ResolveBackupArtifacts(const Context& ctx, const std::optional<TargetSpec>& target,
                                                          const std::string& consoleDir, const UUID& tenant,
                                                          const std::vector<UUID>& backups) {
  std::vector<Result<ResolveResult>> out;
  out.reserve(backups.size());
  if (target && target->Kind == "s3") {
    auto client = NewS3Client(target->S3);
    if (!client.ok()) {
      for (size_t i = 0; i < backups.size(); ++i)
        out.push_back(platform::base::errorf("s3 resolve: %w", client.error()));
      return out;
    }
    std::vector<std::optional<Result<ResolveResult>>> answers(backups.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < backups.size(); i = next++) {
        answers[i] = statS3Artifact(ctx, **client, *target, ObjectKey(tenant, backups[i]));
      }
    };
    {
      std::vector<std::jthread> workers;
      const size_t n = std::min(kArtifactStatsInFlight, backups.size());
      for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
    }
    for (auto& a : answers) out.push_back(std::move(*a));
    return out;
  }
  auto dirs = checkDirectories(target, consoleDir);
  for (const UUID& b : backups) {
    out.push_back(dirs.ok() ? findInDirectories(*dirs, ObjectKey(tenant, b)) : Result<ResolveResult>(dirs.error()));
  }
  return out;
}

}  // namespace pellomar::storage
