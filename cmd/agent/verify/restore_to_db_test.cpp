// Restores into a new database: the target-name rule and the failures that
// come before anything is downloaded or created.
#include "cmd/agent/verify/restore_to_db.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/agent/link/console_testing.hpp"

namespace pellomar::agent::verify {
namespace {

TEST(ValidateRestoreToDBTarget, TheRuleInItsOrder) {
  const std::string invalid = "is not a valid SQL identifier (must match [a-zA-Z_][a-zA-Z0-9_$]{0,62})";
  struct Case {
    std::string target;
    std::string source;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(63, 'a'), "orders", ""},
      {std::string(64, 'a'), "orders", "target_name \"" + std::string(64, 'a') + "\" " + invalid},
      {"_copy$1", "orders", ""},
      {"$copy", "orders", "target_name \"$copy\" " + invalid},
      {"1copy", "orders", "target_name \"1copy\" " + invalid},
      {" copy", "orders", "target_name \" copy\" " + invalid},
      {"copy ", "orders", "target_name \"copy \" " + invalid},
      {"copy\n", "orders", "target_name \"copy\\n\" " + invalid},
      {"", "orders", "target_name is empty"},
      {"VERIFY_x", "orders", "target_name \"VERIFY_x\" must not start with verify_ (reserved for throwaway databases)"},
      {"Orders", "orders", "target_name \"Orders\" must differ from source database \"orders\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status st = validateRestoreToDBTarget(c.target, c.source);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
  }
}

TEST(ExecuteRestoreToDB, ClaimFaultsFailBeforeAnythingIsFetched) {
  // No console listens here: a request would fail with another text.
  auto a = link::testing::testAgent("http://127.0.0.1:9");
  struct Case {
    const char* name;
    restoreToDBClaim claim;
    std::string error;
  };
  const Case cases[] = {
      {"same name",
       {"j", {}, "orders", "postgresql", "Orders", "b"},
       "validation: target_name \"Orders\" must differ from source database \"orders\""},
      {"engine", {"j", {}, "orders", " Oracle ", "copy", "b"}, "unsupported engine \" Oracle \""},
      {"no backup",
       {"j", {}, "orders", "PostgreSQL ", "copy", std::nullopt},
       "download backup: no backup_id in claim — cannot restore without a backup"},
      {"no backup on MariaDB",
       {"j", {}, "orders", "MariaDB", "copy", ""},
       "download backup: no backup_id in claim — cannot restore without a backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const restoreToDBResult r = executeRestoreToDB(*a, Context::background(), c.claim);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.tableCount, 0);
    EXPECT_EQ(r.totalRows, 0);
  }
}

// A claim the console may have answered without the answer arriving is
// asked again with the same token, which hands out the same job; an answer
// settles the token, and the next claim has a fresh one.
TEST(ClaimRestoreToDB, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  link::testing::ScriptedConsole console({{503, ""}, {204, ""}, {204, ""}});
  auto a = link::testing::testAgent(console.url());
  const auto tokens = [&] {
    std::vector<std::string> out;
    for (const auto& r : console.received()) {
      const auto doc = nlohmann::json::parse(r.body, nullptr, false);
      out.push_back(doc.is_object() ? doc.value("claim_token", std::string()) : "(" + r.body + ")");
    }
    return out;
  };
  auto failed = claimRestoreToDB(*a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "claim restore-to-db: HTTP 503");
  auto none = claimRestoreToDB(*a);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(claimRestoreToDB(*a).ok());
  const std::vector<std::string> sent = tokens();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 32u) << sent[0];
  EXPECT_EQ(sent[1], sent[0]) << "the claim without an answer is asked again";
  EXPECT_NE(sent[2], sent[1]) << "an answered claim's token is not sent again";
  EXPECT_EQ(sent[2].size(), 32u) << sent[2];
}

}  // namespace
}  // namespace pellomar::agent::verify
