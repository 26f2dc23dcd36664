// The encrypted single artifacts of point-in-time recovery (WAL files,
// later binlog files and base backups): which key provider a target takes,
// and one stream written as one encrypted object or file.
#include <filesystem>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/multipart.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::api {

namespace {

// Feeds what passes through it into a SHA-256.
struct hashSink final : platform::io::Writer {
  // Holds the running digest. The owner calls finish() on it once the stream has been read to its
  // end.
  platform::crypto::Sha256 hash;
  // Cannot fail, so hashing by itself does not interrupt a read through teeReader.
  Status write(std::string_view data) override {
    hash.update(data);
    return Status();
  }
};

// Hands on what it reads and copies it to a sink first.
class teeReader final : public platform::io::Reader {
 public:
  // Keeps references and owns neither side: source and sink must both outlive the reader.
  teeReader(platform::io::Reader& in, platform::io::Writer& sink) : in_(in), sink_(sink) {}
  // Copies just the bytes actually read: if 8192 are asked for and 100 arrive, the sink gets those
  // 100. A sink error fails the read although the bytes have already left the source, so the
  // stream cannot be resumed from there. A read of 0 skips the sink.
  Result<size_t> read(char* buf, size_t n) override {
    PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, n));
    if (got > 0) PLM_TRY(sink_.write(std::string_view(buf, got)));
    return got;
  }

 private:
  platform::io::Reader& in_;
  platform::io::Writer& sink_;
};

}  // namespace

// Has three outcomes. No target, or one with KMS off, gives a null provider, which the write code
// here takes as "store unencrypted". KMS on with a provider gives that provider. KMS on without
// one is an error, so that such a target does not silently receive plaintext.
Result<std::shared_ptr<kms::KeyProvider>> resolveKMSProviderForTarget(const ServerCore& core, const Context& ctx,
                                                                      const authifadapter::StorageTarget* target) {
  if (target == nullptr || !target->Kms) return std::shared_ptr<kms::KeyProvider>();
  PLM_ASSIGN_OR_RETURN(authifadapter::KMSProviderInEffect kms, core.svc().ResolveKMSProvider(ctx));
  if (!kms.Provider) return Error("storage target has KMS enabled but no KMS provider is configured");
  return kms.Provider;
}

// An empty sealer stands for an unencrypted write. Otherwise it names the provider and endpoint,
// the same pair archiveReadKeys takes when the artifact is read back.
pitr::ArchiveSealer archiveSealerOf(const artifactWritePolicy& policy) {
  if (!policy.kmsProvider) return {};
  return {policy.kmsProviderName, policy.kmsEndpoint};
}

// Works from a provider name and endpoint passed in by the caller, not from a storage target's
// current KMS switch, so turning that switch off does not affect this lookup.
Result<storage::ReadKeyProvider> archiveReadKeys(const ServerCore& core, const Context& ctx, std::string_view provider,
                                                 std::string_view endpoint) {
  PLM_ASSIGN_OR_RETURN(authifadapter::KMSProviderInEffect kms, core.svc().ResolveKMSProvider(ctx));
  return kms.readKeysFor(ctx, {.KeyRef = "kms", .Provider = std::string(provider), .Endpoint = std::string(endpoint)});
}

// Returns the count together with the status, so the caller learns how many bytes were taken from
// the source even when the write failed. The count is of plaintext, since the tee sits ahead of
// the store; it is not the stored size.
std::pair<int64_t, Status> writeEncryptedArtifact(const storage::ArtifactStore& store, const Context& ctx,
                                                  std::string_view key, platform::io::Reader& source,
                                                  const artifactWritePolicy& policy) {
  byteCounter counted;
  teeReader in(source, counted);
  auto written = store.write(ctx, std::string(key), in, artifactWriteOptions(policy));
  return {counted.n, written.ok() ? Status() : Status(written.error())};
}

// Stacks a second tee on the one in writeEncryptedArtifact, so each block is hashed, then counted,
// then handed to the store. The returned hex SHA-256 therefore covers the plaintext of the part,
// not the stored bytes, and is given out only after the write succeeded.
Result<std::string> writeKMSMultipartPart(const storage::ArtifactStore& store, const Context& ctx,
                                          std::string_view partKey, platform::io::Reader& source,
                                          const artifactWritePolicy& policy) {
  hashSink sink;
  teeReader in(source, sink);
  auto [n, st] = writeEncryptedArtifact(store, ctx, partKey, in, policy);
  if (!st.ok()) return st.error();
  return platform::crypto::digest_hex(sink.hash.finish());
}

// Stores the part list beside the artifact, under its key plus a fixed suffix. The name does not
// contain the upload ID, so two uploads to one key share it; abortKMSMultipart has to check whose
// manifest it finds.
Status writeKMSMultipartManifest(const Context& ctx, const storage::KMSLocation& at, std::string_view key,
                                 std::string_view uploadID, const std::vector<int>& parts) {
  const std::string text = storage::encodeKMSManifest(uploadID, parts);
  const std::string name = std::string(key) + std::string(storage::kKMSManifestSuffix);
  platform::io::StringReader in(text);
  if (at.s3 != nullptr) {
    auto n = storage::S3Write(ctx, *at.s3, name, in, static_cast<int64_t>(text.size()));
    return n.ok() ? Status() : Status(n.error());
  }
  const std::string file = at.path(name);
  // The key may contain directories, so the parent must exist before the file is written.
  PLM_TRY(storage::MkdirAllGroup(std::filesystem::path(file).parent_path().string(), at.base));
  auto n = storage::WriteArtifactFile(file, at.base, in);
  return n.ok() ? Status() : Status(n.error());
}

// Can return an error, an empty optional or a manifest. Test ok() before the optional, as
// abortKMSMultipart does.
Result<std::optional<storage::KMSManifest>> readKMSMultipartManifest(const Context& ctx, const storage::KMSLocation& at,
                                                                     std::string_view key) {
  return storage::readKMSManifest(ctx, at, key);
}

Result<storage::ServedArtifact> openKMSMultipartPartsForServe(const Context& ctx, const storage::KMSLocation& at,
                                                              std::string_view key,
                                                              const storage::KMSManifest& manifest,
                                                              const storage::ReadKeyProvider& keys) {
  return storage::openKMSMultipartForServe(ctx, at, key, manifest, keys, storage::systemTempDir());
}

// Adds up what the parts occupy in storage, so the sum can differ from the plaintext counts of the
// write functions. Parts of 10, 10 and 4 bytes give 24, and an empty list gives 0. The first part
// that cannot be measured ends the call with its number in the error, so a partial sum is not
// returned.
Result<int64_t> pitrKMSMultipartStoredBytes(const Context& ctx, const storage::KMSLocation& at, std::string_view key,
                                            std::string_view uploadID, const std::vector<int>& parts) {
  int64_t total = 0;
  // Built once for all parts, and only for S3; a null client sends the loop down the file path.
  std::unique_ptr<platform::s3::Client> client;
  if (at.s3 != nullptr) {
    PLM_ASSIGN_OR_RETURN(client, storage::NewS3Client(*at.s3));
  }
  for (int n : parts) {
    const std::string part = storage::kmsPartKey(key, uploadID, n);
    if (client) {
      auto info = client->stat_object(ctx, at.s3->Bucket, part);
      if (!info.ok()) return errorf("part %d: %w", n, info.error());
      total += info->size;
      continue;
    }
    std::error_code ec;
    const std::filesystem::path p(at.path(part));
    // Does not follow links, so a symlink in place of a part counts as not stored, just like a
    // missing file or a directory.
    const auto status = std::filesystem::symlink_status(p, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return Error(strf("part %d: not stored", n));
    // On failure file_size returns the largest unsigned value, which is added before ec is tested;
    // the return that follows discards the total.
    total += static_cast<int64_t>(std::filesystem::file_size(p, ec));
    if (ec) return Error(strf("part %d: %s", n, ec.message()));
  }
  return total;
}

// Cleans up as far as it can and returns nothing: failures to remove parts or manifest are logged,
// and trouble with the parts does not stop the manifest step.
void abortKMSMultipart(const Context& ctx, const storage::KMSLocation& at, std::string_view key,
                       std::string_view uploadID) {
  // Checked before any key or path is formed from the ID, because the ID becomes part of the names
  // to be deleted.
  if (!storage::validUploadID(uploadID)) return;
  if (Status st = storage::removeKMSUpload(ctx, at, key, uploadID); !st.ok()) {
    log::printf("[pitr-basebackup-multipart-abort] parts of %s: %v", key, st.error());
  }
  auto m = storage::readKMSManifest(ctx, at, key);
  // The manifest is removed only if it names this upload. If A is aborted while the manifest under
  // the key belongs to B, it stays, since B's artifact is read through it.
  if (!m.ok() || !*m || (*m)->UploadID != uploadID) return;
  const std::string name = std::string(key) + std::string(storage::kKMSManifestSuffix);
  Status st = at.s3 != nullptr ? storage::S3Remove(ctx, *at.s3, name) : storage::safeRemove(at.path(name));
  if (!st.ok()) log::printf("[pitr-basebackup-multipart-abort] manifest of %s: %v", key, st.error());
}

// On nullopt the error response has already been written to w, so the caller must just return. On
// success w is untouched, and the caller answers with the size it gets back.
std::optional<int64_t> storeUploadedArtifact(const storage::ArtifactStore& store, http::ResponseWriter& w,
                                             const Context& ctx, const std::string& key, platform::io::Reader& body,
                                             const artifactWritePolicy& policy, int64_t declared, std::string_view tag,
                                             std::string_view tenant, std::string_view job, std::string_view failText) {
  // Logs the failed step with tenant and job, sends the response and yields the nullopt, so each
  // error path below is a single return.
  auto fail = [&](std::string_view step, const Error& err, std::string_view answer) -> std::optional<int64_t> {
    log::printf("[%s] %s (tenant=%s job=%s): %v", tag, step, tenant, job, err);
    writeAgentStorageWriteError(w, err, 500, answer);
    return std::nullopt;
  };
  const bool kms = policy.kmsProvider != nullptr;
  byteCounter counted;
  teeReader in(body, counted);
  storage::ArtifactWriteOptions options = artifactWriteOptions(policy);
  // The declared length describes the plaintext, so it is passed on for plain writes only. A value
  // of 0 or less counts as unknown and leaves Length unset.
  if (!kms && declared > 0) options.Length = declared;
  auto written = store.write(ctx, key, in, options);
  if (!written.ok()) {
    if (is(written.error(), storage::ErrCreateArtifactDirectory)) {
      return fail("mkdir", written.error(), "could not create storage directory");
    }
    // Names the backend and mode for the log, for example "s3 write (kms)" or plain "write".
    const std::string step = std::string(store.objectStore() ? "s3 write" : "write") + (kms ? " (kms)" : "");
    return fail(step, written.error(), failText);
  }
  // A sealed artifact counts the plaintext taken, not what was stored.
  if (kms || !written->Size) return counted.n;
  // A plain write returns the size the store reported; if it reported none, the count of bytes
  // read has been returned above.
  return *written->Size;
}

}  // namespace pellomar::api
