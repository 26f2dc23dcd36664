/*
 * Answers path lookups over a name-sorted table of files by binary search, without copying file
 * contents. Directories have no entries of their own: one exists only as the "dir/" prefix that
 * file names share. A view keeps the whole table and a prefix that goes before the caller's path,
 * so a subtree is the same table with a longer prefix.
 */
#include "internal/platform/embed/embed.hpp"

#include <algorithm>

namespace pellomar::platform::embed {

namespace {

std::string clean_dir(std::string_view dir) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || dir == ".") return {};
  // The trailing slash keeps "su" from matching "sub/b.txt"; "/sub/" becomes "sub/".
  return std::string(dir) + "/";
}

}  // namespace

FS::FS(std::span<const File> files, std::string prefix) : all_(files), prefix_(std::move(prefix)) {}

std::optional<std::string_view> FS::read(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string full = prefix_ + std::string(path);
  auto it = std::lower_bound(all_.begin(), all_.end(), full,
                             [](const File& f, const std::string& key) { return f.name < key; });
  if (it == all_.end() || it->name != full) return std::nullopt;
  return it->data;
}

bool FS::is_dir(std::string_view path) const {
  const std::string dir = prefix_ + clean_dir(path);
  // Only the root of an unprefixed view gets here, so it counts as a directory even when the table
  // is empty.
  if (dir.empty()) return true;
  auto it = std::lower_bound(all_.begin(), all_.end(), dir,
                             [](const File& f, const std::string& key) { return f.name < key; });
  return it != all_.end() && it->name.substr(0, dir.size()) == dir;
}

std::vector<DirEntry> FS::list(std::string_view dir_in) const {
  const std::string dir = prefix_ + clean_dir(dir_in);
  std::vector<DirEntry> out;
  auto it = std::lower_bound(all_.begin(), all_.end(), dir,
                             [](const File& f, const std::string& key) { return f.name < key; });
  // Names with a common prefix are adjacent in a sorted table, so the scan can stop at the first
  // mismatch.
  for (; it != all_.end() && it->name.substr(0, dir.size()) == dir; ++it) {
    std::string_view rest = it->name.substr(dir.size());
    const auto slash = rest.find('/');
    DirEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files below one subdirectory come in a row, so comparing with the last entry is enough.
    if (!out.empty() && out.back().name == e.name) continue;
    out.push_back(std::move(e));
  }
  return out;
}

FS FS::sub(std::string_view dir) const { return FS(all_, prefix_ + clean_dir(dir)); }

std::vector<File> FS::files() const {
  std::vector<File> out;
  for (const auto& f : all_) {
    if (f.name.substr(0, prefix_.size()) == prefix_ && !f.name.empty()) {
      out.push_back(File{f.name.substr(prefix_.size()), f.data});
    }
  }
  return out;
}

}  // namespace pellomar::platform::embed
