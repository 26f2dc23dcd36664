#include "cmd/agent/rowcount/postgres_archive.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/rowcount/dump_source.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::agent::rowcount {
namespace {

constexpr size_t kBuffer = 256 * 1024;
constexpr std::string_view kMagic = "PGDMP";

constexpr uint32_t archiveVersion(uint32_t major, uint32_t minor, uint32_t rev) {
  return (major * 256 + minor) * 256 + rev;
}
// Where the fields read below came in. Versions from 1.12 (separate large
// object entries) to 1.15 (the compression method as one byte) share the
// layout read here; anything else goes to the fallback.
constexpr uint32_t kOldestRead = archiveVersion(1, 12, 0);
constexpr uint32_t kNewestRead = archiveVersion(1, 15, 255);
constexpr uint32_t kCompressionMethod = archiveVersion(1, 15, 0);
constexpr uint32_t kTableAccessMethod = archiveVersion(1, 14, 0);

constexpr unsigned char kFormatCustom = 1;
constexpr unsigned char kBlockData = 1;
constexpr unsigned char kBlockLargeObjects = 3;

// The archive's primitives: bytes, integers of the archive's width (a sign
// byte, then the magnitude from its lowest byte up), strings (a length,
// negative for none, then the bytes).
class archiveSource {
 public:
  explicit archiveSource(Reader& r) : src_(r, kBuffer) {}

  dumpSource& buffer() { return src_; }
  void setIntSize(size_t n) { int_size_ = n; }
  // Every byte that byte() and integer() take is appended there (none: no
  // longer).
  void record(std::string* taken) { taken_ = taken; }

  Result<bool> atEnd() {
    PLM_ASSIGN_OR_RETURN(bool have, src_.more());
    return !have;
  }

  Result<unsigned char> byte(std::string_view what) {
    PLM_ASSIGN_OR_RETURN(bool have, src_.more());
    if (!have) return cut(what);
    const auto b = static_cast<unsigned char>(src_.window()[0]);
    src_.consume(1);
    if (taken_ != nullptr) taken_->push_back(static_cast<char>(b));
    return b;
  }

  Result<int64_t> integer(std::string_view what) {
    PLM_ASSIGN_OR_RETURN(unsigned char sign, byte(what));
    uint64_t v = 0;
    for (size_t i = 0; i < int_size_; ++i) {
      PLM_ASSIGN_OR_RETURN(unsigned char b, byte(what));
      v |= static_cast<uint64_t>(b) << (8 * i);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return errorf("PostgreSQL custom archive: %s out of range", what);
    return sign != 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }

  // A string kept (up to the dump line limit); none when the archive
  // holds none there.
  Result<std::optional<std::string>> text(std::string_view what) {
    PLM_ASSIGN_OR_RETURN(int64_t n, integer(what));
    if (n < 0) return std::optional<std::string>();
    if (static_cast<uint64_t>(n) > kPostgresDumpLineLimit) {
      return errorf("PostgreSQL custom archive: %s longer than %d bytes", what, kPostgresDumpLineLimit);
    }
    std::string s;
    s.reserve(static_cast<size_t>(n));
    PLM_TRY(take(static_cast<uint64_t>(n), what, [&](std::string_view piece) { s.append(piece); }));
    return std::optional<std::string>(std::move(s));
  }

  // A string passed over; whether the archive held one there.
  Result<bool> skipText(std::string_view what) {
    PLM_ASSIGN_OR_RETURN(int64_t n, integer(what));
    if (n < 0) return false;
    PLM_TRY(take(static_cast<uint64_t>(n), what, [](std::string_view) {}));
    return true;
  }

  // `n` bytes handed to `each` in the pieces the buffer holds them in.
  template <class F>
  Status take(uint64_t n, std::string_view what, F each) {
    while (n > 0) {
      PLM_ASSIGN_OR_RETURN(bool have, src_.more());
      if (!have) return cut(what);
      const std::string_view w = src_.window();
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, w.size()));
      each(w.substr(0, k));
      src_.consume(k);
      n -= k;
    }
    return Status();
  }

 private:
  static Error cut(std::string_view what) { return errorf("PostgreSQL custom archive ends inside %s", what); }

  dumpSource src_;
  size_t int_size_ = 4;
  std::string* taken_ = nullptr;
};

// One table of contents entry, as far as the counts need it.
struct tocEntry {
  bool hasData = false;
  bool seen = false;  // its data block came
  // The table whose rows the data block holds (COPY text), when it does.
  std::map<std::string, int64_t>::iterator table;
  bool counted = false;
  std::string name;  // for errors
};

struct header {
  uint32_t version = 0;
  size_t offSize = 0;
};

// The rows of a table's COPY text as it comes in pieces: its lines up to
// the end marker, a line "\." alone (which pg_dump writes into the data,
// followed by blank lines), as a plain dump's reader counts them. A line is
// looked at only for whether it is that marker.
class copyLines {
 public:
  void add(std::string_view piece) {
    while (!piece.empty() && !ended_) {
      const void* nl = std::memchr(piece.data(), '\n', piece.size());
      const size_t len = nl != nullptr ? static_cast<const char*>(nl) - piece.data() : piece.size();
      for (size_t i = 0; i < len && kept_ < sizeof head_; ++i) head_[kept_++] = piece[i];
      size_ += len;
      if (nl == nullptr) return;
      endLine();
      piece.remove_prefix(len + 1);
    }
  }
  // The rows; a last line without its line feed is one too, unless it is
  // the end marker.
  int64_t finish() {
    if (!ended_ && size_ > 0) endLine();
    return rows_;
  }

 private:
  void endLine() {
    const std::string_view line(head_, kept_);
    const bool marker = (size_ == 2 && line == "\\.") || (size_ == 3 && line == "\\.\r");
    if (marker) {
      ended_ = true;
    } else {
      ++rows_;
    }
    kept_ = 0;
    size_ = 0;
  }

  char head_[3] = {};
  size_t kept_ = 0;
  uint64_t size_ = 0;  // of the line so far
  int64_t rows_ = 0;
  bool ended_ = false;
};

// The archive's data pieces up to their end marker, to `each`.
template <class F>
Status dataPieces(archiveSource& in, std::string_view what, F each) {
  for (;;) {
    PLM_ASSIGN_OR_RETURN(int64_t n, in.integer(what));
    if (n == 0) return Status();
    if (n < 0) return errorf("PostgreSQL custom archive: negative length in %s", what);
    PLM_TRY(in.take(static_cast<uint64_t>(n), what, each));
  }
}

}  // namespace

Result<wire::backupRowCountManifest> scanPostgresCustomArchiveRowCounts(Reader& archive,
                                                                        const archiveFallback& otherwise) {
  archiveSource in(archive);
  // The magic and the version decide whether this reader reads on.
  std::string head;
  in.record(&head);
  for (size_t i = 0; i < kMagic.size() + 3; ++i) PLM_TRY(in.byte("the header"));
  if (std::string_view(head).substr(0, kMagic.size()) != kMagic) {
    return Error("not a PostgreSQL custom archive");
  }
  header h;
  h.version = archiveVersion(static_cast<unsigned char>(head[5]), static_cast<unsigned char>(head[6]),
                             static_cast<unsigned char>(head[7]));
  auto handOver = [&](const std::string& why) -> Result<wire::backupRowCountManifest> {
    if (!otherwise) return Error(why);
    platform::io::HeadThenReader whole(head + std::string(in.buffer().window()), archive);
    return otherwise(whole);
  };
  if (h.version < kOldestRead || h.version > kNewestRead) {
    return handOver(strf("PostgreSQL custom archive version %d.%d.%d is not read here",
                         static_cast<int>(static_cast<unsigned char>(head[5])),
                         static_cast<int>(static_cast<unsigned char>(head[6])),
                         static_cast<int>(static_cast<unsigned char>(head[7]))));
  }
  PLM_ASSIGN_OR_RETURN(unsigned char intSize, in.byte("the header"));
  PLM_ASSIGN_OR_RETURN(unsigned char offSize, in.byte("the header"));
  PLM_ASSIGN_OR_RETURN(unsigned char format, in.byte("the header"));
  if (intSize < 1 || intSize > 8 || offSize < 1 || offSize > 8) {
    return errorf("PostgreSQL custom archive: integer sizes %d and %d", int(intSize), int(offSize));
  }
  if (format != kFormatCustom) return errorf("PostgreSQL archive of format %d, not custom", int(format));
  in.setIntSize(intSize);
  h.offSize = offSize;
  bool compressed = false;
  if (h.version >= kCompressionMethod) {
    PLM_ASSIGN_OR_RETURN(unsigned char method, in.byte("the header"));
    compressed = method != 0;
  } else {
    PLM_ASSIGN_OR_RETURN(int64_t level, in.integer("the header"));
    compressed = level != 0;
  }
  if (compressed) return handOver("PostgreSQL custom archive is compressed");
  in.record(nullptr);
  // The creation time (seven integers), the database's name, the server's
  // and pg_dump's versions.
  for (int i = 0; i < 7; ++i) PLM_TRY(in.integer("the header"));
  for (int i = 0; i < 3; ++i) PLM_TRY(in.skipText("the header"));

  std::map<std::string, int64_t> rows;
  std::map<int64_t, tocEntry> entries;
  PLM_ASSIGN_OR_RETURN(int64_t count, in.integer("the table of contents"));
  if (count < 0) return Error("PostgreSQL custom archive: negative table of contents size");
  for (int64_t i = 0; i < count; ++i) {
    constexpr std::string_view what = "the table of contents";
    PLM_ASSIGN_OR_RETURN(int64_t id, in.integer(what));
    PLM_ASSIGN_OR_RETURN(int64_t hadDumper, in.integer(what));
    PLM_TRY(in.skipText(what));  // table oid
    PLM_TRY(in.skipText(what));  // oid
    PLM_ASSIGN_OR_RETURN(std::optional<std::string> tag, in.text(what));
    PLM_ASSIGN_OR_RETURN(std::optional<std::string> desc, in.text(what));
    PLM_TRY(in.integer(what));   // section
    PLM_TRY(in.skipText(what));  // definition
    PLM_TRY(in.skipText(what));  // drop statement
    PLM_ASSIGN_OR_RETURN(std::optional<std::string> copyStmt, in.text(what));
    PLM_ASSIGN_OR_RETURN(std::optional<std::string> schema, in.text(what));
    PLM_TRY(in.skipText(what));  // tablespace
    if (h.version >= kTableAccessMethod) PLM_TRY(in.skipText(what));
    PLM_TRY(in.skipText(what));  // owner
    PLM_TRY(in.skipText(what));  // "with oids"
    for (;;) {
      PLM_ASSIGN_OR_RETURN(bool dependency, in.skipText(what));
      if (!dependency) break;
    }
    PLM_TRY(in.byte(what));  // where the data lies, unknown while streaming
    PLM_TRY(in.take(h.offSize, what, [](std::string_view) {}));

    const std::string kind = desc.value_or("");
    if (kind != "TABLE" && kind != "TABLE DATA" && hadDumper == 0) continue;
    if (kind == "TABLE") {
      rows.try_emplace(wire::postgresTableKey(schema.value_or(""), tag.value_or("")), 0);
      continue;
    }
    tocEntry e;
    e.hasData = hadDumper != 0;
    e.name = kind + " " + schema.value_or("") + " " + tag.value_or("");
    if (kind == "TABLE DATA") {
      std::string key;
      if (auto ref = copyStmt ? postgresDumpStatementTableRef(*copyStmt, "COPY ") : std::nullopt) {
        PLM_ASSIGN_OR_RETURN(key, postgresDumpTableKey(*ref));
        e.counted = true;
      } else {
        // Rows written as INSERT statements are not counted, as in a
        // plain dump.
        key = wire::postgresTableKey(schema.value_or(""), tag.value_or(""));
      }
      e.table = rows.try_emplace(std::move(key), 0).first;
    }
    if (!entries.emplace(id, std::move(e)).second) {
      return errorf("PostgreSQL custom archive: entry %d twice in the table of contents", id);
    }
  }

  for (;;) {
    PLM_ASSIGN_OR_RETURN(bool end, in.atEnd());
    if (end) break;
    PLM_ASSIGN_OR_RETURN(unsigned char type, in.byte("a data block"));
    PLM_ASSIGN_OR_RETURN(int64_t id, in.integer("a data block"));
    auto it = entries.find(id);
    if (it == entries.end() || !it->second.hasData) {
      return errorf("PostgreSQL custom archive: data block for entry %d, which has no data", id);
    }
    tocEntry& e = it->second;
    if (e.seen) return errorf("PostgreSQL custom archive: second data block for %s", e.name);
    e.seen = true;
    if (type == kBlockData) {
      copyLines lines;
      PLM_TRY(dataPieces(in, "a data block", [&](std::string_view piece) {
        if (e.counted) lines.add(piece);
      }));
      if (e.counted) e.table->second += lines.finish();
    } else if (type == kBlockLargeObjects) {
      for (;;) {
        PLM_ASSIGN_OR_RETURN(int64_t oid, in.integer("a large object block"));
        if (oid == 0) break;
        PLM_TRY(dataPieces(in, "a large object", [](std::string_view) {}));
      }
    } else {
      return errorf("PostgreSQL custom archive: data block of unknown type %d", int(type));
    }
  }
  for (const auto& [id, e] : entries) {
    if (e.hasData && !e.seen) return errorf("PostgreSQL custom archive ends before the data of %s", e.name);
  }
  return wire::rowCountManifestOf(std::move(rows));
}

}  // namespace pellomar::agent::rowcount
