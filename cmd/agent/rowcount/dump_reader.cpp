#include "cmd/agent/rowcount/dump_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::agent::rowcount {

namespace io = platform::io;

mysqlDumpReader::mysqlDumpReader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), file_(std::make_unique<io::FdReader>(fd, path_, io::FdMode::kBorrow)) {}

mysqlDumpReader::~mysqlDumpReader() { (void)close(); }

Result<size_t> mysqlDumpReader::read(char* buf, size_t n) {
  if (closed_) return Error("read mysql dump: reader is closed");
  return decoder_ ? decoder_->read(buf, n) : file_->read(buf, n);
}

Status mysqlDumpReader::close() {
  if (closed_) return Status();
  closed_ = true;
  // The decompressors hold nothing that can fail to close.
  decoder_.reset();
  file_.reset();
  if (::close(fd_) != 0) return errorf("close %s: %s", path_, platform::base::errno_text(errno));
  return Status();
}

namespace {

// The extension of the last element of `path`, from its last dot on.
std::string dumpFileExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

}  // namespace

Result<std::unique_ptr<mysqlDumpReader>> openMySQLDumpReader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return errorf("open mysql dump: %w", errorf("open %s: %s", path, platform::base::errno_text(e)));
  }
  std::unique_ptr<mysqlDumpReader> r(new mysqlDumpReader(fd, path));
  // pread leaves the file position at the start, where the text begins.
  unsigned char magic[4] = {0, 0, 0, 0};
  size_t got = 0;
  while (got < sizeof magic) {
    const ssize_t k = ::pread(fd, magic + got, sizeof magic - got, static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      const int e = errno;
      return errorf("read mysql dump: %w", errorf("read %s: %s", path, platform::base::errno_text(e)));
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  const bool gzipMagic = got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  const bool zstdMagic = got >= 4 && magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd;
  if (gzipMagic || path.ends_with(".sql.gz")) {
    auto g = io::GzipReader::create(*r->file_);
    if (!g.ok()) return errorf("gzip reader: %w", g.error());
    r->decoder_ = std::move(g).value();
  } else if (zstdMagic || path.ends_with(".sql.zst")) {
    auto z = io::ZstdReader::create(*r->file_);
    if (!z.ok()) return errorf("zstd reader: %w", z.error());
    r->decoder_ = std::move(z).value();
  } else if (!path.ends_with(".sql") && !path.ends_with(".dump")) {
    return errorf("unsupported MySQL dump extension %q (expected .sql, .sql.gz, or .sql.zst)", dumpFileExtension(path));
  }
  return r;
}

}  // namespace pellomar::agent::rowcount
