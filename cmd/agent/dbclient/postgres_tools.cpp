#include "cmd/agent/dbclient/postgres_tools.hpp"

#include <cctype>
#include <cstdint>
#include <limits>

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

// The tool at `path` reports `targetMajor`; the first line of its version.
Result<std::string> checkMajor(const Context& ctx, const ToolEnvironment& env, const std::string& path,
                               std::string_view program, int targetMajor) {
  PLM_ASSIGN_OR_RETURN(std::string version, postgresToolVersion(ctx, env, path));
  auto major = postgresMajorFromVersionText(version);
  if (!major.ok()) return errorf("%s version parse: %w", path, major.error());
  const std::string first = link::firstLine(version);
  if (*major != targetMajor) {
    return errorf("%s major mismatch: target PostgreSQL %d, client reports %d (%s)", program, targetMajor, *major,
                  first);
  }
  return first;
}

}  // namespace

Result<std::string> resolvePostgresClientTool(const Context& ctx, const ToolEnvironment& env, std::string_view program,
                                              int targetMajor) {
  auto onPath = lookPath(env, program);
  if (targetMajor <= 0) return onPath;
  if (onPath.ok()) {
    PLM_ASSIGN_OR_RETURN(std::string first, checkMajor(ctx, env, *onPath, program, targetMajor));
    log::printf("restore-verify: using PATH PostgreSQL %s=%s version=%s", program, *onPath, first);
    return onPath;
  }
  const std::string root = env.postgresRoot.empty() ? std::string("/usr/lib/postgresql") : env.postgresRoot;
  const std::string candidate = strf("%s/%d/bin/%s", root, targetMajor, program);
  if (isExecutableFile(candidate)) {
    PLM_TRY(checkMajor(ctx, env, candidate, baseName(candidate), targetMajor));
    return candidate;
  }
  return errorf("%s not found; install %s/%d/bin/%s or put matching client on PATH", program, root, targetMajor,
                program);
}

Result<std::string> postgresToolVersion(const Context& ctx, const ToolEnvironment& env, const std::string& path) {
  auto [limited, cancel] = ctx.with_timeout(base::seconds(10));
  platform::proc::Command cmd;
  cmd.argv = {path, "--version"};
  cmd.env = env.entries;
  CapturedRun run = runCaptured(limited, std::move(cmd), CaptureLimits{size_t{1} << 20, size_t{64} << 10});
  cancel();
  const std::string captured = run.out + run.err;
  if (!run.status.ok()) {
    return errorf("%s --version: %w: %s", path, run.status.error(), cutToTail(text::trim_space(captured), 200));
  }
  return std::string(text::trim_space(captured));
}

Result<int> postgresMajorFromVersionText(std::string_view versionText) {
  // The first number of the first line that has one, with the part after
  // its dot for releases before 10.
  const std::string first = link::firstLine(versionText);
  for (size_t i = 0; i < first.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(first[i]))) continue;
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(first[i - 1])) || first[i - 1] == '_')) continue;
    size_t j = i;
    while (j < first.size() && std::isdigit(static_cast<unsigned char>(first[j]))) ++j;
    auto major = text::parse_int64(std::string_view(first).substr(i, j - i));
    if (!major.ok() || *major <= 0 || *major > 100000) break;
    if (*major >= 10) return static_cast<int>(*major);
    size_t k = j + 1;
    while (k < first.size() && std::isdigit(static_cast<unsigned char>(first[k]))) ++k;
    if (j < first.size() && first[j] == '.' && k > j + 1) {
      auto minor = text::parse_int64(std::string_view(first).substr(j + 1, k - j - 1));
      if (minor.ok() && *minor < 100) return static_cast<int>(*major * 100 + *minor);
    }
    break;
  }
  return errorf("no PostgreSQL version in %q", first);
}

Result<int> postgresMajorFromServerVersionNum(std::string_view textIn) {
  const std::string_view t = text::trim_space(textIn);
  auto n = text::parse_int64(t);
  if (!n.ok()) return errorf("parse server_version_num %q: %w", t, n.error());
  if (*n <= 0) return errorf("invalid server_version_num %q", t);
  const int64_t major = *n < 100000 ? *n / 100 : *n / 10000;
  // A major that no int holds is no server's.
  if (major > std::numeric_limits<int>::max()) return errorf("invalid server_version_num %q", t);
  return static_cast<int>(major);
}

}  // namespace pellomar::agent::dbclient
