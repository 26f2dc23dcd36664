/*
 * Checks against real files how dumps are recognised, opened, read and refused. The DumpFiles
 * tests write plain, gzip or zstd bytes under a chosen name into a scratch directory and hand the
 * path to the reader functions; two of them also feed the same bytes through a stream and expect
 * the same outcome. openDump() and readAll() take the MySQL cases through both ways of opening a
 * dump. openFds(), called before and after a group of cases, shows whether a descriptor stayed
 * open.
 */
#include "cmd/agent/rowcount/dump_reader.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/rowcount_testing.hpp"

namespace pellomar::agent::rowcount {
namespace {

namespace io = platform::io;

using testing::gzipped;
using testing::zstded;

// Counts the entries of /proc/self/fd, among them ".", ".." and the descriptor opendir itself
// holds. These come with each call, so the number is useful only as a difference: with descriptors
// 0 to 2 open it is 6, and one file left open makes the next call return 7.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

using DumpFiles = testing::scratchDirTest;

// By openMySQLDumpReader's look at the dump, or (`formFirst`) with the
// compression read before, as a restore reads it once and opens it with it.
Result<std::unique_ptr<readCloser>> openDump(const std::string& path, bool formFirst) {
  if (!formFirst) return openMySQLDumpReader(path);
  // Either of the two calls may refuse the dump; the tests expect the same message as from the
  // opener that looks for itself.
  PLM_ASSIGN_OR_RETURN(mysqlDumpCompression compression, detectMySQLDumpCompression(path));
  return openMySQLDumpReader(path, compression);
}

// The reader is closed before the text is judged, so a failing close() is returned even when the
// text came through whole; a read error stays in `text` and is returned after a good close.
Result<std::string> readAll(const std::string& path, bool formFirst = false) {
  PLM_ASSIGN_OR_RETURN(auto r, openDump(path, formFirst));
  auto text = io::read_all(*r, 1 << 24);
  PLM_TRY(r->close());
  return text;
}

// One table and one INSERT of two rows, hence the count of 2 for `t` in the capture test. The
// first line takes 16 bytes with its line feed, so a cut at byte 20 falls inside the word CREATE.
const std::string kDump = "-- MariaDB dump\nCREATE TABLE `t` (\n);\nINSERT INTO `t` VALUES (1,'a'),(2,'b');\n";

TEST_F(DumpFiles, OpensEachStoredFormByItsBytesThenByItsName) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Where name and bytes disagree, the bytes must win: read by its name, gzip-named.sql would come
  // back as raw gzip data. A reader that stopped after the first gzip member would return only 20
  // bytes of the last case.
  const Case cases[] = {
      {"a.sql", kDump},
      {"a.dump", kDump},
      {"a.sql.gz", gzipped(kDump)},
      {"a.sql.zst", zstded(kDump)},
      {"gzip-named.sql", gzipped(kDump)},
      {"zstd-named.dump", zstded(kDump)},
      {"gzip-any-name.bin", gzipped(kDump)},
      {"zstd-no-extension", zstded(kDump)},
      {"gzip-in-two-members.sql.gz", gzipped(kDump.substr(0, 20)) + gzipped(kDump.substr(20))},
  };
  for (bool formFirst : {false, true}) {
    SCOPED_TRACE(formFirst ? "compression read first" : "opened at once");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto text = readAll(write(c.name, c.bytes), formFirst);
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_EQ(*text, kDump);
    }
    // No bytes means no magic to find, so the name alone makes this plain text, and an empty text
    // is a success, not an error.
    auto empty = readAll(write("empty.sql", ""), formFirst);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
  }
}

TEST_F(DumpFiles, RefusesUnknownNamesAndUnusableHeadersAndClosesTheFile) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // the message, or its beginning when it ends in "*"
  };
  // The extension runs from the last dot of the last path element: ".sql.bz2" is reported as
  // ".bz2", and the dot in "dir.d/noext" belongs to the directory. The two ".sql.gz" cases are
  // taken as gzip by their name and then fail on the header.
  const Case cases[] = {
      {"a.txt", kDump, "unsupported MySQL dump extension \".txt\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"a.sql.bz2", kDump, "unsupported MySQL dump extension \".bz2\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"noext", kDump, "unsupported MySQL dump extension \"\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"dir.d/noext", kDump, "unsupported MySQL dump extension \"\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"plain.sql.gz", kDump, "gzip reader: *"},
      {"empty.sql.gz", "", "gzip reader: *"},
  };
  // Taken before the first refused open and compared after both passes, so a file left open on any
  // of these error paths raises the final count.
  const int before = openFds();
  for (bool formFirst : {false, true}) {
    SCOPED_TRACE(formFirst ? "compression read first" : "opened at once");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = openDump(write(c.name, c.bytes), formFirst);
      ASSERT_FALSE(r.ok());
      // The star itself is dropped and only the text before it compared, as the rest of the
      // message is the decompressor's own.
      if (c.error.ends_with("*")) {
        EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
    auto missing = openDump(dir_ + "/missing.sql", formFirst);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "open mysql dump: open " + dir_ + "/missing.sql: No such file or directory");
  }
  EXPECT_EQ(openFds(), before);
}

TEST_F(DumpFiles, CaptureCountsTheSameInEveryFormAndFailsOnDamage) {
  const std::map<std::string, int64_t> want = {{"t", 2}};
  for (const auto& [name, bytes] : std::map<std::string, std::string>{
           {"a.sql", kDump}, {"a.sql.gz", gzipped(kDump)}, {"a.sql.zst", zstded(kDump)}}) {
    SCOPED_TRACE(name);
    auto m = captureMySQLDumpRowCountManifest(write(name, bytes));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->RowCounts, want);
    EXPECT_EQ(m->TableCount, 1);
  }
  // A compressed dump cut short fails, even where the text before the cut
  // would count as complete statements.
  const std::string gz = gzipped(kDump), zs = zstded(kDump);
  // A gzip member ends with a 4-byte checksum and a 4-byte length, so cutting 4 bytes leaves the
  // compressed text whole and loses just the length. The capture must still fail, which it can do
  // only by reading to the very end. The third case is plain text that its name alone declares to
  // be zstd.
  for (const auto& [name, bytes] : std::map<std::string, std::string>{{"cut.sql.gz", gz.substr(0, gz.size() - 4)},
                                                                      {"cut.sql.zst", zs.substr(0, zs.size() - 4)},
                                                                      {"text.sql.zst", kDump}}) {
    SCOPED_TRACE(name);
    auto m = captureMySQLDumpRowCountManifest(write(name, bytes));
    EXPECT_FALSE(m.ok());
  }
  auto missing = captureMySQLDumpRowCountManifest(dir_ + "/none.sql.zst");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("open mysql dump: ")) << missing.error().message();
}

TEST_F(DumpFiles, PostgresFormatsByContentThenByName) {
  struct Case {
    std::string name;
    std::string bytes;
    int format;         // -1: an error
    std::string error;  // the message when format is -1
  };
  // Four of the five bytes of "PGDMP" do not make an archive, so "PGDM.sql" goes by its name.
  // Inside a compressed file the unpacked bytes decide between SQL and archive, whatever the name
  // says: sql-named.dump.zst is SQL, archive-named.sql.zst an archive. With nothing to unpack,
  // empty.dump.zst counts as SQL.
  const Case cases[] = {
      {"a.dump", "PGDMP\x01\x0e", postgresDumpCustom, ""},
      {"custom-named.sql", "PGDMP\x01\x0e", postgresDumpCustom, ""},
      {"plain-named.dump", "-- PostgreSQL database dump\n", postgresDumpCustom, ""},
      {"a.sql", "-- PostgreSQL database dump\n", postgresDumpPlain, ""},
      {"zstd-named.sql.gz", zstded("x"), postgresDumpZstd, ""},
      {"gzip-named.sql", gzipped("x"), postgresDumpGzip, ""},
      {"a.sql.zst", "not zstd", postgresDumpZstd, ""},
      // The agent compresses pg_dump's uncompressed archive as a whole.
      {"a.dump.zst", zstded("PGDMP\x01\x0e archive"), postgresDumpCustomZstd, ""},
      {"a.dump.gz", gzipped("PGDMP\x01\x0e archive"), postgresDumpCustomGzip, ""},
      {"archive-named.sql.zst", zstded("PGDMP\x01\x0e"), postgresDumpCustomZstd, ""},
      {"sql-named.dump.zst", zstded("-- PostgreSQL database dump\n"), postgresDumpZstd, ""},
      {"empty.dump.zst", "", postgresDumpZstd, ""},
      {"a.sql.gz", "x", postgresDumpGzip, ""},
      {"empty.sql", "", postgresDumpPlain, ""},
      {"empty.dump", "", postgresDumpCustom, ""},
      {"PGDM.sql", "PGDM", postgresDumpPlain, ""},
      {"a.tar", "tar?", -1,
       "unsupported postgres dump extension \".tar\" (expected .dump, .sql, .sql.gz, or .sql.zst)"},
      {"noext", "x", -1, "unsupported postgres dump extension \"\" (expected .dump, .sql, .sql.gz, or .sql.zst)"},
      {"A.SQL", "x", -1, "unsupported postgres dump extension \".SQL\" (expected .dump, .sql, .sql.gz, or .sql.zst)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detectPostgresDumpFormat(write(c.name, c.bytes));
    if (c.format < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.format);
    }
  }
  auto missing = detectPostgresDumpFormat(dir_ + "/missing.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("open postgres dump: ")) << missing.error().message();
}

TEST_F(DumpFiles, PostgresSQLReadersGiveThePlainText) {
  const std::string sql = "COPY public.a (x) FROM stdin;\n1\n\\.\n";
  struct Case {
    std::string name;
    std::string bytes;
    postgresDumpFormat format;
  };
  // The two-member case is split after "COPY pu", so the word "public" has to be joined across the
  // members.
  const Case cases[] = {
      {"a.sql", sql, postgresDumpPlain},
      {"a.sql.gz", gzipped(sql), postgresDumpGzip},
      {"two-members.sql.gz", gzipped(sql.substr(0, 7)) + gzipped(sql.substr(7)), postgresDumpGzip},
      {"a.sql.zst", zstded(sql), postgresDumpZstd},
  };
  const int before = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = openPostgresSQLDumpReader(write(c.name, c.bytes), c.format);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto text = io::read_all(**r, 1 << 20);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, sql);
    EXPECT_TRUE((*r)->close().ok());
    // The same bytes as a stream.
    io::StringReader in(c.bytes);
    auto s = openPostgresSQLDumpStream(in, c.format);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // A failed read becomes an empty string here, which cannot equal `sql`, so the comparison also
    // catches errors.
    EXPECT_EQ(io::read_all(**s, 1 << 20).value_or(""), sql);
  }
  EXPECT_EQ(openFds(), before);

  const std::pair<postgresDumpFormat, std::string> failures[] = {
      {postgresDumpCustom, "postgres custom dumps must be restored with pg_restore"},
      {postgresDumpGzip, "gzip reader: "},
  };
  // The file holds plain SQL under a plain name both times, so the failure comes from the format
  // passed in: the opener follows it instead of looking again.
  for (const auto& [format, error] : failures) {
    auto r = openPostgresSQLDumpReader(write("bad.sql", sql), format);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
  }
  // Damage after a good header surfaces as a read error of the stream.
  std::string varied;
  // 100003 is prime, so the numbers do not repeat (0, 7919, ..., 95028, 2944, ...) and the text
  // compresses poorly, leaving a long stream to damage. The largest product, 99999 * 7919, is
  // about 792 million and fits an int.
  for (int i = 0; i < 100000; ++i) varied += std::to_string(i * 7919 % 100003);
  std::string gz = gzipped(varied);
  // XOR with a nonzero value changes each of the 16 bytes, and the middle of the stream is far
  // from the header, so opening still succeeds and only reading fails.
  for (size_t i = gz.size() / 2; i < gz.size() / 2 + 16; ++i) gz[i] = static_cast<char>(gz[i] ^ 0x5a);
  auto damaged = openPostgresSQLDumpReader(write("damaged.sql.gz", gz), postgresDumpGzip);
  ASSERT_TRUE(damaged.ok()) << damaged.error().message();
  EXPECT_FALSE(io::read_all(**damaged, 1 << 24).ok());
  // The read has already reported the damage; close() does not report it a second time.
  EXPECT_TRUE((*damaged)->close().ok());
  auto missing = openPostgresSQLDumpReader(dir_ + "/none.sql", postgresDumpPlain);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("open postgres sql dump: ")) << missing.error().message();
  EXPECT_EQ(openFds(), before);
}

// pg_restore reads the archive inside; the SQL readers refuse it as they
// refuse an archive of pg_dump's own compression, and the archive reader
// refuses everything else.
TEST_F(DumpFiles, ACompressedArchiveIsReadAsTheArchive) {
  const std::string archive = "PGDMP\x01\x0e" + std::string(300000, 'a');
  for (const auto& [name, bytes, format] : std::vector<std::tuple<std::string, std::string, postgresDumpFormat>>{
           {"a.dump.zst", zstded(archive), postgresDumpCustomZstd},
           {"a.dump.gz", gzipped(archive), postgresDumpCustomGzip}}) {
    SCOPED_TRACE(name);
    const std::string path = write(name, bytes);
    auto r = openPostgresArchiveReader(path, format);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto got = io::read_all(**r, 1 << 24);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compared as a bool, so a mismatch does not print two strings of 300007 bytes.
    EXPECT_TRUE(*got == archive);
    EXPECT_TRUE((*r)->close().ok());
    EXPECT_FALSE(openPostgresSQLDumpReader(path, format).ok());
  }
  // postgresDumpCustom is refused too: pg_restore can read such an archive straight from its file.
  for (postgresDumpFormat other : {postgresDumpPlain, postgresDumpZstd, postgresDumpCustom}) {
    auto refused = openPostgresArchiveReader(write("x.sql", "x"), other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "not a compressed postgres archive");
  }
}

TEST(BackupFileExt, Table) {
  // The double suffixes must be tried before the last-dot rule, or "app.sql.zst" would give
  // ".zst". ".SQL" matches no known suffix and comes from the last-dot rule with its case kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/w/app.sql.zst", ".sql.zst"},
      {"/w/app.sql.gz", ".sql.gz"},
      {"/w/app.dump", ".dump"},
      {"/w/app.sql", ".sql"},
      {"/w/app.tar", ".tar"},
      {"/w/app.x.bak", ".bak"},
      {"/w.d/app", ""},
      {"app", ""},
      {"/w/app.SQL", ".SQL"},
      {"/w/app.dump.zst", ".dump.zst"},
      {"/w/app.dump.gz", ".dump.gz"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(backupFileExt(name), want) << name;
}

TEST(ReadTail, KeepsTheLastBytes) {
  std::string big;
  // The alphabet repeats every 26 bytes, which does not divide 32 KiB, so a tail off by one read
  // piece would not compare equal. The 65536-byte tail starts at offset 34464, inside the second
  // piece.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 26);
  const struct {
    std::string in;
    int64_t n;
    std::string want;
  } cases[] = {
      {big, 65536, big.substr(big.size() - 65536)},
      {big, 1, big.substr(big.size() - 1)},
      {"short", 65536, "short"},
      {"", 10, ""},
      {big, 0, ""},
      {big, -1, ""},
  };
  for (const auto& c : cases) {
    io::StringReader r(c.in);
    auto got = readTail(r, c.n);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.in.size() << " " << c.n;
  }
}

TEST_F(DumpFiles, MySQLCompletionLooksAtTheLast64KiBOfText) {
  const std::string done = kDump + "-- Dump completed on 2026-12-16  8:00:00\n";
  const std::string early = done + std::string(70000, '\n');
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: complete
  };
  // 70000 filler bytes exceed the window of 65536: placed after the trailer they push it out,
  // placed before it they do no harm. The trailer needs neither a date nor a line feed behind it.
  // Thirty bytes of gzip are enough for the header, so that case fails while reading, not while
  // opening.
  const Case cases[] = {
      {"done.sql", done, ""},
      {"done.sql.gz", gzipped(done), ""},
      {"done.sql.zst", zstded(done), ""},
      {"last-line-only.sql", std::string(70000, 'x') + "\n-- Dump completed", ""},
      {"cut.sql", kDump, "missing \"-- Dump completed\" trailer"},
      {"early.sql.zst", zstded(early), "missing \"-- Dump completed\" trailer"},
      {"empty.sql", "", "missing \"-- Dump completed\" trailer"},
      {"cut.sql.gz", gzipped(done).substr(0, 30), "read dump tail: "},
      {"a.txt", done, "unsupported MySQL dump extension \".txt\""},
  };
  const int before = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = verifyMySQLDumpCompletion(write(c.name, c.bytes));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    io::StringReader in(c.bytes);
    io::BufferedSource peeked(in);
    // Only success or failure is compared for the stream; the messages are checked on the file.
    EXPECT_EQ(verifyMySQLDumpCompletionOf(peeked, c.name).ok(), c.error.empty());
  }
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace pellomar::agent::rowcount
