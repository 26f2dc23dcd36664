/*
 * Checks the JSON codecs of the WAL segment list, the binlog file list and the archive cleanup
 * body. The list tests encode records, parse the text and encode the result again, so a value the
 * reader dropped would show as a different text. Further cases feed the list readers elements of
 * wrong shapes, then bodies that are no array at all. The cleanup decoder is held to a stricter
 * rule: there, one field of a wrong type refuses the whole body.
 */
#include "internal/wire/archive_lists.hpp"

#include <gtest/gtest.h>

#include "internal/platform/text/time.hpp"
#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

// The parse result is dereferenced without a check, so the text has to be a valid RFC 3339 time.
TimePoint at(const char* text) { return *platform::text::parse_rfc3339(text); }

TEST(ArchiveLists, TheWALListReadsBack) {
  // Initialised by position, and the end LSN stands before the start LSN: in the first entry
  // 0/2000000 is the end and 0/1000000 the start.
  const std::vector<walSegmentEntry> list = {
      {"2026-03-10T12:00:00Z", "0/2000000", "0/1000000", "000000010000000000000001", 16777216, 1},
      {"2026-03-10T12:01:00Z", "0/3000000", "0/2000000", "000000020000000000000002", 42, 2},
  };
  const std::string text = encode(list);
  // Pins the first element up to the comma before the second, with its keys in alphabetical order.
  const std::string first = R"([{"archived_at":"2026-03-10T12:00:00Z","lsn_end":"0/2000000","lsn_start":"0/1000000",)"
                            R"("segment_name":"000000010000000000000001","size_bytes":16777216,"timeline":1},)";
  EXPECT_EQ(text.substr(0, first.size()), first);
  auto back = parseWALSegmentList(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  // Comparing the texts covers all fields of both entries at once, with no need for an equality
  // operator on the record.
  EXPECT_EQ(encode(*back), text);
  // An empty list has to be an empty array, since the reader refuses anything that is not an
  // array.
  EXPECT_EQ(encode(std::vector<walSegmentEntry>{}), "[]");
}

TEST(ArchiveLists, TheBinlogListReadsBack) {
  // The second entry sets three fields only, to show how unset times, empty strings and a zero
  // size are written.
  const std::vector<binlogFileEntry> list = {
      {"2026-03-10T12:00:00Z", "mysql-bin.000007", 7, at("2026-03-10T11:00:00Z"), "uuid:1-5", "uuid:1-9",
       at("2026-03-10T11:59:00Z"), 1024},
      {.archived_at = "2026-03-10T12:00:01Z", .binlog_file = "mysql-bin.000008", .file_seq = 8},
  };
  const std::string text = encode(list);
  // Unset times become null, while the empty strings and the zero size keep their keys and plain
  // values.
  EXPECT_NE(text.find(R"("binlog_file":"mysql-bin.000008","file_seq":8,"first_event_at":null,)"
                      R"("gtid_first":"","gtid_last":"","last_event_at":null,"size_bytes":0})"),
            std::string::npos)
      << text;
  auto back = parseBinlogFileList(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(encode(*back), text);
  EXPECT_EQ((*back)[0].first_event_at, at("2026-03-10T11:00:00Z"));
  // The null written for an unset time reads back as no time, not as an error.
  EXPECT_FALSE((*back)[1].last_event_at);
}

// One odd element does not cost the rest of the list; a list that is none
// fails.
TEST(ArchiveLists, ReadersTakeWhatTheyCanUse) {
  // Six elements go in and two come out: the number, the string and the two objects without a
  // textual segment_name are dropped. Entry A stays although its size is text, and that size reads
  // as 0.
  auto wal = parseWALSegmentList(
      R"([1,"x",{"lsn_start":"0/1"},{"segment_name":5},{"segment_name":"A","size_bytes":"big","timeline":-1},)"
      R"({"segment_name":"B","timeline":3}])");
  ASSERT_TRUE(wal.ok()) << wal.error().message();
  ASSERT_EQ(wal->size(), 2u);
  EXPECT_EQ((*wal)[0].segment_name, "A");
  EXPECT_EQ((*wal)[0].size_bytes, 0);
  EXPECT_EQ((*wal)[1].timeline, 3u);

  // A binlog entry needs no usable name to be kept: only the null is dropped, and the object with
  // a number for its name stays with an empty name and sequence 0.
  auto binlogs = parseBinlogFileList(
      R"([null,{"binlog_file":7,"file_seq":"7"},{"binlog_file":"b.1","first_event_at":"yesterday","gtid_first":5}])");
  ASSERT_TRUE(binlogs.ok()) << binlogs.error().message();
  ASSERT_EQ(binlogs->size(), 2u);
  EXPECT_EQ((*binlogs)[0].binlog_file, "");
  EXPECT_EQ((*binlogs)[0].file_seq, 0);
  EXPECT_EQ((*binlogs)[1].binlog_file, "b.1");
  EXPECT_FALSE((*binlogs)[1].first_event_at);
  EXPECT_EQ((*binlogs)[1].gtid_first, "");

  struct Case {
    const char* body;
    // A prefix of the expected message; for broken JSON the words after "json: " are left open.
    const char* want;
  } cases[] = {
      {"{}", "answer is not an array"},
      {R"({"segments":[]})", "answer is not an array"},
      {"", "json: "},
      {"[{]", "json: "},
  };
  for (const Case& c : cases) {
    auto w = parseWALSegmentList(c.body);
    ASSERT_FALSE(w.ok()) << c.body;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(w.error().message().rfind(c.want, 0), 0u) << c.body << ": " << w.error().message();
    auto b = parseBinlogFileList(c.body);
    ASSERT_FALSE(b.ok()) << c.body;
    EXPECT_EQ(b.error().message().rfind(c.want, 0), 0u) << c.body << ": " << b.error().message();
  }
}

TEST(ArchiveLists, TheCleanupBody) {
  const archiveCleanupRequest sent{.database_id = "7f3e2d1c-0b9a-4c8d-9e7f-6a5b4c3d2e1f", .retention_days = 14};
  const std::string text = encode(sent);
  EXPECT_EQ(text, R"({"database_id":"7f3e2d1c-0b9a-4c8d-9e7f-6a5b4c3d2e1f","retention_days":14})");
  auto back = decodeArchiveCleanupRequest(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->database_id, sent.database_id);
  EXPECT_EQ(back->retention_days, 14);
  // What is left out is empty; the route says it is required.
  for (const char* bare : {"{}", R"({"database_id":null,"retention_days":null,"other":[]})"}) {
    auto r = decodeArchiveCleanupRequest(bare);
    ASSERT_TRUE(r.ok()) << bare;
    EXPECT_EQ(r->database_id, "") << bare;
    EXPECT_EQ(r->retention_days, 0) << bare;
  }
  // The id alone is as long as the limit, so the key and braces around it put the body over,
  // whatever the limit is.
  const std::string oversized = R"({"database_id":")" + std::string(kArchiveCleanupBodyLimit, 'd') + R"("})";
  // The number 1e3 equals 1000 but is refused like 14.5, because a number written with an exponent
  // does not count as an integer here.
  for (const std::string& bad :
       {std::string(""), std::string("[]"), std::string("{"), std::string(R"({"database_id":7})"),
        std::string(R"({"retention_days":"14"})"), std::string(R"({"retention_days":14.5})"),
        std::string(R"({"retention_days":1e3})"), oversized}) {
    // Cut to 60 characters so that a failure does not print the whole oversized body.
    EXPECT_FALSE(decodeArchiveCleanupRequest(bad).ok()) << bad.substr(0, 60);
  }
}

}  // namespace
}  // namespace pellomar::wire
