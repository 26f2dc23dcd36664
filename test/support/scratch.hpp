// Scratch space for tests: a directory of its own that is removed with
// everything in it, and a file's whole content read or written in one block.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace pellomar::test {

class TempDir {
 public:
  // Created below the temporary directory as <prefix>-XXXXXX, mode 0755 so
  // that a test's other accounts and child processes can look into it.
  explicit TempDir(std::string_view prefix = "plm-test") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) != nullptr) {
      path_ = t;
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Everything in the file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Replaces the file's content with `data`.
inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace pellomar::test
