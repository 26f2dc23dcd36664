/*
 * Decides which files below a storage root are orphaned backups, by path text and age alone,
 * without touching the disk. Rows and files both pass through Normalize, so the two sides compare
 * as equal text. BuildKnown must fill the Known first; IsExpired then judges a file by the shape
 * of its path, and only a path shaped like an artifact or its side file gets as far as the lookup.
 * Expired runs the same decision over a whole list and orders the result.
 */
#include "internal/orphansweep/orphansweep.hpp"

#include <algorithm>
#include <chrono>

#include "internal/platform/fs/fs.hpp"

namespace pellomar::orphansweep {

namespace {

constexpr std::string_view kSuffix = ".backup";
constexpr std::string_view kSideSuffix = ".kms.json";
// The temporary names of the console's artifact writer (mkstemp) and of the
// agent's local storage backend.
constexpr std::string_view kConsoleTempInfix = ".upload-";
constexpr std::string_view kAgentTempInfix = ".tmp-";

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view lastElement(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool isCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Normalize(std::string_view path) {
  std::string p(trimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  // The slash goes before cleaning, so "/../a/b.backup" comes out as "../a/b.backup" and keeps its
  // parent step.
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  p = platform::fs::clean_path(p);
  // A doubled slash leaves one behind after the first erase: "//a/b.backup" is still "/a/b.backup"
  // here.
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p == "." ? std::string() : p;
}

bool IsArtifactPath(std::string_view relPath) {
  const size_t slash = relPath.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view dir = relPath.substr(0, slash);
  const std::string_view name = relPath.substr(slash + 1);
  // The length is tested before the cut: 36 characters of UUID and 7 of suffix make 43. A second
  // slash cannot pass, as neither the UUID check nor the suffix allows one.
  return isCanonicalUUID(dir) && name.size() == 36 + kSuffix.size() && name.ends_with(kSuffix) &&
         isCanonicalUUID(name.substr(0, 36));
}

bool IsSideFilePath(std::string_view relPath) {
  return relPath.ends_with(kSideSuffix) && IsArtifactPath(relPath.substr(0, relPath.size() - kSideSuffix.size()));
}

bool IsTemporaryPath(std::string_view relPath) {
  // Cuts a fixed number of characters off the end, 8 + 6 = 14 for the console's form and 5 + 16 =
  // 21 for the agent's, then requires the rest to be an artifact path.
  const auto tail = [&](std::string_view infix, size_t n, bool hexOnly) {
    if (relPath.size() < infix.size() + n) return false;
    const std::string_view suffix = relPath.substr(relPath.size() - infix.size() - n);
    if (suffix.substr(0, infix.size()) != infix) return false;
    for (char c : suffix.substr(infix.size())) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      const bool alnum = hex || (c >= 'g' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!(hexOnly ? hex : alnum)) return false;
    }
    return IsArtifactPath(relPath.substr(0, relPath.size() - infix.size() - n));
  };
  return tail(kConsoleTempInfix, 6, false) || tail(kAgentTempInfix, 16, true);
}

Known::Known(size_t refs) {
  paths_.reserve(2 * refs);
  names_.reserve(2 * refs);
}

void Known::add(std::string_view path) {
  std::string n = Normalize(path);
  if (n.empty()) return;
  const std::string_view name = lastElement(n);
  if (!name.empty() && name != "." && name != "/") names_.emplace(name);
  paths_.insert(std::move(n));
}

bool Known::Keeps(std::string_view path) const {
  const std::string n = Normalize(path);
  if (n.empty()) return false;
  return paths_.contains(n) || names_.contains(std::string(lastElement(n)));
}

Known BuildKnown(const std::vector<Ref>& refs) {
  Known k(refs.size());
  for (const Ref& r : refs) {
    if (!r.TenantID.is_nil() && !r.ID.is_nil()) k.add(r.TenantID.str() + "/" + r.ID.str() + std::string(kSuffix));
    if (!r.StoragePath.empty()) k.add(r.StoragePath);
  }
  return k;
}

bool IsExpired(const File& f, const Known& known, TimePoint now, Duration minAge) {
  if (minAge <= Duration::zero()) minAge = std::chrono::hours(24);
  std::string n = Normalize(f.RelPath);
  // Tested before the known set, so a leftover beside a known artifact is still taken once it is
  // old enough.
  if (IsTemporaryPath(n)) return now - f.ModTime >= minAge;
  if (IsSideFilePath(n)) {
    // The lookup uses the artifact's path, while the age below stays that of the side file itself.
    n.resize(n.size() - kSideSuffix.size());
  } else if (!IsArtifactPath(n)) {
    return false;
  }
  // A modification time after now gives a negative age, which keeps the file.
  return !known.Keeps(n) && now - f.ModTime >= minAge;
}

std::vector<File> Expired(const std::vector<File>& files, const Known& known, TimePoint now, Duration minAge) {
  std::vector<File> out;
  for (const File& f : files) {
    if (IsExpired(f, known, now, minAge)) out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.ModTime < b.ModTime; });
  return out;
}

}  // namespace pellomar::orphansweep
