// The storage page and its save, re-check and deactivation through the
// feature's route table over a migrated database: directory targets on
// scratch directories, S3 targets on the object-lock stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/api/storage/storage_testing.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Browser;

// Adds a save helper and two database readers to the shared fixture, so a test can hold what the
// page shows against what is really stored. Both readers return one string, which lets a single
// comparison cover several columns or entries.
class StoragePage : public testing::StorageTest {
 protected:
  // The directory target `dir`, saved through the page.
  void saveDir(Browser& b, const std::string& dir) {
    const Answer a = b.submit("/admin/storage", form({{"action", "save"}, {"kind", "local"}, {"path", dir}}));
    // A failed ASSERT only leaves this helper, not the test that called it, so the caller runs on
    // and its own checks fail as well.
    ASSERT_EQ(a.status, 303) << a.body;
    ASSERT_EQ(a.location(), "/admin/storage?success=saved");
  }
  // Reads this tenant's target only, so rows of other tenants never show up here. concat_ws drops
  // NULL arguments but keeps empty strings, which is why the nullable lock flag is turned into
  // 'null': without it the last field would move up one place. A directory target has three empty
  // S3 fields and therefore reads "preflight_ok||||null|GOVERNANCE".
  std::string row() {
    return text(
        "SELECT concat_ws('|', kind, path, active::text, status, s3_bucket, s3_endpoint, s3_region, "
        "coalesce(s3_object_lock_enabled::text, 'null'), worm_retention_mode) FROM storage_targets WHERE tenant_id = "
        "'" +
        tenant.str() + "'");
  }
  // Joins the entries in the order of their ids. string_agg yields NULL over no rows, so coalesce
  // makes that an empty string. The details are compared as text, so key order and spacing count
  // in the expected values.
  std::string audits() {
    return text(
        "SELECT coalesce(string_agg(action || ' ' || details::text, ';' ORDER BY id), '') FROM audit_log "
        "WHERE action LIKE 'storage.%'");
  }
};

TEST(StorageLabels, SizesStatusesOptionsAndSteps) {
  struct Size {
    int64_t bytes;
    const char* de;
    const char* en;
  };
  // 1536 / 1024 gives 1.5, with a comma in German. PiB is the last unit: 3 * 2^60 bytes are 3072 *
  // 2^50 and stay 3072.0 PiB instead of moving to a larger one. The int64_t casts keep the
  // products from overflowing a 32-bit int.
  for (const Size& c : std::vector<Size>{{0, "—", "—"},
                                         {-5, "—", "—"},
                                         {32, "32 B", "32 B"},
                                         {1023, "1023 B", "1023 B"},
                                         {1536, "1,5 KiB", "1.5 KiB"},
                                         {5 * (int64_t(1) << 30), "5,0 GiB", "5.0 GiB"},
                                         {int64_t(3) << 60, "3072,0 PiB", "3072.0 PiB"}}) {
    EXPECT_EQ(humanSizeBytesLoc("de", c.bytes), c.de) << c.bytes;
    EXPECT_EQ(humanSizeBytesLoc("en", c.bytes), c.en) << c.bytes;
  }
  struct StatusCase {
    const char* status;
    std::string tone, de, en;
  };
  // The tone does not depend on the language, so each row has one tone and two labels. An unknown
  // status such as "odd" is shown as stored in a neutral tone, while an empty one becomes a dash.
  for (const StatusCase& c :
       std::vector<StatusCase>{{"", "neutral", "—", "—"},
                               {"configured", "info", "konfiguriert", "configured"},
                               {"preflight_ok", "success", "bereit", "ready"},
                               {"preflight_failed", "danger", "Vorprüfung fehlgeschlagen", "Preflight check failed"},
                               {"odd", "neutral", "odd", "odd"}}) {
    EXPECT_EQ(storageStatusLabelLoc("de", c.status), std::make_pair(c.tone, c.de)) << c.status;
    EXPECT_EQ(storageStatusLabelLoc("en", c.status), std::make_pair(c.tone, c.en)) << c.status;
  }
  // Each selected value is followed by a semicolon, so no selection gives "" and two selections by
  // mistake would give "a;b;" and fail the comparison.
  auto selected = [](const std::vector<formOption>& options) {
    std::string out;
    for (const formOption& o : options) {
      if (o.Selected) out += o.Value + ";";
    }
    return out;
  };
  struct Selection {
    const char* given;
    std::string kind, mode;
  };
  // Each value goes to both lists, so one that is valid for the first is unknown to the second.
  // Only the empty value falls back to a default; an unknown one selects nothing. Matching is
  // case-sensitive: "compliance" selects no mode.
  for (const Selection& c : std::vector<Selection>{{"", "local;", "GOVERNANCE;"},
                                                   {"s3", "s3;", ""},
                                                   {"COMPLIANCE", "", "COMPLIANCE;"},
                                                   {"compliance", "", ""}}) {
    EXPECT_EQ(selected(storageKindOptionsLoc("de", c.given)), c.kind) << c.given;
    EXPECT_EQ(selected(wormRetentionModeOptions("de", c.given)), c.mode) << c.given;
  }
  EXPECT_EQ(storageKindLabelLoc("de", "mounted"), "Gemounteter Pfad");
  EXPECT_EQ(storageKindLabelLoc("de", "sftp"), "sftp");
  // The index also pins the order of the options, with the mounted path in second place.
  EXPECT_EQ(storageKindOptionsLoc("en", "")[1].Label, "Mounted path (NFS/CIFS/network)");
  // The empty optional stands for a step without a result, which must look different from a failed
  // one.
  for (auto [passed, tone, mark] :
       {std::tuple{std::optional<bool>(), "neutral", "—"}, std::tuple{std::optional<bool>(true), "success", "✓"},
        std::tuple{std::optional<bool>(false), "danger", "✗"}}) {
    // The step is passed by its German name and translated for the locale, so "Lesen" comes out as
    // "Read" in English.
    const roundTripStep s = roundTripStepViewLoc("en", "Lesen", passed);
    EXPECT_EQ(s.Name + " " + s.Tone + " " + s.Mark, std::string("Read ") + tone + " " + mark);
  }
}

TEST(StorageLabels, TheRoundTripTurnsOldAfterSevenDays) {
  authifadapter::StorageTarget t;
  t.Kind = "local";
  // The clock is read once, and the age is made by passing a later `now`, so the test neither
  // waits nor depends on how long it runs.
  const TimePoint checked = real_clock().now();
  t.LastPreflightAt = checked;
  // Exactly seven days is still neutral; one second more turns the tone to warning. The label
  // counts whole days, so it reads seven in both cases.
  for (auto [age, tone] : {std::pair{Duration(24h * 7), "neutral"}, std::pair{Duration(24h * 7 + 1s), "warning"}}) {
    storagePageData d;
    applyStorageTargetView("de", d, t, checked + age);
    EXPECT_EQ(d.RoundTripAgeTone, tone);
    EXPECT_EQ(d.RoundTripAgeLabel, "vor 7 Tagen");
  }
}

TEST_F(StoragePage, FirstVisitShowsOnlyTheForm) {
  Browser b = signedIn(routes_, admin);
  const Answer a = b.get("/admin/storage");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"(<option value="local" selected>Lokales Verzeichnis</option>)")) << a.body;
  EXPECT_TRUE(has(a.body, R"(<option value="GOVERNANCE" selected>GOVERNANCE (verkürzbar)</option>)"));
  // Without a stored target the state card, the round trip and the deactivation must all be
  // missing, not shown empty.
  EXPECT_FALSE(has(a.body, "storage-state"));
  EXPECT_FALSE(has(a.body, "storage-roundtrip"));
  EXPECT_FALSE(has(a.body, "Deaktivieren"));
  EXPECT_TRUE(has(a.body, "Speichern und validieren"));
}

TEST_F(StoragePage, ADirectoryIsSavedCheckedAgainAndDeactivated) {
  // browser() has already loaded the page, so the submits below carry its form token.
  Browser b = browser("/admin/storage");
  saveDir(b, scratch_);
  EXPECT_EQ(row(), "local|" + scratch_ + "|true|preflight_ok||||null|GOVERNANCE");
  Answer a = b.get("/admin/storage?success=saved");
  EXPECT_TRUE(has(a.body, "Speicherziel wurde gespeichert und per Vorprüfung validiert.")) << a.body;
  EXPECT_TRUE(has(a.body, "<dd class=\"mono break-any\">" + scratch_ + "</dd>"));
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-success">bestanden</span>)"));
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-success">✓</span> Löschen)"));
  EXPECT_TRUE(has(a.body, "<dd>32 B</dd>"));
  const std::string hash = text("SELECT round_trip_sha256 FROM storage_targets");
  // This has to be an ASSERT: substr(60) below throws on a string shorter than 60 characters.
  ASSERT_EQ(hash.size(), 64u);
  // The page shows the first four and the last four of the 64 characters and keeps the whole hash
  // in the title.
  EXPECT_TRUE(has(a.body, "title=\"" + hash + "\">" + hash.substr(0, 4) + "…" + hash.substr(60) + "</span>"));
  EXPECT_TRUE(has(a.body, "Erneut prüfen"));
  EXPECT_TRUE(has(a.body, "Deaktivieren"));
  // The re-check posts the stored kind and path.
  EXPECT_TRUE(has(a.body, "<input type=\"hidden\" name=\"path\" value=\"" + scratch_ + "\">"));

  // The kind and path sent along differ from the stored ones on purpose: deactivation must ignore
  // them and change only the active flag, as the row below shows.
  a = b.submit("/admin/storage", form({{"action", "deactivate"}, {"kind", "s3"}, {"path", "/elsewhere"}}));
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location(), "/admin/storage?success=deactivated");
  EXPECT_EQ(row(), "local|" + scratch_ + "|false|preflight_ok||||null|GOVERNANCE");
  a = b.get("/admin/storage?success=deactivated");
  EXPECT_TRUE(has(a.body, "Speicherziel wurde deaktiviert."));
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-neutral">inaktiv</span>)"));
  // The search is case-sensitive, so the lower-case "deaktiviert" in the banner does not match;
  // only the button's label would.
  EXPECT_FALSE(has(a.body, "Deaktivieren"));
  // A status that nothing here writes still reads as the operator expects.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "UPDATE storage_targets SET status = 'preflight_failed', last_preflight_ok = false, "
                        "preflight_error = 'Datenträger <weg>', round_trip_sha256 = ''")
                  .ok());
  a = b.get("/admin/storage");
  // The stored error contains angle brackets and must arrive escaped, so that it is shown as text
  // and not read as a tag.
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-danger">Vorprüfung fehlgeschlagen</span><p class="field-error">)"
                          R"(Datenträger &lt;weg&gt;</p>)"))
      << a.body;
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-danger">fehlgeschlagen</span>)"));
  EXPECT_TRUE(has(a.body, "<dd>—</dd>"));
  // Two entries exactly: viewing the page and the direct UPDATE leave none.
  EXPECT_EQ(audits(), "storage.update {\"kind\": \"local\", \"path\": \"" + scratch_ + "\"};storage.deactivate {}");
}

TEST_F(StoragePage, FailedSavesAnswer422AndKeepTheStoredRow) {
  Browser b = browser("/admin/storage");
  saveDir(b, scratch_);
  // Another tenant's target, which no tenant may share or nest into.
  const std::string foreign = scratch_ + "/foreign";
  std::filesystem::create_directory(foreign);
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO storage_targets (tenant_id, kind, path, active, config) "
                               "VALUES ($1, 'local', $2, true, '{}')",
                               seed_tenant(), foreign)
                  .ok());
  // Taken after the valid save, so every refused case below is compared with a real stored target.
  const std::string before = row();
  const std::string missing = scratch_ + "/missing";
  // The console's configuration directory, which holds its key files.
  const std::string ownDir = core().configDir();
  // The message is the text as it stands in the HTML, so a quotation mark is written as &#34;.
  struct Case {
    const char* name;
    std::string kind, path;
    std::string message;
  };
  // The system directory is recognised behind its ".." steps, yet the message repeats the path as
  // submitted. The nested path under the other tenant's target was never created, so its message
  // also shows that the overlap is reported ahead of a missing directory.
  const std::vector<Case> cases = {
      {"no kind", "", scratch_, "kind: ungültiger Wert &#34;&#34; (erlaubt: local, mounted, s3)"},
      {"unknown kind", "sftp", scratch_, "kind: ungültiger Wert &#34;sftp&#34; (erlaubt: local, mounted, s3)"},
      {"blank path", "mounted", "", "path: Pfad darf nicht leer sein"},
      {"missing directory", "local", missing, "Pfad existiert nicht: " + missing},
      {"root", "local", "/", "path: Das Wurzelverzeichnis ist als Speicherziel nicht erlaubt"},
      {"system directory", "mounted", "/etc/../etc/ssl",
       "path: &#34;/etc/../etc/ssl&#34; liegt im Systemverzeichnis /etc; Systemverzeichnisse sind als Speicherziel "
       "nicht erlaubt"},
      {"console directory", "local", ownDir,
       "path: &#34;" + ownDir +
           "&#34; überschneidet sich mit einem Verzeichnis der Konsole (Konfiguration, Schlüssel, Protokolle) und "
           "ist als Speicherziel nicht erlaubt"},
      {"another tenant's target", "local", foreign + "/nested",
       "path: &#34;" + foreign +
           "/nested&#34; überschneidet sich mit dem Speicherziel eines anderen Mandanten und ist als Speicherziel "
           "nicht erlaubt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = b.submit("/admin/storage", form({{"action", "save"}, {"kind", c.kind}, {"path", c.path}}));
    // EXPECT lets the remaining cases run after a failure, and the trace above names the one that
    // failed.
    EXPECT_EQ(a.status, 422);
    EXPECT_TRUE(has(a.body, "<div class=\"banner banner--danger\" role=\"alert\">" + c.message + "</div>")) << a.body;
    // The submitted path is back in the form over the stored one.
    EXPECT_TRUE(has(a.body, "name=\"path\" value=\"" + c.path + "\""));
    EXPECT_EQ(row(), before);
  }
  // The first save's entry starts at position 0, so searching from 1 finds only a second one. None
  // may exist, as refused saves leave no audit entry.
  EXPECT_EQ(audits().find("storage.update", 1), std::string::npos);
  // Without the form's token nothing changes.
  Browser stranger = signedIn(routes_, admin);
  // This browser is signed in but never loaded the page, and it uses post instead of submit, so
  // the request goes out without a token.
  EXPECT_EQ(stranger.post("/admin/storage", form({{"action", "deactivate"}})).status, 403);
  EXPECT_EQ(row(), before);
}

TEST_F(StoragePage, S3TargetsAreSavedAfterTheirPreflight) {
  test::S3StandIn s3;
  Browser b = browser("/admin/storage");
  // The endpoint is padded with spaces to show that it is trimmed before it is stored; the row
  // below holds it without them.
  auto s3Form = [&](const std::string& bucket, const std::string& mode, const std::string& tls) {
    return form({{"action", "save"},
                 {"kind", "s3"},
                 {"s3_endpoint", " " + s3.endpoint() + " "},
                 {"s3_bucket", bucket},
                 {"s3_region", "eu-central-1"},
                 {"s3_access_key", "AK"},
                 {"s3_secret_key", "secret-of-the-bucket"},
                 {"s3_use_ssl", tls},
                 {"worm_retention_mode", mode}});
  };
  // Neither "compliance" in lower case nor "true" for the TLS box is a value the save accepts as
  // such: the row ends up with GOVERNANCE, and s3_use_ssl is stored as false.
  Answer a = b.submit("/admin/storage", s3Form(s3.bucket(), "compliance", "true"));
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location(), "/admin/storage?success=saved");
  // The path is empty for an S3 target, which gives the two bars after "s3". The "true" before the
  // mode is the bucket's object lock, which the form never sent.
  EXPECT_EQ(row(), "s3||true|preflight_ok|locked|" + s3.endpoint() + "|eu-central-1|true|GOVERNANCE");
  EXPECT_EQ(text("SELECT s3_use_ssl::text FROM storage_targets"), "false");
  a = b.get("/admin/storage?success=saved");
  EXPECT_TRUE(has(a.body, "Speicherziel wurde gespeichert und per Vorprüfung validiert.")) << a.body;
  EXPECT_TRUE(has(a.body, "<dd class=\"mono break-any\">locked</dd>"));
  // The button for checking again is offered for directory targets but not for S3 ones.
  EXPECT_FALSE(has(a.body, "Erneut prüfen"));
  EXPECT_FALSE(has(a.body, "secret-of-the-bucket"));

  // A second save replaces the tenant's target instead of adding one, so the query below still
  // finds a single row.
  a = b.submit("/admin/storage", s3Form(s3.bucket(), "COMPLIANCE", ""));
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(text("SELECT worm_retention_mode FROM storage_targets"), "COMPLIANCE");

  const std::string before = row();
  // "on" is the value that counts as a ticked box, so the form returned with the error shows it
  // checked.
  a = b.submit("/admin/storage", s3Form("no-such-bucket", "GOVERNANCE", "on"));
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "S3-Vorprüfung fehlgeschlagen: ")) << a.body;
  EXPECT_TRUE(has(a.body, "value=\"" + s3.endpoint() + "\""));
  EXPECT_TRUE(has(a.body, "value=\"no-such-bucket\""));
  EXPECT_TRUE(has(a.body, "value=\"eu-central-1\""));
  EXPECT_TRUE(has(a.body, R"(name="s3_use_ssl" checked>)"));
  EXPECT_TRUE(has(a.body, R"(<option value="s3" selected>)"));
  // The other settings come back in the form after a failure, but neither key does, so both must
  // be typed again.
  EXPECT_FALSE(has(a.body, "value=\"AK\""));
  EXPECT_FALSE(has(a.body, "secret-of-the-bucket"));
  EXPECT_EQ(row(), before);
  // Only the two successful saves are recorded. The first entry holds the mode that was stored,
  // not the lower-case one submitted, and no entry contains a key.
  EXPECT_EQ(audits(),
            "storage.update {\"kind\": \"s3\", \"bucket\": \"locked\", \"worm_retention_mode\": \"GOVERNANCE\"};"
            "storage.update {\"kind\": \"s3\", \"bucket\": \"locked\", \"worm_retention_mode\": \"COMPLIANCE\"}");
}

// A preflight that fails must not say how: a refused connection, a peer that
// speaks no S3 and an S3 server without the bucket would tell the tenant
// which ports of the console's host are open.
TEST_F(StoragePage, AFailedS3PreflightReadsTheSameWhateverTheEndpointAnswered) {
  test::S3StandIn s3;
  Browser b = browser("/admin/storage");
  const char* pgPort = std::getenv("PELLOMAR_TEST_PG_PORT");
  // Building a std::string from a null pointer is undefined, so the test has to stop here when the
  // variable is not set.
  ASSERT_NE(pgPort, nullptr);
  // Nothing has been saved yet, so this is what row() gives without a target; a row written by one
  // of the failed saves would change it.
  const std::string before = row();
  struct Case {
    const char* name;
    std::string endpoint, bucket, shows;
  };
  const std::string generic =
      "S3-Vorprüfung fehlgeschlagen: Endpunkt, Bucket und Zugangsdaten prüfen; die Ursache steht im Protokoll der "
      "Konsole.";
  const Case cases[] = {
      {"a closed port", "127.0.0.1:1", "b", generic},
      {"a PostgreSQL server", std::string("127.0.0.1:") + pgPort, "b", generic},
      {"an S3 server without the bucket", s3.endpoint(), "no-such-bucket", generic},
      // What the form itself got wrong is the user's to read.
      {"no bucket", s3.endpoint(), " ", "S3-Vorprüfung fehlgeschlagen: s3_bucket: Bucket darf nicht leer sein"},
  };
  // The capture has to start before the first save, or the causes logged in the loop would be
  // missed.
  platform::base::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = b.submit("/admin/storage", form({{"action", "save"},
                                                      {"kind", "s3"},
                                                      {"s3_endpoint", c.endpoint},
                                                      {"s3_bucket", c.bucket},
                                                      {"s3_region", "eu-central-1"},
                                                      {"s3_access_key", "AK"},
                                                      {"s3_secret_key", "SK"}}));
    EXPECT_EQ(a.status, 422);
    // The closing tag is part of the match, so a cause appended to the general message would fail
    // the check.
    EXPECT_TRUE(has(a.body, "<div class=\"banner banner--danger\" role=\"alert\">" + c.shows + "</div>")) << a.body;
    EXPECT_EQ(row(), before);
  }
  // The operator still reads the cause.
  std::string logged;
  for (const std::string& l : log.lines()) logged += l + "\n";
  // The missing bucket is named in the log, while the same case got only the general message on
  // the page.
  EXPECT_TRUE(has(logged, "bucket existiert nicht: no-such-bucket")) << logged;
}

}  // namespace
// A role that may read the storage settings but not change them sees both
// pages without a form or a button, and the routes still refuse its writes.
TEST_F(StoragePage, ReadersSeeThePagesWithoutForms) {
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "INSERT INTO role_permissions (role, permission) VALUES ('auditor', 'storage.read')")
          .ok());
  auto reader = seed("reader@example.com", "auditor");
  Browser b = signedIn(routes_, reader);
  for (const char* page : {"/admin/storage", "/admin/kms"}) {
    const Answer a = b.get(page);
    ASSERT_EQ(a.status, 200) << page << a.body;
    // The action is left without its closing quote, so this also matches forms that post to a
    // longer path under the same prefix.
    EXPECT_FALSE(has(a.body, "<form method=\"post\" action=\"/admin/storage")) << page;
    EXPECT_FALSE(has(a.body, "<form method=\"post\" action=\"/admin/kms")) << page;
    EXPECT_TRUE(has(a.body, "<p class=\"readonly-note\" role=\"note\">Nur Ansicht: ")) << page;
  }
  for (const char* action : {"/admin/storage", "/admin/kms", "/admin/kms/test", "/admin/kms/rotate"}) {
    // Hiding the forms is not enough: each of these routes must refuse the role itself, even when
    // a request is sent without a form on the page.
    EXPECT_EQ(b.submit(action, form({{"kind", "local"}, {"path", "/tmp"}})).status, 403) << action;
  }
  // The writer's pages keep their forms.
  Browser w = signedIn(routes_, admin);
  // This is the counterpart of the checks above: it shows that the markup searched for really
  // occurs. If the form tag were written differently, the reader's checks would pass without
  // proving anything, and this one would fail.
  EXPECT_TRUE(
      has(w.get("/admin/storage").body, "<form method=\"post\" action=\"/admin/storage\" class=\"stack-form\">"));
  EXPECT_TRUE(has(w.get("/admin/kms").body, "<form method=\"post\" action=\"/admin/kms\" class=\"stack-form\">"));
}

}  // namespace pellomar::api
