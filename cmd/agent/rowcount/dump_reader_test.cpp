#include "cmd/agent/rowcount/dump_reader.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/rowcount_testing.hpp"

namespace pellomar::agent::rowcount {
namespace {

namespace io = platform::io;

using testing::gzipped;
using testing::zstded;

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

using DumpFiles = testing::scratchDirTest;

Result<std::string> readAll(const std::string& path) {
  PLM_ASSIGN_OR_RETURN(auto r, openMySQLDumpReader(path));
  auto text = io::read_all(*r, 1 << 24);
  PLM_TRY(r->close());
  return text;
}

const std::string kDump = "-- MariaDB dump\nCREATE TABLE `t` (\n);\nINSERT INTO `t` VALUES (1,'a'),(2,'b');\n";

TEST_F(DumpFiles, OpensEachStoredFormByItsBytesThenByItsName) {
  struct Case {
    const char* name;
    std::string bytes;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = readAll(write(c.name, c.bytes));
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, kDump);
  }
  auto empty = readAll(write("empty.sql", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST_F(DumpFiles, RefusesUnknownNamesAndUnusableHeadersAndClosesTheFile) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // the message, or its beginning when it ends in "*"
  };
  const Case cases[] = {
      {"a.txt", kDump, "unsupported MySQL dump extension \".txt\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"a.sql.bz2", kDump, "unsupported MySQL dump extension \".bz2\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"noext", kDump, "unsupported MySQL dump extension \"\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"dir.d/noext", kDump, "unsupported MySQL dump extension \"\" (expected .sql, .sql.gz, or .sql.zst)"},
      {"plain.sql.gz", kDump, "gzip reader: *"},
      {"empty.sql.gz", "", "gzip reader: *"},
  };
  const int before = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = openMySQLDumpReader(write(c.name, c.bytes));
    ASSERT_FALSE(r.ok());
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto missing = openMySQLDumpReader(dir_ + "/missing.sql");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open mysql dump: open " + dir_ + "/missing.sql: No such file or directory");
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

}  // namespace
}  // namespace pellomar::agent::rowcount
