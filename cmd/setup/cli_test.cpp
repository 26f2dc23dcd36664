// The command-line mode end to end: the built program against a fresh
// database, as an operator runs it.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>

#include "cmd/setup/tool_testing.hpp"
#include "internal/platform/pg/pool.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::setupcmd::testing {
namespace {

// Gives each test its own database and temporary directory, so marks and accounts from one test
// cannot make a setup step skip in another.
class SetupCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = test::TestDatabase::create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    // The line end is deliberate: the first test later checks that the stored hash is of the
    // password without it.
    writeFile(dir_ / "pw", "geheim-123\n");
  }

  // Mixes one and two dashes, and values after "=" and as separate arguments, so a plain run
  // covers these forms as well. Keep the order: the failure test replaces element 6, the storage
  // path, and the last element, the config path.
  std::vector<std::string> args(const std::string& email = "Admin@Example.org") const {
    return {"-mode",
            "cli",
            "-db-url=" + db_->url(),
            "-admin-email=" + email,
            "-admin-password-file=" + (dir_ / "pw"),
            "--storage-path",
            store(),
            "-config=" + config()};
  }
  // Neither this directory nor the one for the config file is made by the fixture; the tool has to
  // create both with their parents.
  std::string store() const { return dir_ / "var/backups"; }
  std::string config() const { return dir_ / "etc/pellomar-console/console.env"; }

  // Reads a single value. A failed query marks the test as failed and yields T{}, so the remaining
  // checks still run and report.
  template <class T>
  T value(std::string_view sql) {
    auto v = db_->pool().query_value<T>(ctx_, sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }

  // The log lines without the warning about a missing service account,
  // which depends on the machine.
  static std::vector<std::string> progress(const ToolRun& r) {
    std::vector<std::string> out;
    for (auto& l : r.lines()) {
      if (l.rfind("[setup] WARNUNG: Benutzer \"pellomar-console\" nicht gefunden", 0) == 0) continue;
      // Free space differs from machine to machine: "frei: 51234 MB" becomes "frei: N MB", which
      // lets whole logs be compared.
      out.push_back(std::regex_replace(l, std::regex(R"(frei: \d+ MB)"), "frei: N MB"));
    }
    return out;
  }

  std::unique_ptr<test::TestDatabase> db_;
  TempDir dir_;
  Context ctx_ = Context::background();
};

// The first run is checked in its log, its rows and its files. The second run then has to leave
// accounts, tenant and storage target as they were.
TEST_F(SetupCLI, FreshDatabaseThenSecondRunSkips) {
  auto first = runTool(args());
  ASSERT_EQ(first.code, 0) << first.err;
  // Checked on the raw stream, because the lines compared through progress no longer carry the
  // date and time.
  for (const auto& line : splitLines(first.err)) {
    EXPECT_TRUE(std::regex_search(line, logPrefix())) << "no date and time: " << line;
  }
  EXPECT_EQ(progress(first), (std::vector<std::string>{
                                 "[setup] === Pellomar Viredevuru Setup (CLI) ===",
                                 "[setup] Schritt 1/4: Migrationen ausfuehren ...",
                                 "[setup] Migrationen abgeschlossen.",
                                 "[setup] Schritt 2/4: Admin erstellen (admin@example.org) ...",
                                 "[setup] Admin erstellt.",
                                 "[setup] Schritt 3/4: Storage-Preflight (" + store() + ") ...",
                                 "[setup] Storage OK (frei: N MB)",
                                 "[setup] Config geschrieben: " + config(),
                                 "[setup] === Setup abgeschlossen ===",
                                 "[setup] Config: " + config(),
                                 "[setup] Starten: systemctl start pellomar-console",
                             }));
  EXPECT_EQ(first.err.find("geheim-123"), std::string::npos) << "the password reached the log";

  // Schema, tenant, owner, storage target, marks.
  EXPECT_EQ(value<int64_t>("SELECT version FROM schema_migrations WHERE not dirty"), 247);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM tenants"), 1);
  // The empty field after the address is the tenant's password_hash: the login password is stored
  // with the user, not here. The address is lowered while the name keeps the letter case as typed.
  EXPECT_EQ(value<std::string>("SELECT email || '|' || password_hash || '|' || name || '|' || tier || '|' || "
                               "max_databases || '|' || max_storage_bytes FROM tenants"),
            "admin@example.org||Admin@Example.org|enterprise|0|0");
  // The key differs for each installation, so only the shape is checked: 64 lower-case hex digits
  // and a prefix of 8 characters.
  EXPECT_TRUE(value<bool>("SELECT api_key_hash ~ '^[0-9a-f]{64}$' AND length(api_key_prefix) = 8 FROM tenants"));
  // The joins tie user, membership and tenant together; a membership pointing at another tenant
  // would give no row and fail.
  EXPECT_EQ(value<std::string>("SELECT u.email || '|' || u.display_name || '|' || u.is_active || '|' || m.role "
                               "FROM users u JOIN memberships m ON m.user_id = u.id AND m.tenant_id = u.tenant_id "
                               "JOIN tenants t ON t.id = u.tenant_id"),
            "admin@example.org|Admin@Example.org|true|owner");
  const std::string hash = value<std::string>("SELECT password_hash FROM users");
  // The prefix of a bcrypt hash with cost 10, that is 2^10 = 1024 rounds. An assertion, since the
  // check below uses the hash as its setting.
  ASSERT_EQ(hash.rfind("$2b$10$", 0), 0u) << hash;
  {
    crypt_data cd;
    std::memset(&cd, 0, sizeof cd);
    // crypt_rn reads method, cost and salt from the stored hash, so the same password must give
    // exactly the same string. The structure is zeroed beforehand, as its first use requires.
    const char* again = crypt_rn("geheim-123", hash.c_str(), &cd, sizeof cd);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), hash) << "the stored hash is not of the password without its line end";
  }
  // Joined with || a single NULL column would turn the whole string into NULL, so this also proves
  // that every column read is filled. The empty field near the end is preflight_error.
  EXPECT_EQ(
      value<std::string>("SELECT kind || '|' || path || '|' || active || '|' || status || '|' || "
                         "config::text || '|' || last_preflight_ok || '|' || preflight_error || '|' || "
                         "(last_preflight_at IS NOT NULL) || '|' || (tenant_id = (SELECT id FROM tenants)) "
                         "FROM storage_targets"),
      "local|" + store() + "|true|preflight_ok|{\"kind\": \"local\", \"path\": \"" + store() + "\"}|true||true|true");
  EXPECT_TRUE(
      value<bool>("SELECT completed_at IS NOT NULL AND admin_created_at IS NOT NULL AND "
                  "storage_verified_at IS NOT NULL FROM setup_state WHERE id = 1"));

  // The storage directory and the configuration file.
  EXPECT_EQ(fileMode(store()) & 0777, 0750 & ~0022 & 0777);
  // The file holds the database URL and the JWT secret, so others get no access.
  EXPECT_EQ(fileMode(config()), 0640);
  const auto lines = splitLines(slurp(config()));
  // The checks below address lines by index, so the count must hold before they read.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "# /etc/pellomar-console/console.env");
  EXPECT_EQ(lines[5], "PORT=8080");
  EXPECT_EQ(lines[6], "LISTEN_ADDR=127.0.0.1:8080");
  EXPECT_EQ(lines[7], "BASE_URL=http://localhost:8080");
  EXPECT_EQ(lines[10], "DATABASE_URL=" + db_->url());
  // The secret is random; its length of 72 and its characters are all that can be checked.
  EXPECT_TRUE(std::regex_match(lines[13], std::regex("JWT_SECRET=[0-9a-f-]{72}"))) << lines[13];
  EXPECT_EQ(lines[14], "SESSION_TTL_HOURS=72");
  EXPECT_EQ(lines[17], "STORAGE_TYPE=local");
  EXPECT_EQ(lines[18], "STORAGE_BASE_PATH=" + store());
  EXPECT_EQ(lines[22], "METRICS_ADDR=127.0.0.1:9199");

  // Second run: both steps skipped, nothing changed but the file's secret
  // and the completion time.
  const std::string before = value<std::string>(
      "SELECT (SELECT string_agg(id || email || password_hash, ',') FROM users) || "
      "(SELECT string_agg(id::text, ',') FROM tenants) || "
      "(SELECT string_agg(tenant_id || path || updated_at::text || last_preflight_at::text, ',') FROM storage_targets) "
      "|| "
      "(SELECT admin_created_at::text || storage_verified_at::text FROM setup_state)");
  // Kept out of the snapshot above because this is the one mark that the second run must move.
  const std::string completed1 = value<std::string>("SELECT completed_at::text FROM setup_state");
  // With another password in the file, an unchanged hash proves that the admin step was really
  // skipped and not repeated with the same result.
  writeFile(dir_ / "pw", "ein-anderes-passwort");
  auto second = runTool(args());
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(progress(second), (std::vector<std::string>{
                                  "[setup] === Pellomar Viredevuru Setup (CLI) ===",
                                  "[setup] Schritt 1/4: Migrationen ausfuehren ...",
                                  "[setup] Migrationen abgeschlossen.",
                                  "[setup] Schritt 2/4: Admin bereits erstellt — übersprungen.",
                                  "[setup] Schritt 3/4: Storage bereits verifiziert — übersprungen.",
                                  "[setup] Config geschrieben: " + config(),
                                  "[setup] === Setup abgeschlossen ===",
                                  "[setup] Config: " + config(),
                                  "[setup] Starten: systemctl start pellomar-console",
                              }));
  // The snapshot includes updated_at and last_preflight_at, so even a rewrite with equal values
  // would show up here.
  EXPECT_EQ(value<std::string>(
                "SELECT (SELECT string_agg(id || email || password_hash, ',') FROM users) || "
                "(SELECT string_agg(id::text, ',') FROM tenants) || "
                "(SELECT string_agg(tenant_id || path || updated_at::text || last_preflight_at::text, ',') FROM "
                "storage_targets) || "
                "(SELECT admin_created_at::text || storage_verified_at::text FROM setup_state)"),
            before);
  // The file is written and the setup completed again on each run, even when both steps before it
  // are skipped.
  EXPECT_NE(value<std::string>("SELECT completed_at::text FROM setup_state"), completed1);
  const auto lines2 = splitLines(slurp(config()));
  ASSERT_EQ(lines2.size(), 23u);
  EXPECT_NE(lines2[13], lines[13]) << "the secret is made anew for every write";
  EXPECT_EQ(fileMode(config()), 0640);
}

TEST_F(SetupCLI, ExistingAddressIsReportedAndKeepsItsPassword) {
  // An operator account made earlier, with another letter case.
  auto first = runTool({"-mode", "cli", "-db-url=" + db_->url(), "-admin-email=ops@example.org",
                        "-admin-password=erstes-passwort", "-storage-path=" + store(), "-config=" + config()});
  ASSERT_EQ(first.code, 0) << first.err;
  // Clearing admin_created_at makes the next run enter the admin step again. The upper-case
  // address makes it differ from the one the tool looks for in everything but its letters.
  ASSERT_TRUE(db_->pool()
                  .exec(ctx_,
                        "UPDATE setup_state SET admin_created_at = NULL, completed_at = NULL;"
                        "UPDATE users SET email = 'OPS@example.org'")
                  .ok());
  const std::string hash = value<std::string>("SELECT password_hash FROM users");

  // The password comes from the environment this time.
  auto again = runTool({"-mode", "cli", "-db-url=" + db_->url(), "-admin-email=Ops@Example.org",
                        "-storage-path=" + store(), "-config=" + config()},
                       toolEnv({"PELLOMAR_ADMIN_PASSWORD=zweites-passwort"}));
  ASSERT_EQ(again.code, 0) << again.err;
  const auto lines = progress(again);
  // Three spellings meet here: OPS@ is stored, Ops@ is given and ops@ is logged. The account is
  // found only if the comparison ignores case.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[setup] Admin ops@example.org existiert bereits — Passwort unverändert."),
      lines.end())
      << again.err;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "[setup] Admin erstellt."), lines.end());
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM users"), 1);
  // The second password must not replace the first one, or a repeated setup would lock out the
  // existing owner.
  EXPECT_EQ(value<std::string>("SELECT password_hash FROM users"), hash);
  // The mark is set for a found account too, so a later run can skip the step.
  EXPECT_TRUE(value<bool>("SELECT admin_created_at IS NOT NULL FROM setup_state"));
}

// Three runs against one database: the first stops at the storage step, the second at the config
// file, and the third finishes from the marks they left.
TEST_F(SetupCLI, FailuresStopTheRunAndTheNextRunContinues) {
  // The storage path lies below a regular file: it cannot be created.
  writeFile(dir_ / "afile", "x");
  std::vector<std::string> a = args();
  // Element 6 is the value after "--storage-path".
  a[6] = dir_ / "afile/backups";
  auto failed = runTool(a);
  EXPECT_EQ(failed.code, 1);
  const auto lines = failed.lines();
  ASSERT_FALSE(lines.empty());
  // The message names afile and not afile/backups, because creating the parents already fails
  // there. Only the beginning is compared, as the system's own error text follows.
  EXPECT_EQ(lines.back().rfind("Setup: storage-pfad: mkdir " + (dir_ / "afile") + ": ", 0), 0u) << failed.err;
  // The finished admin step keeps its mark although the run failed; the two later marks are still
  // empty.
  EXPECT_TRUE(
      value<bool>("SELECT admin_created_at IS NOT NULL AND storage_verified_at IS NULL AND "
                  "completed_at IS NULL FROM setup_state"));
  // A mode of -1 stands for a missing file: the config must not be written when the storage step
  // failed.
  EXPECT_EQ(fileMode(config()), -1);

  // A configuration file that cannot be written fails the run and leaves
  // the installation incomplete.
  a = args();
  a.back() = "-config=" + (dir_ / "afile/console.env");
  auto noConfig = runTool(a);
  EXPECT_EQ(noConfig.code, 1);
  ASSERT_FALSE(noConfig.lines().empty());
  EXPECT_EQ(noConfig.lines().back().rfind("Setup: config-datei: create config dir: mkdir " + (dir_ / "afile"), 0), 0u)
      << noConfig.err;
  // This run verified the storage and then failed, which shows that completed_at waits for the
  // config file.
  EXPECT_TRUE(value<bool>("SELECT storage_verified_at IS NOT NULL AND completed_at IS NULL FROM setup_state"));

  auto ok = runTool(args());
  ASSERT_EQ(ok.code, 0) << ok.err;
  const auto okLines = progress(ok);
  // Index 0 is the title and 1 and 2 belong to the migrations, so the skipped steps stand at 3 and
  // 4.
  EXPECT_EQ(okLines[3], "[setup] Schritt 2/4: Admin bereits erstellt — übersprungen.");
  EXPECT_EQ(okLines[4], "[setup] Schritt 3/4: Storage bereits verifiziert — übersprungen.");
  EXPECT_TRUE(value<bool>("SELECT completed_at IS NOT NULL FROM setup_state"));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM users"), 1);
}

// In UTF-8 the password is 4 characters but 8 bytes long, so a length rule that counted characters
// would see half the length.
TEST_F(SetupCLI, PasswordLengthCountsBytes) {
  // Four two-byte characters are eight bytes: accepted.
  auto r = runTool({"-mode", "cli", "-db-url=" + db_->url(), "-admin-email=a@example.org", "-admin-password=äöüß",
                    "-storage-path=" + store(), "-config=" + config()});
  EXPECT_EQ(r.code, 0) << r.err;
  // An exit code of 0 alone would not show that the account was made.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM users WHERE email = 'a@example.org'"), 1);
}

}  // namespace
}  // namespace pellomar::setupcmd::testing
