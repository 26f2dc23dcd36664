/*
 * Decides whether a stored file agrees with an agent's report, and enumerates the files below a
 * root. VerifyArtifact takes the size from ArtifactSize, reads the content through SHA256File only
 * when the hash can matter, and leaves the verdict to verifyMetrics, which a caller that counted
 * and hashed while reading can also use directly. VerifySize is the same decision on sizes alone.
 * No state is kept between calls.
 */
#include "internal/storage/verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::storage {

using platform::base::Error;

namespace {

// Plaintext bytes per chunk. Each started chunk adds kV2ChunkOverhead bytes, and the stream as a
// whole adds kV2StreamOverhead once.
constexpr int64_t kV2Chunk = 65536;
constexpr int64_t kV2ChunkOverhead = 20;
constexpr int64_t kV2StreamOverhead = 19;

Error sizeMismatch(int64_t reported, int64_t stored) {
  return Error(platform::base::strf("artifact size mismatch: agent_reported=%d on_disk=%d", reported, stored));
}

bool sameHex(std::string_view a, std::string_view b) {
  return platform::text::ascii_lower(a) == platform::text::ascii_lower(b);
}

// Whether `stored` is the version-2 stream size of `reported`.
bool isV2SizeOf(int64_t stored, int64_t reported) {
  // A negative report has no stream size, so ok() must be tested before the value is read; such a
  // report then matches only an equal stored size.
  auto v2 = v2EncryptedSize(reported);
  return v2.ok() && *v2 == stored;
}

platform::base::TimePoint modTime(const struct stat& st) {
  return platform::base::TimePoint{} + std::chrono::seconds(st.st_mtim.tv_sec) +
         std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// `rel` is the path below `root`, empty at the top. The names are collected and the directory
// closed before descending, so a deep tree does not hold one open descriptor per level.
void walk(const std::string& root, const std::string& rel, const std::function<void(ArtifactFile&&)>& visit) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat describes a link itself, so a link to a parent directory cannot send the recursion in
    // circles. An entry removed since readdir is skipped here.
    if (::lstat((root + "/" + childRel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(root, childRel, visit);
    } else if (S_ISREG(st.st_mode)) {
      visit({std::move(childRel), modTime(st)});
    }
  }
}

}  // namespace

Result<int64_t> ArtifactSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error(platform::base::strf("stat %s: %s", path, std::strerror(errno)));
  }
  // A directory has an st_size too, which would otherwise be compared as if it were an artifact's.
  if (S_ISDIR(st.st_mode)) return Error(platform::base::strf("artifact path is a directory: %s", path));
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> SHA256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(platform::base::strf("open %s: %s", path, std::strerror(errno)));
  platform::io::FdReader in(fd, path, platform::io::FdMode::kOwn);
  countingHashWriter sink;
  // A read error returns here, before a digest of partial content could be taken.
  PLM_TRY(platform::io::copy(in, sink));
  const auto digest = sink.h.finish();
  return platform::crypto::digest_hex(digest);
}

Result<int64_t> v2EncryptedSize(int64_t plaintext) {
  if (plaintext < 0) return Error("plaintext size must be non-negative");
  if (plaintext == 0) return kV2StreamOverhead;
  // The division rounds up: 65537 bytes start two chunks, so the result is 65537 + 2 * 20 + 19 =
  // 65596, while 65536 bytes fill one and give 65575.
  return plaintext + (plaintext + kV2Chunk - 1) / kV2Chunk * kV2ChunkOverhead + kV2StreamOverhead;
}

Status VerifySize(int64_t stored, int64_t reported) {
  if (stored == reported || isV2SizeOf(stored, reported)) return Status();
  return sizeMismatch(reported, stored);
}

Status verifyMetrics(int64_t counted, std::string_view computedSHA256, int64_t reported,
                     std::string_view reportedSHA256) {
  if (counted == reported) {
    if (reportedSHA256.empty() || sameHex(computedSHA256, reportedSHA256)) return Status();
    return Error(
        platform::base::strf("artifact sha256 mismatch: agent_reported=%s on_disk=%s", reportedSHA256, computedSHA256));
  }
  // A count of 139 for a report of 100 passes here whatever the hashes are, since 100 + 20 + 19 =
  // 139.
  if (isV2SizeOf(counted, reported)) return Status();
  return sizeMismatch(reported, counted);
}

Status VerifyArtifact(const std::string& path, int64_t reported, std::string_view reportedSHA256) {
  auto size = ArtifactSize(path);
  if (!size.ok()) return platform::base::errorf("artifact stat failed: %w", size.error());
  if (*size == reported && !reportedSHA256.empty()) {
    auto sum = SHA256File(path);
    if (!sum.ok()) return platform::base::errorf("artifact hash failed: %w", sum.error());
    return verifyMetrics(*size, *sum, reported, reportedSHA256);
  }
  // Without a reported hash, or with sizes that differ, the hash is never
  // needed: the decision rests on the sizes alone.
  return verifyMetrics(*size, "", reported, "");
}

void WalkArtifacts(const std::string& root, const std::function<void(ArtifactFile&&)>& visit) { walk(root, "", visit); }

std::vector<ArtifactFile> WalkArtifacts(const std::string& root) {
  std::vector<ArtifactFile> out;
  WalkArtifacts(root, [&out](ArtifactFile&& f) { out.push_back(std::move(f)); });
  return out;
}

}  // namespace pellomar::storage
