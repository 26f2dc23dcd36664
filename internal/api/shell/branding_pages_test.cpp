// The branding form, its submission and the logo route, through the
// console's handler over a migrated database with signed-in sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/api/shell/branding.hpp"
#include "internal/api/shell/branding_testing.hpp"
#include "internal/api/shell/shell_testing.hpp"
#include "internal/auth/keyfile.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using ::testing::HasSubstr;
using testing::jpegImage;
using testing::multipartBody;
using testing::multipartContentType;
using ::testing::Not;
using testing::pngHeader;
using testing::pngImage;
using testing::uploadFile;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The helpers build on one another: as() gives a signed-in browser, form() turns its token and a
// few changes into a full submission, and saveWithLogo() posts that through save(). What a request
// left behind is then read from the database by stored() and changes(), not from the page or the
// cache, so a test can tell what was shown from what was kept.
class BrandingPages : public testing::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // A fatal assertion returns only from the function it stands in, so without this check the
    // setup would go on after a failed base SetUp.
    if (HasFatalFailure()) return;
    routes_ = routes();
    // changes() filters on this user's tenant and expects this user as the actor, so saves a test
    // counts there must be made as owner_.
    owner_ = seed("owner@example.com", "owner");
  }

  // A browser signed in as `u` that has loaded the branding form (so it
  // holds the form token).
  Browser as(const authifadapter::testing::SeededUser& u, bool loadForm = true) {
    Browser b = signedIn(routes_, u);
    // Pass false for a role that may not open the form: it is answered 403, and the check for 200
    // here would fail the test.
    if (loadForm) {
      EXPECT_EQ(b.get("/admin/branding").status, 200);
    }
    return b;
  }

  // The form as the browser posts it: every field, the token, no file.
  static Fields form(const std::string& csrf, Fields changes = {}) {
    // Starting from empty values means a field missing from `changes` is submitted empty and so
    // clears the stored text, just as emptying it in the browser would. The map also lets a change
    // replace its default rather than be sent twice, and lets extra names such as remove_logo be
    // added.
    std::map<std::string, std::string> f = {{"csrf", csrf},      {"org_name", ""},     {"instance_label", ""},
                                            {"environment", ""}, {"accent_color", ""}, {"support_contact", ""},
                                            {"login_notice", ""}};
    for (auto& [k, v] : changes) f[k] = v;
    return Fields(f.begin(), f.end());
  }
  // Sends the fields as given and checks nothing, so a test can post a missing or wrong token.
  Answer save(Browser& b, const Fields& fields, const std::vector<uploadFile>& files = {}) {
    return b.send("POST", "/admin/branding", multipartBody(fields, files), {{"Content-Type", multipartContentType()}});
  }
  // A save with a logo upload (`content` empty: the empty part a browser
  // sends when no file was chosen).
  Answer saveWithLogo(Browser& b, Fields changes, const std::string& content,
                      const std::string& filename = "logo.png") {
    // The part is declared image/png whatever it holds. The handler judges the bytes alone, so a
    // JPEG sent this way is still served as image/jpeg.
    return save(b, form(b.csrf, std::move(changes)), {{"logo", content.empty() ? "" : filename, "image/png", content}});
  }

  // Reads the row through the store. A failed read is reported and yields an empty branding, so
  // the caller's comparison goes on without touching an error result.
  brandingConfig stored() {
    auto b = core_->svc().branding().GetBranding(ctx());
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : brandingConfig{};
  }
  // The "changed_fields" of every branding.update entry, oldest first.
  std::vector<std::string> changes() {
    // Entry ids give the order of the saves. The tenant condition keeps out entries of other
    // organisations.
    auto rows = pool().query(ctx(),
                             "SELECT details->>'changed_fields', actor::text FROM audit_log "
                             "WHERE action = 'branding.update' AND tenant_id = $1 ORDER BY id",
                             owner_.tenant.str());
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    // The check for ok() in the loop condition keeps a failed query from being dereferenced; the
    // list is then empty.
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
      out.push_back(*rows->get<std::string>(i, 0));
      // Checked for every row, so each test that calls changes() also proves who the entry names
      // as the one who saved.
      EXPECT_EQ(*rows->get<std::string>(i, 1), owner_.id.str());
    }
    return out;
  }

  http::Handler routes_;
  authifadapter::testing::SeededUser owner_;
};

// The name carries outer spaces and markup characters on purpose: the spaces must be gone from the
// row, while the angle brackets are stored as typed and escaped only when a page is rendered.
TEST_F(BrandingPages, UploadedLogosAreShownAndServed) {
  Browser b = as(owner_);
  const std::string png = pngImage(32, 16);
  Answer a =
      saveWithLogo(b, {{"org_name", "  ACME <Ops>  "}, {"environment", "produktion"}, {"accent_color", "teal"}}, png);
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location(), "/admin/branding?success=1");
  EXPECT_EQ(stored().OrgName, "ACME <Ops>");
  // The upload is kept byte for byte; only the separate report form is converted.
  EXPECT_EQ(stored().Logo, png);
  // Reports get their form of it, made with the save.
  ASSERT_TRUE(stored().ReportLogo.has_value());
  // jpegDimensions reads a JPEG frame header, so its success shows that the PNG was turned into a
  // JPEG, and 32 by 16 shows that the conversion kept the size.
  auto reportForm = jpegDimensions(*stored().ReportLogo);
  ASSERT_TRUE(reportForm.ok());
  EXPECT_EQ(reportForm->Width, 32u);
  EXPECT_EQ(reportForm->Height, 16u);

  // Follows the redirect as a browser would. The chrome comes from the cache that the save
  // replaced and the form's fields from the row, so this one page shows that both have the new
  // branding.
  Answer page = b.get(a.location());
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(
      page.body,
      HasSubstr(R"(<div class="banner banner--ok success" role="status">Einstellungen wurden gespeichert.</div>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(<img src="/admin/branding/logo" alt="Logo" class="brand-logo">)"));
  EXPECT_THAT(page.body, HasSubstr(R"(<img src="/admin/branding/logo" alt="Logo" class="logo-preview">)"));
  // The name stands in an attribute and in the element's text, and must be escaped in both.
  EXPECT_THAT(page.body,
              HasSubstr(R"(<span class="subtitle org-name" title="ACME &lt;Ops&gt;">ACME &lt;Ops&gt;</span>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(value="ACME &lt;Ops&gt;")"));
  EXPECT_THAT(page.body, HasSubstr(R"(<option value="produktion" selected>Produktion</option>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(<option value="teal" selected>Blaugruen</option>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(root.setAttribute("data-accent", "teal");)"));
  EXPECT_THAT(page.body, HasSubstr(R"(enctype="multipart/form-data")"));

  Answer logo = b.get("/admin/branding/logo");
  ASSERT_EQ(logo.status, 200);
  EXPECT_EQ(logo.headers.get("Content-Type"), "image/png");
  // The logo's address stays the same when the image changes, so a stored copy in the browser
  // would go on showing the old one.
  EXPECT_EQ(logo.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(logo.body, png);

  // A JPEG replaces it; the page keeps showing a logo, now a JPEG.
  const std::string jpeg = jpegImage(40, 20);
  // The texts are sent again unchanged because a field left out would be cleared. The audit entry
  // for this save can then list the logo alone.
  ASSERT_EQ(saveWithLogo(b, {{"org_name", "ACME <Ops>"}, {"environment", "produktion"}, {"accent_color", "teal"}}, jpeg,
                         "logo.jpg")
                .status,
            303);
  logo = b.get("/admin/branding/logo");
  EXPECT_EQ(logo.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(logo.body, jpeg);
  // A logo that is already a JPEG serves as its own report form, unlike the PNG above.
  EXPECT_EQ(stored().ReportLogo, jpeg);
  EXPECT_THAT(b.get("/admin/branding").body, HasSubstr("class=\"brand-logo\""));

  // Roles without branding.write see the organisation's logo too, and the
  // image route answers them.
  for (const char* role : {"auditor", "viewer"}) {
    auto other = seed(std::string(role) + "@example.com", role);
    // These roles cannot load the form, so the browser skips it and the chrome is checked on the
    // about page instead.
    Browser ob = as(other, false);
    Answer about = ob.get("/admin/about");
    ASSERT_EQ(about.status, 200) << role;
    EXPECT_THAT(about.body, HasSubstr(R"(<img src="/admin/branding/logo" alt="Logo" class="brand-logo">)")) << role;
    EXPECT_THAT(about.body, Not(HasSubstr(R"(<span class="wordmark">)"))) << role;
    EXPECT_THAT(about.body, HasSubstr("ACME &lt;Ops&gt;")) << role;
    Answer img = ob.get("/admin/branding/logo");
    EXPECT_EQ(img.status, 200) << role;
    EXPECT_EQ(img.body, jpeg) << role;
  }
  // Two saves give two entries. Names follow the fixed order in changedFields, not the order in
  // which the fields were posted.
  EXPECT_EQ(changes(), (std::vector<std::string>{"org_name,environment,accent_color,logo", "logo"}));
}

// The steps run in order against one row, so each expected list is the difference from the step
// before. A step cannot be moved or removed without working out the lists after it again.
TEST_F(BrandingPages, AuditListsExactlyTheChangedFields) {
  Browser b = as(owner_);
  const std::string png = pngImage(8, 8);
  // The order matters: the steps below change the support contact by its index, 4.
  const Fields all = {{"org_name", "ACME"},
                      {"instance_label", "eu-1"},
                      {"environment", "test"},
                      {"accent_color", "blue"},
                      {"support_contact", "help@x.example"},
                      {"login_notice", "Hallo"}};
  struct Step {
    const char* name;
    Fields changes;
    // Empty means that no file was chosen, which keeps the stored logo unless remove_logo is on.
    std::string upload;
    // An empty list still means one new entry: a save that changes nothing is recorded too.
    std::string want;
    bool logoAfter;
  };
  const Step steps[] = {
      {"everything", all, png, "org_name,instance_label,environment,accent_color,support_contact,login_notice,logo",
       true},
      {"nothing", all, "", "", true},
      {"one text",
       [&] {
         Fields f = all;
         // The later steps repeat this value. Falling back to the address in `all` would count as
         // another change of support_contact.
         f[4].second = "https://help.example";
         return f;
       }(),
       "", "support_contact", true},
      {"remove_logo in capitals keeps it",
       [&] {
         Fields f = all;
         // The handler compares with exactly "on", so this value does not remove anything.
         f.push_back({"remove_logo", "ON"});
         f[4].second = "https://help.example";
         return f;
       }(),
       "", "", true},
      {"the same logo again",
       [&] {
         Fields f = all;
         // The upload is the logo already stored. changedFields compares the bytes, so sending
         // them again is no change.
         f[4].second = "https://help.example";
         return f;
       }(),
       png, "", true},
      {"another logo",
       [&] {
         Fields f = all;
         f[4].second = "https://help.example";
         return f;
       }(),
       pngImage(9, 9), "logo", true},
      {"remove_logo",
       [&] {
         Fields f = all;
         // With no upload to take its place, the stored logo becomes empty, which is listed as a
         // change of logo.
         f.push_back({"remove_logo", "on"});
         f[4].second = "https://help.example";
         return f;
       }(),
       "", "logo", false},
      {"remove_logo with an upload stores the upload",
       [&] {
         Fields f = all;
         // The handler applies remove_logo first and the upload after it, so the upload wins. The
         // step before left no logo, which is why the same PNG counts as a change here.
         f.push_back({"remove_logo", "on"});
         f[4].second = "https://help.example";
         return f;
       }(),
       png, "logo", true},
      {"all cleared", {}, "", "org_name,instance_label,environment,accent_color,support_contact,login_notice", true},
  };
  std::vector<std::string> want;
  for (const auto& s : steps) {
    Answer a = saveWithLogo(b, s.changes, s.upload);
    ASSERT_EQ(a.status, 303) << s.name << ": " << a.body;
    want.push_back(s.want);
    // Comparing the whole list shows that the step added exactly one entry and left the earlier
    // ones as they were.
    EXPECT_EQ(changes(), want) << s.name;
    EXPECT_EQ(!stored().Logo.empty(), s.logoAfter) << s.name;
  }
  // The last step emptied every text but neither uploaded nor removed a logo, so the one from the
  // step before is still there.
  EXPECT_EQ(stored().Logo, png);
}

// A refusal answers 200 with the form shown again, so the status alone proves little. Each case
// also checks the message, the row and the number of audit entries.
TEST_F(BrandingPages, RefusedSubmissionsStoreAndRecordNothing) {
  Browser b = as(owner_);
  const std::string png = pngImage(8, 8);
  // Gives the row a name and a logo. Every case posts an empty name unless it sets one, so a
  // refused save that was stored after all would at least change "Before".
  ASSERT_EQ(saveWithLogo(b, {{"org_name", "Before"}}, png).status, 303);
  const brandingConfig before = stored();
  const size_t entries = changes().size();

  std::string umlauts120;
  // Even positions get a one-byte "o", odd ones a two-byte "ä": 120 characters in 180 bytes. A
  // limit counted in bytes would refuse this name.
  for (int i = 0; i < 120; ++i) umlauts120 += (i % 2) ? "ä" : "o";
  struct Case {
    const char* name;
    Fields changes;
    std::string upload;
    const char* message;
  };
  // Each case breaks one rule, except the one with two bad fields: its environment is checked
  // before its contact of 300 characters, so only the environment's message appears. The PNG of
  // 5000 by 5000 exceeds the side limit of 4096. The last upload starts as a valid PNG and is
  // padded to 2097153 bytes, so it fails while being read, before its format is looked at.
  const Case cases[] = {
      {"name of 121 characters", {{"org_name", umlauts120 + "x"}}, "", "Kundenname ist zu lang (max. 120 Zeichen)."},
      {"label of 61 characters",
       {{"instance_label", std::string(61, 'l')}},
       "",
       "Instanzbezeichnung ist zu lang (max. 60 Zeichen)."},
      {"environment in capitals", {{"environment", "Produktion"}}, "", "Ungültige Umgebung."},
      {"first failing check wins",
       {{"environment", "prod"}, {"support_contact", std::string(300, 's')}},
       "",
       "Ungültige Umgebung."},
      {"hex accent", {{"accent_color", "#ff0000"}}, "", "Ungültige Akzentfarbe."},
      {"contact of 201 characters",
       {{"support_contact", std::string(201, 's')}},
       "",
       "Support-Kontakt ist zu lang (max. 200 Zeichen)."},
      {"notice of 301 characters",
       {{"login_notice", std::string(301, 'n')}},
       "",
       "Login-Hinweis ist zu lang (max. 300 Zeichen)."},
      {"svg",
       {},
       "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x</script></svg>",
       "Logo muss ein JPEG- oder PNG-Bild sein."},
      {"truncated png", {}, pngHeader(1, 1, 32), "Logo muss ein JPEG- oder PNG-Bild sein."},
      {"png declaring 5000 x 5000", {}, pngHeader(5000, 5000), "Logo muss ein JPEG- oder PNG-Bild sein."},
      {"jpeg cut before its frame", {}, jpegImage(8, 8).substr(0, 20), "Logo muss ein JPEG- oder PNG-Bild sein."},
      {"logo of 2 MiB + 1",
       {},
       png + std::string(kMaxLogoBytes + 1 - png.size(), '\0'),
       "Logo konnte nicht gelesen werden (max. 2 MB)."},
  };
  for (const auto& c : cases) {
    Answer a = saveWithLogo(b, c.changes, c.upload);
    ASSERT_EQ(a.status, 200) << c.name;
    EXPECT_THAT(a.body, HasSubstr(std::string(R"(<div class="banner banner--danger error" role="alert">)") + c.message +
                                  "</div>"))
        << c.name;
    EXPECT_THAT(a.body, Not(HasSubstr("class=\"success\""))) << c.name;
    // The stored logo is still the one shown.
    EXPECT_THAT(a.body, HasSubstr("class=\"logo-preview\"")) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
    EXPECT_EQ(changes().size(), entries) << c.name;
  }
  // The submitted, trimmed values are shown again, the submitted choices
  // selected (a value outside the set selects nothing).
  Answer a = saveWithLogo(b, {{"org_name", "  Neu  "}, {"environment", "staging"}, {"accent_color", "pink"}}, "");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr(R"(id="org_name" name="org_name" value="Neu")"));
  EXPECT_THAT(a.body, HasSubstr(R"(<option value="staging" selected>Staging</option>)"));
  EXPECT_THAT(a.body, Not(HasSubstr("\" selected>Standard (Gruen)")));
  EXPECT_THAT(a.body, Not(HasSubstr("selected>Gruen")));

  // 120 characters pass, and a longer name that is 120 after trimming is
  // stored trimmed.
  ASSERT_EQ(saveWithLogo(b, {{"org_name", umlauts120}}, "").status, 303);
  EXPECT_EQ(stored().OrgName, umlauts120);
  // Sent, this is 125 characters: two spaces and a tab before the name, a space and a line break
  // after it. It passes because trimming comes before the length check.
  ASSERT_EQ(saveWithLogo(b, {{"org_name", "  \t" + umlauts120 + " \n"}}, "").status, 303);
  EXPECT_EQ(stored().OrgName, umlauts120);
  EXPECT_EQ(stored().Logo, png);
}

// These requests fail before the form's own checks, so they get a plain error status instead of
// the form with a message. The handler parses the body first, then checks the token, then looks
// for text that cannot be stored.
TEST_F(BrandingPages, MalformedAndOversizedRequests) {
  Browser b = as(owner_);
  ASSERT_EQ(saveWithLogo(b, {{"org_name", "Kept"}}, pngImage(4, 4)).status, 303);
  const brandingConfig before = stored();
  const size_t entries = changes().size();

  // The form token travels inside the multipart body.
  EXPECT_EQ(save(b, form("")).status, 403);
  EXPECT_EQ(save(b, form("wrong")).status, 403);
  // The token is checked only after parsing, so a body that is not multipart gets 400, not 403.
  Answer urlencoded = b.submit("/admin/branding", [] {
    http::Values v;
    v.set("org_name", "x");
    return v;
  }());
  EXPECT_EQ(urlencoded.status, 400);
  EXPECT_EQ(urlencoded.body, "Formular-Fehler.\n");
  std::string cut = multipartBody(form(b.csrf, {{"org_name", "Cut"}}));
  // Cuts into the end of the body, so its closing delimiter is no longer whole.
  cut.resize(cut.size() - 10);
  Answer broken = b.send("POST", "/admin/branding", cut, {{"Content-Type", multipartContentType()}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "Formular-Fehler.\n");

  // Text that no column can hold is a bad request, not a failed save.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff\xfe")}) {
    // The token is valid here, so the request gets as far as the text check. The explicit length 3
    // keeps the NUL and what follows it; without it the string would end after "a" and be a valid
    // name. The second value holds bytes that never occur in UTF-8.
    Answer a = save(b, form(b.csrf, {{"org_name", bad}}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Formular-Fehler.\n");
  }

  // Beyond 4 MiB: refused by its declared length, and, sent without one,
  // while it is read.
  const std::string huge = multipartBody(form(b.csrf, {{"org_name", "Huge"}}),
                                         {{"logo", "big.png", "image/png", std::string(4 << 20, 'x')}});
  // The file alone is 4194304 bytes, exactly the limit for the whole request; the fields and part
  // headers around it take the body over.
  Answer declared = b.send("POST", "/admin/branding", huge, {{"Content-Type", multipartContentType()}});
  EXPECT_EQ(declared.status, 413);

  // Built by hand because this request must not declare its length.
  http::RequestParts p;
  p.method = "POST";
  p.target = p.raw_path = p.path = "/admin/branding";
  p.remote_addr = "127.0.0.1:50000";
  p.remote_ip = "127.0.0.1";
  p.headers.add("Content-Type", multipartContentType());
  // Carries over the browser's session; without it the answer would be the redirect to the
  // sign-in.
  p.headers.add("Cookie", "pellomar_session=" + b.jar["pellomar_session"]);
  p.has_body = true;  // no Content-Length: chunked
  // The request keeps a pointer to the exchange, so it is declared first and outlives the request.
  testing::BodyExchange ex(huge);
  http::Request req(std::move(p), &ex);
  testing::Recorder rec;
  routes_(rec, req);
  EXPECT_EQ(rec.code(), 413) << rec.body;

  EXPECT_EQ(stored(), before);
  EXPECT_EQ(changes().size(), entries);
}

// Only reading the logo's bytes is broken, so the summary used by the chrome still works and the
// form can be rendered with the message. The save has to stop at its own read of the previous
// branding, since going on would lose the logo.
TEST_F(BrandingPages, AFailedReadRefusesTheSaveAndKeepsTheLogo) {
  Browser b = as(owner_);
  const std::string png = pngImage(8, 8);
  ASSERT_EQ(saveWithLogo(b, {{"org_name", "Kept"}}, png).status, 303);
  const size_t entries = changes().size();
  // The logo column can still be measured, and NULL still be written, but
  // no longer read as bytes: the full read fails.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding ALTER COLUMN logo TYPE text USING encode(logo, 'hex')").ok());

  Answer a = saveWithLogo(b, {{"org_name", "Changed"}}, "");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("Speichern fehlgeschlagen. Bitte erneut versuchen."));
  // The form page reads the row too and has nothing to edit without it, hence an error instead of
  // empty fields.
  EXPECT_EQ(b.get("/admin/branding").status, 500);
  EXPECT_EQ(b.get("/admin/branding").body, "Branding konnte nicht geladen werden.\n");
  // The route treats a failed read like a missing logo: in both cases there is no content type to
  // serve.
  EXPECT_EQ(b.get("/admin/branding/logo").status, 404);

  // Decoding the hex text restores the original bytes. This has to come before the checks below,
  // since stored() needs the full read to work.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding ALTER COLUMN logo TYPE bytea USING decode(logo, 'hex')").ok());
  EXPECT_EQ(stored().OrgName, "Kept");
  EXPECT_EQ(stored().Logo, png);
  EXPECT_EQ(changes().size(), entries);
}

TEST_F(BrandingPages, GuardsAndTheLogoRoute) {
  auto viewer = seed("viewer@example.com", "viewer");
  auto admin = seed("admin@example.com", "admin");
  EXPECT_EQ(as(viewer, false).get("/admin/branding").status, 403);
  // The image is read-only: any signed-in user gets it (404 while none is
  // stored), a visitor without a session is sent to the sign-in.
  EXPECT_EQ(as(viewer, false).get("/admin/branding/logo").status, 404);
  for (const char* path : {"/admin/branding", "/admin/branding/logo"}) {
    EXPECT_EQ(Browser(routes_).get(path).status, 303) << path;  // to the sign-in
  }
  Browser v = as(viewer, false);
  EXPECT_EQ(v.send("POST", "/admin/branding", multipartBody({}), {{"Content-Type", multipartContentType()}}).status,
            403);

  // as() expects 200 from the form, so this line also shows that the admin role may open it.
  Browser b = as(admin);
  EXPECT_EQ(b.get("/admin/branding/logo").status, 404);  // no logo yet
  EXPECT_EQ(b.get("/admin/branding/logo").body, "404 page not found\n");
  EXPECT_THAT(b.get("/admin/branding").body, Not(HasSubstr("/admin/branding/logo")));
  // Bytes of no known format: the chrome says there is a logo, the route
  // does not serve it.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE branding SET logo = '\\x474946383961'::bytea").ok());
  // The UPDATE went past the cache. Without this refresh the chrome would still hold the branding
  // without a logo.
  ASSERT_TRUE(shell_->branding().refresh(ctx()).ok());
  EXPECT_EQ(b.get("/admin/branding/logo").status, 404);
  // The chrome knows only whether a logo is stored, not whether its format can be served.
  EXPECT_THAT(b.get("/admin/branding").body, HasSubstr("class=\"brand-logo\""));
  // The notice shows only for exactly success=1.
  EXPECT_THAT(b.get("/admin/branding?success=2").body, Not(HasSubstr("Einstellungen wurden gespeichert.")));
  // In English, the notice and the form's texts are English.
  const std::string en = b.get("/admin/branding?success=1&lang=en").body;
  EXPECT_THAT(en, HasSubstr(R"(role="status">Settings saved.</div>)"));
  EXPECT_THAT(en, HasSubstr("Customer name"));
  EXPECT_THAT(en, Not(HasSubstr("Kundenname")));
}

}  // namespace
}  // namespace pellomar::api
