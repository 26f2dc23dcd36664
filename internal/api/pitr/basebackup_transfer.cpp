// The bytes of a base backup: stored whole or in parts by the agent that
// claimed the job, onto the tenant's active target (encrypted at rest where
// the target asks), and served back as plaintext for restores.
//
// Where the parts go: S3 without a key provider uses the service's own
// multipart upload, a directory without one collects them in a private
// parts directory (internal/storage multipart), and with a key provider
// every part is its own encrypted object named by the upload id, listed by
// a manifest at completion (internal/storage kms_multipart). Only the
// claimant of an uploading job can send bytes at all; a part is held to
// its declared length and to 5 GiB, a whole upload to 10 TiB.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/pitr/store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/multipart.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/serve.hpp"
#include "internal/wire/download_contract.hpp"
#include "internal/wire/multipart.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

constexpr std::string_view kNotFound = "basebackup job not found";
constexpr std::string_view kCouldNotStore = "could not store basebackup";

// The body as the route may read it: at most `limit` bytes. With `stop`
// the rest is left unread (a part, held to its declared length); without,
// a body that goes on past the limit fails the read.
class boundedBody final : public platform::io::Reader {
 public:
  boundedBody(platform::io::Reader& in, int64_t limit, bool stop) : in_(in), left_(limit), stop_(stop) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ <= 0) {
      if (stop_) return size_t{0};
      char probe = 0;
      PLM_ASSIGN_OR_RETURN(size_t more, in_.read(&probe, 1));
      if (more > 0) return Error("basebackup upload larger than the limit");
      return size_t{0};
    }
    PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, static_cast<size_t>(std::min<int64_t>(left_, n))));
    left_ -= static_cast<int64_t>(got);
    total_ += static_cast<int64_t>(got);
    return got;
  }
  int64_t total() const { return total_; }

 private:
  platform::io::Reader& in_;
  int64_t left_;
  int64_t total_ = 0;
  bool stop_;
};

// Records the provider that sealed what the upload of `job` stored. Without
// the record the upload is read with the provider in effect, which the KMS
// page binds to it before a change: logged, not refused.
void recordSealer(const pitr::BasebackupStore& store, const Context& ctx, const UUID& tenant, const UUID& job,
                  const artifactWritePolicy& policy) {
  if (Status st = store.RecordSealer(ctx, tenant, job, archiveSealerOf(policy)); !st.ok()) {
    log::printf("[pitr-basebackup-upload] sealer (tenant=%s job=%s): %v", tenant.str(), job.str(), st.error());
  }
}

void storedReply(http::ResponseWriter& w, int64_t bytes, bool kms, const UUID& job, const std::string& key) {
  platform::json::Writer j;
  j.begin_object();
  j.key("bytes");
  j.int64(bytes);
  if (kms) j.field("encryption", "kms");
  j.field("job_id", job.str());
  j.field("storage_key", key);
  j.end_object();
  writeAgentJSON(w, 201, j.take());
}

// The first of the tenant's places that holds the base backup under `key`
// (its parts' manifest or the artifact itself); `active` when none does,
// or when the places cannot be listed, so the answers stay those of the
// active target.
storage::TargetSpec basebackupPlace(const Context& ctx, const authifadapter::ArtifactStores& stores,
                                    const Result<std::vector<storage::TargetSpec>>& places, storage::TargetSpec active,
                                    const std::string& key) {
  if (!places.ok()) {
    log::printf("[pitr-basebackup-download] places: %v", places.error());
    return active;
  }
  for (const storage::TargetSpec& p : *places) {
    auto store = stores.forPlace(p);
    if (!store.ok()) continue;
    if (auto manifest = readKMSMultipartManifest(ctx, (*store)->kmsLocation(), key); manifest.ok() && *manifest) {
      return p;
    }
    if (storage::ResolveArtifactKeyAt(ctx, {p}, "", key).ok()) return p;
  }
  return active;
}

// The keys the base backup's artifact is read with: those of the provider
// that sealed it.
Result<storage::ReadKeyProvider> sealerKeys(const ServerCore& core, const pitr::BasebackupStore& store,
                                            const Context& ctx, const UUID& tenant, const UUID& id) {
  PLM_ASSIGN_OR_RETURN(pitr::ArchiveSealer sealer, store.Sealer(ctx, tenant, id));
  return archiveReadKeys(core, ctx, sealer.Provider, sealer.Endpoint);
}

// Whether the console sealed the artifact `found` (stored under `key`): its
// S3 object's metadata, or the side file beside its file. The copy of an
// S3 object decrypts when its metadata says so; a key provider is needed
// only then.
Result<bool> sealedArtifact(const Context& ctx, const storage::ResolveResult& found, const storage::S3Config& cfg,
                            const std::string& key) {
  if (found.Source == "s3") {
    PLM_ASSIGN_OR_RETURN(auto client, storage::NewS3Client(cfg));
    PLM_ASSIGN_OR_RETURN(platform::s3::ObjectInfo info, client->stat_object(ctx, cfg.Bucket, key));
    return storage::kmsMetadataEntry(info.metadata).has_value();
  }
  struct stat side {};
  return ::lstat((found.FullPath + std::string(storage::kKMSSideFileSuffix)).c_str(), &side) == 0;
}

// A base backup's artifact opened to serve: a file of its plaintext, or
// (on a directory target) the plaintext streamed as it is read.
struct servedBasebackup {
  std::optional<storage::ServedArtifact> Opened;
  std::optional<storage::StreamedArtifact> Streamed;
};

// Opens the encrypted parts `manifest` lists: streamed from a directory,
// copied and decrypted from S3.
Status openParts(const Context& ctx, const storage::KMSLocation& at, const std::string& key,
                 const storage::KMSManifest& manifest, const storage::ReadKeyProvider& keys, servedBasebackup& out) {
  if (at.s3 != nullptr) {
    PLM_ASSIGN_OR_RETURN(storage::ServedArtifact parts, openKMSMultipartPartsForServe(ctx, at, key, manifest, keys));
    out.Opened = std::move(parts);
    return Status();
  }
  std::vector<std::string> files;
  for (int n : manifest.Parts) files.push_back(at.path(storage::kmsPartKey(key, manifest, n)));
  PLM_ASSIGN_OR_RETURN(storage::StreamedArtifact parts, storage::openFilesForStreaming(ctx, files, keys));
  out.Streamed = std::move(parts);
  return Status();
}

// Opens base backup `id` of the tenant from the first of its places that
// holds it (its encrypted parts, or the one artifact), decrypting what the
// console sealed with the provider that sealed it; none after answering.
std::optional<servedBasebackup> openBasebackupArtifact(const ServerCore& core, const pitr::BasebackupStore& store,
                                                       http::ResponseWriter& w, const Context& ctx,
                                                       const authifadapter::StorageTarget& t, const UUID& tenant,
                                                       const UUID& id) {
  const std::string t_ = tenant.str(), b_ = id.str();
  auto refuse = [&](int status, std::string_view text) -> std::optional<servedBasebackup> {
    writeAgentJSONError(w, status, text);
    return std::nullopt;
  };
  const std::string key = storage::ObjectKey(tenant, id);
  // Uploaded before the target changed, it still lies where it was written.
  const authifadapter::ArtifactStores& stores = core.artifactStores();
  const storage::TargetSpec place = basebackupPlace(
      ctx, stores, core.svc().storageTargets().TenantArtifactPlaces(ctx, tenant), stores.specOf(t), key);
  auto placeStore = stores.forPlace(place);
  if (!placeStore.ok()) {
    log::printf("[pitr-basebackup-download] resolve (tenant=%s bb=%s): %v", t_, b_, placeStore.error());
    return refuse(404, "basebackup artifact not found");
  }
  // Read only for an artifact the place holds as an object.
  const storage::S3Config& cfg = place.S3;
  const storage::KMSLocation at = (*placeStore)->kmsLocation();
  // What the artifact holds decides, not the target's switch today: an
  // encrypted artifact is read with the provider that sealed it and the
  // key its metadata names.
  storage::ReadKeyProvider keys;
  bool keysTried = false;
  auto provider = [&]() -> bool {
    if (keysTried) return static_cast<bool>(keys);
    keysTried = true;
    auto readKeys = sealerKeys(core, store, ctx, tenant, id);
    if (!readKeys.ok()) {
      log::printf("[pitr-basebackup-download] kms provider (tenant=%s): %v", t_, readKeys.error());
      writeAgentJSONError(w, 500, "basebackup is KMS-encrypted but cannot be decrypted");
      return false;
    }
    keys = std::move(*readKeys);
    return true;
  };
  // On a directory target the plaintext goes out as it is read (and
  // decrypted, chunk by chunk); an S3 object is copied first.
  servedBasebackup out;
  std::optional<storage::ServedArtifact>& opened = out.Opened;
  std::optional<storage::StreamedArtifact>& streamed = out.Streamed;
  auto manifest = readKMSMultipartManifest(ctx, at, key);
  if (!manifest.ok()) {
    log::printf("[pitr-basebackup-download] manifest (tenant=%s bb=%s): %v", t_, b_, manifest.error());
    return refuse(500, "basebackup manifest unreadable");
  }
  if (*manifest && !(*manifest)->Parts.empty()) {
    if (!provider()) return std::nullopt;
    if (Status st = openParts(ctx, at, key, **manifest, keys, out); !st.ok()) {
      log::printf("[pitr-basebackup-download] parts (tenant=%s bb=%s): %v", t_, b_, st.error());
      return refuse(500, "basebackup could not be decrypted (KMS)");
    }
  } else {
    std::optional<storage::TargetSpec> spec = place;
    auto found = storage::ResolveBackupArtifact(ctx, spec, core.cfg().StorageBasePath, tenant, id);
    if (!found.ok()) {
      if (is(found.error(), storage::ErrNoStorageLocation)) {
        return refuse(503, "no storage location configured");
      }
      log::printf("[pitr-basebackup-download] resolve (tenant=%s bb=%s): %v", t_, b_, found.error());
      return refuse(404, "basebackup artifact not found");
    }
    // Without its metadata nobody can tell whether the bytes are plaintext.
    auto sealed = sealedArtifact(ctx, *found, cfg, key);
    if (!sealed.ok()) {
      log::printf("[pitr-basebackup-download] open (tenant=%s bb=%s source=%s): %v", t_, b_, found->Source,
                  sealed.error());
      return refuse(404, "basebackup artifact not readable");
    }
    if (*sealed && !provider()) return std::nullopt;
    auto file = found->Source == "s3"
                    ? storage::openBackupArtifactForServe(ctx, *found, &cfg, keys, storage::systemTempDir())
                    : Result<storage::ServedArtifact>(storage::ServedArtifact());
    if (file.ok() && found->Source != "s3") {
      auto one = storage::openFilesForStreaming(ctx, {found->FullPath}, keys);
      if (one.ok()) {
        streamed = std::move(*one);
      } else {
        file = one.error();
      }
    }
    if (!file.ok()) {
      if (is(file.error(), storage::errArtifactDecryptFailed)) {
        log::printf("[pitr-basebackup-download] decrypt (tenant=%s bb=%s): %v", t_, b_, file.error());
        return refuse(500, "basebackup could not be decrypted (KMS)");
      }
      log::printf("[pitr-basebackup-download] open (tenant=%s bb=%s source=%s): %v", t_, b_, found->Source,
                  file.error());
      return refuse(404, "basebackup artifact not readable");
    }
    if (!streamed) opened = std::move(*file);
  }
  return out;
}

}  // namespace

void liftWriteDeadline(http::Request& r) { r.lift_deadlines(std::chrono::minutes(2)); }

std::optional<PITRRoutes::basebackupUpload> PITRRoutes::resolvePITRBasebackupUploadTarget(http::ResponseWriter& w,
                                                                                          const http::Request& r) {
  const auto caller = resolveAgentTenantAuth(w, r);
  if (!caller) return std::nullopt;
  auto jobID = UUID::parse_any_form(r.path_param("id"));
  if (!jobID.ok()) {
    writeAgentJSONError(w, 400, "invalid job ID");
    return std::nullopt;
  }
  const UUID& tenant = caller->TenantID;
  auto job = basebackups_.Get(r.context(), tenant, *jobID);
  if (!job.ok()) {
    if (is(job.error(), archiveingest::ErrJobNotFound)) {
      writeAgentJSONError(w, 404, kNotFound);
    } else {
      log::printf("[pitr-basebackup-upload] lookup (tenant=%s job=%s): %v", tenant.str(), jobID->str(), job.error());
      writeAgentJSONError(w, 500, "could not look up basebackup job");
    }
    return std::nullopt;
  }
  // A job some other agent claimed is none of the caller's business.
  if (!job->Claimant.empty() && job->Claimant != caller->AgentID) {
    writeAgentJSONError(w, 404, kNotFound);
    return std::nullopt;
  }
  if (job->Status != "uploading" || job->Claimant != caller->AgentID) {
    writeAgentJSONError(
        w, 409, strf("basebackup job is in status %q \u2014 must be 'uploading' to accept upload", job->Status));
    return std::nullopt;
  }
  auto target = activeTarget(w, r, "pitr-basebackup-upload");
  if (!target) return std::nullopt;
  auto policy = resolveArtifactWritePolicy(core_, r.context(), &*target, tenant, job->DatabaseID);
  if (!policy.ok()) {
    writeArtifactPolicyError(w, policy.error());
    return std::nullopt;
  }
  auto store = core_.artifactStores().forTarget(*target);
  if (!store.ok()) {
    log::printf("[pitr-basebackup-upload] store (tenant=%s job=%s): %v", tenant.str(), jobID->str(), store.error());
    writeAgentJSONError(w, 501, "storage target kind does not support upload");
    return std::nullopt;
  }
  return basebackupUpload{
      tenant,           *std::move(job), storage::ObjectKey(tenant, *jobID), *std::move(target), *std::move(policy),
      *std::move(store)};
}

void PITRRoutes::handleAgentPITRBasebackupUpload(http::ResponseWriter& w, http::Request& r) {
  auto up = resolvePITRBasebackupUploadTarget(w, r);
  if (!up) return;
  const Context& ctx = r.context();
  const std::string t_ = up->Tenant.str(), j_ = up->Job.ID.str();
  const int64_t declared = static_cast<int64_t>(r.content_length().value_or(0));
  if (!storageTargetConfigured(w, *up->Store)) return;
  boundedBody body(r.body(), kBasebackupUploadLimit, false);
  const bool kms = up->Policy.kmsProvider != nullptr;
  const auto stored = storeUploadedArtifact(*up->Store, w, ctx, up->Key, body, up->Policy, declared,
                                            "pitr-basebackup-upload", t_, j_, kCouldNotStore);
  if (!stored) return;
  // An earlier upload in encrypted parts would be read before this one.
  if (Status st = storage::removeKMSMultipart(ctx, up->Store->kmsLocation(), up->Key); !st.ok()) {
    log::printf("[pitr-basebackup-upload] earlier parts (tenant=%s job=%s): %v", t_, j_, st.error());
  }
  recordSealer(basebackups_.store(), ctx, up->Tenant, up->Job.ID, up->Policy);
  storedReply(w, *stored, kms, up->Job.ID, up->Key);
}

void PITRRoutes::handleAgentPITRBasebackupMultipartInit(http::ResponseWriter& w, http::Request& r) {
  // The agent announces its expected size; nothing of it is used.
  (void)platform::json::parse_reader(r.body(), 1 << 20);
  auto up = resolvePITRBasebackupUploadTarget(w, r);
  if (!up) return;
  const std::string t_ = up->Tenant.str(), j_ = up->Job.ID.str();
  Result<std::string> id = Error("unset");
  if (up->Policy.kmsProvider) {
    id = platform::crypto::random_hex(16, core_.random());
  } else {
    if (!storageTargetConfigured(w, *up->Store)) return;
    id = up->Store->beginParts(r.context(), up->Key, up->Policy.s3WriteOpts ? &*up->Policy.s3WriteOpts : nullptr);
  }
  if (!id.ok()) {
    log::printf("[pitr-basebackup-multipart-init] (tenant=%s job=%s): %v", t_, j_, id.error());
    return writeAgentJSONError(w, 500, "could not init multipart upload");
  }
  platform::json::Writer j;
  wire::writeJSON(j, wire::multipartInitAnswer{.job_id = up->Job.ID.str(), .upload_id = *id});
  writeAgentJSON(w, 200, j.take());
}

void PITRRoutes::handleAgentPITRBasebackupMultipartPart(http::ResponseWriter& w, http::Request& r) {
  const auto part = parseBasebackupPartNumber(r.path_param("partNumber"));
  if (!part) return writeAgentJSONError(w, 400, "invalid part number");
  const std::string uploadID(ptext::trim_space(r.header("X-Upload-ID")));
  if (uploadID.empty()) return writeAgentJSONError(w, 400, "missing X-Upload-ID header");
  const auto declared = r.content_length();
  if (!declared || *declared == 0) return writeAgentJSONError(w, 400, "missing or invalid Content-Length");
  auto up = resolvePITRBasebackupUploadTarget(w, r);
  if (!up) return;
  if (*declared > static_cast<uint64_t>(kBasebackupPartLimit)) {
    return writeAgentJSONError(w, 413, "part larger than 5 GiB");
  }
  const Context& ctx = r.context();
  const std::string t_ = up->Tenant.str(), j_ = up->Job.ID.str();
  const int64_t size = static_cast<int64_t>(*declared);
  boundedBody body(r.body(), size, true);
  Result<std::string> etag = Error("unset");
  if (up->Policy.kmsProvider) {
    // The upload id names the part, so it must be one this console hands
    // out.
    if (!storage::validUploadID(uploadID)) {
      etag = Error(storage::ErrInvalidUploadID);
    } else {
      etag = writeKMSMultipartPart(*up->Store, ctx, storage::kmsPartKey(up->Key, uploadID, *part), body, up->Policy);
    }
  } else {
    if (!storageTargetConfigured(w, *up->Store)) return;
    etag = up->Store->writePart(ctx, up->Key, uploadID, *part, body, size);
  }
  if (!etag.ok()) {
    // An id this console never handed out is the agent's fault, not the
    // store's.
    if (is(etag.error(), storage::ErrInvalidUploadID)) return writeAgentJSONError(w, 400, "invalid upload_id");
    log::printf("[pitr-basebackup-multipart-part] part %d (tenant=%s job=%s): %v", *part, t_, j_, etag.error());
    return writeAgentStorageWriteError(w, etag.error(), 500, "could not store part");
  }
  platform::json::Writer j;
  wire::writeJSON(j, wire::multipartPartAnswer{.etag = *etag, .part_number = *part});
  writeAgentJSON(w, 200, j.take());
}

void PITRRoutes::handleAgentPITRBasebackupMultipartComplete(http::ResponseWriter& w, http::Request& r) {
  liftWriteDeadline(r);
  auto body = r.read_body(wire::kMultipartCompleteBodyLimit);
  auto request =
      body.ok() ? wire::decodeMultipartCompleteRequest(*body) : Result<wire::multipartCompleteRequest>(body.error());
  if (!request.ok()) return writeAgentJSONError(w, 400, "invalid request body");
  const std::string uploadID = std::move(request->upload_id);
  std::vector<storage::Part> parts;
  for (const wire::multipartCompletedPart& p : request->parts) {
    parts.push_back({static_cast<int>(p.part_number), p.etag});
  }
  if (uploadID.empty()) return writeAgentJSONError(w, 400, "upload_id is required");
  if (parts.empty()) return writeAgentJSONError(w, 400, "parts is required");
  // Joined in ascending order on every road; one number twice would take
  // its bytes twice.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const storage::Part& a, const storage::Part& b) { return a.PartNumber < b.PartNumber; });
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].PartNumber == parts[i - 1].PartNumber) {
      return writeAgentJSONError(w, 400, strf("part %d listed twice", parts[i].PartNumber));
    }
  }
  auto up = resolvePITRBasebackupUploadTarget(w, r);
  if (!up) return;
  const Context& ctx = r.context();
  const std::string t_ = up->Tenant.str(), j_ = up->Job.ID.str();
  const storage::KMSLocation at = up->Store->kmsLocation();
  if (up->Policy.kmsProvider) {
    if (!storage::validUploadID(uploadID)) return writeAgentJSONError(w, 400, "invalid upload_id");
    std::vector<int> numbers;
    for (const storage::Part& p : parts) numbers.push_back(p.PartNumber);
    // Every listed part must be there before the manifest names it.
    auto stored = pitrKMSMultipartStoredBytes(ctx, at, up->Key, uploadID, numbers);
    if (!stored.ok()) {
      log::printf("[pitr-basebackup-multipart-complete] size (tenant=%s job=%s): %v", t_, j_, stored.error());
      return writeAgentJSONError(w, 500, "could not finalize multipart upload");
    }
    if (Status st = writeKMSMultipartManifest(ctx, at, up->Key, uploadID, numbers); !st.ok()) {
      log::printf("[pitr-basebackup-multipart-complete] manifest (tenant=%s job=%s): %v", t_, j_, st.error());
      return writeAgentJSONError(w, 500, "could not finalize multipart upload");
    }
    // Parts of other uploads of this job can never be read again.
    if (Status st = storage::removeKMSParts(ctx, at, up->Key, uploadID); !st.ok()) {
      log::printf("[pitr-basebackup-multipart-complete] other parts (tenant=%s job=%s): %v", t_, j_, st.error());
    }
    recordSealer(basebackups_.store(), ctx, up->Tenant, up->Job.ID, up->Policy);
    return storedReply(w, *stored, true, up->Job.ID, up->Key);
  }
  if (!storageTargetConfigured(w, *up->Store)) return;
  auto bytes = up->Store->completeParts(ctx, up->Key, uploadID, parts);
  if (!bytes.ok()) {
    log::printf("[pitr-basebackup-multipart-complete] (tenant=%s job=%s): %v", t_, j_, bytes.error());
    return writeAgentJSONError(w, 500, "could not complete multipart upload");
  }
  // A manifest left by an earlier encrypted upload would be read first.
  if (Status st = storage::removeKMSMultipart(ctx, at, up->Key); !st.ok()) {
    log::printf("[pitr-basebackup-multipart-complete] earlier parts (tenant=%s job=%s): %v", t_, j_, st.error());
  }
  recordSealer(basebackups_.store(), ctx, up->Tenant, up->Job.ID, up->Policy);
  storedReply(w, *bytes, false, up->Job.ID, up->Key);
}

void PITRRoutes::handleAgentPITRBasebackupMultipartAbort(http::ResponseWriter& w, http::Request& r) {
  const std::string uploadID(ptext::trim_space(r.header("X-Upload-ID")));
  if (uploadID.empty()) return writeAgentJSONError(w, 400, "missing X-Upload-ID header");
  auto up = resolvePITRBasebackupUploadTarget(w, r);
  if (!up) return;
  const Context& ctx = r.context();
  if (up->Policy.kmsProvider) {
    abortKMSMultipart(ctx, up->Store->kmsLocation(), up->Key, uploadID);
    w.write_header(204);
    return;
  }
  if (!storageTargetConfigured(w, *up->Store)) return;
  Status st = up->Store->abortParts(ctx, up->Key, uploadID);
  // An id that can name no upload here names nothing to remove.
  if (!st.ok() && !is(st.error(), storage::ErrInvalidUploadID)) {
    log::printf("[pitr-basebackup-multipart-abort] (tenant=%s job=%s): %v", up->Tenant.str(), up->Job.ID.str(),
                st.error());
    return writeAgentJSONError(w, 500, "could not abort multipart upload");
  }
  w.write_header(204);
}

void PITRRoutes::handleAgentPITRBasebackupDownload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentTenantAuth(w, r);
  if (!caller) return;
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) return writeAgentJSONError(w, 400, "invalid basebackup id");
  const UUID& tenant = caller->TenantID;
  const std::string t_ = tenant.str(), b_ = id->str();
  const Context& ctx = r.context();
  // The claimant of a running restore that starts from it reads it too.
  auto job = basebackups_.ForReader(ctx, tenant, *id, caller->AgentID, jobs_);
  if (!job.ok()) {
    if (is(job.error(), archiveingest::ErrJobNotFound)) return writeAgentJSONError(w, 404, "basebackup not found");
    log::printf("[pitr-basebackup-download] GetByIDForAgent (tenant=%s bb=%s): %v", t_, b_, job.error());
    return writeAgentJSONError(w, 500, "basebackup lookup failed");
  }
  if (job->Status != "uploaded") return writeAgentJSONError(w, 404, "basebackup not found");
  if (r.query().get("raw") != "1") {
    platform::json::Writer j;
    wire::writeJSON(j, wire::downloadContract{.download_url = std::string(r.path()) + "?raw=1"});
    return writeAgentJSON(w, 200, j.take());
  }
  const auto target = activeTarget(w, r, "pitr-basebackup-download");
  if (!target) return;
  auto served = openBasebackupArtifact(core_, basebackups_.store(), w, ctx, *target, tenant, *id);
  if (!served) return;
  std::optional<storage::ServedArtifact>& opened = served->Opened;
  std::optional<storage::StreamedArtifact>& streamed = served->Streamed;
  w.set("Cache-Control", "no-store");
  if (!streamed) {
    return http::serve_open_file(w, r, opened->fd(), opened->size(), opened->modified(), "application/octet-stream");
  }
  http::serve_representation(
      w, r, {.content_type = "application/octet-stream", .modified = streamed->modified(), .size = streamed->size()},
      [&](uint64_t first, uint64_t length) -> Status {
        Status st = streamed->copyRange(ctx, first, length, [&](std::string_view b) { return w.write(b); });
        if (!st.ok()) {
          // What went out is not the whole: the client must see a cut answer.
          log::printf("[pitr-basebackup-download] stream (tenant=%s bb=%s): %v", t_, b_, st.error());
          w.abort();
        }
        return st;
      });
}

}  // namespace pellomar::api
