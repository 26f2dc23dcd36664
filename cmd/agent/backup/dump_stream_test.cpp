/*
 * Drives whole dumps through dumpStream into a temporary directory, with an encrypting artifact
 * attached to the same pass. One test writes a generated SQL text under three codec settings, then
 * compares the row counts, the file and the decrypted artifact with each other. The other breaks
 * the pass at different stages and checks the error, the directory and the artifact's end. In
 * both, the artifact is opened before the stream and outlives it, since the stream holds only a
 * pointer to it.
 */
#include "cmd/agent/backup/dump_stream.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/backup/artifact_pipeline_testing.hpp"
#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::agent::backup {
namespace {

const std::string kStreamKeyHex = "4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b4b";

class DumpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/dump-stream-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Counts the entries directly in the directory, temporaries included, so a leftover ".tmp" shows
  // as well as a finished dump.
  size_t filesLeft() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {})); }
  std::string slurp(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// A MySQL-family dump text: three tables, one of them empty, one with
// many row groups over many statements.
std::string mysqlDumpText() {
  std::string s =
      "CREATE TABLE `items` (id int, note text);\nCREATE TABLE `odd name` (a int);\n"
      "CREATE TABLE `nothing` (a int);\n";
  // 400 statements of 50 rows give 20000 rows, with ids from 0 to 19999.
  for (int stmt = 0; stmt < 400; ++stmt) {
    s += "INSERT INTO `items` VALUES ";
    // The notes hold parentheses, a semicolon and doubled quotes, so a scan that counted such
    // characters without following the quoting would get the wrong number of rows.
    for (int r = 0; r < 50; ++r) s += strf("%s(%d,'note (%d); ''q''')", r == 0 ? "" : ",", stmt * 50 + r, r);
    s += ";\n";
  }
  s += "INSERT INTO `odd name` VALUES (1),(2),(3);\n";
  return s;
}

// The counts read from the dump's text as it passes are those read back
// from the finished file, whatever the codec, and the sealed artifact is
// the file's bytes, made in the same pass.
TEST_F(DumpStreamTest, CountsFromTheStreamAreThoseOfTheFinishedFile) {
  const crypto::Encryption v3(crypto::KMSSetup{}, kStreamKeyHex, crypto::StreamVersion::V3);
  const std::string text = mysqlDumpText();
  for (const std::string codec : {"none", "gzip", "zstd"}) {
    SCOPED_TRACE(codec);
    const std::string path = dir_ + "/dump-" + codec + ".sql";
    io::StringWriter upload;
    // The pipeline writes into `upload` and uses `v3`; both are declared earlier and so are
    // destroyed after it.
    auto sealed = artifactPipeline::open(&v3, upload);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    {
      auto stream = dumpStream::create(path + ".tmp", sealed->get());
      ASSERT_TRUE(stream.ok()) << stream.error().message();
      // The scan starts its task right here and waits on the pipe until the first write brings
      // text.
      textScan<wire::backupRowCountManifest> rowCounts(
          [](io::Reader& t) { return rowcount::scanMySQLDumpRowCounts(t); });
      (*stream)->text().add<io::TeeFilter>(rowCounts);
      auto compression = testing::configuredCodec(codec, 3);
      ASSERT_TRUE(compression.ok()) << compression.error().message();
      (*stream)->store(std::move(*compression));
      // Pieces of 4099 bytes ignore row and statement borders, so the scan has to carry its state
      // from one piece to the next.
      for (size_t at = 0; at < text.size(); at += 4099) {
        ASSERT_TRUE((*stream)->write(std::string_view(text).substr(at, 4099)).ok());
      }
      ASSERT_TRUE((*stream)->finish(path, "test").ok());
      // This closes the scan's pipe, so it comes after the stream's finish(), when no more text
      // can arrive.
      auto streamed = rowCounts.finish();
      ASSERT_TRUE(streamed.ok()) << streamed.error().message();
      auto fromFile = rowcount::captureMySQLDumpRowCountManifest(path);
      ASSERT_TRUE(fromFile.ok()) << fromFile.error().message();
      EXPECT_EQ(streamed->RowCounts, fromFile->RowCounts);
      EXPECT_EQ(streamed->TableCount, fromFile->TableCount);
      // `nothing` has no INSERT, yet its CREATE TABLE makes it the third table.
      EXPECT_EQ(streamed->TableCount, 3);
      EXPECT_EQ(streamed->RowCounts["items"], 20000);
      EXPECT_EQ(streamed->RowCounts["odd name"], 3);
    }
    // The owner's close after the dump's end adds nothing.
    ASSERT_TRUE((*sealed)->close().ok());
    const std::string file = slurp(path);
    auto back = testing::unpacked(codec, file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing inside EXPECT_TRUE keeps the whole dump text out of a failure message.
    EXPECT_TRUE(*back == text);
    io::StringReader stored(upload.str());
    auto opened = v3.newDecryptReader(stored);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // The limit is one byte above the file's size: enough for an exact copy, while a longer
    // artifact still cannot pass as equal.
    auto plain = io::read_all(**opened, file.size() + 1);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_TRUE(*plain == file) << "the artifact is the file's bytes sealed";
    // The stored sum counts the bytes after encryption, so it is held against the upload and not
    // against the file.
    EXPECT_EQ((*sealed)->sums().storedBytes, static_cast<int64_t>(upload.str().size()));
    std::filesystem::remove(path);
  }
}

// Takes bytes until it holds `room`, then fails.
class fullAfter final : public io::Writer {
 public:
  explicit fullAfter(size_t room) : room_(room) {}
  Status write(std::string_view data) override {
    // The check looks at what was taken before this piece, so the total may pass `room`: with
    // 100000 and pieces of 65536, two are taken (131072) and the third fails.
    if (got_ >= room_) return Error("upload gone");
    got_ += data.size();
    return Status();
  }
  Status close() override { return Status(); }

 private:
  size_t room_;
  size_t got_ = 0;
};

// A dump that breaks off at any stage leaves no file, and the sealed
// artifact never ends: its owner sees the failure and keeps nothing.
TEST_F(DumpStreamTest, AFailingStageLeavesNoFile) {
  const crypto::Encryption v3(crypto::KMSSetup{}, kStreamKeyHex, crypto::StreamVersion::V3);
  const std::string text = testing::numberedText(3 << 20);
  // An empty `want` marks the case where the stream itself meets no failure and the test supplies
  // the producer's. SIZE_MAX is a room the upload cannot fill here.
  const struct {
    const char* name;
    bool textFails;
    size_t uploadRoom;
    bool finish;  // the producer said it was whole
    const char* want;
  } cases[] = {
      {"a text stage", true, SIZE_MAX, false, "check failed"},
      {"the destination", false, 100000, false, "upload gone"},
      {"the producer", false, SIZE_MAX, false, ""},
      {"nothing written", false, SIZE_MAX, true, "test output empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/dump.sql.zst";
    fullAfter upload(c.uploadRoom);
    auto sealed = artifactPipeline::open(&v3, upload);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    Status st;
    {
      auto stream = dumpStream::create(path + ".tmp", sealed->get());
      ASSERT_TRUE(stream.ok()) << stream.error().message();
      // The text is 3 MiB and this stage passes at most 1 MiB, so it is bound to fail before the
      // text ends.
      if (c.textFails) (*stream)->text().add<testing::failingAfter>(size_t{1} << 20, Error("check failed"));
      auto compression = testing::configuredCodec("zstd", 2);
      ASSERT_TRUE(compression.ok()) << compression.error().message();
      (*stream)->store(std::move(*compression));
      if (!c.finish) {
        // The loop stops at the first failed write, and `st` keeps that error for the checks
        // below.
        for (size_t at = 0; at < text.size() && st.ok(); at += 65536) {
          st = (*stream)->write(std::string_view(text).substr(at, 65536));
        }
        if (*c.want == '\0') {
          ASSERT_TRUE(st.ok());
          // The stream is not told of this error; it only sees that finish() is never called, and
          // its destructor does the cleaning up.
          st = Error("mariadb-dump: exit status 2");
        } else if (st.ok()) {
          // Workers may hold every byte until the end of the stream.
          st = (*stream)->finish(path, "test");
        }
      } else {
        // No write came before, so the count of plain bytes is 0 and finish() refuses to rename,
        // even though zstd's empty stream has bytes of its own.
        st = (*stream)->finish(path, "test");
      }
      ASSERT_FALSE(st.ok());
      if (*c.want != '\0') {
        EXPECT_TRUE(st.error().message().ends_with(c.want)) << st.error().message();
      }
      // Only a refusal by the destination counts as the artifact's failure; an error in a text
      // stage or from the producer must not be blamed on the upload.
      if (std::string(c.name) == "the destination") {
        ASSERT_TRUE((*stream)->artifactFailure().has_value());
        EXPECT_EQ((*stream)->artifactFailure()->message(), "upload gone");
      } else {
        EXPECT_FALSE((*stream)->artifactFailure().has_value());
      }
    }
    // The block above has ended, so the stream's destructor has already closed and removed its
    // temporary.
    EXPECT_EQ(filesLeft(), 0u);
    // The case with nothing written is left out because finish() had closed the pipeline
    // successfully before it found no plain bytes; in the others the destructor broke the pass
    // off.
    if (!c.finish) {
      EXPECT_FALSE((*sealed)->close().ok()) << "a broken pass never ends the artifact";
    }
  }
}

}  // namespace
}  // namespace pellomar::agent::backup
