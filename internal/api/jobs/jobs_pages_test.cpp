// The jobs list and the detail page: their texts, rows and paging, and the
// pages with a session over a migrated database.
#include <gtest/gtest.h>

#include "internal/api/jobs/jobs_testing.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::contains;
using testing::SeededUser;
namespace ad = authifadapter;

// Goes through each status in the pill table plus one unknown name, which must come back neutral
// and untranslated in both languages.
TEST(JobsPageTexts, StatusPills) {
  const struct {
    const char* status;
    const char* tone;
    const char* de;
    const char* en;
  } cases[] = {
      {"pending", "warning", "wartend", "waiting"},
      {"queued", "warning", "in Warteschlange", "queued"},
      {"claimed", "info", "läuft", "running"},
      {"running", "info", "laufend", "running"},
      {"uploading", "info", "laufend", "running"},
      {"success", "success", "erfolgreich", "successful"},
      {"completed", "success", "erfolgreich", "successful"},
      {"uploaded", "success", "hochgeladen", "uploaded"},
      {"failed", "danger", "fehlgeschlagen", "failed"},
      {"cancelled", "danger", "abgebrochen", "cancelled"},
      {"timed_out", "danger", "Zeitüberschreitung", "Timeout"},
      {"expired", "neutral", "abgelaufen", "expired"},
      {"superseded", "neutral", "überholt", "superseded"},
      {"dry_run_complete", "neutral", "Trockenlauf", "Dry run"},
      {"weird_state", "neutral", "weird_state", "weird_state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobStatusPill("de", c.status), std::make_pair(std::string(c.tone), std::string(c.de))) << c.status;
    // Only the label is compared in English, since the tone doesn't depend on the locale.
    EXPECT_EQ(jobStatusPill("en", c.status).second, c.en) << c.status;
  }
}

// The durations sit around the unit changes: 999 ms is still milliseconds, exactly one second
// already counts as seconds, and 59.9 s stays below the minute.
TEST(JobsPageTexts, DurationsDetailsAndTypes) {
  const struct {
    Duration d;
    const char* de;
    const char* en;
  } durations[] = {
      {base::milliseconds(999), "999 ms", "999 ms"}, {base::kSecond, "1,0 s", "1.0 s"},
      {base::milliseconds(1500), "1,5 s", "1.5 s"},  {base::milliseconds(59900), "59,9 s", "59.9 s"},
      {base::seconds(90), "1,5 min", "1.5 min"},
  };
  for (const auto& c : durations) {
    EXPECT_EQ(formatDurationLoc("de", c.d), c.de);
    EXPECT_EQ(formatDurationLoc("en", c.d), c.en);
  }

  // The commas are the delicate part: "1.200" keeps its grouping point, the comma before a space
  // stays, and in "1,2,3" only the first comma changes.
  const struct {
    const char* de;
    const char* en;
  } details[] = {
      {"Ziel: app_copy", "Target: app_copy"},
      {"angefordert von admin", "requested by admin"},
      {"2024-01-01 (Dry-Run)", "2024-01-01 (dry run)"},
      {"Fehler: disk full", "Error: disk full"},
      {"3 Tabellen, 1.200 Zeilen", "3 tables, 1.200 rows"},
      {"2,0 KiB, RTO 1,5 s", "2.0 KiB, RTO 1.5 s"},
      {"1,2,3", "1.2,3"},
      {"", ""},
  };
  for (const auto& c : details) {
    EXPECT_EQ(localizeJobDetails("en", c.de), c.en);
    // The German text must come back unchanged, whatever it contains.
    EXPECT_EQ(localizeJobDetails("de", c.de), c.de);
  }

  // Unusable page parameters fall back to 1, and a number too large for an int is capped at
  // 1000000 rather than wrapping.
  for (const auto& [param, page] :
       {std::pair{"0", 1}, {"-3", 1}, {"abc", 1}, {"", 1}, {"3", 3}, {"99999999999", 1000000}}) {
    EXPECT_EQ(jobsPageNumber(param), page) << param;
  }
}

// Each case combines a type, a status and an optional control entry, then checks the pill and the
// buttons together. Finished jobs that still carry a cancel or pause flag are included, because
// that flag must no longer change their pill or block a retry.
TEST(JobsPageRows, ButtonsAndPillsFollowWhatTheOperationsAccept) {
  const TimePoint now = TimePoint(std::chrono::seconds(1800000000));
  // The initialisers are cancel, paused and priority, in that order.
  const jobControlInfo cancel{true, false, "normal"}, pause{false, true, "normal"};
  struct Case {
    const char* name;
    const char* type;
    const char* status;
    std::optional<jobControlInfo> control;
    bool manage;
    const char* tone;
    const char* label;
    bool canCancel, canPause, canResume, canRetry, hasDetail;
  } cases[] = {
      {"running drill with a cancel", "Drill", "running", cancel, true, "warning", "Abbruch…", false, false, false,
       false, true},
      {"cancelled drill", "Drill", "cancelled", cancel, true, "danger", "abgebrochen", false, false, false, true, true},
      {"timed out by the watchdog", "Drill", "timed_out", cancel, true, "danger", "Zeitüberschreitung", false, false,
       false, true, true},
      {"paused pending request", "Backup-Now", "pending", pause, true, "warning", "pausiert", true, false, true, false,
       true},
      {"pending request", "Backup-Now", "pending", std::nullopt, true, "warning", "wartend", true, true, false, false,
       true},
      {"paused request that finished", "Backup-Now", "failed", pause, true, "danger", "fehlgeschlagen", false, false,
       false, true, true},
      {"expired request", "Backup-Now", "expired", std::nullopt, true, "neutral", "abgelaufen", false, false, false,
       false, true},
      {"failed scheduled backup", "Backup", "failed", std::nullopt, true, "danger", "fehlgeschlagen", false, false,
       false, true, true},
      {"running restore into a new database", "Restore-to-DB", "running", std::nullopt, true, "info", "laufend", true,
       false, false, false, true},
      {"running restore test", "Restore-Test", "running", std::nullopt, true, "info", "laufend", false, false, false,
       false, false},
      {"failed PITR restore", "PITR-Restore", "failed", std::nullopt, true, "danger", "fehlgeschlagen", false, false,
       false, false, true},
      {"reader only", "Drill", "running", std::nullopt, false, "info", "laufend", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database name is left empty on purpose: the last check of the loop expects the storage
    // target label in its place.
    ad::JobEntry e;
    e.Type = c.type;
    e.ID = "00000000-0000-0000-0000-000000000001";
    e.Status = c.status;
    e.StartedAt = now - base::kHour;
    const jobRow r = makeJobRow("de", e, c.control, c.manage, now);
    EXPECT_EQ(r.StatusTone, c.tone);
    EXPECT_EQ(r.StatusLabel, c.label);
    EXPECT_EQ(r.CanCancel, c.canCancel);
    EXPECT_EQ(r.CanPause, c.canPause);
    EXPECT_EQ(r.CanResume, c.canResume);
    EXPECT_EQ(r.CanRetry, c.canRetry);
    EXPECT_EQ(r.HasDetail, c.hasDetail);
    EXPECT_EQ(r.DatabaseName, "Speicherziel-Check");
  }
  // StartedAt is not set here, so this covers the branch for jobs that haven't begun: a dash, no
  // age and a sort key of 0.
  ad::JobEntry unstarted;
  unstarted.Type = "Backup";
  unstarted.Status = "pending";
  const jobRow r = makeJobRow("en", unstarted, std::nullopt, false, now);
  EXPECT_EQ(r.StartedAt, "—");
  EXPECT_EQ(r.StartedAgo, "");
  EXPECT_EQ(r.SortStartedAt, 0);
  EXPECT_EQ(r.DatabaseName, "Storage target check");
}

// Adds the helpers of the page tests to the shared fixture: a signed-in browser, backup requests
// of a chosen age and a row counter.
class JobsPages : public testing::JobsForms {
 protected:
  // Serves only the jobs routes, so the tests below can't reach pages of other modules.
  Browser reader(const SeededUser& u) { return signedIn(routesOf({jobs_->routes()}), u); }
  // Inserts a backup request for the tenant of a_, dated the given number of minutes back, and
  // returns its id. The list shows such a request as "Backup-Now".
  UUID request(const std::string& name, const std::string& status, int minutesAgo) {
    return value<UUID>(
        "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at) "
        "VALUES ($1, $2, $3, now() - make_interval(mins => $4)) RETURNING request_id",
        a_.tenant, name, status, static_cast<int64_t>(minutesAgo));
  }
  // Counts table rows by their opening tag in the HTML. Moving on by one character after each hit
  // is enough to avoid finding the same tag twice. A change to that attribute in the template
  // would turn the counts to 0.
  static int rows(const std::string& body) {
    int n = 0;
    for (size_t at = body.find("<tr data-job="); at != std::string::npos; at = body.find("<tr data-job=", at + 1)) ++n;
    return n;
  }
};

TEST_F(JobsPages, FiltersAndPages) {
  // Together with the pending one this makes 45 requests. The drill inserted after them must be
  // kept out by the type filter, otherwise the totals below would be 46.
  for (int i = 0; i < 44; ++i) request("app", "success", i + 10);
  request("app", "pending", 1);
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status) VALUES (gen_random_uuid(), $1, 'app', "
      "'success')",
      a_.tenant);
  Browser b = reader(a_);
  const Answer pending = b.get("/admin/jobs?type=Backup-Now&status=pending");
  EXPECT_EQ(pending.status, 200) << pending.body.substr(0, 400);
  EXPECT_EQ(rows(pending.body), 1);
  EXPECT_TRUE(contains(pending.body, "Letzte Aktivität (1)"));
  // The list compares its type filter exactly, so the lower-case spelling finds nothing. The
  // detail page is more lenient.
  EXPECT_EQ(rows(b.get("/admin/jobs?type=backup-now").body), 0);

  // At 20 rows a page, 45 requests leave 5 for page 3. Page 4 lies past the end and must show the
  // empty notice with no paging links, not even back to page 3.
  const struct {
    const char* query;
    int rows;
    const char* info;
    bool prev, next;
  } pages[] = {
      {"page=0", 20, "Seite 1 (20 von 45)", false, true},
      {"page=-3", 20, "Seite 1 (20 von 45)", false, true},
      {"page=abc", 20, "Seite 1 (20 von 45)", false, true},
      {"page=3", 5, "Seite 3 (5 von 45)", true, false},
      {"page=4", 0, "", false, false},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.query);
    const Answer a = b.get(std::string("/admin/jobs?type=Backup-Now&") + p.query);
    EXPECT_EQ(rows(a.body), p.rows);
    // The empty info of page 4 means there is no text to look for, so the check is left out.
    if (*p.info) {
      EXPECT_TRUE(contains(a.body, p.info));
    }
    EXPECT_EQ(contains(a.body, "Vorherige"), p.prev);
    EXPECT_EQ(contains(a.body, "Nächste"), p.next);
    EXPECT_EQ(contains(a.body, "Noch keine Job-Einträge vorhanden."), p.rows == 0);
  }
  // The ampersands are escaped because the link is read from HTML. The empty status parameter is
  // part of the expected link.
  EXPECT_TRUE(contains(b.get("/admin/jobs?type=Backup-Now&page=3").body,
                       "href=\"/admin/jobs?page=2&amp;status=&amp;type=Backup-Now\""));
}

// The same pending request is viewed by a role that may read jobs but not manage them, and then by
// an admin. The auditor must see the row without the actions column.
TEST_F(JobsPages, ActionsOnlyForManagersAndBanners) {
  request("app", "pending", 1);
  const SeededUser auditor = member("auditor@example.com", "auditor");
  const Answer read = reader(auditor).get("/admin/jobs");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(rows(read.body), 1);
  EXPECT_FALSE(contains(read.body, "<th>Aktionen</th>"));
  EXPECT_FALSE(contains(read.body, "/admin/jobs/cancel"));

  Browser admin = reader(a_);
  const Answer managed = admin.get("/admin/jobs");
  EXPECT_TRUE(contains(managed.body, "<th>Aktionen</th>"));
  EXPECT_TRUE(contains(managed.body, "action=\"/admin/jobs/cancel\""));
  EXPECT_TRUE(contains(managed.body, "action=\"/admin/jobs/pause\""));

  EXPECT_TRUE(contains(admin.get("/admin/jobs?action=paused").body, "Job wurde pausiert."));
  // The notice stays German with lang=en, because successText takes no locale; the triggered
  // banner checked below is translated.
  EXPECT_TRUE(contains(admin.get("/admin/jobs?action=paused&lang=en").body, "Job wurde pausiert."));
  EXPECT_TRUE(contains(admin.get("/admin/jobs?triggered=drill").body, "id=\"jobs-triggered\""));
  // triggeredText has no sentence for this value, so no banner may appear.
  EXPECT_FALSE(contains(admin.get("/admin/jobs?triggered=table_pitr").body, "id=\"jobs-triggered\""));
  EXPECT_TRUE(contains(admin.get("/admin/jobs?triggered=backup_now&lang=en").body,
                       "Immediate backup requested — it starts with the next agent heartbeat."));
}

// Opens a request and a drill, then checks the targets that must end in a 404. Only the drill may
// offer the PDF proof.
TEST_F(JobsPages, DetailPage) {
  const UUID req = request("app", "pending", 1);
  const UUID drill = value<UUID>(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status) VALUES (gen_random_uuid(), $1, 'app', "
      "'queued') RETURNING drill_id",
      a_.tenant);
  const SeededUser stranger = seed("x@example.com", "admin");
  Browser b = reader(a_);
  // The underscore spelling in lower case must reach the same job as "Backup-Now".
  const Answer opened = b.get("/admin/jobs/" + req.str() + "?type=backup_now");
  EXPECT_EQ(opened.status, 200);
  EXPECT_TRUE(contains(opened.body, req.str()));
  EXPECT_FALSE(contains(opened.body, "PDF-Nachweis herunterladen"));
  const Answer drilled = b.get("/admin/jobs/" + drill.str() + "?type=Drill");
  EXPECT_EQ(drilled.status, 200);
  EXPECT_TRUE(contains(drilled.body, "href=\"/admin/jobs/" + drill.str() + "/proof.pdf?type=Drill\""));
  EXPECT_TRUE(contains(b.get("/admin/jobs/" + drill.str() + "?type=Drill&lang=en").body, "Download PDF proof"));
  // In order: a type without a detail page, a missing type, a malformed id and a random id that
  // belongs to no job. The answers must be identical.
  for (const std::string& target :
       {"/admin/jobs/" + req.str() + "?type=Restore-Test", "/admin/jobs/" + req.str(),
        std::string("/admin/jobs/xyz?type=Drill"), "/admin/jobs/" + UUID::random()->str() + "?type=Drill"}) {
    const Answer a = b.get(target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.text(), "404 page not found") << target;
  }
  // The stranger is an admin as well, so the 404 doesn't come from the role: the lookup uses the
  // tenant of the session, and this drill belongs to the tenant of a_.
  EXPECT_EQ(reader(stranger).get("/admin/jobs/" + drill.str() + "?type=Drill").status, 404);
}

}  // namespace
}  // namespace pellomar::api
