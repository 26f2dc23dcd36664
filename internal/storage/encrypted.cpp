/*
 * Encrypts artifacts on their way to S3 or to a file and decrypts them on the way back. A write
 * takes an envelope, streams the content through its Encrypt and stores the marshalled metadata
 * with the result; a read fetches that metadata first and lets it choose between a plain copy and
 * decryptWith. Encrypted S3 transfers run through piped, which joins two streaming calls with a
 * thread, while files are handled on the caller's thread. File writes must be staged before they
 * are placed, and StagedEncryptedFile carries the temporary files between the two steps.
 * ReadArtifact picks the S3 or the file path, and hashing and verifying are sinks set on it.
 */
#include "internal/storage/encrypted.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::storage {

namespace {

using platform::base::errorf;
namespace io = platform::io;

// Side files are a few hundred bytes; anything much larger is not one.
constexpr size_t kSideFileLimit = 64 << 10;

// The last step of both read paths. The provider is asked for only here, once metadata has been
// parsed, so plain artifacts never need one; an empty function is refused, since calling it would
// throw.
Status decryptWith(const Context& ctx, const ReadKeyProvider& keys, const kms::Metadata& meta, io::Reader& stream,
                   io::Writer& out) {
  if (!keys) return Error("kms provider not configured");
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<kms::KeyProvider> provider, keys(meta));
  return kms::DecryptStream(ctx, provider.get(), meta, stream, out);
}

// Runs `produce` into a pipe on a task of its own while `consume` reads the
// other end; the read end is closed before the task is waited for, so a
// producer still writing stops at once. Both outcomes are returned.
struct PipedOutcome {
  Status produced;
  Status consumed;
};
// `produce` runs on the new thread and `consume` on the caller's; the join lets both capture the
// caller's locals by reference. Neither may throw: an exception leaving the thread, or one passing
// the unjoined thread object, ends the program.
PipedOutcome piped(const std::function<Status(io::Writer&)>& produce,
                   const std::function<Status(io::Reader&)>& consume) {
  io::Pipe pipe;
  std::optional<Status> outcome;  // the task's one slot, read after join
  std::thread task([&] {
    Status st = produce(pipe.writer());
    // A plain close reads as the end of the stream, a close with an error hands that error to the
    // consumer, so a cut stream cannot pass for a complete one.
    if (st.ok()) {
      pipe.close_write();
    } else {
      pipe.close_write(st.error());
    }
    outcome = std::move(st);
  });
  Status consumed = consume(pipe.reader());
  pipe.close_read();
  task.join();
  return PipedOutcome{std::move(*outcome), std::move(consumed)};
}

}  // namespace

Result<EncryptedWrite> S3WriteEncrypted(const Context& ctx, const S3Config& cfg, std::string_view key,
                                        io::Reader& content, const S3WriteOptions* options, kms::KeyProvider* provider,
                                        std::string_view keyID, int64_t keyVersion) {
  // The settings are checked before the data key is wrapped, so a provider
  // is never asked for a write that cannot happen.
  if (auto c = NewS3Client(cfg); !c.ok()) return c.error();
  PLM_ASSIGN_OR_RETURN(kms::Envelope env, kms::NewEnvelope(ctx, provider, keyID, keyVersion));
  // Handed to S3Write together with the stream, so it must be complete before the first byte is
  // sent; it depends on the envelope and not on the content.
  const ObjectMetadata metadata{{std::string(kKMSMetadataEntry), kms::MarshalMetadata(env.Meta)}};
  int64_t size = 0;
  const PipedOutcome o = piped([&](io::Writer& w) { return env.Encrypt(ctx, content, w); },
                               [&](io::Reader& r) -> Status {
                                 // Runs on the caller's thread and sets size only when the upload
                                 // succeeded.
                                 PLM_ASSIGN_OR_RETURN(size, S3Write(ctx, cfg, key, r, -1, options, metadata));
                                 return Status();
                               });
  // The encryption's failure explains an upload that saw its stream break.
  if (!o.produced.ok()) return errorf("kms: verschluesseln: %w", o.produced.error());
  if (!o.consumed.ok()) return errorf("s3 upload (kms): %w", o.consumed.error());
  return EncryptedWrite{size, env.Meta};
}

std::optional<std::string> kmsMetadataEntry(const std::map<std::string, std::string>& metadata) {
  std::optional<std::string> entry;
  for (const auto& [name, value] : metadata) {
    // The constant is lowercase itself, so lowering one side is enough. If several names differ
    // only in case, the last in map order wins.
    if (platform::text::ascii_lower(name) == kKMSMetadataEntry) entry = value;
  }
  return entry;
}

Status S3ReadDecrypted(const Context& ctx, const S3Config& cfg, std::string_view key, const ReadKeyProvider& keys,
                       io::Writer& out) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<platform::s3::Client> c, NewS3Client(cfg));
  // The stat comes first because the object's metadata decides how its bytes are to be read.
  auto info = c->stat_object(ctx, cfg.Bucket, key);
  if (!info.ok()) return errorf("s3 stat: %w", info.error());
  const std::optional<std::string> entry = kmsMetadataEntry(info->metadata);
  // Without the entry the object goes straight to `out`, with no pipe, and `keys` is not touched.
  if (!entry) {
    auto got = c->get_object(ctx, cfg.Bucket, key, out);
    if (!got.ok()) return errorf("s3 get: %w", got.error());
    return Status();
  }
  // Parsed before the download begins, so bad metadata fails with nothing written to `out`.
  auto meta = kms::UnmarshalMetadata(*entry);
  if (!meta.ok()) return errorf("kms: metadaten-block parsen: %w", meta.error());
  const PipedOutcome o = piped(
      [&](io::Writer& w) -> Status {
        auto got = c->get_object(ctx, cfg.Bucket, key, w);
        // Wrapping with %w keeps ErrPipeClosed visible to the check below.
        if (!got.ok()) return errorf("s3 get: %w", got.error());
        return Status();
      },
      [&](io::Reader& r) { return decryptWith(ctx, keys, *meta, r, out); });
  // A broken download explains a stream that failed to decrypt.
  if (!o.produced.ok() && !is(o.produced.error(), io::ErrPipeClosed)) return o.produced;
  // Also reached when the download ended with ErrPipeClosed: decryption then stopped first and
  // closed the read end, so the reason lies in its own outcome.
  return o.consumed;
}

Result<StagedEncryptedFile> StageEncryptedFile(const Context& ctx, const std::string& path, io::Reader& content,
                                               kms::KeyProvider* provider, int64_t keyVersion, std::string_view keyID,
                                               const std::string& base) {
  // The envelope comes before any temporary file, so a missing or failing provider leaves the
  // directory untouched.
  PLM_ASSIGN_OR_RETURN(kms::Envelope env, kms::NewEnvelope(ctx, provider, keyID, keyVersion));
  StagedEncryptedFile staged;
  staged.Path = path;
  PLM_ASSIGN_OR_RETURN(staged.Artifact, tempFile::beside(path));
  // From here on an early return drops `staged`, and the temporary files go with it.
  PLM_TRY(env.Encrypt(ctx, content, *staged.Artifact));
  // The group is set before the sync, so the sync follows the last change to the file.
  if (!base.empty()) PLM_TRY(staged.Artifact->chgrpLike(base));
  PLM_TRY(staged.Artifact->sync());
  const std::string sidePath = path + std::string(kKMSSideFileSuffix);
  PLM_ASSIGN_OR_RETURN(staged.Side, tempFile::beside(sidePath));
  PLM_TRY(staged.Side->write(kms::MarshalMetadata(env.Meta)));
  if (!base.empty()) PLM_TRY(staged.Side->chgrpLike(base));
  PLM_TRY(staged.Side->sync());
  // Moved only now, as the side file above is written from env.Meta.
  staged.Meta = std::move(env.Meta);
  return staged;
}

Status PlaceEncryptedFile(StagedEncryptedFile& staged, bool replace) {
  const std::string& path = staged.Path;
  const std::string sidePath = path + std::string(kKMSSideFileSuffix);
  // The metadata goes first: an artifact never stands without it, where it
  // would be served as plain bytes.
  PLM_TRY(replace ? staged.Side->renameTo(sidePath) : staged.Side->linkTo(sidePath));
  if (Status st = replace ? staged.Artifact->renameTo(path) : staged.Artifact->linkTo(path); !st.ok()) {
    ::unlink(sidePath.c_str());
    return st.error();
  }
  // The contents were synced while staging; what is still to be flushed are the new names. An
  // error here comes after both files stand in place.
  return platform::fs::fsync_dir(platform::fs::dir_of(path));
}

Result<kms::Metadata> WriteEncryptedFile(const Context& ctx, const std::string& path, io::Reader& content,
                                         kms::KeyProvider* provider, int64_t keyVersion, std::string_view keyID) {
  PLM_ASSIGN_OR_RETURN(StagedEncryptedFile staged, StageEncryptedFile(ctx, path, content, provider, keyVersion, keyID));
  PLM_TRY(PlaceEncryptedFile(staged, true));
  return std::move(staged.Meta);
}

Status ReadEncryptedFile(const Context& ctx, const std::string& path, const ReadKeyProvider& keys, io::Writer& out) {
  auto side = platform::fs::read_file(path + std::string(kKMSSideFileSuffix), kSideFileLimit);
  // Only a missing side file means plain. Another read error must fail the read, or encrypted
  // bytes would be handed out as content.
  if (!side.ok() && !is(side.error(), platform::fs::ErrNotExist)) return side.error();
  std::optional<kms::Metadata> meta;
  if (side.ok()) {
    auto m = kms::UnmarshalMetadata(*side);
    if (!m.ok()) return errorf("kms: sidecar parsen: %w", m.error());
    meta = std::move(*m);
  }
  // Opened after the side file has been parsed, so bad metadata fails before `out` gets a byte.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(platform::base::strf("open %s: %s", path, std::strerror(errno)));
  io::FdReader in(fd, path, io::FdMode::kOwn);
  if (!meta) {
    auto copied = io::copy(in, out, 1 << 20);
    if (!copied.ok()) return copied.error();
    return Status();
  }
  return decryptWith(ctx, keys, *meta, in, out);
}

Status ReadArtifact(const Context& ctx, const ResolveResult& artifact, const ReadKeyProvider& keys, io::Writer& out,
                    const S3Config* s3) {
  // Source decides the path: other values, such as "customer_target" or "console_storage", are
  // files at FullPath.
  if (artifact.Source == "s3") {
    if (s3 == nullptr) return Error("s3-artefakt ohne s3-konfiguration");
    return S3ReadDecrypted(ctx, *s3, artifact.ObjectKey, keys, out);
  }
  return ReadEncryptedFile(ctx, artifact.FullPath, keys, out);
}

Result<std::string> SHA256ArtifactDecrypted(const Context& ctx, const ResolveResult& artifact,
                                            const ReadKeyProvider& keys, const S3Config* s3) {
  countingHashWriter sink;
  // A read that fails part way returns here, so no digest of partial content is given out.
  PLM_TRY(ReadArtifact(ctx, artifact, keys, sink, s3));
  return platform::crypto::digest_hex(sink.h.finish());
}

Status VerifyArtifactDecrypted(const Context& ctx, const ResolveResult& artifact, const ReadKeyProvider& keys,
                               int64_t reportedSize, std::string_view reportedSHA256, const S3Config* s3) {
  countingHashWriter sink;
  PLM_TRY(ReadArtifact(ctx, artifact, keys, sink, s3));
  // sink.n counts decrypted bytes, which is what the agent reported on; the stored size is larger
  // for an encrypted artifact.
  return verifyMetrics(sink.n, platform::crypto::digest_hex(sink.h.finish()), reportedSize, reportedSHA256);
}

}  // namespace pellomar::storage
