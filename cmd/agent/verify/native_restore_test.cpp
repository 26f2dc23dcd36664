/*
 * Runs the dump scan and the statement classifiers on small made-up dumps, without a server or a
 * psql process. Each dump is glued together from the text constants below, so the expected offsets
 * can be worked out from the lengths of its parts. The scan is taken through all three of its
 * entrances, a reader, a text in memory and a file of zstd frames, and they must agree on the
 * layout or on the refusal. The classifiers are then fed single statements whose right answer is
 * listed beside them.
 */
#include "cmd/agent/verify/native_restore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/agent/verify/psql_script_filter.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/framed_zstd_file.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/parallel_zstd_decoder.hpp"

namespace pellomar::agent::verify {
namespace {

// `text` in zstd frames of `frame` bytes, as the agent stores a dump, in a
// file of its own, indexed as a restore reads it.
class framedDump {
 public:
  // The checks here are EXPECT, since ASSERT can't be used in a constructor; after a failed step
  // the object still exists, with `file_` left as it was default-constructed.
  framedDump(std::string_view text, size_t frame) {
    auto pack = platform::io::ZstdFilter::create(3, 2, frame);
    platform::io::StringWriter stored;
    EXPECT_TRUE(pack.ok() && (*pack)->process(text, stored).ok() && (*pack)->finish(stored).ok());
    // mkstemp writes the chosen name over the X's in `path_`, so the open below and the unlink in
    // the destructor use the name of the file really made.
    const int fd = ::mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, stored.str().data(), stored.str().size()), static_cast<ssize_t>(stored.str().size()));
    ::close(fd);
    auto opened = platform::io::FramedZstdFile::open(path_, platform::io::kZstdFrameLimit);
    EXPECT_TRUE(opened.ok() && opened->has_value());
    // Guarded again although it was just checked: EXPECT goes on after a failure, and taking the
    // value out of an empty result would end the whole test run.
    if (opened.ok() && opened->has_value()) file_ = std::move(**opened);
  }
  // This body runs before `file_` is destroyed. On POSIX, removing the name leaves the content
  // reachable for a descriptor or mapping still held.
  ~framedDump() { ::unlink(path_); }
  const platform::io::FramedZstdFile& file() const { return file_; }

 private:
  // A writable array, not a string constant, because mkstemp changes it in place; the six X's at
  // the end are what it requires.
  char path_[32] = "/tmp/plm-native-XXXXXX";
  platform::io::FramedZstdFile file_;
};

// The layout's preamble must equal this text to the byte, including the blank line after the last
// SET.
const std::string kHead = std::string(kNativePostgresDumpHead) +
                          "-- Generated on: 2026-12-19T10:00:00Z\n--\n\nSET client_encoding = 'UTF8';\n"
                          "SET standard_conforming_strings = on;\n\n";
// The function body holds a line that looks like the start of a COPY block. It stands inside
// dollar quotes, so the scan must take it as part of the statement and not as a table's rows.
const std::string kPre =
    "CREATE TABLE public.a (x text);\nCREATE FUNCTION public.f() RETURNS text LANGUAGE sql AS $$"
    "\nCOPY public.a FROM stdin;\n$$;\n";
// In the file the second row reads as two backslashes and a dot, which is data; only the line with
// a single backslash and a dot ends the block. The third row ends in a semicolon, which must not
// count as the end of a statement.
const std::string kBlockA =
    "\n--\n-- Data for table \"public\".\"a\"\n--\n\nCOPY \"public\".\"a\" (\"x\") FROM stdin;\n"
    "one\n\\\\.\ntwo;\n\\.\n\n";
// A table without rows and without a column list: the end line follows the COPY line at once.
const std::string kBlockB =
    "\n--\n-- Data for table \"public\".\"b\"\n--\n\nCOPY \"public\".\"b\" FROM stdin;\n\\.\n\n";
const std::string kPost =
    "ALTER TABLE ONLY public.a ADD CONSTRAINT a_pkey PRIMARY KEY (x);\n"
    "\n--\n-- PostgreSQL database dump complete\n--\n";

TEST(NativeRestore, TheScanFindsTheSectionsOfTheEnginesOwnDumpsOnly) {
  const auto at = [](const std::string& s, const std::string& part) { return static_cast<int64_t>(s.find(part)); };
  const std::string native = kHead + kPre + kBlockA + kBlockB + kPost;
  struct Case {
    const char* name;
    std::string dump;
    bool found;
  };
  // Rows past the scan's first piece of a mapped file (a few MiB), each
  // beginning like the end of the data ("\\.").
  std::string rows;
  while (rows.size() < (size_t{9} << 20)) rows += "\\.x\t" + std::to_string(rows.size()) + "\n";
  const std::string bigBlockA =
      "\n--\n-- Data for table \"public\".\"a\"\n--\n\nCOPY \"public\".\"a\" (\"x\") FROM stdin;\n" + rows + "\\.\n\n";
  const std::string big = kHead + kPre + bigBlockA + kBlockB + kPost;
  const Case cases[] = {
      {"the engine's dump", native, true},
      {"the engine's dump past the scan's pieces", big, true},
      {"a dump of another maker", "--\n-- PostgreSQL database dump\n--\n\n" + kPre + kBlockA + kPost, false},
      {"a statement between the table blocks", kHead + kPre + kBlockA + "SELECT 1;\n" + kBlockB + kPost, false},
      {"no table data", kHead + kPre + kPost, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::io::StringReader in(c.dump);
    platform::io::StringWriter copy;
    auto layout = scanNativePostgresDump(in, &copy);
    ASSERT_TRUE(layout.ok()) << layout.error().message();
    ASSERT_EQ(layout->has_value(), c.found);
    // The whole text at hand (a mapped file) gives the same layout.
    auto whole = scanNativePostgresDump(std::string_view(c.dump));
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    ASSERT_EQ(whole->has_value(), c.found);
    // So do the agent's frames, small ones with the head over many.
    std::vector<nativeDumpLayout> framed;
    // At 1000 bytes a frame the 9 MiB dump spans thousands of frames, so its sections and rows are
    // cut at arbitrary places; the other size is the library's own constant.
    for (const size_t frame : {size_t{1000}, platform::io::kZstdFrameSize}) {
      SCOPED_TRACE("frames of " + std::to_string(frame));
      const framedDump stored(c.dump, frame);
      auto inFrames = scanNativePostgresDump(stored.file(), 3);
      ASSERT_TRUE(inFrames.ok()) << inFrames.error().message();
      ASSERT_EQ(inFrames->has_value(), c.found);
      if (c.found) framed.push_back(**inFrames);
    }
    if (!c.found) continue;
    EXPECT_EQ(copy.str(), c.dump) << "the text passes unchanged";
    const nativeDumpLayout& l = **layout;
    EXPECT_EQ(l.preamble, kHead);
    // A block runs from just after the statement before it to just after
    // its "\\." line: the pre-data ends with its last ";", and the blank
    // line after a block opens the next one.
    const std::string& blockA = c.dump == big ? bigBlockA : kBlockA;
    // `a` is the newline that opens block A's text. The scan starts the block one byte earlier, at
    // the newline after the pre-data's last ";", hence a - 1 below. `b` leaves out the final
    // newline of the block's text, which already belongs to block B.
    const int64_t a = at(c.dump, blockA), b = a + static_cast<int64_t>(blockA.size()) - 1;
    ASSERT_EQ(l.blocks.size(), 2u);
    EXPECT_EQ(l.blocks[0], std::make_pair(a - 1, b));
    EXPECT_EQ(l.blocks[1], std::make_pair(b, b + static_cast<int64_t>(kBlockB.size())));
    EXPECT_EQ(l.size, static_cast<int64_t>(c.dump.size()));
    const nativeDumpLayout& w = **whole;
    EXPECT_EQ(w.preamble, l.preamble);
    EXPECT_EQ(w.blocks, l.blocks);
    EXPECT_EQ(w.postData, l.postData);
    EXPECT_EQ(w.size, l.size);
    for (const nativeDumpLayout& f : framed) {
      EXPECT_EQ(f.preamble, l.preamble);
      EXPECT_EQ(f.blocks, l.blocks);
      EXPECT_EQ(f.postData, l.postData);
      EXPECT_EQ(f.size, l.size);
    }
  }

  // A meta-command refuses the dump before any session starts, read or at
  // hand.
  const std::string metaCommand = kHead + "\\! rm -rf /\n" + kBlockA + kPost;
  platform::io::StringReader refused(metaCommand);
  auto layout = scanNativePostgresDump(refused, nullptr);
  ASSERT_FALSE(layout.ok());
  EXPECT_TRUE(is(layout.error(), ErrPsqlMetaCommand));
  auto refusedWhole = scanNativePostgresDump(std::string_view(metaCommand));
  ASSERT_FALSE(refusedWhole.ok());
  EXPECT_TRUE(is(refusedWhole.error(), ErrPsqlMetaCommand));
  // The settings at the head are longer than 100 bytes, so the meta-command does not lie in the
  // first frame.
  const framedDump stored(metaCommand, 100);
  auto refusedFrames = scanNativePostgresDump(stored.file(), 3);
  ASSERT_FALSE(refusedFrames.ok());
  EXPECT_TRUE(is(refusedFrames.error(), ErrPsqlMetaCommand));
}

TEST(NativeRestore, PostDataStatementsRunBesideOthersOnlyWhenNothingDependsOnIt) {
  struct Case {
    std::string_view head;
    postKind kind;
    std::string table;
  };
  const auto key = [](const char* schema, const char* table) { return std::string(schema) + '\x1f' + table; };
  // The table comes back with its quotes removed, and "ONLY" is not taken for a name. The
  // constraint name with a doubled quote has to be skipped correctly, or the UNIQUE behind it
  // would not be seen. Serial statements leave the table empty.
  const Case cases[] = {
      {"\nCREATE INDEX t_a_idx ON public.t USING btree (a);", postKind::index, key("public", "t")},
      {"CREATE UNIQUE INDEX \"U\" ON ONLY public.\"P q\" USING btree (a);", postKind::index, key("public", "P q")},
      {"ALTER TABLE \"public\".\"t\" ADD CONSTRAINT \"t_pkey\" PRIMARY KEY (id);", postKind::constraint,
       key("public", "t")},
      {"ALTER TABLE \"s\".\"a b\" ADD CONSTRAINT \"odd \"\" name\" UNIQUE (x);", postKind::constraint, key("s", "a b")},
      {"ALTER TABLE ONLY \"s\".\"t\" ADD CONSTRAINT q CHECK ((qty >= 0));", postKind::constraint, key("s", "t")},
      {"ALTER TABLE \"s\".\"t\" ADD CONSTRAINT \"fk\" FOREIGN KEY (p) REFERENCES s.p(id);", postKind::serial, ""},
      {"ALTER INDEX \"s\".\"p_idx\" ATTACH PARTITION \"s\".\"c_idx\";", postKind::serial, ""},
      {"ALTER TABLE \"s\".\"t\" REPLICA IDENTITY FULL;", postKind::serial, ""},
      {"CREATE TRIGGER x BEFORE INSERT ON s.t FOR EACH ROW EXECUTE FUNCTION s.f();", postKind::serial, ""},
      {"--\n-- PostgreSQL database dump complete\n--\n", postKind::serial, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string table;
    EXPECT_EQ(classifyPostData(c.head, table), c.kind);
    EXPECT_EQ(table, c.table);
  }
  std::string table;
  EXPECT_TRUE(copyTableOf(kBlockA, table));
  // Written as two literals because a hex escape takes every hex digit that follows: in one piece,
  // the "a" would become part of the escape.
  EXPECT_EQ(table,
            "public\x1f"
            "a");
  EXPECT_FALSE(copyTableOf("\n--\n-- x\n--\nSELECT 1;\n", table));
  for (std::string_view moves :
       {"ALTER TABLE \"public\".\"t0\" OWNER TO \"postgres\";", "ALTER SCHEMA \"shop\" OWNER TO \"postgres\";",
        "ALTER SEQUENCE \"s\".\"q\" OWNED BY \"s\".\"t\".\"id\";", "SELECT pg_catalog.setval('\"s\".\"q\"', 9, true);",
        "ALTER TABLE \"s\".\"t\" ALTER COLUMN \"id\" SET DEFAULT nextval('s.q'::regclass);"}) {
    EXPECT_TRUE(commutesWithTableWork(moves)) << moves;
  }
  // Close relatives of the statements above that must keep their place: another ALTER TABLE form,
  // a column change other than a default, and a grant.
  for (std::string_view stays :
       {"ALTER TABLE \"public\".\"t0\" ENABLE ROW LEVEL SECURITY;",
        "ALTER TABLE \"s\".\"t\" ALTER COLUMN \"id\" SET NOT NULL;", "GRANT SELECT ON s.t TO r;"}) {
    EXPECT_FALSE(commutesWithTableWork(stays)) << stays;
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
