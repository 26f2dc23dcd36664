// openMySQLDumpReader: the plain SQL text of a MySQL or MariaDB dump file,
// whichever way the agent stored it.
//
// The kind is told by the first bytes, then by the name: gzip (1F 8B or a
// name ending in ".sql.gz"), zstd (28 B5 2F FD or ".sql.zst"), else plain
// text for a name ending in ".sql" or ".dump"; any other name is refused.
// The text comes from the dump's first byte on. close() closes the
// decompressor, then the file, and reports the first failure; the
// destructor closes what close() did not. A reader is used by one thread
// at a time; opening is safe from several threads.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::rowcount {

class mysqlDumpReader final : public Reader {
 public:
  ~mysqlDumpReader() override;
  mysqlDumpReader(const mysqlDumpReader&) = delete;
  mysqlDumpReader& operator=(const mysqlDumpReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Status close();

 private:
  friend Result<std::unique_ptr<mysqlDumpReader>> openMySQLDumpReader(const std::string& path);
  explicit mysqlDumpReader(int fd, std::string path);

  int fd_;
  std::string path_;
  std::unique_ptr<Reader> file_;
  std::unique_ptr<Reader> decoder_;  // null for plain text
  bool closed_ = false;
};

// Failures: "open mysql dump: %w"; "gzip reader: %w" when the gzip header
// is unusable; "zstd reader: %w"; "unsupported MySQL dump extension %q
// (expected .sql, .sql.gz, or .sql.zst)" with the last name's extension
// from its last dot (empty without one). The file is closed on each.
Result<std::unique_ptr<mysqlDumpReader>> openMySQLDumpReader(const std::string& path);

}  // namespace pellomar::agent::rowcount
