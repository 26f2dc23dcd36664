// Files compiled into the programs (templates, static files, migrations).
//
// An FS is a read-only view of one embedded tree: paths are relative, with
// "/" separators, no leading slash. The data lives in the program image for
// the life of the process; FS objects are immutable and safe to share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::platform::embed {

struct File {
  std::string_view name;  // relative path, e.g. "css/tokens.css"
  std::string_view data;
};

struct DirEntry {
  std::string name;  // the last path element
  bool is_dir = false;
};

class FS {
 public:
  FS() = default;
  // `files` must be sorted by name and outlive the FS (generated tables are).
  explicit FS(std::span<const File> files, std::string prefix = {});

  std::optional<std::string_view> read(std::string_view path) const;
  bool exists(std::string_view path) const { return read(path).has_value(); }
  bool is_dir(std::string_view path) const;
  // Direct entries of a directory ("" is the root), sorted by name.
  std::vector<DirEntry> list(std::string_view dir) const;
  // The subtree below `dir` as an FS of its own.
  FS sub(std::string_view dir) const;
  // Every file of this tree, with names relative to it.
  std::vector<File> files() const;

 private:
  std::span<const File> all_;
  std::string prefix_;  // "" or "dir/" for a subtree
};

}  // namespace pellomar::platform::embed
