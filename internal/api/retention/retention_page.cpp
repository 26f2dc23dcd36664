// The retention page and its forms: each database's policy, legal hold and
// what the next prune would delete; a policy change filed for four-eyes
// approval, the legal hold set or cleared at once, and prune now.
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/retention/retention_routes.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

// A decimal integer after trimming; 0 when it does not parse, the nearest
// 64-bit bound beyond the range.
int64_t formInteger(std::string_view raw) {
  const std::string_view s = platform::text::trim_ascii_space(raw);
  std::string_view digits = s;
  // The sign is set aside only for the digit check. A second sign then counts as a non-digit, so
  // "+-5" gives 0.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // std::from_chars stops at the first character it cannot use, so this check is what keeps "30d"
  // from being read up to the "d".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // std::from_chars accepts a leading minus but no plus, so "+7" is handed over as "7" and "-3"
  // unchanged.
  const std::string_view signedText = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
  // Only digits with an optional sign get this far, so the text is a real number that is too
  // large: "99999999999999999999" becomes 9223372036854775807.
  if (ec == std::errc::result_out_of_range) {
    return s.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() && end == signedText.data() + signedText.size() ? v : 0;
}

// Always the German label: the page compares it.
std::string storageKindLabel(std::string_view kind) {
  if (kind == "local") return "Lokales Verzeichnis";
  if (kind == "mounted") return "Gemounteter Pfad";
  if (storage::isS3Kind(kind)) return "S3 / MinIO";
  return std::string(kind);
}

// The page shows its times as day, month and year ("07.03.2026 14:05") in
// every language.
std::string dayMonthYearTime(TimePoint t) { return web::FormatDateTime("de", t); }

std::string dayMonthYear(TimePoint t) {
  // The date is the part before the first blank, so "18.02.2026 12:00" becomes "18.02.2026". Text
  // without a blank is returned whole.
  const std::string dt = dayMonthYearTime(t);
  const size_t blank = dt.find(' ');
  return blank == std::string::npos ? dt : dt.substr(0, blank);
}

}  // namespace

// One tier above zero is enough to show all three: 30 days with 7, 4 and 12 gives "30 T · GFS
// 7/4/12", 14 days with only one monthly gives "14 T · GFS 0/0/1".
std::string retentionLabel(int64_t days, int64_t daily, int64_t weekly, int64_t monthly) {
  const std::string d = std::to_string(days) + " T";
  if (daily == 0 && weekly == 0 && monthly == 0) return d;
  return base::strf("%s · GFS %d/%d/%d", d, daily, weekly, monthly);
}

namespace {

// A failed permission lookup is logged and counts as no permission. The result only steers what
// the page offers, as the form posts have their own retention.write guard in the route table.
bool mayWriteRetention(const authifadapter::Service& svc, const Context& ctx, const std::string& role) {
  auto p = svc.permissions().HasPermission(ctx, role, "retention.write");
  if (!p.ok()) log::printf("[retention] HasPermission(%s, %s): %v", role, "retention.write", p.error());
  return p.ok() && *p;
}

// The active storage target as the page names it, and whether its objects
// can be locked against deletion.
struct retentionTargetView {
  bool HasTarget = false, Immutable = false;
  std::string KindLabel;
};

// A failed lookup and a tenant without an active target give the same result, a view with
// HasTarget false and an empty label.
retentionTargetView activeTargetView(const authifadapter::Service& svc, const Context& ctx, const UUID& tenant) {
  retentionTargetView out;
  if (auto t = svc.storageTargets().GetActiveStorageTarget(ctx, tenant); t.ok() && *t) {
    out.HasTarget = true;
    out.KindLabel = storageKindLabel((*t)->Kind);
    // Both conditions must hold: an S3 kind and an object lock that is switched on. A lock setting
    // that was never stored counts as off.
    out.Immutable = storage::isS3Kind((*t)->Kind) && (*t)->S3ObjectLockEnabled.value_or(false);
  }
  return out;
}

// What the next prune would delete, and how many backups each database
// loses.
struct wouldPruneView {
  std::vector<Value> Rows;
  std::unordered_map<UUID, int64_t> PerDatabase;
  int64_t Count = 0;
};

// Rows, per-database counts and total all come from the one list, so they agree with each other.
// The caller has to narrow the candidates to the databases the member may see before calling.
wouldPruneView wouldPruneViewOf(const std::vector<retentionPruneCandidate>& candidates) {
  wouldPruneView out;
  for (const auto& cand : candidates) {
    out.Rows.push_back(Value::record({{"DatabaseName", cand.DatabaseName},
                                      {"BackupID", cand.BackupID.str()},
                                      {"CompletedAt", dayMonthYearTime(cand.CompletedAt)}}));
    // A database appears in the map only once it has a candidate, as operator[] creates its entry
    // at zero and the increment follows.
    ++out.PerDatabase[cand.DatabaseID];
  }
  out.Count = static_cast<int64_t>(candidates.size());
  return out;
}

std::vector<Value> retentionDatabaseRows(std::string_view locale,
                                         const std::vector<authifadapter::DatabaseRetention>& listed,
                                         const std::unordered_map<UUID, int64_t>& perDatabase, bool canWrite) {
  std::vector<Value> out;
  for (const auto& d : listed) {
    // The map holds no entry for a database that loses nothing, so a miss is shown as 0. After a
    // failed dry run the map is empty and every row shows 0.
    const auto pruned = perDatabase.find(d.ID);
    out.push_back(Value::record({
        {"ID", d.ID.str()},
        {"Name", d.Name},
        {"EngineLabel", web::EngineLabel(d.Engine)},
        {"RetentionDays", d.RetentionDays},
        {"GFSDaily", d.GFSDaily},
        {"GFSWeekly", d.GFSWeekly},
        {"GFSMonthly", d.GFSMonthly},
        {"RetentionLabel", retentionLabel(d.RetentionDays, d.GFSDaily, d.GFSWeekly, d.GFSMonthly)},
        {"LegalHold", d.LegalHold},
        {"LegalHoldTone", d.LegalHold ? "danger" : "neutral"},
        {"LegalHoldLabel", d.LegalHold ? T(locale, "Legal Hold") : "—"},
        {"BackupCount", d.BackupCount},
        {"OldestBackupAt", d.OldestBackupAt ? dayMonthYear(*d.OldestBackupAt) : ""},
        {"WouldPruneCount", pruned != perDatabase.end() ? pruned->second : 0},
        {"CanWrite", canWrite},
    }));
  }
  return out;
}

// The policy form of the database the query's "edit" names; empty when it
// names none of the tenant's.
struct retentionEdit {
  std::string ID, Name, Days, Daily, Weekly, Monthly;
};

// An id that does not parse, one that is not found under this tenant and a failed read all end in
// the same empty form, without an error on the page.
retentionEdit retentionEditOf(const authifadapter::Service& svc, const Context& ctx, const UUID& tenant,
                              std::string_view edit) {
  retentionEdit out;
  if (edit.empty()) return out;
  if (auto id = UUID::parse_any_form(edit); id.ok()) {
    if (auto d = svc.retention().GetDatabaseRetention(ctx, tenant, *id); d.ok()) {
      out = {.ID = d->ID.str(),
             .Name = d->Name,
             .Days = std::to_string(d->RetentionDays),
             .Daily = std::to_string(d->GFSDaily),
             .Weekly = std::to_string(d->GFSWeekly),
             .Monthly = std::to_string(d->GFSMonthly)};
    }
  }
  return out;
}

}  // namespace

// Loading failures do not end the request: they are logged, replaced by a message in the error
// field, and the page is rendered with what is left. A failed listing leaves no databases and
// skips the dry run, while a failed dry run still lists the databases with zero prune counts.
void RetentionRoutes::handleRetentionPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  const Context& ctx = r.context();
  const auto& svc = core_.svc();
  pageChrome c =
      core_.chromeFor(w, r, "Aufbewahrung",
                      "Aufbewahrungs-Policy, Legal Hold und Ablauf von Backups dieser Installation.", s, "retention");
  const auto& q = r.query();
  // Starts as the code a form handler put into its redirect, such as "prune" or "legalhold". A
  // loading failure below overwrites it, so the page shows one error at a time.
  std::string error(q.get("error"));

  const bool canWrite = mayWriteRetention(svc, ctx, s.Role);
  const retentionTargetView target = activeTargetView(svc, ctx, s.TenantID);
  std::vector<Value> databases;
  wouldPruneView prune;
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "retention");
  auto listed = svc.retention().ListDatabasesRetention(ctx, s.TenantID);
  // The listing covers the whole tenant and is cut down in place to the databases this member's
  // scope allows.
  if (listed.ok()) scope.keepAllowed(*listed, [](const auto& d) { return d.ID; });
  if (!listed.ok()) {
    log::printf("[retention] ListDatabasesRetention: %v", listed.error());
    error = T(locale, "Aufbewahrungsdaten konnten nicht geladen werden.");
  } else {
    if (auto plan = buildRetentionPrunePlan(ctx, s.TenantID); !plan.ok()) {
      log::printf("[retention] buildRetentionPrunePlan: %v", plan.error());
      error = T(locale, "Dry-Run konnte nicht berechnet werden.");
    } else {
      // The plan also covers the whole tenant. Filtering has to come before wouldPruneViewOf, or
      // the rows and the total would include databases the member may not see.
      scope.keepAllowed(plan->Candidates, [](const retentionPruneCandidate& c) { return c.DatabaseID; });
      prune = wouldPruneViewOf(plan->Candidates);
    }
    // Built after the plan because each row carries its database's count from it.
    databases = retentionDatabaseRows(locale, *listed, prune.PerDatabase, canWrite);
  }
  const retentionEdit edit = listed.ok() ? retentionEditOf(svc, ctx, s.TenantID, q.get("edit")) : retentionEdit{};
  // Reads the numbers handleRetentionPrune puts into its redirect: "pruned=1&skipped=1" gives 1
  // and 1. A missing or unreadable value gives 0.
  const auto count = [&q](const char* name) {
    auto v = platform::text::parse_int64(q.get(name));
    return v.ok() ? *v : 0;
  };

  // The rows are moved out of prune here, while the total stays readable because it is a field of
  // its own and not taken from the vector's size.
  core_.render(r, w, "retention.html",
               Value::record({
                   Field::embed(c.value()),
                   {"CSRFToken", c.CSRFToken},
                   {"HasStorageTarget", target.HasTarget},
                   {"StorageKindLabel", target.KindLabel},
                   {"ImmutabilitySupported", target.Immutable},
                   {"AutoPruneEnabled", core_.cfg().RetentionPruneEnabled},
                   {"AutoPruneInterval", base::duration_string(core_.cfg().RetentionPruneInterval)},
                   {"Databases", Value::list(std::move(databases))},
                   {"WouldPrune", Value::list(std::move(prune.Rows))},
                   {"WouldPruneCount", prune.Count},
                   {"EditID", edit.ID},
                   {"EditName", edit.Name},
                   {"EditRetentionDays", edit.Days},
                   {"EditGFSDaily", edit.Daily},
                   {"EditGFSWeekly", edit.Weekly},
                   {"EditGFSMonthly", edit.Monthly},
                   {"Error", error},
                   {"Success", q.get("success")},
                   {"PrunedCount", count("pruned")},
                   {"SkippedCount", count("skipped")},
               }));
}

// Leaves the policy itself untouched and files the wanted values as a request of type
// "retention_change". The checks run from cheap to costly: the form of the id, then the database's
// owner and the member's scope, and only then is the request written.
void RetentionRoutes::handleRetentionSave(http::ResponseWriter& w, http::Request& r) {
  auto database = UUID::parse_any_form(r.form_value("database_id"));
  if (!database.ok()) return http::write_text(w, 400, "Ungültige Datenbank-ID.");
  const adminSession& s = sessionFromRequest(r);
  // A change is filed only for one of the tenant's own databases that the
  // member may act on.
  if (auto owned = core_.scopedDatabase(r, s.TenantID, *database, "retention"); !owned.ok()) {
    // Only an unknown database gives 404. Another failure of the lookup is logged and sent back to
    // the page as error=approval, the same code as a request that could not be filed.
    if (is(owned.error(), authifadapter::ErrDatabaseNotFound)) {
      return http::write_text(w, 404, "Datenbank nicht gefunden.");
    }
    log::printf("[retention] GetDatabaseForTenant(%s): %v", database->str(), owned.error());
    return http::redirect(w, r, "/admin/retention?error=approval", 303);
  }
  // Kept in a variable because the request and the audit entry both record it. Unreadable input is
  // filed as 0 and a negative number as it stands, so " abc " becomes 0 and "-3" stays -3.
  const int64_t days = formInteger(r.form_value("retention_days"));
  // Bounds are the approved change's to enforce, when it is applied.
  const nlohmann::json details = {{"retention_days", days},
                                  {"gfs_daily", formInteger(r.form_value("gfs_daily"))},
                                  {"gfs_weekly", formInteger(r.form_value("gfs_weekly"))},
                                  {"gfs_monthly", formInteger(r.form_value("gfs_monthly"))}};
  // The id is written from the parsed UUID and not from the raw form text, so differently written
  // forms of one id lead to the same resource.
  auto filed = core_.svc().approvals().CreateApprovalRequest(r.context(), s.TenantID, s.UserID, "retention_change",
                                                             "database", database->str(), details);
  if (!filed.ok()) {
    log::printf("[retention] approval request failed: %v", filed.error());
    return http::redirect(w, r, "/admin/retention?error=approval", 303);
  }
  // Audited only after the request is stored, so an entry with "approval_required" has a request
  // behind it.
  core_.auditAdmin(r, "retention.save.requested",
                   {{"database_id", database->str()}, {"retention_days", days}, {"status", "approval_required"}}, s);
  http::redirect(w, r, "/admin/approval?result=requested", 303);
}

// Takes effect at once, unlike a policy change, which goes through an approval request.
void RetentionRoutes::handleRetentionLegalHold(http::ResponseWriter& w, http::Request& r) {
  auto database = UUID::parse_any_form(r.form_value("database_id"));
  if (!database.ok()) return http::write_text(w, 400, "Ungültige Datenbank-ID.");
  const adminSession& s = sessionFromRequest(r);
  // Only the exact text "true" sets the hold. "TRUE", "1" and a missing field all clear it.
  const bool hold = r.form_value("hold") == "true";
  // The refusal reads exactly like the answer for an unknown database, so a member cannot tell
  // from it that a database outside their scope exists.
  if (!core_.mayActOnDatabase(r, *database, "retention")) return http::write_text(w, 404, "Datenbank nicht gefunden.");
  // The tenant goes into the update, so an id that belongs to another tenant ends as not found and
  // its hold stays as it was.
  if (Status st = core_.svc().retention().SetDatabaseLegalHold(r.context(), s.TenantID, *database, hold); !st.ok()) {
    if (is(st.error(), authifadapter::ErrDatabaseNotFound))
      return http::write_text(w, 404, "Datenbank nicht gefunden.");
    log::printf("[retention] SetDatabaseLegalHold(%s): %v", database->str(), st.error());
    return http::redirect(w, r, "/admin/retention?error=legalhold", 303);
  }
  // Reached only after the hold was written. Clearing it is audited as well, and so is a request
  // that repeats the current state.
  core_.auditAdmin(r, "retention.legal_hold", {{"database_id", database->str()}, {"hold", hold}}, s);
  http::redirect(w, r, hold ? "/admin/retention?success=legalhold_set" : "/admin/retention?success=legalhold_cleared",
                 303);
}

// Runs the prune inside the request, so the redirect can carry its counts. The worker calls the
// same executeRetentionPrune, but without a user and without a database scope, for whole tenants.
void RetentionRoutes::handleRetentionPrune(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto res = executeRetentionPrune(r.context(), s.UserID, s.TenantID, core_.databaseScope(r, "retention"));
  if (!res.ok()) {
    log::printf("[retention] prune: %v", res.error());
    return http::redirect(w, r, "/admin/retention?error=prune", 303);
  }
  // The 303 makes the browser fetch the page with GET, so reloading the result does not run the
  // prune again. A run that found nothing also counts as success, with both numbers 0.
  http::redirect(
      w, r, base::strf("%s?success=pruned&pruned=%d&skipped=%d", "/admin/retention", res->Pruned, res->Skipped), 303);
}

}  // namespace pellomar::api
