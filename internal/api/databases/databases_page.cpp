// The databases page: the health list of the tenant judged row by row,
// sorted worst first, filtered and paged, with the bulk outcome of the last
// redirect laid over it.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/api/core/agent_labels.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/databases/databases_routes.hpp"
#include "internal/authifadapter/database_health.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"

namespace pellomar::api {

using authifadapter::DatabaseFilter;
using authifadapter::DatabaseRow;
using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

// A PITR agent is fresh this long after its last heartbeat.
constexpr Duration kPITRFreshWindow = std::chrono::seconds(300);
// A due run turns overdue this long after its time.
constexpr Duration kNextRunOverdue = std::chrono::hours(2);
constexpr std::string_view kPagePath = "/admin/databases";
constexpr int64_t kDefaultPageSize = 25;
constexpr int64_t kMaxPageSize = 200;

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The first h:00 UTC strictly after `base`.
TimePoint nextFixedHour(TimePoint base, int64_t hour) {
  // With hour 3, a base of 02:10 gives 03:00 the same day, while a base of 03:00 or 14:00 gives
  // 03:00 the next day. Equality has to move on by a day, or a backup that succeeded at exactly
  // 03:00 would be due again at once.
  const auto day = std::chrono::floor<std::chrono::days>(base);
  TimePoint at = TimePoint(day) + std::chrono::hours(hour);
  if (at <= base) at += std::chrono::hours(24);
  return at;
}

// Gives 0 for text that is not a number from start to end, so callers must treat 0 as "not given":
// "12" gives 12, while "12a", " 12" and a value too large for 64 bits give 0.
int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

// One row of the list in display form: toDatabaseRow fills it with localized texts and tones, the
// sort and the tiles read a few of its fields, and value() hands it to the template.
// LastBackupSort holds unix seconds beside the formatted time and stays 0 without a successful
// backup.
struct databaseRow {
  std::string ID, Name, Engine, EngineLabel, AgentID, AgentHost, LifecycleStatus;
  std::vector<scheduleOption> ScheduleOptions;
  std::string HealthTone, HealthLabel, HealthDetail;
  std::string LastBackupAt, LastBackupAgo, LastBackupSizeLabel;
  int64_t LastBackupSort = 0;
  std::string RestoreTestTone, RestoreTestLabel;
  std::string PITRStatusTone, PITRStatusLabel;
  bool PITRNotAvailable = false;
  std::vector<authifadapter::BackupHistoryPoint> History;
  std::string Detail;
  bool AgentOnline = false;
  std::string AgentSeenAt;
  databaseNextRunInfo Next;
  bool CanManage = false, CanTrigger = false;
  std::string BulkStatus, BulkJobID, BulkJobType;

  // The keys are the names under which the template finds the fields, so renaming one means
  // changing the template too. The nested Next is flattened into the NextRun keys.
  Value value() const {
    std::vector<Value> options, history;
    for (const scheduleOption& o : ScheduleOptions) {
      options.push_back(Value::record({{"Value", o.Value}, {"Label", o.Label}, {"Selected", o.Selected}}));
    }
    for (const auto& p : History) {
      // A default time point means the history entry has no time; HasTime says so, so that the
      // template need not show the epoch as a date.
      history.push_back(Value::record({{"Failed", p.Failed},
                                       {"Success", p.Success},
                                       {"HasTime", p.CompletedAt != TimePoint{}},
                                       {"CompletedAt", p.CompletedAt}}));
    }
    return Value::record({
        {"ID", ID},
        {"Name", Name},
        {"Engine", Engine},
        {"EngineLabel", EngineLabel},
        {"AgentID", AgentID},
        {"AgentHost", AgentHost},
        {"LifecycleStatus", LifecycleStatus},
        {"ScheduleOptions", Value::list(std::move(options))},
        {"HealthTone", HealthTone},
        {"HealthLabel", HealthLabel},
        {"HealthDetail", HealthDetail},
        {"LastBackupAt", LastBackupAt},
        {"LastBackupAgo", LastBackupAgo},
        {"LastBackupSort", LastBackupSort},
        {"LastBackupSizeLabel", LastBackupSizeLabel},
        {"RestoreTestTone", RestoreTestTone},
        {"RestoreTestLabel", RestoreTestLabel},
        {"PITRStatusTone", PITRStatusTone},
        {"PITRStatusLabel", PITRStatusLabel},
        {"PITRNotAvailable", PITRNotAvailable},
        {"History", Value::list(std::move(history))},
        {"Detail", Detail},
        {"AgentOnline", AgentOnline},
        {"AgentSeenAt", AgentSeenAt},
        {"NextRunAt", Next.At},
        {"NextRunSort", Next.Sort},
        {"NextRunIn", Next.In},
        {"NextRunSource", Next.Source},
        {"NextRunTone", Next.Tone},
        {"CanManage", CanManage},
        {"CanTrigger", CanTrigger},
        {"BulkStatus", BulkStatus},
        {"BulkJobID", BulkJobID},
        {"BulkJobType", BulkJobType},
    });
  }
};

// Gives the tone and the label for a status word. A word that is not listed is shown as off in a
// neutral tone.
std::pair<std::string, std::string> pitrLook(std::string_view locale, std::string_view word) {
  if (word == "active") return {"success", T(locale, "aktiv")};
  if (word == "degraded") return {"danger", T(locale, "degradiert")};
  if (word == "disabled") return {"warning", T(locale, "deaktiviert")};
  if (word == "enabling") return {"warning", T(locale, "wird aktiviert")};
  return {"neutral", T(locale, "aus")};
}

// Turns one health record into a display row. Ages and states are measured against the now passed
// in, so the rows of one page agree with each other.
databaseRow toDatabaseRow(std::string_view locale, TimePoint now, const DatabaseRow& d, bool canManage, bool canTrigger,
                          const std::optional<std::map<std::string, bulkResultEntry>>& overlay) {
  databaseRow row;
  row.ID = d.ID.str();
  row.Name = d.Name;
  row.Engine = d.Engine;
  row.EngineLabel = web::EngineLabel(d.Engine);
  row.AgentID = d.AgentID;
  row.AgentHost = d.AgentHost;
  row.LifecycleStatus = d.LifecycleStatus;
  // The selected option is found by comparing text, so the stored hour 7 is passed as "7"; a
  // database without a fixed hour selects "hourly".
  row.ScheduleOptions =
      buildScheduleOptions(d.BackupScheduleHour ? std::to_string(*d.BackupScheduleHour) : std::string("hourly"));
  for (scheduleOption& o : row.ScheduleOptions) o.Label = T(locale, o.Label);
  if (d.LastSuccessfulBackupAt) {
    row.LastBackupAt = formatDateTimeShort(locale, *d.LastSuccessfulBackupAt);
    row.LastBackupAgo = humanDurationLoc(locale, now - *d.LastSuccessfulBackupAt);
    row.LastBackupSort = unixSeconds(*d.LastSuccessfulBackupAt);
  } else {
    row.LastBackupAt = "—";
  }
  if (d.LastBackupSize > 0) row.LastBackupSizeLabel = formatBytesLoc(locale, d.LastBackupSize);
  // A restore test outranks a drill: if the test failed and the drill passed, the row says failed.
  // The drill's result counts only when there is no restore test.
  if (d.HasRestoreTest || d.HasDrill) {
    const bool ok = d.HasRestoreTest ? d.RestoreTestOK : d.DrillOK;
    row.RestoreTestTone = ok ? "success" : "danger";
    row.RestoreTestLabel = T(locale, ok ? "bestanden" : "fehlgeschlagen");
  } else {
    row.RestoreTestTone = "neutral";
    row.RestoreTestLabel = T(locale, "offen");
  }
  // Three cases must stay distinct: PostgreSQL with an agent gets a status, PostgreSQL without one
  // keeps tone and label empty, and another engine is marked as not available.
  if (d.Engine == "postgresql") {
    if (!d.AgentID.empty()) {
      const std::string word =
          authifadapter::DerivePITRStatus(d.WALToggle, d.WALArchiveEnabled, d.WALArchiveError, d.PITRBasebackupStatus,
                                          d.AgentLastSeenAt, kPITRFreshWindow, now);
      std::tie(row.PITRStatusTone, row.PITRStatusLabel) = pitrLook(locale, word);
    }
  } else {
    row.PITRNotAvailable = true;
  }
  row.History = d.History;
  if (d.AgentLastSeenAt) {
    row.AgentSeenAt = platform::text::format_local(*d.AgentLastSeenAt, "%Y-%m-%d %H:%M");
    row.AgentOnline = agentOnline(d.AgentLastSeenAt, now);
  } else {
    row.AgentSeenAt = "—";
  }
  row.Detail = databaseDetail(row.ID, d.Host, d.Port, d.StoragePath, d.LastBackupID);
  // The tone does more than colour the row: it decides the sort order in judgedDatabaseRows and
  // the error count in countDatabases.
  auto [tone, label] = authifadapter::databaseHealth(d.LifecycleStatus, d.LastBackupStatus, d.LastSuccessAt,
                                                     d.AgentBackupIntervalSeconds, d.BackupScheduleHour,
                                                     d.HasRestoreTest, d.RestoreTestOK, d.HasDrill, d.DrillOK, now);
  row.HealthTone = tone;
  row.HealthLabel = T(locale, label);
  // Danger has more than one possible label, and only the failure label gets the extra line. The
  // comparison is between translated texts, so both sides have to go through T with the same
  // locale.
  if (tone == "danger" && row.HealthLabel == T(locale, "Fehler")) {
    // The age is that of the last attempt, not of the last success. Either text may be empty, and
    // databaseFailureLine then leaves that part out.
    const std::string age = d.LastBackupAttemptAt ? humanDurationLoc(locale, now - *d.LastBackupAttemptAt) : "";
    const std::string last = d.LastSuccessAt ? formatDateTimeShort(locale, *d.LastSuccessAt) : "";
    row.HealthDetail = databaseFailureLine(locale, age, last);
  }
  row.Next = databaseNextRun(locale, now, d);
  row.CanManage = canManage;
  row.CanTrigger = canTrigger;
  // Databases that the last bulk action did not name keep their bulk fields empty.
  if (overlay) {
    if (auto it = overlay->find(row.ID); it != overlay->end()) {
      row.BulkStatus = it->second.Status;
      row.BulkJobID = it->second.JobID;
      row.BulkJobType = it->second.JobType;
    }
  }
  return row;
}

// Smaller ranks sort first. Tones other than danger and warning share rank 2, so success and
// neutral rows mix and are ordered by name alone.
int toneRank(std::string_view tone) {
  if (tone == "danger") return 0;
  if (tone == "warning") return 1;
  return 2;
}

// The keys have to match the error codes that the form and bulk handlers put into their redirects;
// a new code needs its text here.
std::string pageErrorText(std::string_view locale, std::string_view code) {
  return textOfCode(
      {
          {"lifecycle", T(locale, "Aktion konnte nicht ausgeführt werden.")},
          {"schedule", T(locale, "Zeitplan konnte nicht gespeichert werden.")},
          {"bulk_empty", T(locale, "Keine gültige Datenbank ausgewählt.")},
          {"bulk_schedule", T(locale, "Ungültige Stunde (0-23 oder 'hourly').")},
          {"bulk", T(locale, "Bulk-Aktion fehlgeschlagen.")},
          {"bulk_too_many", T(locale, "Höchstens 500 Datenbanken pro Bulk-Aktion.")},
      },
      code, "");
}

// "paused" and "resumed" are the actionName values of databaseLifecycleAction, "schedule" comes
// from the form for the fixed hour.
std::string pageSuccessText(std::string_view locale, std::string_view code) {
  return textOfCode(
      {
          {"paused", T(locale, "Datenbank wurde pausiert. Backups werden bis zur Reaktivierung ausgesetzt.")},
          {"resumed", T(locale, "Datenbank wurde reaktiviert. Backups laufen planmäßig weiter.")},
          {"schedule", T(locale, "Backup-Zeitplan wurde aktualisiert.")},
          {"review_queued",
           T(locale, "Restore-Test angefordert — die Datenbank wird beim nächsten Backup automatisch geprüft.")},
      },
      code, "");
}

}  // namespace

// Only the search text is trimmed; the other values are taken exactly as sent. A field left empty
// does not narrow the list.
DatabaseFilter parseDatabaseFilter(const http::Values& query) {
  return DatabaseFilter{.Search = std::string(platform::text::trim_space(query.get("search"))),
                        .Engine = std::string(query.get("engine")),
                        .Status = std::string(query.get("status")),
                        .AgentID = std::string(query.get("agent"))};
}

// Builds the tail that the paging links put after page=N. page itself is left out because the link
// sets it, and error, success and bulk keys are left out so that paging does not repeat an old
// notice. With engine=mysql and per_page=50 the result is "&engine=mysql&per_page=50"; with
// nothing to keep it is empty.
std::string buildDatabaseQueryString(const http::Values& query) {
  http::Values kept;
  for (const char* key : {"agent", "engine", "per_page", "search", "status"}) {
    if (!query.get(key).empty()) kept.set(key, query.get(key));
  }
  return kept.empty() ? "" : "&" + kept.encode();
}

// Gives 25 options, "hourly" and the hours 0 to 23. current has to be spelled like an option
// value: "7" selects an entry, "07" selects none. The labels are not translated here; the callers
// pass them through T.
std::vector<scheduleOption> buildScheduleOptions(std::string_view current) {
  std::vector<scheduleOption> out;
  out.push_back({"hourly", "Stündlich", current == "hourly"});
  for (int h = 0; h < 24; ++h) {
    const std::string v = std::to_string(h);
    out.push_back({v, v + ":00 UTC", current == v});
  }
  return out;
}

// Estimates the next run from the last success and the schedule. Where no time can be given, At
// stays a dash and Sort keeps its default, but Source is still filled in, so the row can name its
// schedule.
databaseNextRunInfo databaseNextRun(std::string_view locale, TimePoint now, const DatabaseRow& d) {
  databaseNextRunInfo out{.At = "—", .In = "—"};
  // Unset and zero both end here but mean different things: zero is shown as disabled, unset as
  // left to the agent. A fixed hour does not change that, since it is looked at only afterwards.
  if (!d.AgentBackupIntervalSeconds || *d.AgentBackupIntervalSeconds == 0) {
    out.Source = T(locale, d.AgentBackupIntervalSeconds ? "deaktiviert" : "agentgesteuert");
    return out;
  }
  const int64_t interval = *d.AgentBackupIntervalSeconds;
  out.Source = d.BackupScheduleHour ? T(locale, "täglich %d:00 UTC", *d.BackupScheduleHour)
                                    : T(locale, "Agent-Intervall %s", formatIntervalShort(interval));
  const bool seen = agentOnline(d.AgentLastSeenAt, now);
  // A database that has not had a successful backup yet is counted from AgentCreatedAt, so it too
  // can become due and overdue.
  const TimePoint base = d.LastSuccessAt ? *d.LastSuccessAt : d.AgentCreatedAt;
  // If the agent is not online, or there is no time to count from, no next run is worked out and
  // the row says unknown.
  if (!seen || base == TimePoint{}) {
    out.In = T(locale, "unbekannt");
    return out;
  }
  // The fixed hour wins over the interval. With a last success at 02:00 and an interval of 21600
  // seconds the next run is at 08:00; with a fixed hour of 5 it is at 05:00, whatever the
  // interval.
  const TimePoint next =
      d.BackupScheduleHour ? nextFixedHour(base, *d.BackupScheduleHour) : base + std::chrono::seconds(interval);
  out.At = formatDateTimeShort(locale, next);
  out.Sort = unixSeconds(next);
  // For a run planned at 08:00, the time left is shown before 08:00, the run is due with a warning
  // from 08:00 up to and including 10:00, and overdue in danger after that. The tone is set only
  // once the time has come.
  if (now < next) {
    out.In = humanDurationFutureLoc(locale, next - now);
  } else if (now - next > kNextRunOverdue) {
    out.In = T(locale, "überfällig");
    out.Tone = "danger";
  } else {
    out.In = T(locale, "fällig");
    out.Tone = "warning";
  }
  return out;
}

// Joins the known parts with a middle dot. An empty part goes together with its separator, so an
// age alone gives "Letztes Backup fehlgeschlagen · " and the age.
std::string databaseFailureLine(std::string_view locale, std::string_view age, std::string_view lastSuccess) {
  std::string out = T(locale, "Letztes Backup fehlgeschlagen");
  if (!age.empty()) out += " · " + std::string(age);
  if (!lastSuccess.empty()) out += " · " + T(locale, "letzter grüner Lauf") + ": " + std::string(lastSuccess);
  return out;
}

// Builds a text with one line for each known field. The port appears only behind a host and only
// above 0: host db1 with port 5432 gives "Host/IP: db1:5432", with port 0 just "Host/IP: db1".
std::string databaseDetail(std::string_view id, std::string_view host, int64_t port, std::string_view storagePath,
                           std::string_view jobID) {
  std::string out = "UUID: " + std::string(id);
  if (!host.empty()) {
    out += "\nHost/IP: " + std::string(host);
    if (port > 0) out += ":" + std::to_string(port);
  }
  if (!storagePath.empty()) out += "\nStorage-Pfad: " + std::string(storagePath);
  if (!jobID.empty()) out += "\nJob-ID: " + std::string(jobID);
  return out;
}

namespace {

// The list's query: its filter and the page asked for.
struct databaseListQuery {
  DatabaseFilter Filter;
  int64_t Page = 1;
  int64_t PerPage = kDefaultPageSize;
};

databaseListQuery parseDatabaseListQuery(const http::Values& q) {
  // page=0, page=-3 and page=abc all give the first page. The upper end is not known yet; pageOf
  // applies it once the rows have been counted.
  databaseListQuery out{.Filter = parseDatabaseFilter(q), .Page = std::max<int64_t>(1, parseInt(q.get("page")))};
  // A size outside 1 to 200 is replaced, not clamped: per_page=500 gives 25, not 200. This also
  // keeps the divisor in pageOf above 0.
  if (const int64_t size = parseInt(q.get("per_page")); size >= 1 && size <= kMaxPageSize) out.PerPage = size;
  return out;
}

// What the page reads. Only the list is essential: without it the page
// shows its load error and nothing else.
struct databaseListData {
  bool Loaded = false;
  std::vector<DatabaseRow> Rows;  // of the member's scope
  int64_t Total = 0;              // every database the member may see, unfiltered
  std::vector<Value> AgentOptions;
  bool CanManage = false, CanTrigger = false;
};

// Reads all that the page needs from the stores. If the list fails, it returns at once with Loaded
// false. Later reads only log their failure and fall back: the total to the filtered count, the
// agent options to none, the rights to false.
databaseListData loadDatabaseList(ServerCore& core, const Context& ctx, const adminSession& s,
                                  const authifadapter::DatabaseScope& scope, const DatabaseFilter& filter) {
  databaseListData out;
  auto& svc = core.svc();
  auto rows = svc.inventory().ListDatabasesHealthFiltered(ctx, s.TenantID, filter);
  if (!rows.ok()) {
    log::printf("[databases] ListDatabasesHealthFiltered: %v", rows.error());
    return out;
  }
  // The store is given the tenant and the filter but not the member's scope, so rows outside the
  // scope have to be dropped before they are counted or drawn.
  scope.keepAllowed(*rows, [](const DatabaseRow& d) { return d.ID; });
  out.Loaded = true;
  out.Rows = std::move(*rows);
  // A fallback that stands only if the reads below fail; with a filter set it is smaller than the
  // true total.
  out.Total = static_cast<int64_t>(out.Rows.size());
  // CountDatabasesFiltered takes no scope, so for a scoped member its number would include
  // databases that member may not see. That case lists them and counts what is left.
  if (!scope.Global) {
    // A scoped member's total is of the databases it may see.
    if (auto all = svc.inventory().ListDatabases(ctx, s.TenantID); all.ok()) {
      scope.keepAllowed(*all, [](const DatabaseRow& d) { return d.ID; });
      out.Total = static_cast<int64_t>(all->size());
    } else {
      log::printf("[databases] ListDatabases (total): %v", all.error());
    }
  } else if (auto n = svc.inventory().CountDatabasesFiltered(ctx, s.TenantID, {}); n.ok()) {
    out.Total = *n;
  } else {
    log::printf("[databases] CountDatabasesFiltered (total): %v", n.error());
  }
  if (auto options = svc.inventory().ListAgentOptions(ctx, s.TenantID); options.ok()) {
    for (const auto& o : *options) {
      out.AgentOptions.push_back(Value::record({{"ID", o.ID}, {"Name", o.Name}, {"Selected", o.ID == filter.AgentID}}));
    }
  } else {
    log::printf("[databases] ListAgentOptions: %v", options.error());
  }
  // An error while looking up a right counts as not having it, so a failed lookup does not offer
  // an action to a role that may lack it.
  auto permitted = [&](const char* permission) {
    auto p = svc.permissions().HasPermission(ctx, s.Role, permission);
    if (!p.ok()) log::printf("[databases] HasPermission(%s, %s): %v", s.Role, permission, p.error());
    return p.ok() && *p;
  };
  // The rights by permission, not by role names: the roles that hold
  // them may change.
  out.CanManage = permitted("databases.write");
  out.CanTrigger = permitted("jobs.trigger");
  return out;
}

// The rows judged one by one, worst health first, by name within a tone.
std::vector<databaseRow> judgedDatabaseRows(std::string_view locale, TimePoint now, const databaseListData& list,
                                            const std::optional<std::map<std::string, bulkResultEntry>>& overlay) {
  std::vector<databaseRow> built;
  built.reserve(list.Rows.size());
  for (const DatabaseRow& d : list.Rows) {
    built.push_back(toDatabaseRow(locale, now, d, list.CanManage, list.CanTrigger, overlay));
  }
  // Sorting happens here and not in the store because the tone is known only after judging. Rows
  // equal in both rank and name keep the order in which the store gave them.
  std::stable_sort(built.begin(), built.end(), [](const databaseRow& a, const databaseRow& b) {
    const int ra = toneRank(a.HealthTone), rb = toneRank(b.HealthTone);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;
  });
  return built;
}

// The tiles above the list: databases by lifecycle, and those in danger.
struct databaseCounts {
  int64_t Active = 0, Paused = 0, NeedsReview = 0, Tombstoned = 0, Errors = 0;
};

// Counts all rows that passed the filter, not just those on the page shown. The lifecycle counters
// exclude each other while Errors comes on top: a paused row in danger adds to both Paused and
// Errors. A lifecycle not named here counts as active.
databaseCounts countDatabases(const std::vector<databaseRow>& rows) {
  databaseCounts n;
  for (const databaseRow& row : rows) {
    if (row.LifecycleStatus == "paused") {
      ++n.Paused;
    } else if (row.LifecycleStatus == "tombstoned") {
      ++n.Tombstoned;
    } else if (row.LifecycleStatus == "needs_review") {
      ++n.NeedsReview;
    } else {
      ++n.Active;
    }
    if (row.HealthTone == "danger") ++n.Errors;
  }
  return n;
}

// The page shown of `count` rows: a page beyond the last shows the last.
struct pageWindow {
  int64_t Current = 1, Pages = 1;
  // From is included, To is not.
  size_t From = 0, To = 0;
};

// 60 rows at 25 a page make 3 pages: page 3 covers the indices 50 to 59, and a request for page 9
// shows page 3. An empty list still has one page, with From and To both 0. size has to be above 0
// and page at least 1, which parseDatabaseListQuery ensures.
pageWindow pageOf(int64_t count, int64_t page, int64_t size) {
  pageWindow out;
  out.Pages = std::max<int64_t>(1, (count + size - 1) / size);
  out.Current = std::min(page, out.Pages);
  out.From = static_cast<size_t>(std::min(count, (out.Current - 1) * size));
  out.To = static_cast<size_t>(std::min(count, out.Current * size));
  return out;
}

// The bulk form belongs to no single database, so it starts on "hourly" instead of a stored hour.
std::vector<Value> bulkScheduleOptions(std::string_view locale) {
  std::vector<Value> out;
  for (const scheduleOption& o : buildScheduleOptions("hourly")) {
    out.push_back(Value::record({{"Value", o.Value}, {"Label", T(locale, o.Label)}, {"Selected", o.Selected}}));
  }
  return out;
}

// Puts together the one record that the template draws. rows are all the filtered rows; only those
// in the window are converted, while the counts use the full set. The agent options are moved out
// of list, so they are gone from it afterwards.
Value databasesPageValue(const pageChrome& c, std::string_view locale, const http::Values& q, databaseListData& list,
                         const std::vector<databaseRow>& rows, const pageWindow& window, const DatabaseFilter& filter,
                         const std::string& error) {
  std::vector<Value> shown;
  // The window has to come from pageOf on the size of these same rows, or the index could run past
  // the end.
  for (size_t i = window.From; i < window.To; ++i) shown.push_back(rows[i].value());
  const databaseCounts n = countDatabases(rows);
  // The filter echoed only when the list was read with it.
  const DatabaseFilter shownFilter = list.Loaded ? filter : DatabaseFilter{};
  // Every part of the query string is encoded already.
  const std::string queryString = buildDatabaseQueryString(q);
  // The previous and next numbers and links are filled in at the ends too, so page 1 carries a
  // link to page 0. HasPrev and HasNext say whether they lead anywhere.
  const int64_t current = window.Current, pages = window.Pages;
  return Value::record({
      Field::embed(c.value()),
      {"Listed", list.Loaded},
      {"CSRFToken", c.CSRFToken},
      {"Databases", Value::list(std::move(shown))},
      {"TotalCount", list.Total},
      {"FilteredTotal", static_cast<int64_t>(rows.size())},
      {"ActiveCount", n.Active},
      {"PausedCount", n.Paused},
      {"NeedsReviewCount", n.NeedsReview},
      {"TombstonedCount", n.Tombstoned},
      {"ErrorCount", n.Errors},
      {"CanTrigger", list.CanTrigger},
      {"CanManage", list.CanManage},
      {"BulkScheduleOptions", Value::list(bulkScheduleOptions(locale))},
      {"BulkNotice", bulkNotice(locale, q)},
      {"Page", current},
      {"TotalPages", pages},
      {"HasPrev", current > 1},
      {"HasNext", current < pages},
      {"PrevPage", current - 1},
      {"NextPage", current + 1},
      {"QueryString", queryString},
      {"PrevHref", Value::url(strf("%s?page=%d%s", kPagePath, current - 1, queryString))},
      {"NextHref", Value::url(strf("%s?page=%d%s", kPagePath, current + 1, queryString))},
      {"FilterSearch", shownFilter.Search},
      {"FilterEngine", shownFilter.Engine},
      {"FilterStatus", shownFilter.Status},
      {"FilterAgent", shownFilter.AgentID},
      {"FilterSet", !shownFilter.Search.empty() || !shownFilter.Engine.empty() || !shownFilter.Status.empty() ||
                        !shownFilter.AgentID.empty()},
      {"AgentOptions", Value::list(std::move(list.AgentOptions))},
      {"Error", error},
      {"Success", pageSuccessText(locale, q.get("success"))},
  });
}

}  // namespace

// Loads, judges, cuts out the page and renders. Which rows belong to a page depends on the health
// order, so the whole filtered list has to be built and sorted first, even though only one page of
// it is shown.
void DatabaseRoutes::handleDatabasesPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c = core_.chromeFor(w, r, "Datenbanken", "Geschützte Datenbanken und Backup-Status dieser Installation.",
                                 s, "databases");
  const http::Values& q = r.query();
  const databaseListQuery query = parseDatabaseListQuery(q);
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "databases");
  databaseListData list = loadDatabaseList(core_, r.context(), s, scope, query.Filter);
  // A failed load takes the place of any error code in the query, because there is then no list
  // for that code to refer to.
  const std::string error =
      list.Loaded ? pageErrorText(locale, q.get("error")) : T(locale, "Datenbank-Liste konnte nicht geladen werden.");
  const auto overlay = bulkResultsFromRequest(q);
  const TimePoint now = core_.clock().now();
  // If the load failed, list has no rows, so this and the window come out empty and the page is
  // rendered with its error all the same.
  const std::vector<databaseRow> rows = judgedDatabaseRows(locale, now, list, overlay);
  const pageWindow window = pageOf(static_cast<int64_t>(rows.size()), query.Page, query.PerPage);
  core_.render(r, w, "databases.html", databasesPageValue(c, locale, q, list, rows, window, query.Filter, error));
}

}  // namespace pellomar::api
