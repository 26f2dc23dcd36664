// What the archive routes of both engines share around the ingest: how it
// reaches the core, and how its failures are answered.
#include "internal/api/core/write_policy.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"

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
    {&ingest::ErrReportRefused, ""},
    {&ingest::ErrBasebackupBusyCheck, "could not check existing basebackup jobs"},
};

// The failures that are the target's, answered in the agent API's JSON
// form whatever the route's own form.
bool targetFailure(const Error& err) {
  // is also finds a sentinel inside a wrapped error, so a target failure that carries details
  // still counts as one.
  return is(err, ingest::ErrTargetLookup) || is(err, ingest::ErrNoTarget) || is(err, ingest::ErrTargetIncomplete);
}

// The first matching row wins, so an error that wraps two sentinels is answered by the earlier
// one. The result points into the table, which must outlive its use, and is null when no row
// matches.
const ingestAnswer* findAnswer(const Error& err, std::span<const ingestAnswer> table) {
  for (const ingestAnswer& a : table) {
    if (is(err, *a.Sentinel)) return &a;
  }
  return nullptr;
}

}  // namespace

// Turns an ingest error into the agent's answer. With the create table of basebackup.cpp,
// ErrWrongEngine is found there with its own 422, while ErrNoTarget is found only in the shared
// table and takes its status from statusOf.
void answerIngestFailure(http::ResponseWriter& w, const Error& err, std::span<const ingestAnswer> feature,
                         std::string_view tag, std::string_view subject, bool plain) {
  // This has to come first: the shared table has no row for a write-policy refusal, which could
  // otherwise end as the general 500 below.
  if (is(err, ingest::ErrWritePolicy)) return writeArtifactPolicyError(w, err);
  // The feature's table is asked before the shared one, so a feature can replace the shared words
  // for the same sentinel.
  const ingestAnswer* a = findAnswer(err, feature);
  if (a == nullptr) a = findAnswer(err, kSharedIngestAnswers);
  // A row with status 0 sets none of its own and leaves the choice to the error.
  const int status = a != nullptr && a->Status != 0 ? a->Status : statusOf(err);
  // Only failures of 500 and above are logged, with their full cause; refusals of the agent's
  // request are just answered.
  if (status >= 500) log::printf("[%s] %s: %v", tag, subject, err);
  // A failure without words is the console's own: its text stays in the
  // log.
  if (a == nullptr) return writeAgentJSONError(w, 500, "upload failed");
  // A row without text sends the error's own message to the agent, so errors under those sentinels
  // must carry words fit for it.
  const std::string text = !a->Text.empty() ? std::string(a->Text) : err.message();
  if (plain && !targetFailure(err)) return writeAgentError(w, status, text);
  writeAgentStorageWriteError(w, err, status, text);
}

std::string ingestSubject(const archiveingest::ArchiveUpload& up) {
  return strf("(tenant=%s db=%s file=%s)", up.Tenant.str(), up.Database.str(), up.Name);
}

void writeCreatedBasebackup(http::ResponseWriter& w, const archiveingest::BasebackupJobState& job) {
  platform::json::Writer j;
  j.begin_object();
  j.field("database_id", job.DatabaseID.str());
  j.field("id", job.ID.str());
  j.field("status", job.Status);
  j.end_object();
  writeAgentJSON(w, 201, j.take());
}

// The ports hold pointers into core and their callbacks capture it by reference, so core must
// outlive them. Policy and transport are looked up on each call and not fixed when the ports are
// built.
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

// Here too core must outlive the result, and the transport is fetched when it is needed.
archiveingest::BasebackupIngest basebackupIngestOf(const ServerCore& core) {
  return archiveingest::BasebackupIngest(core.svc().databases(), core.svc().storageTargets(),
                                         [&core] { return core.svc().egressTransport(); });
}

}  // namespace pellomar::api
