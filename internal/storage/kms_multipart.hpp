// Artifacts stored in encrypted parts: every part is its own encrypted
// object or file, and a small manifest next to them lists the part numbers
// in the order they are joined. Nothing lies under the artifact's key K
// itself; the manifest K ".kms-manifest.json" is what marks K as such an
// artifact.
//
// Two generations of names are read. Version 1 named part n K ".part." n
// and could not tell two uploads of one key apart; version 2 carries the
// upload id, names part n K ".part." <upload id> "." n, and is the only
// one written. An upload id here is 32 lowercase hex digits
// (validUploadID), so no part name can leave K's directory.
//
// On a directory target K names the file below the target's path; on S3
// the object in the bucket. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::storage {

using platform::base::Context;

inline constexpr std::string_view kKMSManifestSuffix = ".kms-manifest.json";

struct KMSManifest {
  int Version = 2;
  std::string UploadID;  // empty for version 1
  std::vector<int> Parts;
};

// K.part.<upload id>.n, or K.part.n for an empty upload id.
std::string kmsPartKey(std::string_view key, std::string_view uploadID, int part);
// The key of part n as `m` names it.
inline std::string kmsPartKey(std::string_view key, const KMSManifest& m, int part) {
  return kmsPartKey(key, m.UploadID, part);
}

// {"version":2,"upload_id":"…","parts":[…]}, compact.
std::string encodeKMSManifest(std::string_view uploadID, const std::vector<int>& parts);
// Versions 1 and 2. "kms multipart manifest parse: %w", "kms multipart
// manifest version %d unsupported", "kms multipart manifest has an invalid
// upload id" (version 2), "kms multipart manifest has an invalid part
// number".
Result<KMSManifest> decodeKMSManifest(std::string_view text);

// Where a multipart artifact lies: an S3 target (s3 set) or the directory
// `base`.
struct KMSLocation {
  const S3Config* s3 = nullptr;
  std::string base;
  std::string path(std::string_view key) const;  // base joined with key, cleaned
};

// The manifest of K, none when there is none; the read error or the
// decoder's otherwise.
Result<std::optional<KMSManifest>> readKMSManifest(const Context& ctx, const KMSLocation& at, std::string_view key);

// Removes the parts of K (with their side files) whose upload id is not
// `keep`, every one of them for an empty `keep`; version-1 parts count as
// of another upload. Gone already is success; the first failure is
// returned after trying the rest. An object lock refusal wraps
// ErrObjectLocked.
Status removeKMSParts(const Context& ctx, const KMSLocation& at, std::string_view key, std::string_view keep = {});

// Removes the parts of one upload (a valid upload id) of K; as above.
Status removeKMSUpload(const Context& ctx, const KMSLocation& at, std::string_view key, std::string_view uploadID);

// Removes a whole multipart artifact: its parts, their side files, then its
// manifest (last, so a failure leaves K still recognisable as what it was).
Status removeKMSMultipart(const Context& ctx, const KMSLocation& at, std::string_view key);

}  // namespace pellomar::storage
