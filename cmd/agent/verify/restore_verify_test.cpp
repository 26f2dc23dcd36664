#include "cmd/agent/verify/restore_verify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace pellomar::agent::verify
