// Restores into a new database: the target-name rule and the failures that
// come before anything is downloaded or created.
#include "cmd/agent/verify/restore_to_db.hpp"

#include <gtest/gtest.h>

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
  auto failed = claimRestoreToDB(*a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "claim restore-to-db: HTTP 503");
  auto none = claimRestoreToDB(*a);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(claimRestoreToDB(*a).ok());
  // The claim without an answer is asked again; an answered one's token
  // is not sent again.
  EXPECT_EQ(link::testing::claimTokenPattern(console), "A A B");
}

// A job's run against the state of its context when the run ended: a
// cancel that came once the target was restored and recorded keeps the
// success (the target stays, so the report must say so); one that came
// before ends the job cancelled.
TEST(RestoreToDBOutcome, ACancelAfterTheRestoreSucceededKeepsTheSuccess) {
  auto a = link::testing::testAgent("http://127.0.0.1:9");
  const restoreToDBResult restored{true, "", 2, 12};
  const restoreToDBResult broken{false, "restore failed: server closed the connection", 0, 0};
  struct Case {
    const char* name;
    bool cancelled;
    restoreToDBResult run, want;
  };
  const Case cases[] = {
      {"restored, then cancelled", true, restored, restored},
      {"failed, then cancelled", true, broken, {false, "cancelled by server", 0, 0}},
      {"restored", false, restored, restored},
      {"failed", false, broken, broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [job, cancel] = Context::background().with_cancel();
    if (c.cancelled) cancel.cancel();
    const restoreToDBResult r = restoreToDBOutcome(*a, job, "j", c.run);
    EXPECT_EQ(r.success, c.want.success);
    EXPECT_EQ(r.error, c.want.error);
    EXPECT_EQ(r.tableCount, c.want.tableCount);
    EXPECT_EQ(r.totalRows, c.want.totalRows);
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
