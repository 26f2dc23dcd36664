#include "cmd/agent/rowcount/postgres_dump.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "cmd/agent/rowcount/dump_source.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::rowcount {

namespace io = platform::io;
namespace proc = platform::proc;

namespace {

// A data line is looked at only to see whether it is the block's end,
// "\." with its line feed and perhaps a carriage return.
constexpr size_t kCopyEndKept = 4;

void dropLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool quotesOpen(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '"';
  return n % 2 == 1;
}

// Splits at `sep` where it stands outside double quotes.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// The last bytes a child writes to a pipe, read to its end.
class tailCollector {
 public:
  static constexpr size_t kKept = 64 * 1024;
  void drain(Reader& r) {
    char buf[8192];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k.ok() || *k == 0) return;
      text_.append(buf, *k);
      if (text_.size() > 2 * kKept) text_.erase(0, text_.size() - kKept);
    }
  }
  // Trimmed, and cut to "..." and its last `n` bytes when longer.
  std::string tail(size_t n) const {
    const std::string_view t = platform::text::trim_space(text_);
    if (t.size() <= n) return std::string(t);
    return "..." + std::string(t.substr(t.size() - n));
  }

 private:
  std::string text_;
};

}  // namespace

std::optional<std::string_view> postgresDumpStatementTableRef(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = platform::text::trim_space(line.substr(prefix.size()));
  if (rest.empty() || rest.starts_with("ONLY ")) return std::nullopt;
  bool quoted = false;
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '(')) {
      break;
    }
  }
  if (i == 0) return std::nullopt;
  return rest.substr(0, i);
}

Result<std::string> postgresDumpIdent(std::string_view part) {
  const std::string_view p = platform::text::trim_space(part);
  if (p.empty()) return Error("empty PostgreSQL dump identifier");
  if (p.front() != '"') return std::string(p);
  if (p.size() < 2 || p.back() != '"') return errorf("unterminated PostgreSQL dump identifier %q", part);
  std::string name;
  const std::string_view inner = p.substr(1, p.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    name.push_back(inner[i]);
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return name;
}

Result<std::string> postgresDumpTableKey(std::string_view ref) {
  const auto parts = splitOutsideQuotes(ref, '.');
  if (parts.size() > 2) return errorf("unsupported PostgreSQL dump table reference %q", ref);
  if (parts.size() == 1) {
    PLM_ASSIGN_OR_RETURN(std::string table, postgresDumpIdent(parts[0]));
    return wire::postgresTableKey("public", table);
  }
  PLM_ASSIGN_OR_RETURN(std::string schema, postgresDumpIdent(parts[0]));
  PLM_ASSIGN_OR_RETURN(std::string table, postgresDumpIdent(parts[1]));
  return wire::postgresTableKey(schema, table);
}

Result<wire::backupRowCountManifest> parsePostgresPlainSQLRowCountManifest(Reader& text, size_t buffer) {
  dumpSource src(text, buffer);
  std::map<std::string, int64_t> rows;
  // The open COPY block: its table's entry, whose key and count stay put
  // while later tables are added to the map.
  std::map<std::string, int64_t>::iterator block = rows.end();
  bool complete = false;
  std::string line;
  for (;;) {
    line.clear();
    PLM_ASSIGN_OR_RETURN(dumpSource::lineRead r,
                         src.readLine(line, block != rows.end() ? kCopyEndKept : kPostgresDumpLineLimit + 1));
    if (!r.any) break;
    if (block != rows.end()) {
      dropLineEnd(line);
      if (!r.cut && line == "\\.") {
        block = rows.end();
      } else {
        ++block->second;
      }
    } else {
      if (r.cut) return errorf("plain SQL dump line longer than %d bytes", kPostgresDumpLineLimit);
      dropLineEnd(line);
      // A quoted name may hold a line feed: the statement then goes on
      // until its quotes close. One that never closes is judged as it
      // stands.
      if ((line.starts_with("CREATE TABLE ") || line.starts_with("COPY ")) && quotesOpen(line) && !r.eof) {
        std::string joined = line, next;
        for (;;) {
          next.clear();
          PLM_ASSIGN_OR_RETURN(r, src.readLine(next, kPostgresDumpLineLimit + 1));
          if (!r.any || r.cut || joined.size() + next.size() > kPostgresDumpLineLimit) break;
          dropLineEnd(next);
          joined += "\n" + next;
          if (!quotesOpen(joined)) {
            line = std::move(joined);
            break;
          }
          if (r.eof) break;
        }
      }
      if (line == "-- PostgreSQL database dump complete") {
        complete = true;
      } else if (auto ref = postgresDumpStatementTableRef(line, "CREATE TABLE ")) {
        PLM_ASSIGN_OR_RETURN(std::string key, postgresDumpTableKey(*ref));
        rows.try_emplace(std::move(key), 0);
      } else if (auto copy = postgresDumpStatementTableRef(line, "COPY ")) {
        PLM_ASSIGN_OR_RETURN(std::string key, postgresDumpTableKey(*copy));
        block = rows.try_emplace(std::move(key), 0).first;
      }
    }
    if (r.eof) break;
  }
  if (block != rows.end()) return errorf("unterminated COPY block for %s", wire::formatTableKey(block->first));
  if (rows.empty() && !complete) return Error(ErrNoPostgresBaseline);
  return wire::rowCountManifestOf(std::move(rows));
}

Result<wire::backupRowCountManifest> capturePostgresPlainSQLDumpRowCountManifest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", path, platform::base::errno_text(errno));
  io::FdReader file(fd, path, io::FdMode::kOwn);
  return parsePostgresPlainSQLRowCountManifest(file);
}

namespace {

// pg_restore's plain SQL text of an archive, parsed as it streams; with
// `archive`, the program reads the archive from its standard input, which
// a task of its own feeds.
Result<wire::backupRowCountManifest> capturePgRestoreOutput(const Context& ctx, proc::Command cmd, Reader* archive) {
  cmd.stdin_mode = archive != nullptr ? proc::Stdio::Pipe : proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Pipe;
  PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(cmd));
  Reader* out = p.stdout_pipe();
  Reader* err = p.stderr_pipe();

  // Standard error is read beside standard output, so a program that writes
  // much of it never blocks on a full pipe while the parser waits. The
  // parser runs beside the wait, which stops the program when `ctx` ends;
  // both readers then see the end of their pipe.
  tailCollector errText;
  std::optional<Result<wire::backupRowCountManifest>> parsed;
  std::thread errReader([&] { errText.drain(*err); });
  std::thread parser([&] {
    parsed.emplace(parsePostgresPlainSQLRowCountManifest(*out));
    char buf[64 * 1024];
    for (;;) {
      auto k = out->read(buf, sizeof buf);
      if (!k.ok() || *k == 0) break;
    }
  });
  std::thread feeder;
  if (archive != nullptr) {
    feeder = std::thread([&] {
      // A program that ended early makes the next write fail; with the
      // signal blocked on this task, that is an error here instead of the
      // end of the agent (a pending signal goes with the task).
      sigset_t broken;
      sigemptyset(&broken);
      sigaddset(&broken, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &broken, nullptr);
      Writer* in = p.stdin_pipe();
      (void)io::copy(*archive, *in);
      (void)in->close();
    });
  }
  auto exit = p.wait(ctx);
  parser.join();
  errReader.join();
  if (feeder.joinable()) feeder.join();

  if (!exit.ok()) return errorf("pg_restore --file=-: %w: %s", exit.error(), errText.tail(kPgRestoreErrorTail));
  if (!exit->ok()) {
    const Error runErr = Error(exit->text()).with_detail(std::make_shared<proc::ExitError>(*exit));
    return errorf("pg_restore --file=-: %w: %s", runErr, errText.tail(kPgRestoreErrorTail));
  }
  return std::move(*parsed);
}

}  // namespace

Result<wire::backupRowCountManifest> capturePostgresCustomDumpRowCountManifest(const Context& ctx,
                                                                               const std::string& pgRestore,
                                                                               const std::string& dumpPath,
                                                                               const std::vector<std::string>& env) {
  proc::Command cmd;
  cmd.argv = {pgRestore, "--file=-", dumpPath};
  cmd.env = env;
  return capturePgRestoreOutput(ctx, std::move(cmd), nullptr);
}

Result<wire::backupRowCountManifest> capturePostgresCustomDumpRowCountManifestFrom(
    const Context& ctx, const std::string& pgRestore, Reader& archive, const std::vector<std::string>& env) {
  proc::Command cmd;
  cmd.argv = {pgRestore, "--file=-"};
  cmd.env = env;
  return capturePgRestoreOutput(ctx, std::move(cmd), &archive);
}

}  // namespace pellomar::agent::rowcount
