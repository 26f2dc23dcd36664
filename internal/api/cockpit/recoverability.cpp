// The recoverability page: every listed database with its newest restore
// test, drill and backup, worst evidence first, with the download, the
// automatic-drill switch and the drill trigger where the role allows them.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/storage/artifact.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using authifadapter::RecoverabilityRow;
using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

// Builds the recoverability page in one pass: the handler reads the tenant's rows, cuts them to
// the caller's database scope, asks which controls the role may use and which backups have lost
// their artifact, then turns each row into template fields and sorts. toRow does the turning and
// returns the sort keys and the verified flag beside the fields, so counting and ordering need not
// read them back. Verification and priority come from authifadapter, not from rules kept here. A
// failed read of the rows still renders the page, with an error text and no controls.
constexpr int64_t kDefaultAutoDrillDays = 7;

// The keys stand outside `value`, which holds only what the template reads.
struct recoverabilityRow {
  Value value;
  bool verified = false;
  int sortPriority = 0;
  TimePoint sortTime{};
};

// Absent evidence still yields its fields, as empty text or false, so the template finds the same
// names in every row. `noArtifact` is decided by the caller, which looks up all backups together.
recoverabilityRow toRow(std::string_view locale, TimePoint now, const RecoverabilityRow& d, bool noArtifact) {
  // Field names are views: each group names its own three.
  auto times = [&](const char* at, const char* utc, const char* ago, bool has, TimePoint t, std::vector<Field>& out) {
    out.push_back({at, has ? web::FormatDateTime(locale, t) : ""});
    out.push_back({utc, has ? web::FormatDateTimeUTC(locale, t) : ""});
    out.push_back({ago, has ? humanDurationLoc(locale, now - t) : ""});
  };
  auto tone = [](bool ok) { return std::string(ok ? "success" : "danger"); };
  auto label = [&](bool ok) { return T(locale, ok ? "bestanden" : "fehlgeschlagen"); };

  std::vector<Field> f;
  f.push_back({"DatabaseID", d.DatabaseID.str()});
  f.push_back({"DatabaseName", d.DatabaseName});
  f.push_back({"HasRestoreTest", d.HasRestoreTest});
  times("RestoreTestAt", "RestoreTestAtUTC", "RestoreTestAtAgo", d.HasRestoreTest, d.RestoreTestAt, f);
  f.push_back({"RestoreTestTone", d.HasRestoreTest ? tone(d.RestoreSuccess) : ""});
  f.push_back({"RestoreTestLabel", d.HasRestoreTest ? label(d.RestoreSuccess) : ""});
  f.push_back({"HasDrill", d.HasDrill});
  f.push_back({"DrillID", d.HasDrill ? d.DrillID.str() : ""});
  // A drill taken from a PITR restore links to that job and has no proof.
  f.push_back({"DrillHref", !d.HasDrill        ? std::string()
                            : d.DrillPITRJobID ? "/admin/jobs/" + d.DrillPITRJobID->str() + "?type=PITR-Restore"
                                               : "/admin/jobs/" + d.DrillID.str() + "?type=Drill"});
  f.push_back({"DrillHasProof", d.HasDrill && !d.DrillPITRJobID});
  times("DrillAt", "DrillAtUTC", "DrillAtAgo", d.HasDrill, d.DrillAt, f);
  f.push_back({"DrillTone", d.HasDrill ? tone(d.DrillOK) : ""});
  f.push_back({"DrillLabel", d.HasDrill ? label(d.DrillOK) : ""});
  f.push_back({"DrillRTO", web::LocalizeDecimalMarks(locale, d.DrillRTO)});
  f.push_back({"DrillSize", web::LocalizeDecimalMarks(locale, d.DrillSize)});
  f.push_back({"HasBackup", d.HasBackup});
  f.push_back({"BackupID", d.HasBackup ? d.BackupID.str() : ""});
  times("BackupAt", "BackupAtUTC", "BackupAgo", d.HasBackup, d.BackupAt, f);
  f.push_back({"BackupSize", d.HasBackup ? formatBytesLoc(locale, d.BackupSize) : ""});
  f.push_back({"NoArtifact", noArtifact});
  const bool verified = authifadapter::IsVerified(d);
  f.push_back({"IsVerified", verified});
  f.push_back({"AutoDrillEnabled", d.AutoDrillEnabled});
  std::string nextAt, nextAgo;
  if (d.AutoDrillEnabled) {
    // A stored interval below 1 counts as 7 days: a last run on 1 March then gives 8 March.
    const int64_t interval = d.AutoDrillInterval < 1 ? kDefaultAutoDrillDays : d.AutoDrillInterval;
    // A database that never had an automatic drill is due now. If the last run is older than the
    // interval, `next` lies in the past and the difference below is negative.
    const TimePoint next = d.LastAutoDrillAt ? base::add_calendar_days_local(*d.LastAutoDrillAt, interval) : now;
    nextAt = formatDateTimeShort(locale, next);
    nextAgo = humanDurationFutureLoc(locale, next - now);
  }
  f.push_back({"AutoDrillNextAt", nextAt});
  f.push_back({"AutoDrillNextAgo", nextAgo});
  f.push_back({"AutoDrillInterval", d.AutoDrillInterval});
  f.push_back({"AgentID", d.AgentID});
  f.push_back({"LifecycleStatus", d.LifecycleStatus});
  auto [priority, at] = authifadapter::recoverabilityPriority(d, now);
  // Filled by position, so the order must match the members of recoverabilityRow. The fields are
  // moved out here, which makes this the last use of `f`.
  return {Value::record(std::move(f)), verified, priority, at};
}

}  // namespace

void CockpitRoutes::handleRecoverabilityPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c = core_.chromeFor(w, r, "Nachweise",
                                 "Wiederherstellbarkeits-Nachweise: Restore-Tests und Drill-Läufe pro Datenbank.", s,
                                 "recoverability");
  const Context& ctx = r.context();
  // Shared by the error path and the normal one, so both hand the template the same set of fields.
  auto page = [&](std::vector<Value> rows, int64_t verified, std::string error, bool canDownload, bool canManage,
                  bool canTrigger, bool canProof) {
    // Must be taken before the rows are moved into the record below, since the list is empty
    // afterwards.
    const int64_t total = static_cast<int64_t>(rows.size());
    core_.render(r, w, "recoverability.html",
                 Value::record({
                     Field::embed(c.value()),
                     {"Rows", Value::list(std::move(rows))},
                     {"TotalDatabases", total},
                     {"VerifiedCount", verified},
                     {"UnverifiedCount", total - verified},
                     {"Error", std::move(error)},
                     {"CanDownload", canDownload},
                     {"CanManageAutoDrill", canManage},
                     {"CanTrigger", canTrigger},
                     {"CanProof", canProof},
                 }));
  };
  auto rows = core_.svc().recoverability().GetRecoverabilityRows(ctx, s.TenantID);
  if (!rows.ok()) {
    log::printf("[recoverability] GetRecoverabilityRows: %v", rows.error());
    return page({}, 0, T(locale, "Wiederherstellungsdaten konnten nicht geladen werden."), false, false, false, false);
  }
  // Narrowed before anything is counted or looked up, so the tiles and the artifact check cover
  // only databases within the caller's scope.
  core_.databaseScope(r, "recoverability").keepAllowed(*rows, [](const RecoverabilityRow& d) { return d.DatabaseID; });
  // A failed lookup is logged and counts as a refusal: the control is missing, but the page still
  // appears.
  auto permitted = [&](const char* permission) {
    auto p = core_.svc().permissions().HasPermission(ctx, s.Role, permission);
    if (!p.ok()) log::printf("[recoverability] HasPermission(%s): %v", permission, p.error());
    return p.ok() && *p;
  };
  // Stays false when the lookup fails, which also skips the artifact check further down.
  bool canDownload = false;
  if (auto p = core_.svc().permissions().BatchPermissions(ctx, s.Role, {"backup.download"}); p.ok()) {
    canDownload = (*p)["backup.download"];
  } else {
    log::printf("[recoverability] BatchPermissions(backup.download): %v", p.error());
  }
  // The switch is offered by the permission its route checks, so nobody
  // sees a control that refuses them.
  const bool canManage = permitted("databases.write");
  const bool canTrigger = permitted("jobs.trigger");
  const bool canProof = permitted("jobs.read");

  // The artifacts of the rows' backups, looked up together: one target
  // lookup and one check of the locations for the whole page. Only a
  // definite "not there" hides the button; an unreadable store or a failed
  // lookup may still serve the download.
  std::set<UUID> missing;
  // Without the download right there is no button to hide, so the storage is not asked and
  // `missing` stays empty.
  if (canDownload) {
    std::vector<UUID> backups;
    // Rows without a backup are left out, so positions in `backups` differ from those in `rows`;
    // the result is therefore matched by backup ID later.
    for (const RecoverabilityRow& d : *rows) {
      if (d.HasBackup) backups.push_back(d.BackupID);
    }
    if (auto found =
            core_.svc().storageTargets().ResolveBackupArtifacts(ctx, s.TenantID, backups, core_.cfg().StorageBasePath);
        found.ok()) {
      // The answer at position i belongs to the backup at position i of the request.
      for (size_t i = 0; i < backups.size(); ++i) {
        if (!(*found)[i].ok() && is((*found)[i].error(), storage::ErrArtifactNotFound)) missing.insert(backups[i]);
      }
    }
  }
  // One instant for all rows, so their ages, due times and priorities are measured from the same
  // point.
  const TimePoint now = core_.clock().now();
  std::vector<recoverabilityRow> built;
  built.reserve(rows->size());
  int64_t verified = 0;
  for (const RecoverabilityRow& d : *rows) {
    // HasBackup is asked first because BackupID means something only when there is a backup.
    built.push_back(toRow(locale, now, d, d.HasBackup && missing.contains(d.BackupID)));
    if (built.back().verified) ++verified;
  }
  // The lower priority number comes first, and within one priority the earlier time. Rows equal in
  // both keep the order in which the store returned them.
  std::stable_sort(built.begin(), built.end(), [](const recoverabilityRow& a, const recoverabilityRow& b) {
    if (a.sortPriority != b.sortPriority) return a.sortPriority < b.sortPriority;
    return a.sortTime < b.sortTime;
  });
  std::vector<Value> shown;
  shown.reserve(built.size());
  // Only the template values go on; the sort keys have done their work, and `verified` was counted
  // before the values are moved away.
  for (recoverabilityRow& row : built) shown.push_back(std::move(row.value));
  page(std::move(shown), verified, "", canDownload, canManage, canTrigger, canProof);
}

}  // namespace pellomar::api
