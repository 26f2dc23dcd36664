// The jobs list and one job's detail page.
#include <algorithm>
#include <cctype>
#include <map>

#include "internal/api/core/middleware.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

namespace ad = authifadapter;
namespace text = platform::text;
using tmpl::Field;
using tmpl::Value;
using web::T;

namespace {

// A control row's cancel and pause flags only affect the status pill and the buttons while the job
// is in one of these statuses. For a job in another status, such as "failed", makeJobRow ignores
// them for both.
const std::set<std::string_view, std::less<>> kActiveJobStatuses{"pending", "queued", "claimed", "running",
                                                                 "uploading"};
// The labels the cancel operation accepts: every one but restore tests.
const std::set<std::string_view, std::less<>> kCancellableJobTypes{
    ad::kJobBackup,    ad::kJobBackupNow,  ad::kJobDrill,      ad::kJobPITRRestore,
    ad::kJobMySQLPITR, ad::kJobBasebackup, ad::kJobRestoreToDB};
// A type listed here is only half the condition for a retry button: the status must also be in
// ad::retryableJobStatuses. A failed PITR restore therefore gets no button.
const std::set<std::string_view, std::less<>> kRetryableJobTypes{ad::kJobBackup, ad::kJobBackupNow, ad::kJobDrill};
// In the order the detail page compares them.
const std::string_view kDetailJobTypes[] = {ad::kJobBackup,      ad::kJobBackupNow, ad::kJobDrill,
                                            ad::kJobPITRRestore, ad::kJobMySQLPITR, ad::kJobBasebackup,
                                            ad::kJobRestoreToDB};

std::string oneDecimal(std::string_view locale, double v) {
  std::string s = strf("%.1f", v);
  if (!web::isEnglish(locale)) std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

// Types not named here, drills and restores into a new database among them, fall through to the
// neutral tone.
std::string typeTone(std::string_view type) {
  if (type == ad::kJobBackup || type == ad::kJobBackupNow || type == ad::kJobBasebackup) return "info";
  if (type == ad::kJobPITRRestore || type == ad::kJobMySQLPITR) return "warning";
  return "neutral";
}

// The search resumes behind the inserted text, so a replacement that contains the search word is
// not replaced again. An empty search word would match at each position and never end; the
// caller's table has none.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Gives the sort keys of the start and end columns. Fractions of a second are cut off, so two jobs
// within the same second get equal keys.
int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Both pages use this record: the list puts one per job under "Jobs", the detail page embeds it
// among its own fields. HasActions is derived here from the four button flags, so a new button has
// to be added to that expression as well.
Value rowValue(const jobRow& j) {
  return Value::record({{"Type", j.Type},
                        {"TypeLabel", j.TypeLabel},
                        {"TypeTone", typeTone(j.Type)},
                        {"ID", j.ID},
                        {"DatabaseName", j.DatabaseName},
                        {"Status", j.Status},
                        {"StatusTone", j.StatusTone},
                        {"StatusLabel", j.StatusLabel},
                        {"StartedAt", j.StartedAt},
                        {"StartedAtUTC", j.StartedAtUTC},
                        {"StartedAgo", j.StartedAgo},
                        {"EndedAt", j.EndedAt},
                        {"EndedAtUTC", j.EndedAtUTC},
                        {"Duration", j.Duration},
                        {"Details", j.Details},
                        {"HasDetail", j.HasDetail},
                        {"Cancelled", j.Cancelled},
                        {"Paused", j.Paused},
                        {"CanCancel", j.CanCancel},
                        {"CanPause", j.CanPause},
                        {"CanResume", j.CanResume},
                        {"CanRetry", j.CanRetry},
                        {"HasActions", j.CanCancel || j.CanPause || j.CanResume || j.CanRetry},
                        {"SortStartedAt", j.SortStartedAt},
                        {"SortEndedAt", j.SortEndedAt},
                        {"SortDurationMs", j.SortDurationMs}});
}

// The list's href for another page of the same filter.
std::string pageHref(std::string_view type, std::string_view status, int page) {
  // The values are encoded because the filters come straight from the query string. An empty
  // filter stays in the link as "status=", which the list reads as no filter. The action and
  // triggered parameters are left out, so a banner doesn't follow the user to the next page.
  http::Values v;
  v.set("type", type);
  v.set("status", status);
  v.set("page", std::to_string(page));
  return "/admin/jobs?" + v.encode();
}

std::string successText(std::string_view action) {
  // These notices have no English rendering.
  if (action == "paused") return "Job wurde pausiert.";
  if (action == "resumed") return "Job wurde fortgesetzt.";
  if (action == "retried") return "Job wurde erneut eingereiht.";
  if (action == "cancelled") return "Job wurde abgebrochen.";
  return "";
}

// The German sentence doubles as the key that T looks up, so changing its wording here also means
// changing the translation entry. An unknown trigger gives an empty text.
std::string triggeredText(std::string_view locale, std::string_view triggered) {
  if (triggered == "drill") {
    return T(locale, "Drill-Job angelegt — wird vom Agent übernommen, sobald er sich das nächste Mal meldet.");
  }
  if (triggered == "backup_now") {
    return T(locale, "Sofort-Backup angefordert — wird beim nächsten Agent-Heartbeat gestartet.");
  }
  if (triggered == "restore_to_db") {
    return T(locale,
             "Wiederherstellung in neue Datenbank angefordert — wird vom Agent übernommen, sobald er sich das nächste "
             "Mal meldet.");
  }
  return "";
}

}  // namespace

// Returns the tone first and the label second; makeJobRow unpacks the pair in that order. The
// table holds German labels, which serve as translation keys for T.
std::pair<std::string, std::string> jobStatusPill(std::string_view locale, std::string_view status) {
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>, std::less<>> pills = {
      {"pending", {"warning", "wartend"}},
      {"queued", {"warning", "in Warteschlange"}},
      {"claimed", {"info", "läuft"}},
      {"running", {"info", "laufend"}},
      {"uploading", {"info", "laufend"}},
      {"success", {"success", "erfolgreich"}},
      {"completed", {"success", "erfolgreich"}},
      {"uploaded", {"success", "hochgeladen"}},
      {"failed", {"danger", "fehlgeschlagen"}},
      {"cancelled", {"danger", "abgebrochen"}},
      {"timed_out", {"danger", "Zeitüberschreitung"}},
      {"expired", {"neutral", "abgelaufen"}},
      {"superseded", {"neutral", "überholt"}},
      {"dry_run_complete", {"neutral", "Trockenlauf"}},
  };
  auto it = pills.find(status);
  // A status without an entry is still shown, in neutral tone and as its raw name: "weird_state"
  // stays "weird_state" in each language.
  if (it == pills.end()) return {"neutral", std::string(status)};
  return {std::string(it->second.first), T(locale, it->second.second)};
}

// The size of the duration picks the unit: 999 ms gives "999 ms", 1500 ms gives "1,5 s" in German,
// and 90 s gives "1,5 min". Minutes are the largest unit, so two hours read "120,0 min".
std::string formatDurationLoc(std::string_view locale, Duration d) {
  if (d < base::kSecond) return strf("%d ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  const double secs = std::chrono::duration<double>(d).count();
  if (d < base::kMinute) return oneDecimal(locale, secs) + " s";
  return oneDecimal(locale, secs / 60) + " min";
}

// The details arrive as German text. Other locales than English get them back unchanged; for
// English the known phrases are replaced first and decimal commas become points afterwards. Text
// outside the table, such as a database name or an error message, passes through the same
// replacements.
std::string localizeJobDetails(std::string_view locale, std::string_view details) {
  std::string s(details);
  if (!web::isEnglish(locale) || s.empty()) return s;
  static const std::pair<std::string_view, std::string_view> words[] = {
      {"Ziel: ", "Target: "},     {"angefordert von ", "requested by "},
      {"(Dry-Run)", "(dry run)"}, {"Fehler: ", "Error: "},
      {" Tabellen", " tables"},   {" Zeilen", " rows"},
  };
  for (const auto& [de, en] : words) replaceAll(s, de, en);
  // The cast is needed because isdigit is undefined for negative values, and the bytes of UTF-8
  // umlauts are negative where char is signed.
  auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(s[i])) != 0; };
  // Only a comma directly between two digits changes: "2,0 KiB" becomes "2.0 KiB", while the comma
  // in "3 tables, 1.200 rows" stays. A match skips all three characters, so the digit behind the
  // comma can't begin another one and "1,2,3" becomes "1.2,3". Writing the bound as i + 2 < size
  // avoids the unsigned wrap that size - 2 would have on a one-character string.
  for (size_t i = 0; i + 2 < s.size();) {
    if (digit(i) && s[i + 1] == ',' && digit(i + 2)) {
      s[i + 1] = '.';
      i += 3;
    } else {
      ++i;
    }
  }
  return s;
}

// Accepts loose spellings from links: " backup_now " is trimmed, turned into "backup-now" and
// matched without regard to case, giving the label "Backup-Now". Input that matches no label comes
// back untouched, and the detail handler then answers 404 because it isn't in kDetailJobTypes.
std::string canonicalJobType(std::string_view input) {
  std::string t(text::trim_space(input));
  std::replace(t.begin(), t.end(), '_', '-');
  t = text::ascii_lower(t);
  for (std::string_view label : kDetailJobTypes) {
    if (t == text::ascii_lower(label)) return std::string(label);
  }
  return std::string(input);
}

// Text that isn't a number, an empty parameter and values below 1 all mean page 1, so the caller
// can compute page - 1 without going negative.
int jobsPageNumber(std::string_view param) {
  auto n = text::parse_int64(param);
  if (!n.ok() || *n < 1) return 1;
  // Any page this far is past the end of the 500 listed jobs; the bound
  // keeps the row arithmetic in range.
  return static_cast<int>(std::min<int64_t>(*n, 1000000));
}

// Builds the row for both pages. The pill is set from the stored status first and may then be
// overridden by the control flags; the button flags come last because they depend on those flags.
// Without a control entry and with canManage false, as on the detail page, the row shows the plain
// status and offers no buttons.
jobRow makeJobRow(std::string_view locale, const ad::JobEntry& e, const std::optional<jobControlInfo>& control,
                  bool canManage, TimePoint now) {
  jobRow j;
  j.Type = e.Type;
  j.TypeLabel = T(locale, e.Type);
  j.ID = e.ID;
  // An entry without a database name is labelled as a storage target check.
  j.DatabaseName = e.DatabaseName.empty() ? T(locale, "Speicherziel-Check") : e.DatabaseName;
  j.Status = e.Status;
  std::tie(j.StatusTone, j.StatusLabel) = jobStatusPill(locale, e.Status);
  // The zero time marks a job that hasn't started. Its UTC time, age and sort key keep their
  // defaults, since an age computed from the zero time would be meaningless.
  if (e.StartedAt == base::kZeroTime) {
    j.StartedAt = "—";
  } else {
    j.StartedAt = web::FormatDateTime(locale, e.StartedAt);
    j.StartedAtUTC = web::FormatDateTimeUTC(locale, e.StartedAt);
    j.StartedAgo = web::humanDurationLoc(locale, now - e.StartedAt);
    j.SortStartedAt = unixSeconds(e.StartedAt);
  }
  if (e.EndedAt) {
    j.EndedAt = web::FormatDateTime(locale, *e.EndedAt);
    j.EndedAtUTC = web::FormatDateTimeUTC(locale, *e.EndedAt);
    j.SortEndedAt = unixSeconds(*e.EndedAt);
  }
  if (e.Duration) {
    j.Duration = formatDurationLoc(locale, *e.Duration);
    j.SortDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(*e.Duration).count();
  }
  j.Details = localizeJobDetails(locale, e.Details);
  // Restore tests are missing from kDetailJobTypes too, so a link to their detail page would end
  // in a 404. Keep both in step.
  j.HasDetail = e.Type != ad::kJobRestoreTest;
  if (control) {
    j.Cancelled = control->Cancel;
    j.Paused = control->Paused;
  }
  // A control row outlives its job's run (the watchdog's cancel of a timed
  // out job among them): its flags say something only while the job runs.
  const bool active = kActiveJobStatuses.contains(e.Status);
  // Cancel is tested before pause, so a running job that carries both flags shows "Abbruch…".
  if (active && j.Cancelled) {
    j.StatusTone = "warning";
    j.StatusLabel = T(locale, "Abbruch…");
  } else if (active && j.Paused) {
    j.StatusTone = "warning";
    j.StatusLabel = T(locale, "pausiert");
  }
  if (canManage) {
    // The buttons offer what the operations accept.
    j.CanCancel = active && !j.Cancelled && kCancellableJobTypes.contains(e.Type);
    // Only backup requests can be paused. While one is paused, this button gives way to resume,
    // but cancel stays available.
    j.CanPause = e.Type == ad::kJobBackupNow && active && !j.Paused && !j.Cancelled;
    j.CanResume = j.Paused && active;
    // The control flags don't matter here: a cancelled drill whose cancel row still exists can be
    // retried.
    j.CanRetry = kRetryableJobTypes.contains(e.Type) && ad::retryableJobStatuses.contains(e.Status);
  }
  return j;
}

// Loads the recent jobs, filters them in memory, then joins the control flags and builds rows just
// for the requested page. Only a failed job query replaces the list with an error text; failures
// in the later lookups reduce what the rows show.
void JobsRoutes::handleJobsPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c =
      core_.chromeFor(w, r, "Jobs", "Backup-, Restore-, PITR- und Drill-Läufe dieser Installation.", s, "jobs");
  const http::Values& q = r.query();
  const std::string filterType(q.get("type")), filterStatus(q.get("status"));
  const std::string triggered(q.get("triggered")), action(q.get("action"));
  const int page = jobsPageNumber(q.get("page"));
  const Context& ctx = r.context();
  auto& svc = core_.svc();

  // The tenant and the member's database scope go into the query itself, so the filters and totals
  // below only see jobs this member may see.
  auto jobs = svc.jobs().ListRecentJobs(ctx, s.TenantID, core_.databaseScope(r, "jobs").nameRestriction());
  if (!jobs.ok()) {
    log::printf("[jobs] ListRecentJobs: %v", jobs.error());
    return core_.render(
        r, w, "jobs.html",
        Value::record({Field::embed(c.value()), {"Error", T(locale, "Job-Liste konnte nicht geladen werden.")}}));
  }
  // These pointers refer into the result held by jobs, which must stay alive and unchanged until
  // the rows are built.
  std::vector<const ad::JobEntry*> matching;
  for (const ad::JobEntry& e : *jobs) {
    if (!filterType.empty() && e.Type != filterType) continue;
    if (!filterStatus.empty() && e.Status != filterStatus) continue;
    matching.push_back(&e);
  }
  // Counted after filtering, so the paging and the displayed total describe the filtered list.
  const int total = static_cast<int>(matching.size());

  std::map<std::string, jobControlInfo, std::less<>> controls;
  // If this read fails, the map stays empty and the jobs are listed without cancel or pause flags.
  if (auto all = svc.jobControls().AllJobControls(ctx, s.TenantID); !all.ok()) {
    log::printf("[jobs] AllJobControls: %v", all.error());
  } else {
    for (const ad::JobControl& jc : *all) {
      // The key joins type and id, as in "Drill:<id>". The lookup below builds it from the job
      // entry, so both sides must use the same type labels and id spelling.
      controls[jc.JobType + ":" + jc.JobID.str()] = {jc.Cancel, jc.Paused, jc.Priority};
    }
  }
  auto manage = svc.permissions().HasPermission(ctx, s.Role, "jobs.manage");
  // A failed permission lookup counts as no permission, which hides the buttons.
  const bool canManage = manage.ok() && *manage;

  const TimePoint now = core_.clock().now();
  // Clamping to total keeps both indexes valid on a page past the end. With 45 matches and 20 per
  // page, page 3 covers 40 to 45, while page 4 gets 45 for both and shows no rows.
  const int first = std::min(total, (page - 1) * kJobsPageSize);
  const int last = std::min(total, first + kJobsPageSize);
  std::vector<Value> rows;
  bool anyAction = false;
  for (int i = first; i < last; ++i) {
    const ad::JobEntry& e = *matching[i];
    std::optional<jobControlInfo> control;
    if (auto it = controls.find(e.Type + ":" + e.ID); it != controls.end()) control = it->second;
    const jobRow row = makeJobRow(locale, e, control, canManage, now);
    // Looks at the shown page only, so ShowActions is false for a manager when none of these rows
    // has a button.
    anyAction = anyAction || row.CanCancel || row.CanPause || row.CanResume || row.CanRetry;
    rows.push_back(rowValue(row));
  }
  // Both links are built regardless of these flags. On page 1 the previous link names page 0,
  // which jobsPageNumber would read as page 1 again.
  const bool hasPrev = page > 1, hasNext = last < total;
  core_.render(r, w, "jobs.html",
               Value::record({Field::embed(c.value()),
                              {"Error", ""},
                              {"Jobs", Value::list(std::move(rows))},
                              {"CanManage", canManage},
                              {"ShowActions", canManage && anyAction},
                              {"Triggered", triggered},
                              {"TriggeredText", triggeredText(locale, triggered)},
                              {"Success", successText(action)},
                              {"FilterType", filterType},
                              {"FilterStatus", filterStatus},
                              {"Page", page},
                              {"PageSize", kJobsPageSize},
                              {"TotalJobs", total},
                              {"HasPrev", hasPrev},
                              {"HasNext", hasNext},
                              {"PrevHref", pageHref(filterType, filterStatus, page - 1)},
                              {"NextHref", pageHref(filterType, filterStatus, page + 1)},
                              {"PaginationInfo", T(locale, "Seite %d (%d von %d)", page, last - first, total)}}));
}

// A malformed id or an unsupported type is answered before the store is asked. The 404 for a
// missing job has the same text as the one for a job outside the member's scope, so the answer
// doesn't reveal that such a job exists.
void JobsRoutes::handleJobDetailPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  auto id = UUID::parse(r.path_param("id"));
  const std::string type = canonicalJobType(r.query().get("type"));
  if (!id.ok() ||
      std::find(std::begin(kDetailJobTypes), std::end(kDetailJobTypes), type) == std::end(kDetailJobTypes)) {
    return http::write_text(w, 404, "404 page not found");
  }
  // There are three outcomes: a store error, an empty result and a job. The error skips the 404
  // check and gets its own page below, so a failed read doesn't look like a missing job.
  auto job = core_.svc().jobs().GetJobByID(r.context(), s.TenantID, type, *id);
  // A job of a database outside the member's scope is not there for it.
  if (job.ok() && (!*job || !core_.databaseScope(r, "job-detail").allowsName((*job)->DatabaseName))) {
    return http::write_text(w, 404, "404 page not found");
  }
  pageChrome c = core_.chromeFor(w, r, "Job-Details",
                                 "Details zu einem einzelnen Backup-, Restore-, PITR- oder Drill-Lauf.", s, "jobs");
  if (!job.ok()) {
    log::printf("[job-detail] GetJobByID(%s, %s): %v", type, id->str(), job.error());
    // No row is embedded in this case, so ID and ProofPDFURL are supplied as empty strings.
    return core_.render(r, w, "job_detail.html",
                        Value::record({Field::embed(c.value()),
                                       {"Error", T(locale, "Job konnte nicht geladen werden.")},
                                       {"ID", ""},
                                       {"ProofPDFURL", ""}}));
  }
  // No control entry is loaded here, so a running job with a pending cancel shows its stored
  // status rather than "Abbruch…".
  const jobRow j = makeJobRow(locale, **job, std::nullopt, false, core_.clock().now());
  std::string proof;
  // Only drills and restores into a new database get a proof link; for other types it stays empty.
  // The type in the link is the canonical label, even if the request used another spelling.
  if (type == ad::kJobDrill || type == ad::kJobRestoreToDB) {
    proof = "/admin/jobs/" + id->str() + "/proof.pdf?type=" + type;
  }
  core_.render(
      r, w, "job_detail.html",
      Value::record({Field::embed(c.value()), Field::embed(rowValue(j)), {"Error", ""}, {"ProofPDFURL", proof}}));
}

}  // namespace pellomar::api
