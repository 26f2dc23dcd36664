/*
 * Answers lookups in a stored list of environment entries, builds the environment of child
 * programs from it and finds programs on its PATH. The lookups share findEntry, so they agree on
 * which of several entries of a name counts, and childEnvironment keeps that same entry. It then
 * lays the passed and extra entries over the inherited ones and filters MYSQL_HOST last. lookPath
 * reads PATH from the given entries, not from the process.
 */
#include "cmd/agent/dbclient/tool_env.hpp"

#include <sys/stat.h>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::dbclient {

namespace {

// The "=" must stand right behind the name, so PATHX=1 is no answer for PATH. The size test comes
// first because it keeps the index within the entry.
std::optional<std::string> findEntry(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name)) {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ToolEnvironment::get(std::string_view name) const { return findEntry(entries, name); }

std::string ToolEnvironment::value(std::string_view name) const { return get(name).value_or(""); }

platform::base::EnvLookup ToolEnvironment::lookup() const {
  // A copy of its own, so the lookup stays valid without this object.
  auto copy = std::make_shared<const std::vector<std::string>>(entries);
  // Copies of the lookup share the one vector through the shared_ptr. `name` must not be null, as
  // it becomes a string_view.
  return [copy](const char* name) { return findEntry(*copy, name); };
}

ToolEnvironment ToolEnvironment::fromProcess() {
  ToolEnvironment e;
  e.entries = platform::proc::environ_copy();
  return e;
}

// PG and MYSQL are bare prefixes, so a name like MYSQLX passes too; LC_ needs its underscore.
// Widening this list hands more of the agent's environment to its child programs.
bool childMayInherit(std::string_view name) {
  static constexpr std::string_view kExact[] = {"PATH", "HOME", "LANG", "TZ"};
  for (std::string_view n : kExact) {
    if (name == n) return true;
  }
  return name.starts_with("LC_") || name.starts_with("PG") || name.starts_with("MYSQL");
}

std::vector<std::string> ToolEnvironment::childEnvironment(const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || !childMayInherit(std::string_view(e).substr(0, eq))) continue;
    // The first entry of a name is the one the lookups answer with.
    if (findEntry(out, std::string_view(e).substr(0, eq))) continue;
    out.push_back(e);
  }
  // These entries skip childMayInherit, so whoever fills them decides what the child sees. `extra`
  // comes second and therefore wins over `passed`.
  for (const auto* more : {&passed, &extra}) {
    for (const auto& e : *more) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos) continue;
      out = platform::proc::env_with(std::move(out), std::string_view(e).substr(0, eq),
                                     std::string_view(e).substr(eq + 1));
    }
  }
  // The MySQL clients take MYSQL_HOST from their environment as a host
  // name; a socket path there would override the --socket the agent passes
  // and send them to a host called "/run/...".
  std::erase_if(out, [](const std::string& e) {
    // Trimmed first because mysqlCLIConnectArgs trims its values as well: "MYSQL_HOST=
    // /run/my.sock" is a socket path to both. Running after the merge, this also catches a path
    // from `passed` or `extra`.
    return e.starts_with("MYSQL_HOST=") &&
           platform::text::trim_space(std::string_view(e).substr(std::string_view("MYSQL_HOST=").size()))
               .starts_with("/");
  });
  return out;
}

const ToolEnvironment& toolEnvironment(const link::AgentClient& a) {
  if (a.tools) return *a.tools;
  // Read once, on the first call that needs it; later changes to the process environment do not
  // show. It is never deleted, so the reference stays valid while the process exits.
  static const ToolEnvironment* process = new ToolEnvironment(ToolEnvironment::fromProcess());
  return *process;
}

bool isExecutableFile(const std::string& path) {
  // stat follows symbolic links, so a link to an executable file counts.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> lookPath(const ToolEnvironment& env, std::string_view program) {
  const std::string name(program);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return errorf("exec: %q: %w", name, Error(ErrExecutableNotFound));
  }
  if (!name.empty()) {
    const std::string path = env.value("PATH");
    size_t start = 0;
    // With "/a:/b" the steps give "/a" (start becomes 3), then "/b" (start becomes 6, past the
    // size of 5), which ends the loop. An empty PATH makes one pass with an empty directory, which
    // is skipped.
    while (start <= path.size()) {
      size_t colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      const std::string dir = path.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return errorf("exec: %q: %w", name, Error(ErrExecutableNotFound));
}

}  // namespace pellomar::agent::dbclient
