// The encrypted single artifacts of point-in-time recovery (WAL files,
// later binlog files and base backups): which key provider a target takes,
// and one stream written as one encrypted object or file.
#include <filesystem>

#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"

namespace pellomar::api {

namespace {

// Hands on what it reads and copies it to a sink first.
class teeReader final : public platform::io::Reader {
 public:
  teeReader(platform::io::Reader& in, platform::io::Writer& sink) : in_(in), sink_(sink) {}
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

Result<std::shared_ptr<kms::KeyProvider>> resolveKMSProviderForTarget(const ServerCore& core, const Context& ctx,
                                                                      const authifadapter::StorageTarget* target) {
  if (target == nullptr || !target->Kms) return std::shared_ptr<kms::KeyProvider>();
  PLM_ASSIGN_OR_RETURN(authifadapter::KMSProviderInEffect kms, core.svc().ResolveKMSProvider(ctx));
  if (!kms.Provider) return Error("storage target has KMS enabled but no KMS provider is configured");
  return kms.Provider;
}

std::pair<int64_t, Status> writeEncryptedArtifact(const ServerCore& core, const Context& ctx,
                                                  const authifadapter::StorageTarget& target, std::string_view key,
                                                  platform::io::Reader& source, const artifactWritePolicy& policy) {
  byteCounter counted;
  teeReader in(source, counted);
  if (target.Kind == "s3") {
    const storage::S3Config cfg = authifadapter::s3ConfigFromTarget(target, core.svc().egressTransport());
    auto written = storage::S3WriteEncrypted(ctx, cfg, key, in, policy.s3WriteOpts ? &*policy.s3WriteOpts : nullptr,
                                             policy.kmsProvider.get(), policy.kmsKeyID, policy.kmsVersion);
    return {counted.n, written.ok() ? Status() : Status(written.error())};
  }
  const std::string file = std::filesystem::path(target.Path + "/" + std::string(key)).lexically_normal().string();
  if (Status st = storage::MkdirAllGroup(std::filesystem::path(file).parent_path().string(), target.Path); !st.ok()) {
    return {counted.n, st};
  }
  auto meta = storage::WriteEncryptedFile(ctx, file, in, policy.kmsProvider.get(), policy.kmsVersion, policy.kmsKeyID);
  if (!meta.ok()) return {counted.n, meta.error()};
  storage::ChmodGroupFile(file, target.Path);
  storage::ChmodGroupFile(file + std::string(storage::kKMSSideFileSuffix), target.Path);
  return {counted.n, Status()};
}

}  // namespace pellomar::api
