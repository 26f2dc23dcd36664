// Helpers of the row-count tests: dumps in the agent's stored forms, a
// scratch directory per test, and one way to run a table of dump texts
// through a scanner.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::rowcount::testing {

using Counts = std::map<std::string, int64_t>;

// `plain` as one gzip member or one zstd frame.
inline std::string gzipped(std::string_view plain) {
  auto f = platform::io::GzipFilter::create(6);
  platform::io::StringWriter out;
  EXPECT_TRUE(f.value()->process(plain, out).ok());
  EXPECT_TRUE(f.value()->finish(out).ok());
  return out.str();
}
inline std::string zstded(std::string_view plain) {
  auto f = platform::io::ZstdFilter::create(3);
  platform::io::StringWriter out;
  EXPECT_TRUE(f.value()->process(plain, out).ok());
  EXPECT_TRUE(f.value()->finish(out).ok());
  return out.str();
}

// A fresh directory under /tmp for the test, removed with everything in it.
class scratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rowcount-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `bytes` to `name` below the directory; the path.
  std::string write(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string dir_;
};

struct manifestCase {
  const char* name;
  std::string dump;            // or what stands in for the program that writes one
  std::optional<Counts> want;  // none: the scan fails
  std::string error = "";      // the failure's text
};

// The counts the case wants, or its failure's text.
inline void expectOutcome(const Result<wire::backupRowCountManifest>& got, const manifestCase& c) {
  if (!c.want) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->RowCounts, *c.want);
  EXPECT_EQ(got->TableCount, static_cast<int64_t>(c.want->size()));
}

using scanner = std::function<Result<wire::backupRowCountManifest>(Reader&, size_t)>;

// The case is scanned whole and in pieces, through the scanner's own buffer
// and a small one, so that a statement, a quote or a line end split between
// two reads or two fillings of the buffer is seen too (the smallest pieces
// only for small texts, where they say the same faster).
inline void expectManifest(const scanner& scan, size_t buffer, const manifestCase& c) {
  SCOPED_TRACE(c.name);
  struct Run {
    size_t piece, buffer;
  };
  const Run runs[] = {{c.dump.size() + 1, buffer}, {4093, buffer}, {c.dump.size() + 1, 600}, {7, 600}, {1, buffer}};
  for (const auto& [piece, buf] : runs) {
    if ((piece == 1 && c.dump.size() > 100000) || (piece == 7 && c.dump.size() > (1 << 20))) continue;
    SCOPED_TRACE("piece " + std::to_string(piece) + " buffer " + std::to_string(buf));
    platform::io::testing::PieceReader src(c.dump, piece);
    expectOutcome(scan(src, buf), c);
  }
}

}  // namespace pellomar::agent::rowcount::testing
