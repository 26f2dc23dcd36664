#include "cmd/agent/verify/mysql_native_restore.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/dump_sessions.hpp"
#include "cmd/agent/verify/gtid_purged_filter.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/framed_zstd_file.hpp"
#include "internal/platform/io/parallel_zstd_decoder.hpp"

namespace pellomar::agent::verify {

namespace {

// Every session starts with binary logging off, as the serial replay.
constexpr std::string_view kSessionNoBinlog = "SET sql_log_bin=0;\n";

}  // namespace

namespace {

// The dump's first `n` bytes (fewer when it is shorter).
Result<std::string> readHead(Reader& r, size_t n) {
  std::string head(n, '\0');
  PLM_ASSIGN_OR_RETURN(size_t got, platform::io::read_full(r, head.data(), n));
  head.resize(got);
  return head;
}

}  // namespace

Result<bool> restoreNativeMySQLDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                    const std::string& dumpPath, int jobs,
                                    std::optional<rowcount::mysqlDumpCompression> compression,
                                    restoreLeftovers* leftovers) {
  if (jobs < 2) return false;
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  PLM_ASSIGN_OR_RETURN(std::string client, dbclient::mysqlClientToolName(env));
  const std::string program = std::filesystem::path(client).filename().string();
  const auto failed = [&](const Error& err) { return errorf("%s restore failed: %w", program, err); };

  // A dump that cannot be opened is the serial replay's to report.
  if (!compression) {
    auto read = rowcount::detectMySQLDumpCompression(dumpPath);
    if (!read.ok()) return false;
    compression = *read;
  }
  auto opened = rowcount::openMySQLDumpReader(dumpPath, *compression);
  if (!opened.ok()) return false;
  std::unique_ptr<rowcount::readCloser> sql = std::move(*opened);
  struct closeAtEnd {
    rowcount::readCloser& r;
    ~closeAtEnd() { (void)r.close(); }
  } closer{*sql};
  auto head = readHead(*sql, kNativeMySQLPreambleLimit);
  if (!head.ok()) return failed(errorf("read dump: %w", head.error()));
  if (!nativeMySQLDumpPreamble(*head)) return false;

  // Sessions read the text at their own places: the agent's own zstd
  // frames where each is decoded; any other compressed dump from a plain
  // copy beside itself (the download's private directory), written while
  // it is scanned.
  std::optional<platform::io::FramedZstdFile> framed;
  if (*compression == rowcount::mysqlDumpCompression::zstd) {
    auto indexed = platform::io::FramedZstdFile::open(dumpPath, platform::io::kZstdFrameLimit);
    if (!indexed.ok()) return failed(errorf("read dump: %w", indexed.error()));
    framed = std::move(*indexed);
  }
  plainDumpFile plain;
  if (Status st = plain.open(dumpPath, !framed && *compression != rowcount::mysqlDumpCompression::none, leftovers);
      !st.ok())
    return failed(st.error());
  platform::io::HeadThenReader whole(std::move(*head), *sql);
  auto scanned = scanNativeMySQLDump(whole, plain.writer());
  if (!scanned.ok()) return failed(errorf("read dump: %w", scanned.error()));
  if (!*scanned) return false;
  if (!framed) {
    if (Status st = plain.finish(); !st.ok()) return failed(st.error());
  }
  const mysqlDumpLayout& layout = **scanned;

  const auto session = [&](bool gtidStage) {
    return [&, gtidStage](const Context& runCtx, Reader& feed) -> Status {
      platform::proc::Command cmd;
      // Binary mode: the dump's bytes reach the server as they are.
      cmd.argv = {client, "--binary-mode"};
      for (auto& arg : dbclient::mysqlClientArgs(env, target, false)) cmd.argv.push_back(std::move(arg));
      cmd.env = env.childEnvironment();
      childRun run = runRestoreClient(runCtx, std::move(cmd), kSessionNoBinlog, &feed,
                                      gtidStage ? std::make_unique<mysqlDumpGTIDPurgedFilter>() : nullptr);
      if (!run.input.ok()) return errorf("%w: %s", run.input.error(), restoreOutputTail(run.output));
      if (!run.run.ok()) return errorf("%w: %s", run.run.error(), restoreOutputTail(run.output));
      return Status();
    };
  };
  const dumpText text = framed ? dumpText(*framed) : dumpText(plain.fd());
  // The pre-data from the dump's start, its settings included.
  if (Status st = runDumpUnits(ctx, text, "", {{{0, layout.preData}}}, 1, session(true)); !st.ok()) {
    return failed(st.error());
  }
  // The rows, largest table first, so that the last to end is a small one;
  // each session begins with the dump's settings.
  std::vector<mysqlDumpLayout::tableRows> tables = layout.tables;
  std::stable_sort(tables.begin(), tables.end(),
                   [](const auto& x, const auto& y) { return x.end - x.start > y.end - y.start; });
  std::vector<dumpUnit> units;
  for (const auto& t : tables) units.push_back({{t.start, t.end}});
  log::printf("restore: %s: rows of %d table(s) on %d session(s)", target, static_cast<int64_t>(units.size()),
              static_cast<int64_t>(std::min<size_t>(static_cast<size_t>(jobs), units.size())));
  if (Status st = runDumpUnits(ctx, text, layout.preamble, units, jobs, session(false)); !st.ok()) {
    return failed(st.error());
  }
  // Views, routines, triggers and events after every row is in.
  if (Status st = runDumpUnits(ctx, text, layout.preamble, {{{layout.postData, layout.size}}}, 1, session(false));
      !st.ok()) {
    return failed(st.error());
  }
  return true;
}

}  // namespace pellomar::agent::verify
