/*
 * Calls the two WAL upload rules directly: how an archive name is checked and normalised, and
 * which body sizes are refused with which status and message. Each test walks a table of cases,
 * first checking whether a result is present, then its fields.
 */
#include <gtest/gtest.h>

#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api {
namespace {

TEST(NormalizeWALArchiveName, SegmentsAndHistoryFilesOnly) {
  struct Case {
    std::string_view in, archive, segment;  // archive empty: refused
  };
  // Accepted names come back in upper case, suffix included, and a backup name also yields its
  // 24-character segment. Names of 23 and 25 digits fail on either side of that length.
  const Case cases[] = {
      {"00000001000000000000000A", "00000001000000000000000A", "00000001000000000000000A"},
      {"00000001000000000000000a", "00000001000000000000000A", "00000001000000000000000A"},
      {"000000010000000000000003.00000028.backup", "000000010000000000000003.00000028.BACKUP",
       "000000010000000000000003"},
      {"00000002.history", "", ""},
      {"00000001000000000000000", "", ""},
      {"0000000100000000000000031", "", ""},
      {"000000010000000000000003.partial", "", ""},
      {"000000010000000000000003.0000002G.backup", "", ""},
      {"000000010000000000000003.00000028.backupx", "", ""},
      {"../0000000100000000000003", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = normalizeWALArchiveName(c.in);
    if (c.archive.empty()) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // Has to stop the test on failure, since the next lines dereference the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->Archive, c.archive);
    EXPECT_EQ(got->Segment, c.segment);
  }
}

TEST(RefuseWALBody, SizeRules) {
  // The explicit length keeps the trailing zero byte, at which a plain C string would end.
  const std::string plain("\x10\xd1\x02\x00", 4);  // a WAL page header
  const std::string sealed("PCGCM\x03\x01\x00", 8);
  struct Case {
    bool history;
    int64_t size;
    // Size is passed separately, so a 16 MiB case needs only these few bytes.
    std::string head;
    int status;  // 0: accepted
    std::string message;
  };
  // A plain segment must match 16777216 exactly; a sealed one may be longer, such as 16777512, but
  // 17825793 is one byte over 17 MiB.
  const Case cases[] = {
      {false, 0, "", 400, "empty WAL upload refused"},
      {false, 1, plain, 400, "WAL segment must be 16777216 bytes, got 1"},
      {false, 16777215, plain, 400, "WAL segment must be 16777216 bytes, got 16777215"},
      {false, 16777216, plain, 0, ""},
      {false, 16777217, plain, 400, "WAL segment must be 16777216 bytes, got 16777217"},
      {false, 17825793, sealed, 413, "WAL upload larger than 17 MiB"},
      {false, 16777512, sealed, 0, ""},
      {false, 16777512, std::string("PCENV\x01", 6), 0, ""},
      {true, 0, "", 400, "empty WAL upload refused"},
      {true, 1, "S", 0, ""},
      {true, 65536, "S", 0, ""},
      {true, 65537, "S", 400, "WAL history file must be at most 65536 bytes, got 65537"},
  };
  for (const Case& c : cases) {
    const auto got = refuseWALBody(c.history, c.size, c.head);
    if (c.status == 0) {
      // The message is evaluated only on failure, when there is a refusal to dereference.
      EXPECT_FALSE(got) << c.size << ": " << got->Message;
      continue;
    }
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(got->Status, c.status) << c.size;
    EXPECT_EQ(got->Message, c.message);
  }
}

}  // namespace
}  // namespace pellomar::api
