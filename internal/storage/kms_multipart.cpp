/*
 * Names, describes and removes the parts of an upload kept as several objects under one key, in an
 * S3 bucket or below a local directory; a null `s3` in the location selects the local side. A JSON
 * manifest beside the key records the upload id and part numbers. Version 1 names carry no upload
 * id and version 2 names do, and an empty id stands for version 1 throughout. The removal
 * functions share one routine and differ in the test that picks uploads.
 */
#include "internal/storage/kms_multipart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/storage/multipart.hpp"
#include "internal/storage/remove.hpp"

namespace pellomar::storage {

using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

constexpr std::string_view kPartInfix = ".part.";

// The upload id a part name (what follows K ".part.") carries; empty for a
// version-1 name.
std::string_view uploadOf(std::string_view rest) {
  // A version 2 rest is 32 id characters, a dot and at least one more character, so 34 or longer;
  // a plain "7" falls through to empty. The result points into the caller's string and must not
  // outlive it.
  if (rest.size() > 33 && rest[32] == '.' && validUploadID(rest.substr(0, 32))) return rest.substr(0, 32);
  return {};
}

}  // namespace

std::string kmsPartKey(std::string_view key, std::string_view uploadID, int part) {
  // For key "k" and part 3 this gives "k.part.3"; with an upload id U the other form gives
  // "k.part.U.3". uploadOf reads the id back from these names, so the two must change together.
  if (uploadID.empty()) return strf("%s%s%d", key, kPartInfix, part);
  return strf("%s%s%s.%d", key, kPartInfix, uploadID, part);
}

std::string encodeKMSManifest(std::string_view uploadID, const std::vector<int>& parts) {
  platform::json::Writer j;
  j.begin_object();
  j.key("version");
  // New manifests are written as version 2 only, while decoding still accepts version 1.
  j.int64(2);
  j.field("upload_id", uploadID);
  j.key("parts");
  j.begin_array();
  for (int p : parts) j.int64(p);
  j.end_array();
  j.end_object();
  return j.take();
}

Result<KMSManifest> decodeKMSManifest(std::string_view text) {
  auto doc = platform::json::parse(text, 1 << 20);
  if (!doc.ok()) return errorf("kms multipart manifest parse: %w", doc.error());
  const nlohmann::json& d = *doc;
  auto bad = [] { return Error("kms multipart manifest parse: not a manifest object"); };
  if (!d.is_object() || !d.contains("version") || !d["version"].is_number_integer()) return bad();
  KMSManifest m;
  const int64_t version = d["version"].get<int64_t>();
  // Checked at 64 bits, before the narrowing to int below could turn a huge number into an
  // accepted one.
  if (version != 1 && version != 2) return Error(strf("kms multipart manifest version %d unsupported", version));
  m.Version = static_cast<int>(version);
  if (version == 2) {
    if (!d.contains("upload_id") || !d["upload_id"].is_string() || !validUploadID(d["upload_id"].get<std::string>())) {
      return Error("kms multipart manifest has an invalid upload id");
    }
    // Stays empty for version 1, which is just what kmsPartKey needs to build the older names.
    m.UploadID = d["upload_id"].get<std::string>();
  }
  // A manifest without "parts" is accepted and yields an empty list.
  if (d.contains("parts")) {
    if (!d["parts"].is_array()) return bad();
    for (const auto& p : d["parts"]) {
      // The range check comes before the cast to int, so the cast cannot overflow. Order and
      // repeats are kept as they stand in the text.
      if (!p.is_number_integer() || p.get<int64_t>() < 1 || p.get<int64_t>() > 1'000'000) {
        return Error("kms multipart manifest has an invalid part number");
      }
      m.Parts.push_back(static_cast<int>(p.get<int64_t>()));
    }
  }
  return m;
}

std::string KMSLocation::path(std::string_view key) const {
  // Normalising works on the text alone and looks nothing up on disk; "base//k" becomes "base/k".
  return std::filesystem::path(base + "/" + std::string(key)).lexically_normal().string();
}

// Three outcomes are kept apart: an empty optional when there is no manifest, an error when it
// cannot be read or decoded, and the manifest otherwise.
Result<std::optional<KMSManifest>> readKMSManifest(const Context& ctx, const KMSLocation& at, std::string_view key) {
  const std::string name = std::string(key) + std::string(kKMSManifestSuffix);
  std::string text;
  if (at.s3 != nullptr) {
    PLM_ASSIGN_OR_RETURN(auto client, NewS3Client(*at.s3));
    auto info = client->stat_object(ctx, at.s3->Bucket, name);
    if (!info.ok()) {
      // Only "not found" means absent. Any other failure is returned, so an unreachable store is
      // not mistaken for a key without a manifest.
      if (isS3NotFound(info.error())) return std::optional<KMSManifest>();
      return info.error();
    }
    platform::io::StringWriter out;
    if (auto got = client->get_object(ctx, at.s3->Bucket, name, out); !got.ok()) return got.error();
    text = std::move(out.str());
  } else {
    const std::string file = at.path(name);
    struct stat st {};
    // Other lstat failures fall through to the open below, which reports them. A dangling symbolic
    // link counts as present and ends in that error too.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<KMSManifest>();
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error(strf("read kms multipart manifest %s: %s", file, std::strerror(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  PLM_ASSIGN_OR_RETURN(KMSManifest m, decodeKMSManifest(text));
  return std::optional<KMSManifest>(std::move(m));
}

namespace {

// Removes the parts of K (and their side files) whose upload id (empty for
// a version-1 name) `doomed` picks.
Status removeKMSPartsWhere(const Context& ctx, const KMSLocation& at, std::string_view key,
                           const std::function<bool(std::string_view)>& doomedUpload) {
  // Removal carries on after a failure so that as many parts as possible go; the first error is
  // the one returned.
  std::optional<Error> first;
  auto note = [&](Status st) {
    if (!st.ok() && !first) first = st.error();
  };
  if (at.s3 != nullptr) {
    auto client = NewS3Client(*at.s3);
    if (!client.ok()) return client.error();
    const std::string prefix = std::string(key) + std::string(kPartInfix);
    std::vector<std::string> doomed;
    note((*client)->list_all(ctx, at.s3->Bucket, prefix, [&](const platform::s3::ObjectInfo& o) -> Status {
      // The id is read from the front of what follows the prefix, so a side file named after its
      // part is picked together with it.
      if (doomedUpload(uploadOf(std::string_view(o.key).substr(prefix.size())))) doomed.push_back(o.key);
      return Status();
    }));
    // Names are gathered first and removed after the listing ends, so deleting does not disturb
    // the listing. If the listing fails midway, the names already gathered are still removed.
    for (const std::string& k : doomed) note(S3Remove(ctx, *at.s3, k));
  } else {
    const std::filesystem::path whole(at.path(key));
    const std::string prefix = whole.filename().string() + std::string(kPartInfix);
    std::error_code ec;
    std::vector<std::string> doomed;
    for (std::filesystem::directory_iterator it(whole.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (doomedUpload(uploadOf(std::string_view(name).substr(prefix.size())))) doomed.push_back(it->path().string());
    }
    // A missing directory means there are no parts, which counts as success.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      note(Error(strf("list kms parts of %s: %s", whole.string(), ec.message())));
    }
    for (const std::string& p : doomed) note(safeRemove(p));
  }
  if (first) return *first;
  return Status();
}

}  // namespace

Status removeKMSParts(const Context& ctx, const KMSLocation& at, std::string_view key, std::string_view keep) {
  // An empty `keep` spares nothing. Without that test, version 1 parts would survive, as their
  // empty id equals an empty `keep`. With an id given, version 1 parts go along with the other
  // uploads.
  return removeKMSPartsWhere(ctx, at, key, [&](std::string_view upload) { return keep.empty() || upload != keep; });
}

Status removeKMSUpload(const Context& ctx, const KMSLocation& at, std::string_view key, std::string_view uploadID) {
  // An empty `uploadID` removes exactly the version 1 parts.
  return removeKMSPartsWhere(ctx, at, key, [&](std::string_view upload) { return upload == uploadID; });
}

Status removeKMSMultipart(const Context& ctx, const KMSLocation& at, std::string_view key) {
  // Parts go before the manifest: if one cannot be removed, the manifest stays and the call can be
  // repeated.
  PLM_TRY(removeKMSParts(ctx, at, key));
  const std::string name = std::string(key) + std::string(kKMSManifestSuffix);
  if (at.s3 != nullptr) return S3Remove(ctx, *at.s3, name);
  return safeRemove(at.path(name));
}

}  // namespace pellomar::storage
