/*
 * Opens database dumps as one readable stream whatever their compression, and tells their format
 * from first bytes and file name. File openers build a chain of descriptor, look-ahead buffer and
 * optional decompressor, and hand it out as a readCloser that owns the readers and closes the file
 * last; stream openers put the decompressor over a source the caller keeps. PostgreSQL detection
 * also looks inside compressed data, because an archive there needs another road than SQL text.
 * The MySQL completion checks read such a stream to its end and search its tail for the trailer.
 */
#include "cmd/agent/rowcount/dump_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::agent::rowcount {

namespace io = platform::io;

// `top` is the reader that read() uses: the last of `owned`, or a caller's source when no decoder
// was needed, which must then outlive this object. `close` may be empty, as it is for streams.
readCloser::readCloser(std::vector<std::unique_ptr<Reader>> owned, Reader& top, std::function<Status()> close)
    : owned_(std::move(owned)), top_(&top), close_(std::move(close)) {}

// A close failure is lost here; a caller who needs it calls close() first.
readCloser::~readCloser() { (void)close(); }

Result<size_t> readCloser::read(char* buf, size_t n) {
  if (closed_) return Error("read dump: reader is closed");
  return top_->read(buf, n);
}

// Only the first call does the work and can report a failure; later calls return success even if
// the first one failed.
Status readCloser::close() {
  if (closed_) return Status();
  closed_ = true;
  // The decompressors hold nothing that can fail to close; the readers go
  // from the top down, the file last.
  while (!owned_.empty()) owned_.pop_back();
  top_ = nullptr;
  return close_ ? close_() : Status();
}

namespace {

// The signature at the start of a pg_dump custom-format archive. Its five bytes set the length of
// the PostgreSQL head reads below.
constexpr std::string_view kCustomMagic = "PGDMP";

std::string_view lastElement(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The last path element's extension from its last dot on.
std::string lastExtension(std::string_view name) {
  // Dots in directory names do not count: "/a.b/dump" gives "", while "/a.b/x.tar.gz" gives ".gz".
  const std::string_view base = lastElement(name);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// A plain descriptor with no destructor: whoever holds it must close it on every way out.
struct openedFile {
  int fd = -1;
  std::string path;
};

Result<openedFile> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", path, platform::base::errno_text(errno));
  return openedFile{fd, path};
}

std::function<Status()> fileCloser(openedFile f) {
  return [f] {
    if (::close(f.fd) != 0) return Status(errorf("close %s: %s", f.path, platform::base::errno_text(errno)));
    return Status();
  };
}

enum class decoder { none, gzip, zstd };

// `src` through the decoder; the readers made go into `owned` after those
// already there.
Result<Reader*> decode(decoder d, Reader& src, std::vector<std::unique_ptr<Reader>>& owned) {
  if (d == decoder::gzip) {
    auto g = io::GzipReader::create(src);
    if (!g.ok()) return errorf("gzip reader: %w", g.error());
    owned.push_back(std::move(g).value());
    return owned.back().get();
  }
  if (d == decoder::zstd) {
    auto z = io::ZstdReader::create(src);
    if (!z.ok()) return errorf("zstd reader: %w", z.error());
    owned.push_back(std::move(z).value());
    return owned.back().get();
  }
  // Without a decoder the source itself is the top, and `owned` stays as it was.
  return &src;
}

// Archives, compressed or not, are refused because they are not SQL text. To read a compressed
// archive's bytes, the caller passes the format of the outer compression instead.
Result<decoder> postgresDecoder(postgresDumpFormat format) {
  switch (format) {
    case postgresDumpPlain:
      return decoder::none;
    case postgresDumpGzip:
      return decoder::gzip;
    case postgresDumpZstd:
      return decoder::zstd;
    default:
      return Error("postgres custom dumps must be restored with pg_restore");
  }
}

// Each compression is accepted by first bytes or by name, gzip before zstd, and plain text by name
// alone. So "x.sql" with gzip bytes is gzip, and "x.sql.gz" is gzip even when its bytes say
// otherwise, which leaves the error to the decompressor.
Result<mysqlDumpCompression> mysqlCompression(std::string_view head, std::string_view name) {
  if (head.starts_with(kGzipMagic) || name.ends_with(".sql.gz")) return mysqlDumpCompression::gzip;
  if (head.starts_with(kZstdMagic) || name.ends_with(".sql.zst")) return mysqlDumpCompression::zstd;
  if (name.ends_with(".sql") || name.ends_with(".dump")) return mysqlDumpCompression::none;
  return errorf("unsupported MySQL dump extension %q (expected .sql, .sql.gz, or .sql.zst)", lastExtension(name));
}

decoder decoderOf(mysqlDumpCompression c) {
  switch (c) {
    case mysqlDumpCompression::gzip:
      return decoder::gzip;
    case mysqlDumpCompression::zstd:
      return decoder::zstd;
    case mysqlDumpCompression::none:
      break;
  }
  return decoder::none;
}

Result<decoder> mysqlDecoder(std::string_view head, std::string_view name) {
  PLM_ASSIGN_OR_RETURN(mysqlDumpCompression c, mysqlCompression(head, name));
  return decoderOf(c);
}

// A file's reader chain: the file, a look-ahead buffer over it, and what
// `choose` picks by the buffer's first bytes. The file is closed on every
// failure.
template <class Choose>
Result<std::unique_ptr<readCloser>> openFileChain(const std::string& path, const char* openContext, size_t peek,
                                                  Choose choose) {
  auto opened = openFile(path);
  if (!opened.ok()) return errorf("%s: %w", openContext, opened.error());
  const openedFile f = *opened;
  std::vector<std::unique_ptr<Reader>> owned;
  // The descriptor is only borrowed, so that it is closed once, by fileCloser, whose error
  // readCloser::close can return.
  owned.push_back(std::make_unique<io::FdReader>(f.fd, f.path, io::FdMode::kBorrow));
  owned.push_back(std::make_unique<io::BufferedSource>(*owned.back()));
  // Points at the heap object, not into the vector, so it stays valid when decode() adds a reader
  // and when `owned` is moved.
  auto* buffered = static_cast<io::BufferedSource*>(owned.back().get());
  auto fail = [&](Error e) -> Result<std::unique_ptr<readCloser>> {
    // The readers go before the descriptor they borrow.
    owned.clear();
    ::close(f.fd);
    return e;
  };
  std::string_view head;
  if (peek > 0) {
    // Peeking consumes nothing, so the decompressor still meets the signature it needs. With
    // `peek` 0 the head stays empty and the choice rests on what the caller already knows.
    auto h = buffered->peek(peek);
    if (!h.ok()) return fail(errorf("read %s: %w", path, h.error()));
    head = *h;
  }
  auto d = choose(head);
  if (!d.ok()) return fail(d.error());
  auto top = decode(*d, *buffered, owned);
  if (!top.ok()) return fail(top.error());
  Reader& topRef = **top;
  return std::make_unique<readCloser>(std::move(owned), topRef, fileCloser(f));
}

}  // namespace

std::string backupFileExt(std::string_view name) {
  // Double extensions are kept whole: "x.sql.gz" gives ".sql.gz", while "x.tar.gz" matches none of
  // these and falls through to ".gz".
  for (std::string_view ext : {".sql.zst", ".sql.gz", ".dump.zst", ".dump.gz", ".dump", ".sql"}) {
    if (name.ends_with(ext)) return std::string(ext);
  }
  return lastExtension(name);
}

// First bytes win over the name, which counts only when no signature matches: "x.sql" that starts
// with "PGDMP" is an archive. For compressed files this names the outer layer only; "x.dump.gz" is
// plain gzip here, and detectPostgresDumpFormat looks further in.
Result<postgresDumpFormat> postgresDumpFormatOf(std::string_view head, std::string_view name) {
  if (head.starts_with(kCustomMagic)) return postgresDumpCustom;
  if (head.starts_with(kZstdMagic)) return postgresDumpZstd;
  if (head.starts_with(kGzipMagic)) return postgresDumpGzip;
  if (name.ends_with(".dump")) return postgresDumpCustom;
  if (name.ends_with(".sql.zst") || name.ends_with(".dump.zst")) return postgresDumpZstd;
  if (name.ends_with(".sql.gz") || name.ends_with(".dump.gz")) return postgresDumpGzip;
  if (name.ends_with(".sql")) return postgresDumpPlain;
  return errorf("unsupported postgres dump extension %q (expected .dump, .sql, .sql.gz, or .sql.zst)",
                backupFileExt(name));
}

namespace {

// Up to `n` of the file's first bytes; its open failure as it is, a read
// failure as "read <path>: ...".
Result<std::string> fileHead(const openedFile& f, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Reads may come back short, so the loop goes on until `n` bytes or the end of the file; a
    // shorter file gives a shorter head, not an error. pread leaves the file position alone.
    const ssize_t k = ::pread(f.fd, head.data() + got, n - got, static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return errorf("read %s: %s", f.path, platform::base::errno_text(errno));
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  head.resize(got);
  return head;
}

Result<postgresDumpFormat> detectOuterPostgresDumpFormat(const std::string& path) {
  auto f = openFile(path);
  if (!f.ok()) return errorf("open postgres dump: %w", f.error());
  auto head = fileHead(*f, 5);
  ::close(f->fd);
  if (!head.ok()) return errorf("open postgres dump: %w", head.error());
  return postgresDumpFormatOf(*head, path);
}

}  // namespace

// Two steps: the outer format by signature and name, then, for gzip and zstd only, a look at the
// first five decompressed bytes. Formats that are not compressed return at once.
Result<postgresDumpFormat> detectPostgresDumpFormat(const std::string& path) {
  PLM_ASSIGN_OR_RETURN(postgresDumpFormat outer, detectOuterPostgresDumpFormat(path));
  if (outer != postgresDumpZstd && outer != postgresDumpGzip) return outer;
  // What the compression holds: SQL, or an archive the agent compressed.
  // Damaged compressed data is left to the reading, which reports it.
  auto inner = openFileChain(path, "open postgres dump", 0, [&](std::string_view) { return postgresDecoder(outer); });
  if (!inner.ok()) return outer;
  char head[5];
  size_t got = 0;
  while (got < sizeof head) {
    auto k = (*inner)->read(head + got, sizeof head - got);
    // A read error ends the look as the end of data does. Fewer than five bytes cannot match the
    // signature, so the outer format stands.
    if (!k.ok() || *k == 0) break;
    got += *k;
  }
  (void)(*inner)->close();
  if (!std::string_view(head, got).starts_with(kCustomMagic)) return outer;
  return outer == postgresDumpZstd ? postgresDumpCustomZstd : postgresDumpCustomGzip;
}

// Gives the decompressed archive, still in custom format and not SQL. The format is mapped to its
// outer compression first, since postgresDecoder refuses the archive formats.
Result<std::unique_ptr<readCloser>> openPostgresArchiveReader(const std::string& path, postgresDumpFormat format) {
  if (format != postgresDumpCustomZstd && format != postgresDumpCustomGzip) {
    return Error("not a compressed postgres archive");
  }
  const postgresDumpFormat outer = format == postgresDumpCustomZstd ? postgresDumpZstd : postgresDumpGzip;
  return openFileChain(path, "open postgres archive", 0, [&](std::string_view) { return postgresDecoder(outer); });
}

Result<std::unique_ptr<readCloser>> openPostgresSQLDumpReader(const std::string& path, postgresDumpFormat format) {
  return openFileChain(path, "open postgres sql dump", 0, [&](std::string_view) { return postgresDecoder(format); });
}

// `src` stays the caller's: it must outlive the reader returned, and closing that reader does not
// close it.
Result<std::unique_ptr<readCloser>> openPostgresSQLDumpStream(Reader& src, postgresDumpFormat format) {
  PLM_ASSIGN_OR_RETURN(decoder d, postgresDecoder(format));
  std::vector<std::unique_ptr<Reader>> owned;
  PLM_ASSIGN_OR_RETURN(Reader * top, decode(d, src, owned));
  return std::make_unique<readCloser>(std::move(owned), *top, nullptr);
}

Result<std::unique_ptr<readCloser>> openMySQLDumpReader(const std::string& path) {
  return openFileChain(path, "open mysql dump", 4, [&](std::string_view head) { return mysqlDecoder(head, path); });
}

Result<mysqlDumpCompression> detectMySQLDumpCompression(const std::string& path) {
  auto f = openFile(path);
  if (!f.ok()) return errorf("open mysql dump: %w", f.error());
  auto head = fileHead(*f, 4);
  ::close(f->fd);
  if (!head.ok()) return head.error();
  return mysqlCompression(*head, path);
}

// Takes the caller's word for the compression and looks at neither name nor first bytes, so a file
// whose name mysqlCompression would refuse can still be read.
Result<std::unique_ptr<readCloser>> openMySQLDumpReader(const std::string& path, mysqlDumpCompression compression) {
  return openFileChain(path, "open mysql dump", 0,
                       [&](std::string_view) { return Result<decoder>(decoderOf(compression)); });
}

Result<std::unique_ptr<readCloser>> openMySQLDumpStream(io::BufferedSource& src, std::string_view name) {
  // The peeked bytes stay in `src`, so the decoder starts from the first byte. As above, `src`
  // must outlive the reader.
  PLM_ASSIGN_OR_RETURN(std::string_view head, src.peek(4));
  PLM_ASSIGN_OR_RETURN(decoder d, mysqlDecoder(head, name));
  std::vector<std::unique_ptr<Reader>> owned;
  PLM_ASSIGN_OR_RETURN(Reader * top, decode(d, src, owned));
  return std::make_unique<readCloser>(std::move(owned), *top, nullptr);
}

// Reads `r` to its end but holds less than `n` plus two pieces at a time. With `n` = 100 the tail
// is cut back to 100 bytes once it reaches 32868. For `n` of zero or less nothing is read.
Result<std::string> readTail(Reader& r, int64_t n) {
  if (n <= 0) return std::string();
  const size_t keep = static_cast<size_t>(n);
  constexpr size_t kPiece = 32 * 1024;
  std::string tail;
  std::string piece(kPiece, '\0');
  for (;;) {
    PLM_ASSIGN_OR_RETURN(size_t k, r.read(piece.data(), kPiece));
    if (k == 0) break;
    tail.append(piece.data(), k);
    // Trimmed once it holds a piece more than it keeps, so the cost per
    // byte stays constant.
    if (tail.size() >= keep + kPiece) tail.erase(0, tail.size() - keep);
  }
  // The loop can end with up to a piece less one byte too many, so a last trim is needed.
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  return tail;
}

namespace {

// Since the tail is found by reading everything, damage anywhere in compressed data that the
// decoder reports fails the check too. The reader is closed before the verdict; a read error is
// reported first, then a missing trailer, then a close failure. The trailer may stand anywhere in
// the window, so bytes after it do no harm.
Status trailerIn(readCloser& r) {
  auto tail = readTail(r, kMySQLDumpTrailerWindow);
  const Status closed = r.close();
  if (!tail.ok()) return errorf("read dump tail: %w", tail.error());
  if (tail->find(kMySQLDumpTrailer) == std::string::npos) return errorf("missing %q trailer", kMySQLDumpTrailer);
  return closed;
}

}  // namespace

Status verifyMySQLDumpCompletion(const std::string& path) {
  PLM_ASSIGN_OR_RETURN(auto r, openMySQLDumpReader(path));
  return trailerIn(*r);
}

// Uses up `src`: after the check its bytes are gone, and the caller needs a fresh source to read
// the dump again.
Status verifyMySQLDumpCompletionOf(io::BufferedSource& src, std::string_view name) {
  PLM_ASSIGN_OR_RETURN(auto r, openMySQLDumpStream(src, name));
  return trailerIn(*r);
}

}  // namespace pellomar::agent::rowcount
