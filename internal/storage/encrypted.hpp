// Artifacts the console encrypts at rest: the agent's stream wrapped once
// more in a PMCE1 stream (kms/envelope.hpp) under a fresh data key, whose
// wrapped form travels with the artifact as its Metadata: in the S3
// object's user metadata entry "pellomar-kms-metadata", or in a side file
// named after the artifact file with ".kms.json" appended. Readers fall back
// to the stored bytes when an artifact carries no metadata, so plain and
// encrypted artifacts read through the same calls.
//
// Encryption and decryption stream: neither the content nor the encrypted
// stream is held whole in memory or staged on disk (the S3 write feeds a
// bounded pipe from a task of its own). A cut content stream fails the
// write and leaves no object and no file behind; metadata that cannot be
// parsed fails the read instead of serving the bytes as plain.
//
// Reads unwrap with the provider the caller chooses from the artifact's
// own Metadata (its key id and version), so an artifact stays readable
// after the configured key id changed. No state; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/kms/envelope.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/s3ops.hpp"

namespace pellomar::storage {

inline constexpr std::string_view kKMSMetadataEntry = "pellomar-kms-metadata";
inline constexpr std::string_view kKMSSideFileSuffix = ".kms.json";

// The key metadata entry among an object's user metadata (its name
// compared without regard to case); none for an object stored as sent.
std::optional<std::string> kmsMetadataEntry(const std::map<std::string, std::string>& metadata);

// The provider that unwraps the data key of an artifact with this Metadata;
// an error when none can be had.
using ReadKeyProvider = std::function<Result<std::unique_ptr<kms::KeyProvider>>(const kms::Metadata&)>;

// The bytes stored (the encrypted stream's size) and the Metadata. "kms:
// verschluesseln: %w" when encryption (or the content) fails, else "s3
// upload (kms): %w"; in either case no object is completed.
struct EncryptedWrite {
  int64_t Size = 0;
  kms::Metadata Meta;
};
Result<EncryptedWrite> S3WriteEncrypted(const Context& ctx, const S3Config& cfg, std::string_view key,
                                        platform::io::Reader& content, const S3WriteOptions* options,
                                        kms::KeyProvider* provider, std::string_view keyID, int64_t keyVersion);

// The object's content, decrypted when it carries the metadata entry (its
// name compared without regard to case). "s3 stat: %w", "s3 get: %w", "kms:
// metadaten-block parsen: %w", or the decryption's own error.
Status S3ReadDecrypted(const Context& ctx, const S3Config& cfg, std::string_view key, const ReadKeyProvider& keys,
                       platform::io::Writer& out);

// Writes the encrypted artifact and its side file (both mode 0640) under
// temporary names, flushes them, renames the side file into place, then
// the artifact, then flushes the directory; a failure removes what it
// wrote. The directory must exist.
Result<kms::Metadata> WriteEncryptedFile(const Context& ctx, const std::string& path, platform::io::Reader& content,
                                         kms::KeyProvider* provider, int64_t keyVersion, std::string_view keyID);

// WriteEncryptedFile in two steps, for a writer that decides between them
// whether the artifact is to be kept: the encrypted artifact and its side
// file flushed under temporary names (given `base`'s group when `base` is
// not empty, "chgrp: %w" when that fails), then placed side file first. A
// staged file that is never placed is removed with it.
struct StagedEncryptedFile {
  std::string Path;
  std::unique_ptr<tempFile> Artifact, Side;
  kms::Metadata Meta;
};
Result<StagedEncryptedFile> StageEncryptedFile(const Context& ctx, const std::string& path,
                                               platform::io::Reader& content, kms::KeyProvider* provider,
                                               int64_t keyVersion, std::string_view keyID,
                                               const std::string& base = "");
// Renames over what stands under the two names (`replace`), or links
// without replacing anything (a failure wrapping ErrFileExists when either
// name is taken; nothing of this write then remains), then flushes the
// directory.
Status PlaceEncryptedFile(StagedEncryptedFile& staged, bool replace);

// The file's content, decrypted when its side file exists. "kms: sidecar
// parsen: %w" for a side file that does not parse.
Status ReadEncryptedFile(const Context& ctx, const std::string& path, const ReadKeyProvider& keys,
                         platform::io::Writer& out);

// The content of a resolved artifact: the object of an "s3" source (`s3`
// must then be given), else the file.
Status ReadArtifact(const Context& ctx, const ResolveResult& artifact, const ReadKeyProvider& keys,
                    platform::io::Writer& out, const S3Config* s3);

// Lowercase hex SHA-256 of the decrypted content.
Result<std::string> SHA256ArtifactDecrypted(const Context& ctx, const ResolveResult& artifact,
                                            const ReadKeyProvider& keys, const S3Config* s3);
// The decrypted content's size and hash against the report (verifyMetrics).
Status VerifyArtifactDecrypted(const Context& ctx, const ResolveResult& artifact, const ReadKeyProvider& keys,
                               int64_t reportedSize, std::string_view reportedSHA256, const S3Config* s3);

}  // namespace pellomar::storage
