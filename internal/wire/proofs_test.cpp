/*
 * Checks that report bodies decode to the expected values, and that what was decoded survives
 * being encoded and decoded again. The shared helper turns a value into text, which the tests feed
 * back to the decoder or compare with a literal. Bad bodies must give an error, not a partly
 * filled value.
 */
#include "internal/wire/proofs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellomar::wire {
namespace {

// Works for both report types because overload resolution picks the writeJSON that matches T.
template <class T>
std::string encoded(const T& v) {
  platform::json::Writer w;
  writeJSON(w, v);
  return w.take();
}

TEST(RestoreTestReport, DecodesUUIDFormsFlagsAndAbsentValues) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    restoreTestReport want;
  };
  const std::string id = "0b7c7e0e-2a4b-4c1d-9a51-7f6c0e6b1a20";
  restoreTestReport bare;
  bare.database_name = "app";
  // The false flag and the zero count are deliberate: they must come back as present values,
  // distinct from the absent ones in `bare`.
  restoreTestReport full;
  full.report_id = id;
  full.backup_id = id;
  full.success = true;
  full.duration_ms = 1200;
  full.error = "";
  full.database_name = "app";
  full.checks.row_count_ok = false;
  full.checks.dump_complete_ok = true;
  full.source_table_count = 3;
  full.restored_table_count = 0;
  // The two odd UUID spellings in the full case must both read back as `id`. The last body is 2^20
  // + 12 bytes: the filler plus the JSON around it.
  const Case cases[] = {
      {"only a name", R"({"database_name":"app"})", true, bare},
      {"nulls are absent", R"({"database_name":"app","backup_id":null,"report_id":null,"row_count_ok":null})", true,
       bare},
      {"unknown keys ignored", R"({"database_name":"app","engine":"pg"})", true, bare},
      {"every field, UUIDs in other forms",
       R"({"report_id":"{0B7C7E0E-2A4B-4C1D-9A51-7F6C0E6B1A20}","backup_id":"urn:uuid:0b7c7e0e-2a4b-4c1d-9a51-7f6c0e6b1a20",)"
       R"("success":true,"duration_ms":1200,"error":"","database_name":"app","row_count_ok":false,)"
       R"("dump_complete_ok":true,"source_table_count":3,"restored_table_count":0})",
       true, full},
      {"backup id not a UUID", R"({"backup_id":"nope"})", false, {}},
      {"report id not a UUID", R"({"report_id":"12"})", false, {}},
      {"32 hex digits", R"({"database_name":"app","report_id":"0b7c7e0e2a4b4c1d9a517f6c0e6b1a20"})", true,
       [&] {
         restoreTestReport r = bare;
         r.report_id = id;
         return r;
       }()},
      {"backup id a number", R"({"backup_id":7})", false, {}},
      {"flag as a string", R"({"row_count_ok":"false"})", false, {}},
      {"count as a fraction", R"({"source_table_count":1.5})", false, {}},
      {"not an object", R"([{}])", false, {}},
      {"over the body limit", std::string(R"({"error":")") + std::string(1 << 20, 'x') + R"("})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeRestoreTestReport(c.body);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    // A refused body has no value, so *got must not be reached.
    if (!c.ok) continue;
    EXPECT_EQ(*got, c.want);
    auto back = decodeRestoreTestReport(encoded(*got));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *got);
  }
  // Pins the key order as well: the empty report_id and the unset optionals vanish, while success,
  // duration_ms and error are written even at their defaults.
  EXPECT_EQ(encoded(bare), R"({"success":false,"duration_ms":0,"error":"","database_name":"app"})");
}

TEST(DrillCompleteRequest, DecodesTheOutcomeAndKeepsAbsentChecksAbsent) {
  auto got = decodeDrillCompleteRequest(
      R"({"success":true,"rto_ms":90000000000,"rows_asserted":12,"error":"","cleanup_status":" dropped ",)"
      R"("row_count_ok":true,"source_table_count":2,"restored_table_count":2,"extra":{}})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->success);
  // 90000000000 is above 2^32, so a 32-bit read would fail here.
  EXPECT_EQ(got->rto_ms, 90000000000);
  EXPECT_EQ(got->rows_asserted, 12);
  // The surrounding spaces must survive; the decoder does not trim.
  EXPECT_EQ(got->cleanup_status, " dropped ");
  EXPECT_EQ(got->checks.row_count_ok, true);
  EXPECT_FALSE(got->checks.gin_indexes_ok.has_value());
  auto back = decodeDrillCompleteRequest(encoded(*got));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *got);
  // Covers wrong types, a truncated document, and a bare null, which is valid JSON but no object.
  for (const char* bad : {R"({"success":"yes"})", R"({"rto_ms":"1"})", R"({"gin_indexes_ok":1})", "{", "null"}) {
    EXPECT_FALSE(decodeDrillCompleteRequest(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace pellomar::wire
