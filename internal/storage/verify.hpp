// Checks of a stored artifact against what the agent reported (its size
// and, where reported, its SHA-256), and the listing of the artifact files
// below a storage root.
//
// The agent reports the size of the stream it stored, which must match
// exactly; a report of the plaintext size is also accepted when the stored
// size is what the agent's version-2 encrypted stream has for it:
// n + ceil(n / 65536) * 20 + 19 (19 for n = 0). The hash is compared (in any
// letter case) only when the sizes match exactly.
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::storage {

using platform::base::Result;
using platform::base::Status;

// The size of the file at `path`; "artifact path is a directory: %s" for a
// directory.
Result<int64_t> ArtifactSize(const std::string& path);
// Lowercase hex SHA-256 of the file's bytes.
Result<std::string> SHA256File(const std::string& path);
// The version-2 stream size for `plaintext` bytes; "plaintext size must be
// non-negative" below 0.
Result<int64_t> v2EncryptedSize(int64_t plaintext);

// "artifact size mismatch: agent_reported=%d on_disk=%d" unless `stored`
// equals `reported` or its version-2 stream size.
Status VerifySize(int64_t stored, int64_t reported);
// The file check: "artifact stat failed: %w", "artifact hash failed: %w",
// "artifact sha256 mismatch: agent_reported=%s on_disk=%s" or the size
// mismatch.
Status VerifyArtifact(const std::string& path, int64_t reported, std::string_view reportedSHA256);
// The same decision over a count and a hash computed while reading.
Status verifyMetrics(int64_t counted, std::string_view computedSHA256, int64_t reported,
                     std::string_view reportedSHA256);

// A sink that hashes and counts what it is given.
class countingHashWriter final : public platform::io::Writer {
 public:
  Status write(std::string_view data) override {
    h.update(data);
    n += static_cast<int64_t>(data.size());
    return Status();
  }
  platform::crypto::Sha256 h;
  int64_t n = 0;
};

struct ArtifactFile {
  std::string RelPath;  // relative to the walked root
  platform::base::TimePoint ModTime;
};
// Every regular file below `root`, handed to `visit` one at a time, names
// in lexical order within each directory; symbolic links are neither
// followed nor listed, entries that cannot be read are skipped, and a
// missing or unreadable root gives nothing. A storage root can hold
// millions of files: callers that keep only a few of them should visit
// rather than list.
void WalkArtifacts(const std::string& root, const std::function<void(ArtifactFile&&)>& visit);
// The same files as a list.
std::vector<ArtifactFile> WalkArtifacts(const std::string& root);

}  // namespace pellomar::storage
