// What the archive routes of both engines share around the ingest: how it
// reaches the core, and how its failures are answered.
#include "internal/api/core/write_policy.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace ingest = archiveingest;

namespace {

// The words both archives use.
constexpr ingestAnswer kSharedIngestAnswers[] = {
    {&ingest::ErrDatabaseNotFound, "database not found"},
    {&ingest::ErrDatabaseLookup, "could not look up database"},
    {&ingest::ErrRefused, ""},
    {&ingest::ErrConflict, ""},
    {&ingest::ErrTargetLookup, "storage target lookup failed"},
    {&ingest::ErrNoTarget, "no active storage target configured"},
    {&ingest::ErrTargetIncomplete, ""},
    {&ingest::ErrStorageDir, "could not create storage directory"},
    {&ingest::ErrStorageOpen, "could not open upload target"},
    {&ingest::ErrStorageWrite, "upload failed"},
};

const ingestAnswer* findAnswer(const Error& err, std::span<const ingestAnswer> table) {
  for (const ingestAnswer& a : table) {
    if (is(err, *a.Sentinel)) return &a;
  }
  return nullptr;
}

}  // namespace

void answerIngestFailure(http::ResponseWriter& w, const Error& err, std::span<const ingestAnswer> feature,
                         std::string_view tag, const archiveingest::ArchiveUpload& up) {
  if (is(err, ingest::ErrWritePolicy)) return writeArtifactPolicyError(w, err);
  const ingestAnswer* a = findAnswer(err, feature);
  if (a == nullptr) a = findAnswer(err, kSharedIngestAnswers);
  const int status = a != nullptr && a->Status != 0 ? a->Status : statusOf(err);
  const std::string text = a != nullptr && !a->Text.empty() ? std::string(a->Text) : err.message();
  if (status >= 500) {
    log::printf("[%s] (tenant=%s db=%s file=%s): %v", tag, up.Tenant.str(), up.Database.str(), up.Name, err);
  }
  // Unknown failures are the console's own: their text stays in the log.
  if (a == nullptr) return writeAgentJSONError(w, 500, "upload failed");
  writeAgentStorageWriteError(w, err, status, text);
}

archiveingest::ArchivePorts archivePortsOf(const ServerCore& core) {
  return {.databases = &core.svc().databases(),
          .targets = &core.svc().storageTargets(),
          .writePolicy = [&core](const Context& ctx, const authifadapter::StorageTarget& t,
                                 const platform::id::UUID& tenant,
                                 const platform::id::UUID& database) -> Result<storage::WritePolicy> {
            return resolveArtifactWritePolicy(core, ctx, &t, tenant, database);
          },
          .transport = [&core] { return core.svc().egressTransport(); }};
}

}  // namespace pellomar::api
