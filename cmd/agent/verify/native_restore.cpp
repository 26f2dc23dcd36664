#include "cmd/agent/verify/native_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/dump_sessions.hpp"
#include "cmd/agent/verify/psql_script_filter.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/mapped_file.hpp"
#include "internal/platform/io/parallel_zstd_decoder.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::verify {

namespace {

// The opening settings are a few lines; a longer run of them is no dump
// of the engine's.
constexpr size_t kPreambleLimit = 64 * 1024;
// A block's comments and COPY statement are looked for in its first bytes,
// and a row's end in pieces of this size.
constexpr int64_t kCopyHeadLimit = 64 * 1024;

using range = dumpRange;
using unit = dumpUnit;

class discard final : public Writer {
 public:
  Status write(std::string_view) override { return Status(); }
};

// The leading comments, blank lines and one-line "SET ...;" statements of
// `head`; none when they run to its end (the head is too short to tell).
std::optional<std::string> preambleOf(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    const size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(pos, lf - pos);
    const bool setting = line.starts_with("SET ") && line.ends_with(";") && line.find(';') == line.size() - 1;
    if (!line.empty() && !line.starts_with("--") && !setting) return std::string(head.substr(0, pos));
    pos = lf + 1;
  }
  return std::nullopt;
}

// The rows of the table block `b` of the file at `fd` as `parts` units of
// about equal size, each the block's COPY statement, a run of whole rows
// and the block's end line, so that each is a COPY of its own; none when
// the block is not a text COPY the split can be sure of. Rows of COPY text
// end at line feeds, which values hold only escaped.
std::optional<std::vector<unit>> splitCopyBlock(dumpText::reader& text, const range& b, int parts) {
  const auto readAt = [&text](int64_t at, size_t n) { return text.headAt(at, n); };
  // The COPY statement after the block's comments and blanks, up to its
  // ";" outside double quotes and the line feed after it.
  const std::string head = readAt(b.first, static_cast<size_t>(std::min<int64_t>(kCopyHeadLimit, b.second - b.first)));
  size_t pos = 0;
  while (pos < head.size() && !std::string_view(head).substr(pos).starts_with("COPY ")) {
    if (head[pos] != '\n' && !std::string_view(head).substr(pos).starts_with("--")) return std::nullopt;
    const size_t lf = head.find('\n', pos);
    if (lf == std::string::npos) return std::nullopt;
    pos = lf + 1;
  }
  bool quoted = false;
  size_t semi = std::string::npos;
  for (size_t i = pos; i < head.size() && semi == std::string::npos; ++i) {
    if (head[i] == '"') quoted = !quoted;
    if (head[i] == ';' && !quoted) semi = i;
  }
  if (semi == std::string::npos || semi + 1 >= head.size() || head[semi + 1] != '\n' ||
      !std::string_view(head).substr(0, semi).ends_with(" FROM stdin")) {
    return std::nullopt;
  }
  const int64_t data = b.first + static_cast<int64_t>(semi + 2);
  const int64_t terminator = b.second - 3;
  if (terminator <= data || readAt(terminator - 1, 4) != "\n\\.\n") return std::nullopt;
  std::vector<int64_t> cuts = {data};
  for (int i = 1; i < parts; ++i) {
    int64_t at = data + (terminator - data) * i / parts;
    if (at <= cuts.back()) continue;
    // The line feed at or after `at` ends the part.
    for (;;) {
      const std::string piece = readAt(at, static_cast<size_t>(std::min<int64_t>(kCopyHeadLimit, terminator - at)));
      if (piece.empty()) return std::nullopt;
      const size_t lf = piece.find('\n');
      if (lf != std::string::npos) {
        at += static_cast<int64_t>(lf) + 1;
        break;
      }
      at += static_cast<int64_t>(piece.size());
    }
    if (at < terminator) cuts.push_back(at);
  }
  cuts.push_back(terminator);
  std::vector<unit> out;
  for (size_t k = 0; k + 1 < cuts.size(); ++k)
    out.push_back({{b.first, data}, {cuts[k], cuts[k + 1]}, {terminator, b.second}});
  return out;
}

}  // namespace

namespace {

void skipBlanksAndComments(std::string_view& s) {
  for (;;) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t' || s.front() == '\r')) {
      s.remove_prefix(1);
    }
    if (!s.starts_with("--")) return;
    const size_t lf = s.find('\n');
    s.remove_prefix(lf == std::string_view::npos ? s.size() : lf + 1);
  }
}

bool takeWord(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

// An identifier at the start of `s`, double-quoted (inner quotes doubled)
// or bare; `s` moves past it.
bool takeIdentifier(std::string_view& s, std::string& name) {
  name.clear();
  if (s.starts_with("\"")) {
    size_t i = 1;
    for (;;) {
      const size_t q = s.find('"', i);
      if (q == std::string_view::npos) return false;
      name.append(s.substr(i, q - i));
      if (q + 1 < s.size() && s[q + 1] == '"') {
        name.push_back('"');
        i = q + 2;
        continue;
      }
      s.remove_prefix(q + 1);
      return !name.empty();
    }
  }
  size_t n = 0;
  while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_' || s[n] == '$')) ++n;
  name = std::string(s.substr(0, n));
  s.remove_prefix(n);
  return n > 0;
}

// "schema.table" (each part quoted or bare) as schema, 0x1F and table.
bool takeQualifiedName(std::string_view& s, std::string& key) {
  std::string schema, table;
  if (!takeIdentifier(s, schema) || !takeWord(s, ".") || !takeIdentifier(s, table)) return false;
  key = schema + '\x1f' + table;
  return true;
}

}  // namespace

postKind classifyPostData(std::string_view head, std::string& table) {
  table.clear();
  skipBlanksAndComments(head);
  std::string name, key;
  if (takeWord(head, "CREATE INDEX ") || takeWord(head, "CREATE UNIQUE INDEX ")) {
    if (!takeIdentifier(head, name) || !takeWord(head, " ON ")) return postKind::serial;
    takeWord(head, "ONLY ");
    if (!takeQualifiedName(head, key) || !takeWord(head, " ")) return postKind::serial;
    table = std::move(key);
    return postKind::index;
  }
  if (!takeWord(head, "ALTER TABLE ")) return postKind::serial;
  takeWord(head, "ONLY ");
  if (!takeQualifiedName(head, key) || !takeWord(head, " ADD CONSTRAINT ") || !takeIdentifier(head, name) ||
      !takeWord(head, " ")) {
    return postKind::serial;
  }
  for (std::string_view def : {"PRIMARY KEY ", "UNIQUE ", "CHECK ", "EXCLUDE "}) {
    if (head.starts_with(def)) {
      table = std::move(key);
      return postKind::constraint;
    }
  }
  return postKind::serial;
}

bool copyTableOf(std::string_view block, std::string& table) {
  skipBlanksAndComments(block);
  return takeWord(block, "COPY ") && takeQualifiedName(block, table) && takeWord(block, " ");
}

bool commutesWithTableWork(std::string_view head) {
  skipBlanksAndComments(head);
  if (head.starts_with("ALTER SEQUENCE ") || head.starts_with("SELECT pg_catalog.setval(")) return true;
  if (takeWord(head, "ALTER SCHEMA ")) {
    std::string name;
    return takeIdentifier(head, name) && takeWord(head, " OWNER TO ");
  }
  std::string key, column;
  if (!takeWord(head, "ALTER TABLE ")) return false;
  takeWord(head, "ONLY ");
  if (!takeQualifiedName(head, key)) return false;
  if (takeWord(head, " OWNER TO ")) return true;
  return takeWord(head, " ALTER COLUMN ") && takeIdentifier(head, column) && takeWord(head, " SET DEFAULT ");
}

namespace {

// The layout of a dump that begins with `head` (its first kPreambleLimit
// bytes, or all of it) and goes on with the pieces fed to it in order,
// every byte passed on to `out`.
class layoutScanner {
 public:
  explicit layoutScanner(Writer& out) : out_(out) {
    filter_.observeCopyBlocks([this](int64_t start, int64_t end) {
      if (!layout_.blocks.empty() && layout_.blocks.back().second != start) sideBySide_ = false;
      layout_.blocks.emplace_back(start, end);
      layout_.postData.clear();
    });
    // The statements after the last block so far.
    filter_.observeStatementEnds([this](int64_t end) {
      if (!layout_.blocks.empty()) layout_.postData.push_back(end);
    });
  }

  // Whether the dump is the engine's own; only then goes it on.
  Result<bool> begin(std::string_view head) {
    if (!head.starts_with(kNativePostgresDumpHead)) return false;
    auto preamble = preambleOf(head);
    if (!preamble) return false;
    layout_.preamble = std::move(*preamble);
    PLM_TRY(feed(head));
    return true;
  }
  Status feed(std::string_view piece) {
    PLM_TRY(filter_.process(piece, out_));
    layout_.size += static_cast<int64_t>(piece.size());
    return Status();
  }
  Result<std::optional<nativeDumpLayout>> end() {
    PLM_TRY(filter_.finish(out_));
    if (layout_.blocks.empty() || !sideBySide_) return std::optional<nativeDumpLayout>();
    return std::optional<nativeDumpLayout>(std::move(layout_));
  }

 private:
  Writer& out_;
  nativeDumpLayout layout_;
  psqlScriptFilter filter_;
  bool sideBySide_ = true;
};

// The layout of a dump that begins with `head` and goes on with what
// `next` hands out (an empty piece at its end).
template <class Next>
Result<std::optional<nativeDumpLayout>> scanLayout(std::string_view head, Next&& next, Writer& out) {
  layoutScanner scan(out);
  PLM_ASSIGN_OR_RETURN(bool native, scan.begin(head));
  if (!native) return std::optional<nativeDumpLayout>();
  for (;;) {
    PLM_ASSIGN_OR_RETURN(std::string_view piece, next());
    if (piece.empty()) break;
    PLM_TRY(scan.feed(piece));
  }
  return scan.end();
}

}  // namespace

Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(Reader& sql, Writer* copy) {
  std::string head(kPreambleLimit, '\0');
  PLM_ASSIGN_OR_RETURN(size_t got, platform::io::read_full(sql, head.data(), head.size()));
  head.resize(got);
  discard none;
  std::string buf(256 * 1024, '\0');
  return scanLayout(
      head,
      [&]() -> Result<std::string_view> {
        PLM_ASSIGN_OR_RETURN(size_t n, sql.read(buf.data(), buf.size()));
        return std::string_view(buf.data(), n);
      },
      copy != nullptr ? *copy : none);
}

Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(std::string_view text) {
  const std::string_view head = text.substr(0, kPreambleLimit);
  // Pieces of a few MiB: the pass stays in order over the pages it faults
  // in, and whatever the filter holds back at a piece's end stays small.
  constexpr size_t kPiece = size_t{8} << 20;
  std::string_view rest = text.substr(head.size());
  discard none;
  return scanLayout(
      head,
      [&]() -> Result<std::string_view> {
        const std::string_view piece = rest.substr(0, kPiece);
        rest.remove_prefix(piece.size());
        return piece;
      },
      none);
}

Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(const platform::io::FramedZstdFile& text, int workers) {
  // The head whole, as the other scans take it; the frames on from there
  // as they come.
  discard none;
  layoutScanner scan(none);
  std::string head;
  std::optional<bool> native;  // once the head is whole
  Status st = text.each_frame(workers, [&](std::string_view piece) -> Status {
    if (!native) {
      const size_t take = std::min(piece.size(), kPreambleLimit - head.size());
      head.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (head.size() < kPreambleLimit) return Status();
      PLM_ASSIGN_OR_RETURN(native, scan.begin(head));
    }
    return *native ? scan.feed(piece) : Status();
  });
  if (!st.ok()) return st.error();
  if (!native) {
    // A dump shorter than the head.
    PLM_ASSIGN_OR_RETURN(native, scan.begin(head));
  }
  if (!*native) return std::optional<nativeDumpLayout>();
  return scan.end();
}

Result<bool> restoreNativePostgresDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                       const std::string& dumpPath, int major, int jobs,
                                       std::optional<rowcount::postgresDumpFormat> given, int64_t splitFrom,
                                       restoreLeftovers* leftovers) {
  if (jobs < 2) return false;
  if (!given) {
    PLM_ASSIGN_OR_RETURN(given, rowcount::detectPostgresDumpFormat(dumpPath));
  }
  const rowcount::postgresDumpFormat format = *given;
  if (format >= rowcount::postgresDumpCustom) return false;
  // Sessions read the text at their own places: the agent's own zstd
  // frames where each is decoded, a plain dump itself, and any other
  // compressed dump from a plain copy beside itself (the download's private
  // directory), written while it is read in order.
  const bool compressed = format != rowcount::postgresDumpPlain;
  std::optional<platform::io::FramedZstdFile> framed;
  if (format == rowcount::postgresDumpZstd) {
    // Another maker's dump is replayed in order: nothing to index for it.
    PLM_ASSIGN_OR_RETURN(auto sql, rowcount::openPostgresSQLDumpReader(dumpPath, format));
    std::string head(kNativePostgresDumpHead.size(), '\0');
    auto got = platform::io::read_full(*sql, head.data(), head.size());
    (void)sql->close();
    if (!got.ok()) return errorf("psql restore: read dump: %w", got.error());
    if (*got < head.size() || head != kNativePostgresDumpHead) return false;
    auto indexed = platform::io::FramedZstdFile::open(dumpPath, platform::io::kZstdFrameLimit);
    if (!indexed.ok()) return errorf("psql restore: read dump: %w", indexed.error());
    framed = std::move(*indexed);
  }
  plainDumpFile plain;
  Result<std::optional<nativeDumpLayout>> scanned = std::optional<nativeDumpLayout>();
  if (framed) {
    scanned = scanNativePostgresDump(*framed, std::min(jobs, kUnpackWorkersLimit));
  } else if (!compressed) {
    if (Status st = plain.open(dumpPath, false); !st.ok()) return errorf("psql restore: %w", st.error());
    if (Status st = plain.finish(); !st.ok()) return errorf("psql restore: %w", st.error());
    auto text = platform::io::MappedFile::map(plain.fd(), dumpPath);
    if (!text.ok()) return errorf("psql restore: read dump: %w", text.error());
    scanned = scanNativePostgresDump(text->bytes());
  } else {
    if (Status st = plain.open(dumpPath, true, leftovers); !st.ok()) return errorf("psql restore: %w", st.error());
    PLM_ASSIGN_OR_RETURN(auto sql, rowcount::openPostgresSQLDumpReader(dumpPath, format));
    scanned = scanNativePostgresDump(*sql, plain.writer());
    (void)sql->close();
  }
  if (!scanned.ok()) {
    if (is(scanned.error(), ErrPsqlMetaCommand)) return scanned.error();
    return errorf("psql restore: read dump: %w", scanned.error());
  }
  if (!*scanned) return false;
  if (!framed && compressed) {
    if (Status st = plain.finish(); !st.ok()) return errorf("psql restore: %w", st.error());
  }
  const dumpText text = framed ? dumpText(*framed) : dumpText(plain.fd());
  dumpText::reader heads(text);
  const nativeDumpLayout& layout = **scanned;
  // `units` on up to `sessions` sessions at once, each beginning with
  // `opening`; the first failure stops the others and is returned.
  const auto run = [&](std::string_view opening, const std::vector<unit>& units, int sessions,
                       std::span<const int64_t> weights = {}) -> Status {
    return runDumpUnits(
        ctx, text, opening, units, sessions,
        [&](const Context& runCtx, Reader& feed) -> Status {
          PLM_ASSIGN_OR_RETURN(platform::proc::Command cmd, psqlRestoreCommand(a, runCtx, target, major));
          return psqlRestoreOutcome(
              runRestoreClient(runCtx, std::move(cmd), "", &feed, std::make_unique<psqlScriptFilter>()));
        },
        weights);
  };

  // The pre-data from the dump's start, its settings included.
  PLM_TRY(run("", {{{0, layout.blocks.front().first}}}, 1));

  // The pre-data made every table: the catalogue tells whether any has
  // partitions or inheritance children, whose constraints reach into
  // other tables.
  bool lone = false;
  if (auto inherits = dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), target,
                                                   "SELECT count(*) FROM pg_catalog.pg_inherits", major);
      inherits.ok()) {
    lone = platform::text::trim_space(*inherits) == "0";
  }
  // The beginning of a range of the dump (up to 1 KiB), for telling what
  // it is.
  const auto headOf = [&](const range& r) {
    return heads.headAt(r.first, static_cast<size_t>(std::min<int64_t>(1024, r.second - r.first)));
  };
  struct statement {
    range at;
    postKind kind;
    std::string table;
  };
  std::vector<statement> post;
  int64_t at = layout.blocks.back().second;
  for (int64_t end : layout.postData) {
    post.push_back({{at, end}, postKind::serial, {}});
    at = end;
  }
  if (at < layout.size) post.push_back({{at, layout.size}, postKind::serial, {}});
  for (statement& st : post) {
    st.kind = classifyPostData(headOf(st.at), st.table);
    if (st.kind == postKind::constraint && !lone) st.kind = postKind::serial;
  }

  // Each table's work on one session, tables side by side: its rows, then,
  // when the post-data opens with a run of index builds and constraints
  // (after nothing but owner changes, sequence settings and column
  // defaults, which may as well follow them), its share of that run in
  // the dump's order, so that a table's indexes are built while other
  // tables still load. Otherwise the rows first and the whole post-data
  // after them.
  size_t runStart = 0;
  while (runStart < post.size() && post[runStart].kind == postKind::serial &&
         commutesWithTableWork(headOf(post[runStart].at))) {
    ++runStart;
  }
  size_t runEnd = runStart;
  while (runEnd < post.size() && post[runEnd].kind != postKind::serial) ++runEnd;
  // A table larger than its share of the sessions (and than `splitFrom`)
  // loads on several, its rows split; its indexes and constraints then wait
  // for all of its parts, with those of the other tables, after the rows.
  int64_t allRows = 0;
  for (const range& b : layout.blocks) allRows += b.second - b.first;
  const int64_t share = std::max<int64_t>(1, allRows / jobs);
  std::vector<std::optional<std::vector<unit>>> split(layout.blocks.size());
  size_t splitBlocks = 0;
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    const int64_t bytes = layout.blocks[k].second - layout.blocks[k].first;
    if (bytes < splitFrom || bytes <= share) continue;
    const auto parts = static_cast<int>(std::min<int64_t>(jobs, (bytes + share - 1) / share));
    split[k] = splitCopyBlock(heads, layout.blocks[k], parts);
    if (split[k] && split[k]->size() < 2) split[k].reset();
    if (split[k]) ++splitBlocks;
  }
  if (splitBlocks > 0) runEnd = runStart;
  // The bytes of each table's rows, the weight of the work on it.
  std::unordered_map<std::string, int64_t> tableBytes;
  for (const range& b : layout.blocks) {
    std::string t;
    if (copyTableOf(headOf(b), t)) tableBytes[t] += b.second - b.first;
  }
  std::vector<std::string> blockTables;
  for (const range& b : layout.blocks) {
    std::string t;
    if (!copyTableOf(headOf(b), t)) {
      runEnd = runStart;  // a block of an unknown table: no overlap
      break;
    }
    blockTables.push_back(std::move(t));
  }
  struct tableWork {
    std::string table;
    int64_t rows = 0;  // bytes of its block
    unit work;
  };
  std::vector<tableWork> tables;
  std::unordered_map<std::string, size_t> byTable;
  const auto workOf = [&](const std::string& t) -> tableWork& {
    auto [it, added] = byTable.try_emplace(t, tables.size());
    if (added) tables.push_back({t, 0, {}});
    return tables[it->second];
  };
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    if (runEnd > runStart) {
      tableWork& w = workOf(blockTables[k]);
      w.rows += layout.blocks[k].second - layout.blocks[k].first;
      w.work.push_back(layout.blocks[k]);
    } else if (split[k]) {
      for (unit& part : *split[k]) tables.push_back({{}, part[1].second - part[1].first, std::move(part)});
    } else {
      tables.push_back({{}, layout.blocks[k].second - layout.blocks[k].first, {layout.blocks[k]}});
    }
  }
  for (size_t k = runStart; k < runEnd; ++k) workOf(post[k].table).work.push_back(post[k].at);
  // Largest first, so that the last to end is a small one.
  std::stable_sort(tables.begin(), tables.end(),
                   [](const tableWork& x, const tableWork& y) { return x.rows > y.rows; });
  std::vector<unit> units;
  for (tableWork& w : tables) units.push_back(std::move(w.work));
  log::printf(
      "restore: %s: %d table block(s) (%d split by rows) and %d index or constraint statement(s) on %d session(s)",
      target, static_cast<int64_t>(layout.blocks.size()), static_cast<int64_t>(splitBlocks),
      static_cast<int64_t>(runEnd - runStart),
      static_cast<int64_t>(std::min<size_t>(static_cast<size_t>(jobs), units.size())));
  PLM_TRY(run(layout.preamble, units, jobs));

  // The rest of the post-data in its order; a run of index builds goes to
  // the sessions at once, and so does a run of constraints (one session
  // per table).
  if (runEnd > runStart)
    post.erase(post.begin() + static_cast<ptrdiff_t>(runStart), post.begin() + static_cast<ptrdiff_t>(runEnd));
  size_t i = 0;
  int waves = 0;
  while (i < post.size()) {
    const postKind kind = post[i].kind;
    std::vector<unit> wave;
    std::vector<std::string> waveTables;
    std::vector<int64_t> weights;
    size_t j = i;
    for (; j < post.size() && post[j].kind == kind; ++j) {
      if (kind == postKind::serial) {
        if (wave.empty()) wave.emplace_back();
        wave.back().push_back(post[j].at);
        continue;
      }
      const auto same = std::find(waveTables.begin(), waveTables.end(), post[j].table);
      if (kind == postKind::constraint && same != waveTables.end()) {
        wave[static_cast<size_t>(same - waveTables.begin())].push_back(post[j].at);
      } else {
        waveTables.push_back(post[j].table);
        wave.push_back({post[j].at});
        const auto bytes = tableBytes.find(post[j].table);
        weights.push_back(bytes == tableBytes.end() ? 0 : bytes->second);
      }
    }
    PLM_TRY(run(layout.preamble, wave, kind == postKind::serial ? 1 : jobs, weights));
    ++waves;
    i = j;
  }
  log::printf("restore: %s: then %d statement(s) in %d step(s)", target, static_cast<int64_t>(post.size()),
              static_cast<int64_t>(waves));
  return true;
}

}  // namespace pellomar::agent::verify
