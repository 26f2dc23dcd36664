// The proof route: a drill's or a restore's evidence document.
#include "internal/api/core/middleware.hpp"
#include "internal/api/jobs/drill_proof.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/api/report/report_branding.hpp"
#include "internal/authifadapter/drill_proof_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

using platform::id::UUID;

namespace {

namespace ad = authifadapter;

// One body answers a malformed id, an unsupported type, a missing job and a database outside the
// caller's scope, so the caller cannot tell these cases apart.
constexpr std::string_view kNotFound = "404 page not found";

// Sets the headers before write_header sends the status. fileName goes into the quoted header
// value as it is, so callers build it only from a fixed prefix and a parsed UUID.
void sendPDF(http::ResponseWriter& w, const std::string& fileName, const std::string& doc) {
  w.set("Content-Type", "application/pdf");
  w.set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  w.write_header(200);
  (void)w.write(doc);
}

}  // namespace

void JobsRoutes::handleJobProofPDF(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  auto id = UUID::parse(r.path_param("id"));
  if (!id.ok()) return http::write_text(w, 404, kNotFound);
  const std::string type = canonicalJobType(r.query().get("type"));
  if (type != ad::kJobDrill && type != ad::kJobRestoreToDB) return http::write_text(w, 404, kNotFound);
  const Context& ctx = r.context();
  auto& svc = core_.svc();
  // Held until the handler returns, so it covers the branding, the lookups and the rendering.
  // reportSlot is given w; without a slot nothing more is written here.
  const auto slot = core_.reportSlot(w, r);
  if (!slot) return;
  const ad::brandingConfig branding = reportBranding(ctx, svc, core_.reportRenders().conversion());
  const TimePoint now = core_.clock().now();

  if (type == ad::kJobDrill) {
    auto proof = svc.drillProofs().GetDrillProof(ctx, s.TenantID, *id);
    if (!proof.ok()) {
      log::printf("[job-proof] GetDrillProof(%s): %v", id->str(), proof.error());
      return http::write_text(w, 500, core_.tr(r, "Drill-Nachweis konnte nicht geladen werden."));
    }
    // A failed read was answered with 500 above; an empty optional means there is no such drill.
    // It has to be tested first, because the scope check dereferences the proof for its database
    // name.
    if (!proof->has_value() || !core_.databaseScope(r, "job-proof").allowsName((*proof)->DatabaseName)) {
      return http::write_text(w, 404, kNotFound);
    }
    return sendPDF(w, "drill-" + id->str() + ".pdf",
                   renderDrillProofPDF(now, s.TenantID.str(), **proof, locale, branding));
  }

  auto job = restoreToDB_.Get(ctx, s.TenantID, *id);
  if (!job.ok()) {
    if (is(job.error(), restoretodb::ErrJobNotFound)) return http::write_text(w, 404, kNotFound);
    log::printf("[job-proof] restoreToDBStore.Get(%s): %v", id->str(), job.error());
    return http::write_text(w, 500, core_.tr(r, "Restore-Nachweis konnte nicht geladen werden."));
  }
  // A job without a database id is checked as the zero UUID, so the scope rule still runs for it.
  if (!core_.mayActOnDatabase(r, job->DatabaseID.value_or(UUID()), "job-proof"))
    return http::write_text(w, 404, kNotFound);
  // The job is moved into data here; from now on read it through data.Job, not through job.
  restoreToDBProofData data{std::move(*job), "", ""};
  // Both are evidence beside the job; a failed read shows as "—".
  if (data.Job.BackupID) {
    if (auto sum = svc.drillProofs().BackupArtifactSHA256(ctx, s.TenantID, *data.Job.BackupID); sum.ok()) {
      data.ArtifactSHA256 = std::move(*sum);
    }
  }
  if (auto hash = svc.drillProofs().RestoreToDBCompletionHash(ctx, s.TenantID, *id); hash.ok()) {
    data.CompletedHash = std::move(*hash);
  }
  // An evidence hash that could not be read is still the empty string here, and the proof is sent
  // all the same.
  sendPDF(w, "restore-" + id->str() + ".pdf", renderRestoreToDBProofPDF(now, s.TenantID.str(), data, locale, branding));
}

}  // namespace pellomar::api
