#include "internal/platform/text/csv.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellomar::platform::text {
namespace {

std::string record(std::vector<std::string_view> fields, CsvOptions opts = {}) {
  std::string out;
  auto st = append_csv_record(out, fields, opts);
  EXPECT_TRUE(st.ok());
  return out;
}

TEST(Csv, Quoting) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string_view want;
  };
  const Case cases[] = {
      {{"abc"}, "abc\n"},
      {{"abc", "def"}, "abc,def\n"},
      {{"\"abc\""}, "\"\"\"abc\"\"\"\n"},
      {{"a\"b"}, "\"a\"\"b\"\n"},
      {{"\"a\"b\""}, "\"\"\"a\"\"b\"\"\"\n"},
      {{" abc"}, "\" abc\"\n"},
      {{"abc "}, "abc \n"},
      {{"\tabc"}, "\"\tabc\"\n"},
      {{"a\tb"}, "a\tb\n"},
      {{"\xc2\xa0x"}, "\"\xc2\xa0x\"\n"},  // starts with U+00A0
      {{"abc,def"}, "\"abc,def\"\n"},
      {{"abc\ndef"}, "\"abc\ndef\"\n"},
      {{"abc\rdef"}, "\"abc\rdef\"\n"},
      {{""}, "\n"},
      {{"", ""}, ",\n"},
      {{"", "", ""}, ",,\n"},
      {{"a", ""}, "a,\n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"\\.x"}, "\\.x\n"},
      {{"x09\x41\xb4\x1c", "aktau"}, "x09\x41\xb4\x1c,aktau\n"},
      {{",x09\x41\xb4\x1c", "aktau"}, "\",x09\x41\xb4\x1c\",aktau\n"},
      {{"a;b", "c"}, "a;b,c\n"},
      {{"=SUM(A1)"}, "=SUM(A1)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.fields), c.want);
}

TEST(Csv, CrlfAndDelimiter) {
  const CsvOptions crlf{',', true};
  EXPECT_EQ(record({"a", "b"}, crlf), "a,b\r\n");
  EXPECT_EQ(record({"abc\ndef"}, crlf), "\"abc\r\ndef\"\r\n");
  EXPECT_EQ(record({"abc\r\ndef"}, crlf), "\"abc\r\ndef\"\r\n");
  EXPECT_EQ(record({"abc\rdef"}, crlf), "\"abcdef\"\r\n");
  const CsvOptions semi{';', false};
  EXPECT_EQ(record({"a;b", "a,b"}, semi), "\"a;b\";a,b\n");
  for (char bad : {'"', '\r', '\n', '\xc3'}) {
    std::string out;
    std::vector<std::string_view> f{"a"};
    auto st = append_csv_record(out, f, CsvOptions{bad, false});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "csv: invalid field or comment delimiter");
    EXPECT_TRUE(out.empty());
  }
}

TEST(Csv, GuardedFormulas) {
  CsvOptions guarded;
  guarded.guard_formulas = true;
  struct Case {
    std::string_view field;
    std::string_view want;
  };
  const Case cases[] = {
      {"=cmd@example.com", "'=cmd@example.com\n"},
      {"+49 30", "'+49 30\n"},
      {"-1", "'-1\n"},
      {"@SUM(A1)", "'@SUM(A1)\n"},
      {"\tx", "'\tx\n"},        // no longer begins with white space: no quotes
      {"\rx", "\"'\rx\"\n"},    // a carriage return still asks for quotes
      {"=a,b", "\"'=a,b\"\n"},  // quoted by the usual rules after the guard
      {"=\"x\"", "\"'=\"\"x\"\"\"\n"},
      {"a=b", "a=b\n"},  // only the first character counts
      {"", "\n"},
      {"{\"a\": 1}", "\"{\"\"a\"\": 1}\"\n"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record({c.field}, guarded), c.want) << c.field;
  }
  // Without the option the text stays as it is.
  EXPECT_EQ(record({"=cmd@example.com"}), "=cmd@example.com\n");
}

class CountingWriter : public io::Writer {
 public:
  Status write(std::string_view data) override {
    ++writes;
    if (fail) return Error("disk full");
    out.append(data);
    return Status();
  }
  std::string out;
  int writes = 0;
  bool fail = false;
};

TEST(Csv, WriterStreamsInChunks) {
  CountingWriter sink;
  CsvWriter w(sink);
  const std::string big(1000, 'x');
  std::string want;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(w.write({big, "a,b"}).ok());
    want += big + ",\"a,b\"\n";
  }
  // 200 KB of records reached the sink before the end, in a few large writes.
  EXPECT_GE(sink.writes, 3);
  EXPECT_LE(sink.writes, 4);
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(sink.out, want);
  std::vector<std::string> owned{"x", "y z"};
  ASSERT_TRUE(w.write(owned).ok());
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(sink.out.substr(want.size()), "x,y z\n");
}

TEST(Csv, WriterHandsOnAtItsBufferSize) {
  CountingWriter sink;
  CsvOptions small;
  small.flush_at = 4096;
  CsvWriter w(sink, small);
  const std::string field(99, 'x');  // 100 bytes a record
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.write({field}).ok());
  // 10,000 bytes: two hand-overs of just over 4 KiB, the rest still held.
  EXPECT_EQ(sink.writes, 2);
  EXPECT_EQ(sink.out.size(), 8200u);
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(sink.out.size(), 10000u);
}

TEST(Csv, WriterKeepsFirstFailure) {
  CountingWriter sink;
  sink.fail = true;
  CsvWriter w(sink);
  ASSERT_TRUE(w.write({"a"}).ok());
  auto st = w.flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_FALSE(w.write({"b"}).ok());
  EXPECT_FALSE(w.flush().ok());
  EXPECT_EQ(sink.writes, 1);
}

}  // namespace
}  // namespace pellomar::platform::text
