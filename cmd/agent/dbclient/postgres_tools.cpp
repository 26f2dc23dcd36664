#include "cmd/agent/dbclient/postgres_tools.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::dbclient {

namespace text = platform::text;

namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first line of the tool's version when its major is `targetMajor`;
// the mismatch names the tool as `shown`.
Result<std::string> checkMajor(const Context& ctx, const ToolEnvironment& env, const std::string& path,
                               std::string_view shown, int targetMajor) {
  PLM_ASSIGN_OR_RETURN(std::string version, postgresToolVersion(ctx, env, path));
  auto major = parsePGClientMajorFromVersionOutput(version);
  if (!major.ok()) return errorf("%s version parse: %w", path, major.error());
  const std::string first = link::firstLine(version);
  if (*major != targetMajor) {
    return errorf("%s major mismatch: target PostgreSQL %d, client reports %d (%s)", shown, targetMajor, *major, first);
  }
  return first;
}

// What a --version answer depends on: the program's file (through any
// symbolic link) and, for a wrapper that picks one of the versioned
// installations, the directory that holds them. The same stamps give the
// same answer, so a backup or a restore test asks each program once
// instead of before every run.
struct fileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const fileStamp&) const = default;
};

std::optional<fileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return fileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct versionAnswer {
  fileStamp program;
  std::optional<fileStamp> installations;
  std::string output;
};

std::mutex versionsMu;
std::map<std::string, versionAnswer>& knownVersions() {
  static std::map<std::string, versionAnswer> m;
  return m;
}

// The program and the environment it answers in (a wrapper reads PG*
// settings to choose).
std::string versionKey(const ToolEnvironment& env, const std::string& path) {
  std::string key = path;
  for (const std::string& e : env.childEnvironment()) {
    key.push_back('\0');
    key += e;
  }
  return key;
}

// Whether the versioned installation `candidate` can stand in for the
// PATH program `onPath` that answered `first`: a PATH entry may be a
// dispatcher that picks one of the installations, and every run through it
// pays for a start of the dispatcher as well. The stand-in must print the
// same release line, and the connection must be fully named (PGHOST and
// PGPORT), so that a dispatcher could not have chosen the server either.
bool runsAsInstalled(const Context& ctx, const ToolEnvironment& env, const std::string& candidate,
                     const std::string& onPath, const std::string& first) {
  if (candidate == onPath || !isExecutableFile(candidate)) return false;
  if (env.value("PGHOST").empty() || env.value("PGPORT").empty()) return false;
  auto version = postgresToolVersion(ctx, env, candidate);
  return version.ok() && link::firstLine(*version) == first;
}

// Stand-ins found for a PATH program in this process, so that a run that
// names no major (the first queries of a backup, before the server's
// major is known) skips the dispatcher too once a check has found one.
// An entry holds while neither program nor the installations changed.
struct standIn {
  std::string path;
  std::optional<fileStamp> program, installation, installations;
  bool operator==(const standIn&) const = default;
};

std::map<std::string, standIn>& knownStandIns() {
  static std::map<std::string, standIn> m;
  return m;
}

standIn stampStandIn(const std::string& onPath, const std::string& candidate, const std::string& root) {
  return standIn{candidate, stampOf(onPath), stampOf(candidate), stampOf(root)};
}

}  // namespace

Result<std::string> resolvePostgresClientTool(const Context& ctx, const ToolEnvironment& env, std::string_view program,
                                              int targetMajor) {
  return resolvePostgresClientTool(ctx, env, program, targetMajor, nullptr);
}

Result<std::string> resolvePostgresClientTool(const Context& ctx, const ToolEnvironment& env, std::string_view program,
                                              int targetMajor, std::string* versionLine) {
  auto onPath = lookPath(env, program);
  const std::string root = env.postgresRoot.empty() ? std::string("/usr/lib/postgresql") : env.postgresRoot;
  if (targetMajor <= 0) {
    if (!onPath.ok()) return onPath;
    std::lock_guard lock(versionsMu);
    auto it = knownStandIns().find(versionKey(env, *onPath));
    if (it != knownStandIns().end() && it->second == stampStandIn(*onPath, it->second.path, root)) {
      return it->second.path;
    }
    return onPath;
  }
  const std::string candidate = strf("%s/%d/bin/%s", root, targetMajor, program);
  if (onPath.ok()) {
    PLM_ASSIGN_OR_RETURN(std::string first, checkMajor(ctx, env, *onPath, program, targetMajor));
    log::printf("restore-verify: using PATH PostgreSQL %s=%s version=%s", program, *onPath, first);
    std::string chosen = *onPath;
    if (runsAsInstalled(ctx, env, candidate, *onPath, first)) {
      log::printf("restore-verify: PATH %s is the release of %s; running that directly", *onPath, candidate);
      chosen = candidate;
      std::lock_guard lock(versionsMu);
      knownStandIns()[versionKey(env, *onPath)] = stampStandIn(*onPath, candidate, root);
    }
    if (versionLine) *versionLine = std::move(first);
    return chosen;
  }
  if (isExecutableFile(candidate)) {
    PLM_ASSIGN_OR_RETURN(std::string first, checkMajor(ctx, env, candidate, program, targetMajor));
    if (versionLine) *versionLine = std::move(first);
    return candidate;
  }
  return errorf("%s not found; install %s/%d/bin/%s or put matching client on PATH", program, root, targetMajor,
                program);
}

Result<std::string> postgresToolVersion(const Context& ctx, const ToolEnvironment& env, const std::string& path) {
  const std::optional<fileStamp> program = stampOf(path);
  const std::string root = env.postgresRoot.empty() ? std::string("/usr/lib/postgresql") : env.postgresRoot;
  const std::optional<fileStamp> installations = stampOf(root);
  const std::string key = versionKey(env, path);
  if (program) {
    std::lock_guard lock(versionsMu);
    auto it = knownVersions().find(key);
    if (it != knownVersions().end() && it->second.program == *program && it->second.installations == installations) {
      return it->second.output;
    }
  }
  auto [limited, cancel] = ctx.with_timeout(base::seconds(10));
  platform::proc::Command cmd;
  cmd.argv = {path, "--version"};
  cmd.env = env.childEnvironment();
  CapturedRun run = runCaptured(limited, std::move(cmd), CaptureLimits{size_t{1} << 20, size_t{64} << 10});
  cancel();
  const std::string captured = run.out + run.err;
  if (!run.status.ok()) {
    return errorf("%s --version: %w: %s", path, run.status.error(), cutToTail(text::trim_space(captured), 200));
  }
  std::string output(text::trim_space(captured));
  // Only an answer whose program was the same before and after the run is
  // kept: one replaced meanwhile is asked again next time.
  if (program && stampOf(path) == program) {
    std::lock_guard lock(versionsMu);
    knownVersions()[key] = versionAnswer{*program, installations, output};
  }
  return output;
}

Status validatePostgresToolMajor(const Context& ctx, const ToolEnvironment& env, const std::string& path, int major) {
  PLM_TRY(checkMajor(ctx, env, path, baseName(path), major));
  return Status();
}

void logPostgresClientTools(const Context& ctx, const ToolEnvironment& env, int major) {
  for (const char* tool : {"psql", "pg_restore"}) {
    auto path = resolvePostgresClientTool(ctx, env, tool, major);
    if (!path.ok()) {
      log::printf("restore-verify: PostgreSQL client %s unresolved for major %d: %v", tool, major, path.error());
      continue;
    }
    auto version = postgresToolVersion(ctx, env, *path);
    if (!version.ok()) {
      log::printf("restore-verify: PostgreSQL client %s=%s version probe failed: %v", tool, *path, version.error());
      continue;
    }
    log::printf("restore-verify: PostgreSQL client %s=%s version=%s", tool, *path, link::firstLine(*version));
  }
}

Result<int> parsePGMajor(std::string_view version) {
  const std::string_view t = text::trim_space(version);
  if (t.empty()) return Error("empty version string");
  const std::string_view head = t.substr(0, t.find('.'));
  auto n = text::parse_int64(head);
  if (!n.ok()) return errorf("cannot parse PG major from %q: %w", t, n.error());
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return errorf("cannot parse PG major from %q: %w", t, Error("value out of range"));
  }
  return static_cast<int>(*n);
}

Result<int> parsePGClientMajorFromVersionOutput(std::string_view output) {
  const std::string_view t = text::trim_space(output);
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    size_t j = i;
    while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    std::string_view field = t.substr(i, j - i);
    i = j;
    auto stripped = [](char c) { return c == '(' || c == ')' || c == ','; };
    while (!field.empty() && stripped(field.front())) field.remove_prefix(1);
    while (!field.empty() && stripped(field.back())) field.remove_suffix(1);
    if (field.empty()) continue;
    if (auto major = parsePGMajor(field); major.ok()) return major;
  }
  return errorf("no PostgreSQL major found in %q", t);
}

Result<int> postgresMajorFromServerVersionNum(std::string_view textIn) {
  const std::string_view t = text::trim_space(textIn);
  auto n = text::parse_int64(t);
  if (!n.ok()) return errorf("parse server_version_num %q: %w", textIn, n.error());
  if (*n <= 0) return errorf("invalid server_version_num %q", t);
  if (*n < 100000) return errorf("PostgreSQL servers before release 10 are not supported (server_version_num %q)", t);
  const int64_t major = *n / 10000;
  // A major that no int holds is no server's.
  if (major > std::numeric_limits<int>::max()) return errorf("invalid server_version_num %q", t);
  return static_cast<int>(major);
}

}  // namespace pellomar::agent::dbclient
