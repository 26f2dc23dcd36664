#include "cmd/agent/verify/restore_verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/proofs.hpp"

namespace pellomar::agent::verify {
namespace {

TEST(ClassifyPostgresRestoreCompatibilityWarning, ToleratesExactlyTheOneUnknownSetting) {
  const std::string err =
      "pg_restore: error: could not execute query: ERROR:  unrecognized configuration parameter "
      "\"transaction_timeout\"\n";
  const std::string cmd = "Command was: SET transaction_timeout = 0;\n";
  const std::string toc = "pg_restore: while PROCESSING TOC:\npg_restore: from TOC entry 1; 0 0 ENCODING\n";
  const std::string one = "pg_restore: warning: errors ignored on restore: 1\n";
  struct Case {
    std::string name;
    std::string output;
    bool tolerated;
  };
  const Case cases[] = {
      {"the known failure", toc + err + cmd + "\n" + one, true},
      {"in another order with blanks", "  " + one + err + "  " + cmd, true},
      {"two ignored errors", toc + err + cmd + "pg_restore: warning: errors ignored on restore: 2\n", false},
      {"the error twice", err + err + cmd + one, false},
      {"another command", err + "Command was: SET lock_timeout = 0;\n" + one, false},
      {"the command twice", err + cmd + cmd + one, false},
      {"another line", err + cmd + one + "pg_restore: error: relation \"x\" does not exist\n", false},
      {"no command line", err + one, false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    auto got = classifyPostgresRestoreCompatibilityWarning(c.output);
    EXPECT_EQ(got.has_value(), c.tolerated) << c.name;
    if (got) {
      EXPECT_EQ(*got,
                "pg_restore compatibility warning ignored: unrecognized configuration parameter "
                "\"transaction_timeout\"");
    }
  }
}

TEST(RestoreTestReport, KeysOnlyWhenDetermined) {
  verifyResult pg;
  pg.ok = true;
  pg.details.ObjectCountOK = true;
  pg.details.RowCountOK = true;
  pg.details.SourceTableCount = 3;
  pg.details.RestoredTableCount = 3;
  const std::string report = "0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59", backup = "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
  auto j = nlohmann::json::parse(restoreTestReport(pg, {"app", "postgres", std::nullopt}, backup, 1500, report));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"report_id":"0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59","success":true,
      "duration_ms":1500,"error":"","database_name":"app","backup_id":"5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f",
      "object_count_ok":true,"row_count_ok":true,"source_table_count":3,"restored_table_count":3})"));
  // The console's decoder reads it back whole.
  auto decoded =
      wire::decodeRestoreTestReport(restoreTestReport(pg, {"app", "postgres", std::nullopt}, backup, 1500, report));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->report_id, report);
  EXPECT_EQ(decoded->checks.row_count_ok, std::optional<bool>(true));
  EXPECT_FALSE(decoded->checks.dump_complete_ok.has_value());

  verifyResult noKey;
  noKey.message = "encryption key not configured; cannot verify stored (encrypted) backup";
  j = nlohmann::json::parse(restoreTestReport(noKey, {"shop", "mariadb", std::nullopt}, "", 2, report));
  EXPECT_EQ(
      j, nlohmann::json::parse(R"({"report_id":"0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59","success":false,"duration_ms":2,
      "error":"encryption key not configured; cannot verify stored (encrypted) backup","database_name":"shop"})"));
}

TEST(DecryptToTemp, WholePlaintextOrANamedFailure) {
  link::testing::ScratchDir dir;
  auto a = link::testing::testAgent("http://127.0.0.1:9");
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  a->encryption = std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, key, crypto::StreamVersion::V3);
  std::string plain;
  for (int i = 0; i < 200000; ++i) plain += std::to_string(i) + "\n";
  platform::io::StringWriter sealed;
  {
    auto w = a->encryption->newEncryptWriter(sealed);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE((*w)->write(plain).ok());
    ASSERT_TRUE((*w)->close().ok());
  }
  const std::string enc = dir.write("a.enc", sealed.str());
  const std::string out = dir.path() + "/a.sql";
  ASSERT_TRUE(decryptToTemp(*a, enc, out).ok());
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), plain);

  std::string cut = sealed.str();
  cut.resize(cut.size() - 10);
  const std::pair<std::string, std::string> failures[] = {
      {dir.path() + "/missing.enc", "open encrypted temp: "},
      {dir.write("junk.enc", "not a stream at all, long enough to be read as one"), "new decrypt reader: "},
      {dir.write("cut.enc", cut), "decrypt copy: "},
  };
  for (const auto& [path, want] : failures) {
    const Status st = decryptToTemp(*a, path, dir.path() + "/x.sql");
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  }
  // The input is left as it was.
  std::ifstream again(enc, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), sealed.str());
}

}  // namespace
}  // namespace pellomar::agent::verify

namespace pellomar::agent::verify {
namespace {

// The parallel jobs in force above 1 decide, else the host's cores; a
// restore takes at most 8, a verification on the production server 2.
TEST(RestoreJobs, FollowTheJobsInForceOrTheCoresWithinTheirBounds) {
  const int cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  struct Case {
    const char* name;
    int64_t backupWorkers;
    bool localSet;
    std::optional<int64_t> consoleJobs;
    int restore, verification;
  };
  const Case cases[] = {
      {"local workers", 3, true, std::nullopt, 3, 2},
      {"more than the bound", 20, true, std::nullopt, kRestoreJobsLimit, kVerificationJobsLimit},
      {"the console's parallel jobs", 1, false, 5, 5, 2},
      {"nothing above 1: the cores", 1, false, std::nullopt, std::min(cores, kRestoreJobsLimit),
       std::min(cores, kVerificationJobsLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = link::testing::testAgent("http://127.0.0.1:9");
    a->cfg.BackupWorkers = c.backupWorkers;
    a->localBackupWorkersSet = c.localSet;
    a->consoleConfig = std::make_shared<link::consoleConfigStore>();
    if (c.consoleJobs) {
      link::consoleConfig cfg;
      cfg.parallel_jobs = *c.consoleJobs;
      a->consoleConfig->apply(cfg);
    }
    EXPECT_EQ(restoreJobs(*a, restorePurpose::restore), c.restore);
    EXPECT_EQ(restoreJobs(*a, restorePurpose::verification), c.verification);
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
