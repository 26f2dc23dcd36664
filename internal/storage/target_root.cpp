#include "internal/storage/target_root.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::storage {

namespace {

namespace fs = std::filesystem;
using platform::base::Error;
using platform::base::Status;
using platform::base::strf;

// The system's own trees: nothing below them is the console's to write.
constexpr std::array<std::string_view, 15> kSystemTrees = {
    "/etc",  "/usr", "/bin",  "/sbin", "/lib", "/lib32",   "/lib64",    "/libx32",
    "/boot", "/dev", "/proc", "/sys",  "/run", "/var/run", "/var/lock",
};
// Directories that hold the trees of other programs and users: a
// directory below one of them may be a target, the directory itself not.
constexpr std::array<std::string_view, 10> kSystemParents = {
    "/", "/root", "/home", "/opt", "/tmp", "/var", "/var/lib", "/var/log", "/var/tmp", "/var/cache",
};

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool below(std::string_view p, std::string_view dir) {
  if (p == dir) return true;
  if (dir == "/") return true;
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

// The system directory that `p` (resolved or lexically clean) falls into,
// or empty. A tree is compared in its own resolved form as well, since
// /bin and /lib are links into /usr on merged systems.
std::string systemDirectoryOf(const std::string& p) {
  for (std::string_view tree : kSystemTrees) {
    if (below(p, tree) || below(p, ResolvedDirectory(tree))) return std::string(tree);
  }
  for (std::string_view parent : kSystemParents) {
    if (p == parent || p == ResolvedDirectory(parent)) return std::string(parent);
  }
  return std::string();
}

}  // namespace

std::string ResolvedDirectory(std::string_view path) {
  const fs::path p{std::string(path)};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  return withoutTrailingSlash(resolved.string());
}

bool DirectoriesOverlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return below(a, b) || below(b, a);
}

Status CheckTargetRoot(std::string_view path, const TargetRootRules& rules) {
  const std::string given(platform::text::trim_space(path));
  if (given.empty() || given.front() != '/') return Error("path: Pfad muss absolut sein");
  const std::string lexical = withoutTrailingSlash(fs::path(given).lexically_normal().string());
  const std::string resolved = ResolvedDirectory(given);
  if (lexical == "/" || resolved == "/") return Error("path: Das Wurzelverzeichnis ist als Speicherziel nicht erlaubt");
  for (const std::string& p : {lexical, resolved}) {
    if (std::string sys = systemDirectoryOf(p); !sys.empty()) {
      return Error(
          strf("path: %q liegt im Systemverzeichnis %s; Systemverzeichnisse sind als Speicherziel nicht erlaubt", given,
               sys));
    }
  }
  // The console's own storage directory (the one the setup tool made) is
  // where the console writes anyway, wherever the installation put it.
  const std::string shared = platform::text::trim_space(rules.SharedRoot).empty()
                                 ? std::string()
                                 : ResolvedDirectory(platform::text::trim_space(rules.SharedRoot));
  if (resolved == shared) return Status();
  // A target that is one of the console's directories, or holds one, would
  // put the console's files among the artifacts; below one, the tenants'
  // directories of the target cannot reach them.
  for (const std::string& dir : rules.ConsoleDirs) {
    if (platform::text::trim_space(dir).empty()) continue;
    if (below(ResolvedDirectory(platform::text::trim_space(dir)), resolved)) {
      return Error(strf(
          "path: %q überschneidet sich mit einem Verzeichnis der Konsole (Konfiguration, Schlüssel, Protokolle) und "
          "ist als Speicherziel nicht erlaubt",
          given));
    }
  }
  for (const std::string& other : rules.OtherTargets) {
    if (platform::text::trim_space(other).empty()) continue;
    const std::string root = ResolvedDirectory(platform::text::trim_space(other));
    if (root == shared) continue;
    if (DirectoriesOverlap(resolved, root)) {
      return Error(strf(
          "path: %q überschneidet sich mit dem Speicherziel eines anderen Mandanten und ist als Speicherziel nicht "
          "erlaubt",
          given));
    }
  }
  return Status();
}

}  // namespace pellomar::storage
