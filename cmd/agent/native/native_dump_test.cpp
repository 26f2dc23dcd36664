/*
 * Runs executeNativeLibraryBackup with an engine that writes a fixed text, and checks the stored
 * file, the uploaded bytes, the result and what is left in the directory. The engine can also fail
 * after writing, which leaves a partial dump to be cleaned up. Each case works in a temporary
 * directory of its own, so the list of its files shows whether a temporary or final file was left
 * behind. The compressed cases unpack or reject the stored stream.
 */
#include "cmd/agent/native/native_dump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/agent/native/single_db_scope.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::native {
namespace {

using ::testing::IsEmpty;

// An engine that writes `dump` (or fails with `fail` after writing it) and
// names itself with `version`.
class scriptedEngine final : public nativeBackupEngine {
 public:
  scriptedEngine(std::string dump, std::optional<Error> fail = std::nullopt, std::string version = "")
      : dump_(std::move(dump)), fail_(std::move(fail)), version_(std::move(version)) {}

  // Writes before it fails, so a scripted failure comes after bytes have gone into the stream. If
  // the write itself fails, that error is returned at once and `r` stays untouched.
  Status Backup(const Context&, const nativeBackupOptions&, Writer& out, nativeBackupResult& r) const override {
    PLM_TRY(out.write(dump_));
    r.EngineUsed = "native-library";
    r.EngineVersion = version_;
    if (fail_) return *fail_;
    return Status();
  }
  Status Supports(const Context&, const nativeBackupOptions&) const override { return Status(); }

 private:
  std::string dump_;
  std::optional<Error> fail_;
  std::string version_;
};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The CREATE DATABASE line ends in CR LF and the others in LF, so removing the line has to take
// both characters with it.
constexpr const char* kMySQLDump =
    "-- native dump\n"
    "CREATE DATABASE `shop` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\r\n"
    "USE `shop`;\n"
    "CREATE TABLE `items` (\n  `id` int NOT NULL\n);\n"
    "INSERT INTO `items` VALUES (1),(2),(3);\n";

TEST(NativeDump, AMySQLDumpLosesItsDatabaseLinesAndGivesItsRowCounts) {
  test::TempDir dir;
  const std::string path = dir / "pellomar-backup-shop.sql";
  scriptedEngine engine(kMySQLDump, std::nullopt, "pellomar-nativeengine module=pellomar@devel");
  backup::backupExecutionResult r;
  platform::io::StringWriter artifact;
  Status st = executeNativeLibraryBackup(Context::background(), engine, {"shop", "mysql", path, false}, r, &artifact);
  ASSERT_TRUE(st.ok()) << st.error().message();

  // The two database lines are gone together with their line ends; the rest is unchanged byte for
  // byte.
  const std::string want =
      "-- native dump\nCREATE TABLE `items` (\n  `id` int NOT NULL\n);\nINSERT INTO `items` VALUES (1),(2),(3);\n";
  EXPECT_EQ(test::slurp(path), want);
  EXPECT_EQ(artifact.str(), want);
  EXPECT_EQ(r.Path, path);
  // The size is that of the stored text after the filter, not of what the engine wrote.
  EXPECT_EQ(r.Size, static_cast<int64_t>(want.size()));
  EXPECT_EQ(r.EngineUsed, "native-library");
  EXPECT_EQ(r.EngineVersion, "pellomar-nativeengine module=pellomar@devel");
  EXPECT_EQ(r.EngineFallbackReason, "");
  // The exact list also proves that the .native.tmp file is gone.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"pellomar-backup-shop.sql"});
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto m = r.RowCounts;
  ASSERT_TRUE(m.has_value());
  // One INSERT with three value lists counts as three rows.
  EXPECT_EQ(m->RowCounts, (std::map<std::string, int64_t>{{"items", 3}}));
}

TEST(NativeDump, APostgresDumpIsKeptAsWrittenWithItsRowCounts) {
  test::TempDir dir;
  const std::string path = dir / "pg.sql";
  // The COPY block holds two data lines, and its closing \. is not counted. The USE line, which
  // the check would refuse in a MySQL dump, must pass here.
  const std::string dump =
      "CREATE TABLE public.orders (\n    id integer\n);\n\nCOPY public.orders (id) FROM stdin;\n1\n2\n\\.\n\n"
      "-- a line that would name a database in MySQL stays: USE `x`;\nUSE `x`;\n";
  scriptedEngine engine(dump);
  backup::backupExecutionResult r;
  ASSERT_TRUE(executeNativeLibraryBackup(Context::background(), engine, {"x", "postgres", path, false}, r).ok());
  EXPECT_EQ(test::slurp(path), dump);
  // The scripted engine reports an empty version, which the result shows as "unknown".
  EXPECT_EQ(r.EngineVersion, "unknown");
  auto m = r.RowCounts;
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->RowCounts, (std::map<std::string, int64_t>{{wire::postgresTableKey("public", "orders"), 2}}));
}

TEST(NativeDump, EveryFailureLeavesNoFileBehind) {
  struct Case {
    const char* name;
    std::string dump;
    std::optional<Error> fail;
    const char* engine;
    std::string want;
    // Null where the failure has only a text and no kind to check.
    const Sentinel* kind;
  } cases[] = {
      {"engine failure is redacted and keeps its kind", "partial",
       errorf("%w: nativeengine: connection failed: postgres://app:s3cret@db/x PGPASSWORD=pw",
              Error(errNativeEngineUnavailable)),
       "postgres",
       "native engine backup: native engine unavailable: nativeengine: connection failed: postgres://redacted@db/x "
       "PGPASSWORD=[redacted]",
       &errNativeEngineUnavailable},
      {"another database's USE is left", "CREATE TABLE t (a int);\nUSE `other`;\n", std::nullopt, "mysql",
       "verify native mysql dump: native mysql dump contains executable database-scope statement: USE: USE `",
       &errNativeMySQLDumpDatabaseScope},
      {"the database in other letter case", "CREATE DATABASE `Shop`;\n", std::nullopt, "mariadb",
       "verify native mysql dump: native mysql dump contains executable database-scope statement: CREATE DATABASE: "
       "CREATE DATABASE `",
       &errNativeMySQLDumpDatabaseScope},
      {"an empty dump", "", std::nullopt, "postgres", "native backup output empty", nullptr},
      {"nothing but the database lines", "CREATE DATABASE `shop`;\nUSE `shop`;\n", std::nullopt, "mysql",
       "native backup output empty", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "dump.sql";
    scriptedEngine engine(c.dump, c.fail);
    backup::backupExecutionResult r;
    // Each row dumps the database shop. A USE of `other` or a CREATE DATABASE of `Shop` does not
    // match that name exactly, so the filter leaves it and the later check refuses it.
    Status st = executeNativeLibraryBackup(Context::background(), engine, {"shop", c.engine, path, false}, r);
    ASSERT_FALSE(st.ok());
    // The whole message is compared. For a refused statement it ends at the opening backtick, so
    // the name of the database does not appear in it.
    EXPECT_EQ(st.error().message(), c.want);
    if (c.kind != nullptr) {
      EXPECT_TRUE(is(st.error(), *c.kind));
    }
    EXPECT_EQ(r.EngineUsed, "native-library");
    EXPECT_EQ(r.EngineVersion, "unknown");
    // Path stays empty although the two refused MySQL dumps had already been stored when they were
    // checked.
    EXPECT_EQ(r.Path, "");
    EXPECT_THAT(filesIn(dir.path()), IsEmpty());
    EXPECT_FALSE(r.RowCounts.has_value());
  }

  // The output cannot be created.
  backup::backupExecutionResult r;
  // The temporary file lies beside the output path, so a missing directory already fails in
  // create, before the engine is called.
  Status st = executeNativeLibraryBackup(Context::background(), scriptedEngine("x"),
                                         {"shop", "mysql", "/nonexistent-dir/dump.sql", false}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("create native backup output: open /nonexistent-dir/"));
}

TEST(NativeDump, AnArtifactThatStopsTakingBytesFailsTheDump) {
  test::TempDir dir;
  const std::string path = dir / "dump.sql";
  // The engine returns the error of its failed write, so the dump has two errors to choose from.
  // The bare "upload gone" below, without "native engine backup: ", shows that the artifact's own
  // error wins.
  platform::io::testing::FailingWriter artifact(3, Error("upload gone"));
  backup::backupExecutionResult r;
  Status st = executeNativeLibraryBackup(Context::background(), scriptedEngine(kMySQLDump),
                                         {"shop", "mysql", path, false}, r, &artifact);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "upload gone");
  EXPECT_EQ(r.Path, "");
  EXPECT_THAT(filesIn(dir.path()), IsEmpty());
  EXPECT_FALSE(r.RowCounts.has_value());
}

// The stored dump is compressed in the same pass that takes the row counts
// from the plain text and feeds the upload: the upload and the file carry
// the same compressed bytes, which unpack to the engine's text.
TEST(NativeDump, TheCompressedDumpIsStoredAndUploadedInOnePass) {
  // 200000 numbers, one on each line, make about 1.29 million bytes of rows, enough for the stream
  // to be handled in many pieces.
  const std::string dump = [] {
    std::string d = "CREATE TABLE public.orders (\n    id integer\n);\n\nCOPY public.orders (id) FROM stdin;\n";
    for (int i = 0; i < 200000; ++i) d += std::to_string(i) + "\n";
    return d + "\\.\n\n";
  }();
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    test::TempDir dir;
    const std::string path = dir / "pg.sql.zst";
    // Made anew for each round, because the dump takes ownership of the filter.
    auto zstd = platform::io::ZstdFilter::create(3, threads);
    ASSERT_TRUE(zstd.ok());
    platform::io::StringWriter artifact;
    backup::backupExecutionResult r;
    Status st = executeNativeLibraryBackup(Context::background(), scriptedEngine(dump), {"x", "postgres", path, false},
                                           r, &artifact, std::move(*zstd));
    ASSERT_TRUE(st.ok()) << st.error().message();
    const std::string stored = test::slurp(path);
    EXPECT_EQ(artifact.str(), stored);
    EXPECT_EQ(r.Size, static_cast<int64_t>(stored.size()));
    // Less than half the plain size shows that the stored bytes really are compressed.
    EXPECT_LT(stored.size(), dump.size() / 2);
    platform::io::StringReader packed(stored);
    auto unpack = platform::io::ZstdReader::create(packed);
    ASSERT_TRUE(unpack.ok());
    // The limit of 64 MiB is far above the dump's size and only bounds a stream that unpacks to
    // too much.
    auto plain = platform::io::read_all(**unpack, size_t{64} << 20);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    // Compared as a plain condition, so a mismatch does not print more than a megabyte of text
    // twice.
    EXPECT_TRUE(*plain == dump);
    auto m = r.RowCounts;
    ASSERT_TRUE(m.has_value());
    // The count is that of the plain rows, so the scan must have run ahead of the compression.
    EXPECT_EQ(m->RowCounts, (std::map<std::string, int64_t>{{wire::postgresTableKey("public", "orders"), 200000}}));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"pg.sql.zst"});
  }
}

// An empty dump stays a failure when the stored file holds a compressed
// stream's frame.
TEST(NativeDump, AnEmptyDumpFailsAlsoCompressed) {
  test::TempDir dir;
  const std::string path = dir / "dump.sql.zst";
  auto zstd = platform::io::ZstdFilter::create(3);
  ASSERT_TRUE(zstd.ok());
  backup::backupExecutionResult r;
  // The engine does write something, but its only line names the database and is filtered out.
  // What reaches the compression is empty, while the compressed file itself would not be, so its
  // size alone cannot reveal the empty dump.
  Status st = executeNativeLibraryBackup(Context::background(), scriptedEngine("CREATE DATABASE `shop`;\n"),
                                         {"shop", "mariadb", path, false}, r, nullptr, std::move(*zstd));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "native backup output empty");
  EXPECT_THAT(filesIn(dir.path()), IsEmpty());
}

}  // namespace
}  // namespace pellomar::agent::native
