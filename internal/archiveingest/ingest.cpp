#include "internal/archiveingest/ingest.hpp"

#include <memory>

#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::archiveingest {

using platform::base::strf;

namespace {

// The upload's body as it is read: counted, held to the limit, its first
// bytes kept and, where the file keeps one, hashed; the file sees every
// byte.
class archiveBody final : public platform::io::Reader {
 public:
  archiveBody(platform::io::Reader& in, ArchiveFile& file, bool hash) : in_(in), file_(file), hash_(hash) {}
  Result<size_t> read(char* buf, size_t n) override {
    PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, n));
    if (got == 0) return got;
    if (count_ + static_cast<int64_t>(got) > file_.limit()) {
      tooLarge_ = true;
      return Error(ErrTooLarge);
    }
    const std::string_view data(buf, got);
    if (head_.size() < ArchiveFile::kHeadBytes) head_.append(data.substr(0, ArchiveFile::kHeadBytes - head_.size()));
    if (hash_) sha_.update(data);
    file_.observe(data);
    count_ += static_cast<int64_t>(got);
    return got;
  }
  int64_t count() const { return count_; }
  const std::string& head() const { return head_; }
  bool tooLarge() const { return tooLarge_; }
  std::string sha256() { return hash_ ? platform::crypto::digest_hex(sha_.finish()) : std::string(); }

 private:
  platform::io::Reader& in_;
  ArchiveFile& file_;
  bool hash_;
  int64_t count_ = 0;
  std::string head_;
  platform::crypto::Sha256 sha_;
  bool tooLarge_ = false;
};

// The staged write's failure as the ingest names it.
Error writeFailed(const Error& err) { return Error::wrap(strf("write: %s", err.message()), err, ErrStorageWrite); }
Error stageFailed(const Error& err) {
  if (is(err, storage::ErrCreateArtifactDirectory)) {
    return Error::wrap(strf("mkdir: %s", err.message()), err, ErrStorageDir);
  }
  if (is(err, storage::ErrOpenArtifactStage))
    return Error::wrap(strf("create: %s", err.message()), err, ErrStorageOpen);
  return writeFailed(err);
}

}  // namespace

Result<authifadapter::DatabaseRow> CallerDatabase(const Context& ctx, const authifadapter::DatabaseStore& databases,
                                                  const UUID& tenant, std::string_view agent, const UUID& database) {
  auto db = databases.GetDatabaseForTenant(ctx, tenant, database);
  if (!db.ok()) {
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) return Error(ErrDatabaseNotFound);
    return Error::wrap(strf("database lookup: %s", db.error().message()), db.error(), ErrDatabaseLookup);
  }
  // A database's archive is the business of the agent it is bound to; to
  // any other the database does not exist.
  if (db->AgentID.empty() || db->AgentID != agent) return Error(ErrDatabaseNotFound);
  return db;
}

Result<ActivePlace> ActiveTarget(const Context& ctx, const authifadapter::StorageTargetStore& targets,
                                 const authifadapter::ArtifactStores& stores, const UUID& tenant) {
  auto target = targets.GetActiveStorageTarget(ctx, tenant);
  if (!target.ok()) {
    return Error::wrap(strf("storage target: %s", target.error().message()), target.error(), ErrTargetLookup);
  }
  if (!*target) return Error(ErrNoTarget);
  auto store = stores.forTarget(**target);
  if (!store.ok()) return Error::wrap(store.error().message(), store.error(), ErrTargetIncomplete);
  if (Status st = (*store)->configured(); !st.ok()) {
    return Error::wrap(st.error().message(), st.error(), ErrTargetIncomplete);
  }
  return ActivePlace{**std::move(target), *std::move(store)};
}

Status ArchiveIngest::Upload(const Context& ctx, const ArchiveUpload& up, ArchiveFile& file) const {
  PLM_ASSIGN_OR_RETURN(authifadapter::DatabaseRow db,
                       CallerDatabase(ctx, *ports_.databases, up.Tenant, up.AgentID, up.Database));
  if (!file.servesEngine(db.Engine)) return Error(ErrWrongEngine);
  if (up.Declared && *up.Declared > static_cast<uint64_t>(file.limit())) return Error(ErrTooLarge);
  PLM_TRY(file.refuseIfIndexed(ctx, up));
  PLM_ASSIGN_OR_RETURN(ActivePlace at, ActiveTarget(ctx, *ports_.targets, stores_, up.Tenant));
  auto policy = ports_.writePolicy(ctx, at.Target, up.Tenant, db.ID);
  if (!policy.ok()) return Error::wrap(policy.error().message(), policy.error(), ErrWritePolicy);

  const bool staged = file.stagesBeforeIndex();
  archiveBody body(*up.Body, file, staged);
  storage::ArtifactWriteOptions options;
  options.Lock = policy->s3WriteOpts ? &*policy->s3WriteOpts : nullptr;
  options.Provider = policy->kmsProvider.get();
  options.KeyID = policy->kmsKeyID;
  options.KeyVersion = policy->kmsVersion;
  if (up.Declared && *up.Declared > 0) options.Length = static_cast<int64_t>(*up.Declared);
  auto stage =
      at.Store->stage(ctx, up.Key, body, options, staged ? storage::Staging::Whole : storage::Staging::Streamed);
  if (!stage.ok()) return body.tooLarge() ? Error(ErrTooLarge) : stageFailed(stage.error());
  // The bytes are whole once they are placed: an unstaged upload is read
  // while it is written.
  StoredBytes bytes;
  if (policy->kmsProvider) {
    bytes.SealerProvider = policy->kmsProviderName;
    bytes.SealerEndpoint = policy->kmsEndpoint;
  }
  // Called under the index's rule for the name and without a row for it,
  // so what stands under the name is what an upload left whose recording
  // failed: not archived, replaced.
  auto place = [&]() -> Status {
    Status st = (*stage)->place(ctx);
    if (!st.ok()) return body.tooLarge() ? Error(ErrTooLarge) : writeFailed(st.error());
    bytes.Size = body.count();
    return Status();
  };
  if (staged) {
    bytes.Size = body.count();
    bytes.SHA256 = body.sha256();
    PLM_TRY(file.checkBody(bytes.Size, body.head()));
  }
  return file.record(ctx, up, bytes, place);
}

}  // namespace pellomar::archiveingest
