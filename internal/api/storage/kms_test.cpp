// The KMS page and its save, round-trip test and rotation through the
// feature's route table over a migrated database, with master-key files in
// the console's key directory and Vault on its loopback stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "internal/api/storage/storage_testing.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "test/support/receivers.hpp"
#include "test/support/scratch.hpp"
#include "test/support/vault_standin.hpp"

namespace pellomar::api {
namespace {

using test::slurp;
using testing::Answer;
using testing::Browser;

// Sixty-four hex digits, so 32 bytes, with no newline at the end. The rotation tests compare files
// against this text plus "\n", because a rotation writes the newline that writeKey leaves out.
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Shared setup for the tests below. The helpers read and write kms_config and the key files
// directly rather than through the page, so a test can start from a state that a save would
// refuse, such as a key id beside the console's own keys, and can check the row and the files
// apart from what the answer claims.
class KMSPage : public testing::StorageTest {
 protected:
  // The environment belongs to the process and not to the fixture, so a token set by one test
  // would still be in effect for the next. Unsetting a name that was never set does no harm.
  void TearDown() override {
    ::unsetenv("VAULT_TOKEN");
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    StorageTest::TearDown();
  }
  // The whole row as one string. concat_ws skips NULL but keeps empty strings, so provider off
  // with no endpoint and no key id reads "off|||1|false". The last part says only whether a
  // rotation time is recorded, which keeps the comparison free of clock values.
  std::string stored() {
    return text(
        "SELECT concat_ws('|', provider, endpoint, key_id, key_version, (last_rotate_at IS NOT NULL)::text) "
        "FROM kms_config");
  }
  // An UPDATE without a WHERE: it changes the row that is there and succeeds without effect on an
  // empty table, so the row must exist first. last_rotate_at is left alone, so a test that has
  // rotated still reads true after this. A failed ASSERT leaves only this helper, not the calling
  // test.
  void store(const std::string& provider, const std::string& endpoint, const std::string& keyID, int version) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "UPDATE kms_config SET provider = $1, endpoint = $2, key_id = $3, key_version = $4",
                                 provider, endpoint, keyID, version)
                    .ok());
  }
  // Key files beside the console's own, as stored key ids name them.
  std::string keyPath(const std::string& name) { return configDir_ + "/" + name; }
  // The unnamed stream is destroyed at the end of its statement, so the content is flushed and the
  // file closed before chmod sets a mode that no longer depends on the umask.
  void writeKey(const std::string& name, const std::string& content) {
    std::ofstream(keyPath(name)) << content;
    ::chmod(keyPath(name).c_str(), 0600);
  }
  // Where a master key named anew on the page must lie.
  std::string newKeyDir() { return configDir_ + "/kms"; }
  std::string newKeyPath(const std::string& name) { return newKeyDir() + "/" + name; }
  // The directory is made first because an ofstream creates no directories. create_directories
  // accepts one that already exists, so a test may call this repeatedly.
  void writeNewKey(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(newKeyDir());
    std::ofstream(newKeyPath(name)) << content;
    ::chmod(newKeyPath(name).c_str(), 0600);
  }
  // A local directory target of the tenant, so the page's switch has a row.
  void activeTarget(Browser& b) {
    // The scratch directory passes the preflight of the storage save, hence the 303; a path that
    // failed it would answer 422.
    b.get("/admin/storage");
    ASSERT_EQ(b.submit("/admin/storage", form({{"kind", "local"}, {"path", scratch_}})).status, 303);
  }
  // The query has no WHERE, so it is meant for tests in which activeTarget has stored a single
  // target.
  std::string targetKMS() { return text("SELECT kms::text FROM storage_targets"); }
};

TEST_F(KMSPage, ThePageShowsTheStoredStateAndTheQueryResults) {
  Browser b = signedIn(routes_, admin);
  // With the table emptied, the page has to fall back to its own starting state: provider off and
  // no version shown. Until the INSERT further down, store would have no row to change.
  ASSERT_TRUE(pool().exec(ctx(), "DELETE FROM kms_config").ok());
  Answer a = b.get("/admin/kms");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-neutral">off</span>)")) << a.body;
  EXPECT_TRUE(has(a.body, "nur Agent-Schlüssel (byte-identisch)"));
  EXPECT_FALSE(has(a.body, "<dd>v1</dd>"));

  struct Case {
    const char* query;
    std::vector<std::string> shown, hidden;
  };
  // A case lists what must be shown and what must not, since a banner that appears for the wrong
  // value is as bad as one missing. "?test=maybe" stands for an unknown value: it must bring up
  // neither banner.
  const std::vector<Case> cases = {
      {"?test=ok",
       {R"(<div class="banner banner--ok" role="status">Roundtrip bestanden: verschlüsseln und entschlüsseln liefern)"},
       {"Roundtrip fehlgeschlagen"}},
      {"?test=fail",
       {R"(<div class="banner banner--danger" role="status">Roundtrip fehlgeschlagen — Provider-Konfiguration prüfen.)"},
       {"Roundtrip bestanden"}},
      {"?test=maybe", {}, {"Roundtrip bestanden", "Roundtrip fehlgeschlagen"}},
      {"?rotate=7", {"Key rotiert. Neue Version: 7"}, {}},
      {"?success=saved", {"KMS-Konfiguration wurde gespeichert."}, {}},
      {"?success=saved&lang=en", {"KMS configuration saved.", "Encryption (BYOK/KMS)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    a = b.get(std::string("/admin/kms") + c.query);
    for (const std::string& s : c.shown) EXPECT_TRUE(has(a.body, s)) << a.body;
    for (const std::string& s : c.hidden) EXPECT_FALSE(has(a.body, s));
  }

  // Only the id is given and the other columns take their defaults; store then fills in provider,
  // endpoint, key id and version.
  ASSERT_TRUE(pool().exec(ctx(), "INSERT INTO kms_config (id) VALUES (true)").ok());
  store("vault", "https://vault.example.com", "backups", 4);
  a = b.get("/admin/kms?lang=de");
  EXPECT_TRUE(has(a.body, R"(<span class="pill pill-warning">vault</span>)"));
  EXPECT_TRUE(has(a.body, "<dd>v4</dd>"));
  EXPECT_TRUE(has(a.body, R"(<option value="vault" selected>HashiCorp Vault Transit</option>)"));
  EXPECT_TRUE(has(a.body, R"(value="https://vault.example.com")"));
  // The text ends with the bracket straight after the value, so it also shows that no checked
  // attribute follows: this test saves no storage target whose switch could be on.
  EXPECT_TRUE(has(a.body, R"(name="kms_on_target" value="1">)"));
}

// The cases run in order against one row, so a refused case expects the configuration that the
// last accepted one left. The six refusals after the first case therefore all repeat its vault
// row, and the two after "off keeps what it is given" repeat "off|e|k|1|false". A case added or
// moved changes what the refusals behind it must expect.
TEST_F(KMSPage, SavingChecksTheSettingsAndSetsTheTargetSwitch) {
  Browser b = browser("/admin/kms");
  activeTarget(b);
  b.get("/admin/kms");
  // The same valid key lies in both directories, so the refusals below turn on where the path
  // leads and not on a missing or malformed file.
  writeKey("master.key", kKeyHex);
  writeNewKey("master.key", kKeyHex);
  struct Case {
    const char* name;
    // Only the listed fields are sent. Leaving out kms_on_target is what a browser does with an
    // unticked box.
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string answer;  // body, or the redirect target
    std::string config;  // kms_config afterwards
    std::string kms;     // the target's switch afterwards
  };
  const std::string outside = "key_id muss unterhalb von " + newKeyDir() + " liegen";
  // The first case shows that provider and endpoint are trimmed and the provider is lowercased:
  // "Vault " is stored as "vault". The switch goes on for the value "1" but not for "on", as the
  // case in the key directory shows. A refused save leaves it alone: the unknown provider sends no
  // switch and the target still reads true. An empty provider is stored as empty and not turned
  // into off.
  const std::vector<Case> cases = {
      {"capital letter and blank",
       {{"provider", "Vault "},
        {"endpoint", " https://vault.example.com "},
        {"key_id", "backups"},
        {"kms_on_target", "1"}},
       303,
       "/admin/kms?success=saved",
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"unknown provider",
       {{"provider", "gcp"}, {"key_id", "k"}},
       400,
       plain("invalid provider"),
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"local without key",
       {{"provider", "local"}},
       400,
       plain("key_id (Master-Key-Dateipfad) ist fuer local erforderlich"),
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"local outside the key directory",
       {{"provider", "local"}, {"key_id", "/etc/passwd"}},
       400,
       plain(outside),
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"local climbing out",
       {{"provider", "local"}, {"key_id", "../master.key"}},
       400,
       plain(outside),
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"vault without endpoint",
       {{"provider", "vault"}, {"key_id", "backups"}},
       400,
       plain("endpoint und key_id sind fuer vault erforderlich"),
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"aws without key",
       {{"provider", "aws"}, {"endpoint", "eu-central-1"}},
       400,
       plain("key_id ist fuer aws erforderlich"),
       "vault|https://vault.example.com|backups|1|false",
       "true"},
      {"off keeps what it is given",
       {{"provider", "off"}, {"endpoint", "e"}, {"key_id", "k"}},
       303,
       "/admin/kms?success=saved",
       "off|e|k|1|false",
       "false"},
      // New keys lie apart from the console's own keys, whatever the
      // spelling.
      {"local beside the console's keys",
       {{"provider", "local"}, {"key_id", configDir_ + "/master.key"}},
       400,
       plain(outside),
       "off|e|k|1|false",
       "false"},
      {"local beside the console's keys, climbing",
       {{"provider", "local"}, {"key_id", newKeyDir() + "/../master.key"}},
       400,
       plain(outside),
       "off|e|k|1|false",
       "false"},
      {"local in the key directory",
       {{"provider", "local"}, {"key_id", newKeyPath("master.key")}, {"kms_on_target", "on"}},
       303,
       "/admin/kms?success=saved",
       "local||" + newKeyPath("master.key") + "|1|false",
       "false"},
      {"a relative id names the key directory",
       {{"provider", "local"}, {"key_id", "master.key"}},
       303,
       "/admin/kms?success=saved",
       "local||" + newKeyPath("master.key") + "|1|false",
       "false"},
      {"empty provider",
       {{"provider", ""}, {"kms_on_target", "1"}},
       303,
       "/admin/kms?success=saved",
       "|||1|false",
       "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = b.submit("/admin/kms", form(c.fields));
    EXPECT_EQ(a.status, c.status);
    // An accepted save is told by where it redirects and a refused one by its text, so one column
    // of the table serves both.
    EXPECT_EQ(a.status == 303 ? a.location() : a.body, c.answer);
    EXPECT_EQ(stored(), c.config);
    EXPECT_EQ(targetKMS(), c.kms);
  }
}

// The configurations go into the row through store, past the checks of a save, so that the test
// endpoint meets settings that are broken or point nowhere. A round trip that was tried and failed
// answers 500, while a configuration from which no provider can be built answers 400.
TEST_F(KMSPage, TheRoundTripGoesThroughTheProviderInEffect) {
  test::FakeVault vault;
  // Written beside the console's own keys, where the relative id "master.key" in the stored row
  // leads.
  writeKey("master.key", kKeyHex);
  Browser b = browser("/admin/kms");
  struct Case {
    const char* name;
    std::string provider, endpoint, keyID;
    int status;
    std::string answer;
  };
  // Plain http is accepted for a loopback address, so port 1 there gets as far as a connection
  // that fails and answers 500. The same scheme with another host is turned down beforehand with
  // 400.
  const std::vector<Case> cases = {
      {"nothing configured", "off", "", "", 400, plain("kein KMS-Provider konfiguriert")},
      {"local key file", "local", "", "master.key", 303, "/admin/kms?test=ok"},
      {"local key file missing", "local", "", "absent.key", 500, plain("roundtrip fehlgeschlagen")},
      {"vault", "vault", vault.endpoint(), "pellomar", 303, "/admin/kms?test=ok"},
      {"vault unreachable", "vault", "http://127.0.0.1:1", "pellomar", 500, plain("roundtrip fehlgeschlagen")},
      {"vault over plain http elsewhere", "vault", "http://vault.example.com", "pellomar", 400,
       plain("provider fehlerhaft")},
  };
  ::setenv("VAULT_TOKEN", vault.options().token.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is rewritten for each case, so no case depends on the one before it, unlike in the
    // test of the save.
    store(c.provider, c.endpoint, c.keyID, 1);
    const Answer a = b.submit("/admin/kms/test", {});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.status == 303 ? a.location() : a.body, c.answer);
  }
}

// A round trip that fails must not say how: a refused connection, a peer
// that speaks another protocol and an HTTP server answering with an error
// would tell the operator which ports of the console's host are open. The
// console's log keeps the cause.
TEST_F(KMSPage, AFailedRoundTripReadsTheSameWhateverTheEndpointAnswered) {
  // Stands for the HTTP server that answers with an error: it accepts the connection and the
  // request, then replies 500.
  test::HTTPReceiver http;
  http.answer(500);
  // The test database is the peer that speaks another protocol: its port is open but gives no HTTP
  // answer. The check for null has to stop the test here, since building a std::string from a null
  // pointer is undefined.
  const char* pgPort = std::getenv("PELLOMAR_TEST_PG_PORT");
  ASSERT_NE(pgPort, nullptr);
  ::setenv("VAULT_TOKEN", "t0ken", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AK", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "SK", 1);
  Browser b = browser("/admin/kms");
  // Starts after the browser is set up, so that the lines counted at the end come from the
  // attempts below.
  platform::base::testing::LogCapture log;
  // A set, so equal answers fall together: two providers at three ports make six attempts, and a
  // single element must remain. Any attempt that reads differently would add a second one.
  std::set<std::string> answers;
  size_t tried = 0;
  for (const char* provider : {"vault", "aws"}) {
    // Port 1 refuses the connection, the second port belongs to the database, and the third is cut
    // from the receiver's URL as what follows the last colon.
    for (const std::string& port :
         {std::string("1"), std::string(pgPort), http.url().substr(http.url().rfind(':') + 1)}) {
      SCOPED_TRACE(std::string(provider) + " at " + port);
      store(provider, "http://127.0.0.1:" + port, "pellomar", 1);
      const Answer a = b.submit("/admin/kms/test", {});
      // The status goes in with the body, because a different code would tell the cases apart as
      // well as a different text.
      answers.insert(std::to_string(a.status) + " " + a.body);
      ++tried;
    }
  }
  EXPECT_EQ(answers, std::set<std::string>{"500 " + plain("roundtrip fehlgeschlagen")});
  size_t logged = 0;
  // The comparison yields 0 or 1, so the sum counts the matching lines. It must equal the number
  // of attempts: a cause that was not logged, or was logged twice, would make the two differ.
  for (const std::string& line : log.lines()) logged += line.find("[kms] roundtrip") != std::string::npos;
  EXPECT_EQ(logged, tried);
}

// The archive is named after the version that goes out and the answer after the one that comes in:
// at version 1 the old key moves to master.key.v1 and the redirect says rotate=2. Artifacts
// wrapped under the old version need that archive, so its content and mode are checked as well as
// the number.
TEST_F(KMSPage, RotationArchivesTheLocalKeyAndAdvancesTheVersion) {
  writeKey("master.key", kKeyHex);
  store("local", "", "master.key", 1);
  Browser b = browser("/admin/kms");
  Answer a = b.submit("/admin/kms/rotate", {});
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location(), "/admin/kms?rotate=2");
  EXPECT_EQ(stored(), "local||master.key|2|true");
  EXPECT_EQ(slurp(keyPath("master.key.v1")), std::string(kKeyHex) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(keyPath("master.key.v1").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string second = slurp(keyPath("master.key"));
  // The newline is part of the comparison so that the digits must differ, not just the line end.
  // The size then says 64 hex digits plus that newline, 65 bytes.
  EXPECT_NE(second, std::string(kKeyHex) + "\n");
  EXPECT_EQ(second.size(), 65u);
  // The new key wraps and unwraps: the test passes under version 2.
  EXPECT_EQ(b.submit("/admin/kms/test", {}).location(), "/admin/kms?test=ok");

  // The second rotation starts from a key that the first one made, so .v2 must hold exactly what
  // master.key held in between.
  a = b.submit("/admin/kms/rotate", {});
  EXPECT_EQ(a.location(), "/admin/kms?rotate=3");
  EXPECT_EQ(slurp(keyPath("master.key.v2")), second);

  // Other providers only advance the version.
  store("vault", "https://vault.example.com", "backups", 4);
  // The true in the row is left from the earlier rotations, since store does not reset it; what
  // shows this rotation is the step from 4 to 5.
  a = b.submit("/admin/kms/rotate", {});
  EXPECT_EQ(a.location(), "/admin/kms?rotate=5");
  EXPECT_EQ(stored(), "vault|https://vault.example.com|backups|5|true");
}

// Each case is refused before anything changes, which the row shows by staying at version 1 with
// no rotation time. A key id that cannot be used answers 400; one that is well placed but names no
// file answers 500.
TEST_F(KMSPage, RotationRefusesKeysItMustNotTouch) {
  writeKey("master.key", kKeyHex);
  Browser b = browser("/admin/kms");
  struct Case {
    const char* name;
    std::string keyID;
    int status;
    std::string body;
  };
  // The directory named here is the console's key directory and not its kms subdirectory as in a
  // save, because rotation must still reach keys that were stored beside the console's own.
  const std::vector<Case> cases = {
      {"no key id", "", 400, plain("key_id (Master-Key-Dateipfad) fehlt")},
      {"outside the key directory", scratch_ + "/master.key", 400,
       plain("key_id muss unterhalb von " + configDir_ + " liegen")},
      {"missing key file", "absent.key", 500, plain("rotation fehlgeschlagen")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store("local", "", c.keyID, 1);
    const Answer a = b.submit("/admin/kms/rotate", {});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(stored(), "local||" + c.keyID + "|1|false");
  }
  // None of the cases names this key. It lies in the directory so that a rotation falling back to
  // it would show up as an archive.
  EXPECT_FALSE(std::filesystem::exists(keyPath("master.key.v1")));
}

// The console's own keys share the key directory. Saved as the master key
// and rotated, the secret box key would be replaced by a random one, and
// every TOTP secret and stored credential sealed under it would be lost.
TEST_F(KMSPage, TheConsolesOwnKeysAreNoMasterKey) {
  // Asking for the secret box here, and for the CSRF key below, makes sure that both key files
  // exist: the links made further down need something to point at.
  auto box = core().secretBox();
  ASSERT_TRUE(box.ok()) << box.error().message();
  // Sealed before any attempt on the keys and opened at the very end, so it proves that the key in
  // the file is still the same one. Opening needs the same context string, "ctx".
  auto sealed = (*box)->Seal("totp secret", "ctx");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(core().csrfKey().ok());
  writeKey("audit-anchor.key", kKeyHex);
  writeKey("upgrade-signing.key", kKeyHex);
  writeKey("master.key", kKeyHex);
  Browser b = browser("/admin/kms");
  const std::string refused = plain("key_id darf keine Schluesseldatei der Konsole sein");
  // With no key id stored, none of the spellings below can pass as the key already in effect,
  // which a save accepts where it lies.
  store("off", "", "", 1);
  const std::string outside = plain("key_id muss unterhalb von " + newKeyDir() + " liegen");
  // Also creates the kms directory, which has to be there before the links are put into it.
  writeNewKey("master.key", kKeyHex);
  for (const char* name : {"secretbox.key", "csrf.key", "audit-anchor.key", "upgrade-signing.key"}) {
    // Spelled as the file beside them, it is outside the directory new
    // keys lie in; reached from inside it through a link, it is refused
    // as the console's key.
    const std::string link = newKeyPath(std::string("link-") + name);
    std::filesystem::create_symlink(keyPath(name), link);
    const std::string hard = newKeyPath(std::string("hard-") + name);
    // A hard link has no target to follow: its path truly lies in the directory for new keys. Only
    // a look at the file itself, not at its path, can tell that it is the console's key.
    std::filesystem::create_hard_link(keyPath(name), hard);
    // The first three name the console's file where it is and fail on the place. The last three
    // lie in the directory for new keys and must fail on the file. A relative id starts from that
    // directory, so "../secretbox.key" climbs back to the console's own.
    const std::pair<std::string, std::string> spellings[] = {
        {keyPath(name), outside}, {configDir_ + "/./" + name, outside},   {std::string("../") + name, outside},
        {link, refused},          {std::string("link-") + name, refused}, {hard, refused},
    };
    for (const auto& [keyID, answer] : spellings) {
      SCOPED_TRACE(keyID);
      const Answer a = b.submit("/admin/kms", form({{"provider", "local"}, {"key_id", keyID}}));
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, answer);
      EXPECT_EQ(stored(), "off|||1|false");
    }
  }

  // A key id stored before, or one from the settings, is not rotated
  // either: the key file stays as it is and the version does not move.
  for (const char* name : {"secretbox.key", "csrf.key", "audit-anchor.key", "upgrade-signing.key"}) {
    SCOPED_TRACE(name);
    // Read afresh for every name, so the comparison after the refused rotation is byte for byte.
    const std::string before = slurp(keyPath(name));
    store("local", "", name, 1);
    const Answer a = b.submit("/admin/kms/rotate", {});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, refused);
    EXPECT_EQ(slurp(keyPath(name)), before);
    EXPECT_FALSE(std::filesystem::exists(keyPath(std::string(name) + ".v1")));
    EXPECT_EQ(stored(), std::string("local||") + name + "|1|false");
  }
  // A console starting afresh still opens what was sealed before.
  auto fresh = auth::SecretBox::FromKeyFile(keyPath("secretbox.key"));
  // Read from the file by a new box: the one in the running core may still hold the key it loaded
  // and would open the text even after the file had been replaced.
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  auto opened = (*fresh)->Open(*sealed, "ctx");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "totp secret");

  // A key of its own is still taken.
  EXPECT_EQ(b.submit("/admin/kms", form({{"provider", "local"}, {"key_id", "master.key"}})).location(),
            "/admin/kms?success=saved");
  // A master.key lies in both directories. The full path in the row shows that a relative id newly
  // given on the page means the one in the kms directory.
  EXPECT_EQ(stored(), "local||" + newKeyPath("master.key") + "|1|false");
}

// A key stored before new keys had a directory of their own names a file
// beside the console's keys. Artifacts were wrapped under it, so it stays
// in effect: saved again, tested and rotated where it lies.
TEST_F(KMSPage, AKeyStoredBeforeStaysWhereItLies) {
  // No copy is written to the kms directory, so every step that works here must have used the file
  // beside the console's keys.
  writeKey("master.key", kKeyHex);
  store("local", "", "master.key", 1);
  Browser b = browser("/admin/kms");
  EXPECT_EQ(b.submit("/admin/kms", form({{"provider", "local"}, {"key_id", "master.key"}})).location(),
            "/admin/kms?success=saved");
  // The id stays relative as it was stored. The same input becomes a full path in the kms
  // directory when it is not the stored id, as the test above shows.
  EXPECT_EQ(stored(), "local||master.key|1|false");
  EXPECT_EQ(b.submit("/admin/kms/test", {}).location(), "/admin/kms?test=ok");
  EXPECT_EQ(b.submit("/admin/kms/rotate", {}).location(), "/admin/kms?rotate=2");
  EXPECT_EQ(slurp(keyPath("master.key.v1")), std::string(kKeyHex) + "\n");
  EXPECT_EQ(b.submit("/admin/kms/test", {}).location(), "/admin/kms?test=ok");
  // Another file beside the console's keys is not taken in its place.
  writeKey("other.key", kKeyHex);
  // The file exists and holds a valid key, so the refusal is about its place. The row below is the
  // one the rotation left, at version 2.
  const Answer a = b.submit("/admin/kms", form({{"provider", "local"}, {"key_id", keyPath("other.key")}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, plain("key_id muss unterhalb von " + newKeyDir() + " liegen"));
  EXPECT_EQ(stored(), "local||master.key|2|true");
}

// Makes the database step of a rotation fail and checks that the files end up as they began. If
// the new key stayed while the row kept version 1, artifacts wrapped under version 1 would be
// opened with the wrong key.
TEST_F(KMSPage, AVersionThatCannotBeStoredPutsTheOldKeyBack) {
  writeKey("master.key", kKeyHex);
  // Has to come before the trigger is created: this UPDATE names key_version too and would be
  // refused as well.
  store("local", "", "master.key", 1);
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE FUNCTION refuse_version() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'version refused'; END$$; "
                        "CREATE TRIGGER refuse_version BEFORE UPDATE OF key_version ON kms_config "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_version()")
                  .ok());
  Browser b = browser("/admin/kms");
  const Answer a = b.submit("/admin/kms/rotate", {});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, plain("konnte key_version nicht speichern"));
  EXPECT_EQ(stored(), "local||master.key|1|false");
  // The newline, which writeKey did not write, shows that the file was rewritten and the old key
  // put back, rather than never touched.
  EXPECT_EQ(slurp(keyPath("master.key")), std::string(kKeyHex) + "\n");
  EXPECT_FALSE(std::filesystem::exists(keyPath("master.key.v1")));
}

// A stored provider of off leaves the choice to the settings, so the rotation works on the local
// key they name.
TEST_F(KMSPage, RotationActsOnTheSettingsProviderWhenNoneIsStored) {
  config::Config c;
  c.KMS.Provider = "local";
  c.KMS.KeyID = "master.key";
  // Taken down from the user to the used: the routes point into the storage object, and that
  // object refers to the core. Replacing the core first would leave both pointing at one that is
  // gone.
  routes_ = nullptr;
  storage_.reset();
  core_ = makeCore(c);
  rebuild();
  writeKey("master.key", kKeyHex);
  Browser b = browser("/admin/kms");
  const Answer a = b.submit("/admin/kms/rotate", {});
  EXPECT_EQ(a.location(), "/admin/kms?rotate=2");
  EXPECT_EQ(slurp(keyPath("master.key.v1")), std::string(kKeyHex) + "\n");
  // The row takes the new version and the rotation time but not the provider or key id, which
  // remain a matter of the settings.
  EXPECT_EQ(stored(), "off|||2|true");
}

// post sends the form as given, without the token that submit adds. Provider off would be a valid
// save, so the 403 can only come from the missing token, and the row and the key file must be as
// before.
TEST_F(KMSPage, WithoutTheFormTokenNothingChanges) {
  writeKey("master.key", kKeyHex);
  store("local", "", "master.key", 1);
  Browser b = signedIn(routes_, admin);
  for (const char* path : {"/admin/kms", "/admin/kms/test", "/admin/kms/rotate"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(b.post(path, form({{"provider", "off"}})).status, 403);
  }
  EXPECT_EQ(stored(), "local||master.key|1|false");
  EXPECT_FALSE(std::filesystem::exists(keyPath("master.key.v1")));
}

// An encrypted backup whose sealer was never recorded is bound to the
// provider in effect when the provider changes, so it is still read with
// the provider that sealed it; one with a recorded sealer keeps it.
TEST_F(KMSPage, ChangingTheProviderBindsOlderArtifactsToTheOutgoingOne) {
  Browser b = browser("/admin/kms");
  activeTarget(b);
  // The page says what a change means before it is saved.
  EXPECT_TRUE(has(b.get("/admin/kms").body,
                  "Jedes verschlüsselte Backup wird mit dem Provider gelesen, der es "
                  "verschlüsselt hat"));
  writeNewKey("master.key", kKeyHex);
  // Stored as the full path, so that saving the relative "master.key" later comes to the same id
  // and counts as the same provider.
  store("local", "", newKeyPath("master.key"), 1);
  using platform::id::UUID;
  const UUID db = seed_database({.tenant = tenant, .name = "app"});
  // The fourth parameter fills both provider and endpoint, so a recorded sealer reads
  // "vault|vault" and a missing one "|". The insert is checked with EXPECT because ASSERT returns
  // without a value and cannot stand in a function that returns one.
  const auto backupWith = [&](const std::string& keyRef, const std::string& provider) {
    auto id = pool().query_value<UUID>(ctx(),
                                       "INSERT INTO backups (tenant_id, database_id, status, key_ref, kms_provider, "
                                       "kms_endpoint) VALUES ($1, $2, 'success', $3, $4, $4) RETURNING id",
                                       tenant, db, keyRef, provider);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : UUID();
  };
  // An empty key_ref marks the backup that was not encrypted. The variable plain hides the helper
  // of the same name for the rest of this test.
  const UUID unrecorded = backupWith("kms:v1", ""), recorded = backupWith("kms:v1", "vault"),
             plain = backupWith("", "");
  const auto sealer = [&](const UUID& id) {
    return value<std::string>("SELECT kms_provider || '|' || kms_endpoint FROM backups WHERE id = $1", id);
  };
  // The same provider saved again binds nothing.
  ASSERT_EQ(b.submit("/admin/kms", form({{"provider", "local"}, {"key_id", "master.key"}})).status, 303);
  EXPECT_EQ(sealer(unrecorded), "|");
  ASSERT_EQ(b.submit("/admin/kms", form({{"provider", "aws"}, {"endpoint", "eu-central-1"}, {"key_id", "k"}})).status,
            303);
  // Provider local with an empty endpoint, hence nothing after the bar.
  EXPECT_EQ(sealer(unrecorded), "local|");
  EXPECT_EQ(sealer(recorded), "vault|vault");
  EXPECT_EQ(sealer(plain), "|");
  // The outgoing provider is kept for what no row names (the console's
  // WAL, binlog and base-backup uploads), once.
  ASSERT_EQ(b.submit("/admin/kms", form({{"provider", "local"}, {"key_id", "master.key"}})).status, 303);
  ASSERT_EQ(b.submit("/admin/kms", form({{"provider", "aws"}, {"endpoint", "eu-central-1"}, {"key_id", "k"}})).status,
            303);
  // Three changes have gone by: from local to aws, back to local, and to aws again. They leave two
  // rows, because the local provider that goes out the second time is already recorded.
  EXPECT_EQ(text("SELECT string_agg(provider || '|' || endpoint || '|' || key_id, ',' ORDER BY id) "
                 "FROM kms_provider_history"),
            "local||" + newKeyPath("master.key") + ",aws|eu-central-1|k");
}

// The point-in-time archive is bound as the backups are: a WAL or binlog
// file and a base backup archived without a recorded sealer are bound to
// the outgoing provider, those with one keep it.
TEST_F(KMSPage, ChangingTheProviderBindsTheArchiveToTheOutgoingOne) {
  Browser b = browser("/admin/kms");
  activeTarget(b);
  b.get("/admin/kms");
  writeKey("master.key", kKeyHex);
  store("local", "", "master.key", 1);
  using platform::id::UUID;
  // Two databases, because WAL segments belong to a PostgreSQL database and binlog segments to a
  // MySQL one.
  const UUID pg = seed_database({.tenant = tenant, .name = "app"});
  const UUID my = seed_database({.tenant = tenant, .name = "shop", .engine = "mysql"});
  struct Table {
    // All four statements take the same four parameters so that one loop can run them. The
    // base-backup tables get no name, so theirs use $3 only in a condition that is true for every
    // name given; left out, PostgreSQL could not determine the type of that parameter.
    std::string name, insert;
    UUID db;
  };
  // Each insert takes the tenant, the database, a name and the sealer.
  const std::vector<Table> tables = {
      {"wal_segments",
       "INSERT INTO wal_segments (tenant_id, database_id, segment_name, storage_key, kms_provider, kms_endpoint) "
       "VALUES ($1, $2, $3, $3, $4, $4) RETURNING id",
       pg},
      {"pitr_basebackups",
       "INSERT INTO pitr_basebackups (tenant_id, database_id, status, kms_provider, kms_endpoint) "
       "SELECT $1, $2, 'uploaded', $4, $4 WHERE $3 <> '' RETURNING id",
       pg},
      {"mysql_binlog_segments",
       "INSERT INTO mysql_binlog_segments (tenant_id, database_id, binlog_file, storage_key, kms_provider, "
       "kms_endpoint) VALUES ($1, $2, $3, $3, $4, $4) RETURNING id",
       my},
      {"mysql_pitr_basebackups",
       "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, kms_provider, kms_endpoint) "
       "SELECT $1, $2, 'uploaded', $4, $4 WHERE $3 <> '' RETURNING id",
       my},
  };
  struct Row {
    // Points into the vector above, which is const and therefore never moves its elements while
    // the rows are in use.
    const Table* table;
    UUID id;
    std::string want;
  };
  std::vector<Row> rows;
  for (const Table& t : tables) {
    // Each table gets one row without a sealer, to be bound as "local|", and one sealed by vault,
    // to stay as it is. The names differ so that the two are distinct segments.
    for (const auto& [name, sealer, want] : {std::tuple{"000000010000000000000001", "", "local|"},
                                             std::tuple{"000000010000000000000002", "vault", "vault|vault"}}) {
      auto id = pool().query_value<UUID>(ctx(), t.insert, tenant, t.db, std::string(name), std::string(sealer));
      ASSERT_TRUE(id.ok()) << t.name << ": " << id.error().message();
      rows.push_back({&t, *id, want});
    }
  }
  ASSERT_EQ(b.submit("/admin/kms", form({{"provider", "aws"}, {"endpoint", "eu-central-1"}, {"key_id", "k"}})).status,
            303);
  // A table name cannot be a query parameter, so it is joined into the text; the names come from
  // the fixed list above.
  for (const Row& r : rows) {
    EXPECT_EQ(
        value<std::string>("SELECT kms_provider || '|' || kms_endpoint FROM " + r.table->name + " WHERE id = $1", r.id),
        r.want)
        << r.table->name;
  }
}

}  // namespace
}  // namespace pellomar::api
