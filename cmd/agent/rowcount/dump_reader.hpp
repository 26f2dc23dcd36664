// The dump files the agent restores from: which kind a file is, the plain
// SQL text inside it, and whether a MySQL dump ran to its end.
//
// A dump is a PostgreSQL custom archive ("PGDMP"), or SQL that may be
// compressed with gzip (1F 8B; members one after another, as gzip and the
// agent write them) or zstd (28 B5 2F FD). The content decides first, the
// name second: name tests are exact, case-sensitive suffix tests on the
// whole name (".sql.zst", ".sql.gz", ".dump", ".sql").
//
// Every opener also works on a stream whose first bytes can be looked at
// before they are read (a BufferedSource), so that a dump that arrives
// over the network is read the same way as a file; `name` then stands in
// for the file's name.
//
// The readers hold bounded buffers whatever the dump's size. A reader is
// used by one thread at a time; everything else is safe from several
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/buffered_source.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::rowcount {

// The first bytes of a compressed dump.
inline constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
inline constexpr std::string_view kGzipMagic = "\x1f\x8b";

// The SQL kinds are below postgresDumpCustom: those are streamed into psql,
// a custom archive goes to pg_restore. The agent writes pg_dump's archive
// uncompressed and compresses it whole (postgresDumpCustomZstd, ...Gzip);
// older archives carry pg_dump's own compression inside
// (postgresDumpCustom).
enum postgresDumpFormat : int {
  postgresDumpPlain = 0,
  postgresDumpGzip = 1,
  postgresDumpZstd = 2,
  postgresDumpCustom = 3,
  postgresDumpCustomZstd = 4,
  postgresDumpCustomGzip = 5
};

// Whether the agent compressed the dump (its SQL or its archive).
inline bool compressedPostgresDump(postgresDumpFormat format) {
  return format == postgresDumpGzip || format == postgresDumpZstd || format == postgresDumpCustomZstd ||
         format == postgresDumpCustomGzip;
}

// How a MySQL or MariaDB dump is stored, by openMySQLDumpReader's rules.
enum class mysqlDumpCompression { none, gzip, zstd };

// A readable stream with its own close action: close() closes the
// decompressor, then what it reads from (the file, when the opener opened
// one), and reports the first failure; the destructor closes what close()
// did not. Reading after close() fails.
class readCloser final : public Reader {
 public:
  readCloser(std::vector<std::unique_ptr<Reader>> owned, Reader& top, std::function<Status()> close);
  ~readCloser() override;
  readCloser(const readCloser&) = delete;
  readCloser& operator=(const readCloser&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Status close();

 private:
  std::vector<std::unique_ptr<Reader>> owned_;  // each reads from the one before
  Reader* top_;
  std::function<Status()> close_;
  bool closed_ = false;
};

// The first of ".sql.zst", ".sql.gz", ".dump.zst", ".dump.gz", ".dump",
// ".sql" that `name` ends with; else the last path element's text from its
// last dot on; else "".
std::string backupFileExt(std::string_view name);

// By the first bytes (`head`: up to five), then by the name; "unsupported
// postgres dump extension %q (expected .dump, .sql, .sql.gz, or .sql.zst)"
// with backupFileExt of the name. A compressed head gives the SQL kind:
// only the unpacked bytes tell a compressed archive.
Result<postgresDumpFormat> postgresDumpFormatOf(std::string_view head, std::string_view name);
// The same for a file, whose compressed content is looked into: an
// archive inside gives postgresDumpCustomZstd or postgresDumpCustomGzip.
// "open postgres dump: %w" when it cannot be read.
Result<postgresDumpFormat> detectPostgresDumpFormat(const std::string& path);

// The archive pg_restore reads from a compressed custom dump (its errors as
// openPostgresSQLDumpReader's); a format of another kind fails with
// "not a compressed postgres archive".
Result<std::unique_ptr<readCloser>> openPostgresArchiveReader(const std::string& path, postgresDumpFormat format);

// The plain SQL of a dump of an SQL kind: "open postgres sql dump: %w",
// "gzip reader: %w" when the gzip header is unusable, "zstd reader: %w",
// "postgres custom dumps must be restored with pg_restore".
Result<std::unique_ptr<readCloser>> openPostgresSQLDumpReader(const std::string& path, postgresDumpFormat format);
// Over a stream (not closed by the reader's close()).
Result<std::unique_ptr<readCloser>> openPostgresSQLDumpStream(Reader& src, postgresDumpFormat format);

// The plain SQL of a MySQL or MariaDB dump: gzip (by its bytes or a name
// ending ".sql.gz"), else zstd (bytes or ".sql.zst"), else plain text for a
// name ending ".sql" or ".dump". Failures: "open mysql dump: %w", "gzip
// reader: %w", "zstd reader: %w", "unsupported MySQL dump extension %q
// (expected .sql, .sql.gz, or .sql.zst)" with the last name's extension
// from its last dot (empty without one).
Result<std::unique_ptr<readCloser>> openMySQLDumpReader(const std::string& path);
// The compression openMySQLDumpReader would read the dump with, and its
// failures; a restore reads it once and opens the dump with it again.
Result<mysqlDumpCompression> detectMySQLDumpCompression(const std::string& path);
Result<std::unique_ptr<readCloser>> openMySQLDumpReader(const std::string& path, mysqlDumpCompression compression);
Result<std::unique_ptr<readCloser>> openMySQLDumpStream(platform::io::BufferedSource& src, std::string_view name);

inline constexpr size_t kMySQLDumpTrailerWindow = 64 * 1024;
inline constexpr std::string_view kMySQLDumpTrailer = "-- Dump completed";

// The last `n` bytes of `r` read to its end in pieces of 32 KiB (all of
// them when fewer came); nothing for n not above 0. A read error is
// returned instead.
Result<std::string> readTail(Reader& r, int64_t n);

// Whether the dump's last 64 KiB of text hold "-- Dump completed": the
// opener's errors unchanged, "read dump tail: %w", "missing %q trailer".
Status verifyMySQLDumpCompletion(const std::string& path);
Status verifyMySQLDumpCompletionOf(platform::io::BufferedSource& src, std::string_view name);

}  // namespace pellomar::agent::rowcount
