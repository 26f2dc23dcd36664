/*
 * Checks the gate, the throwaway names and the decoded dump path with fixed times, so no test
 * waits or reads a clock. The gate's state lasts for the whole process, so the database names used
 * here must not be shared with other tests.
 */
#include "cmd/agent/verify/verify_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pellomar::agent::verify {
namespace {

TimePoint at(int64_t nanos) { return TimePoint(std::chrono::nanoseconds(nanos)); }

TEST(VerifyGate, OncePerDatabaseIn20Hours) {
  const TimePoint t0 = at(1700000000123456789);
  EXPECT_TRUE(tryAcquireVerify("gate_a", t0));
  EXPECT_FALSE(tryAcquireVerify("gate_a", t0 + base::kHour * 19));
  EXPECT_TRUE(tryAcquireVerify("gate_b", t0 + base::kHour * 19));
  EXPECT_TRUE(tryAcquireVerify("gate_a", t0 + base::kHour * 20));
  // A requested restore test passes the gate and restarts it.
  EXPECT_TRUE(tryAcquireVerify("gate_a", t0 + base::kHour * 21, true));
  // Hour 40 is 20 hours after the pass at hour 20 but only 19 after the requested one at hour 21,
  // so the refusal shows that the request restarted the interval.
  EXPECT_FALSE(tryAcquireVerify("gate_a", t0 + base::kHour * 40));

  // The drill claim is independent of the interval that has just refused the same database.
  EXPECT_TRUE(tryAcquireVerifyDrill("gate_a"));
  EXPECT_FALSE(tryAcquireVerifyDrill("gate_a"));
  releaseVerifyDrill("gate_a");
  EXPECT_TRUE(tryAcquireVerifyDrill("gate_a"));
  releaseVerifyDrill("gate_a");
}

TEST(VerifyTargetName, Table) {
  const TimePoint t = at(1700000000123456789);
  const std::pair<std::string, std::string> cases[] = {
      {"shop-db", "verify_shop_db_1700000000123456789"},
      {"a b.c", "verify_a_b_c_1700000000123456789"},
      {"caf\xc3\xa9", "verify_caf__1700000000123456789"},
      {std::string(60, 'x'), "verify_" + std::string(36, 'x') + "_1700000000123456789"},
      {"", "verify__1700000000123456789"},
  };
  for (const auto& [db, want] : cases) {
    const std::string got = verifyTargetName(db, t);
    EXPECT_EQ(got, want) << db;
    EXPECT_LE(got.size(), 63u);
    EXPECT_TRUE(isVerifyTargetName(got)) << got;
  }
  // In order: a line feed in the middle, no "_" after "verify", 18 digits instead of 19, a middle
  // of 37 bytes, and "-" before the time.
  for (const std::string& bad : std::vector<std::string>{
           "verify_x\nkeep_1700000000123456789", "verifyx_1700000000123456789", "verify_a_170000000012345678",
           "verify_" + std::string(37, 'a') + "_1700000000123456789", "verify_a-1700000000123456789"}) {
    EXPECT_FALSE(isVerifyTargetName(bad)) << bad;
  }
}

// The last case has no extension, so ".verify" goes at the end despite the dot in the directory
// name.
TEST(VerifyDecPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/w/app.sql.zst", "/w/app.verify.sql.zst"}, {"/w/app.sql.gz", "/w/app.verify.sql.gz"},
      {"/w/app.dump", "/w/app.verify.dump"},       {"/w/app.sql", "/w/app.verify.sql"},
      {"/w/app.tar", "/w/app.verify.tar"},         {"/w.d/app", "/w.d/app.verify"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(verifyDecPath(in), want) << in;
}

}  // namespace
}  // namespace pellomar::agent::verify
