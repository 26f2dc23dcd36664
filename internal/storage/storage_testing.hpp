// Test support for directory targets: a scratch directory removed with
// everything in it, a system group made for one test (the tests run as
// root) and deleted again, and a small tmpfs mounted over a directory so
// that a test can fill its disk.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/io/io.hpp"

namespace pellomar::storage::testing {

// A tmpfs of `size` (mount's form: "256k", "1m") over `dir` until
// destroyed. Mounting needs the right to (root, outside a user namespace
// without it): mounted() tells, and error() why not, for the test's skip.
class TmpfsMount {
 public:
  TmpfsMount(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=0700,size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // A new size, what is stored kept; false when the remount failed.
  bool resize(const std::string& size) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Gives `n` bytes of a pattern, then ends, or fails when `fail` is set.
class PatternReader final : public platform::io::Reader {
 public:
  PatternReader(size_t n, bool fail) : n_(n), fail_(fail) {}
  platform::base::Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == n_) {
      if (fail_) return platform::base::Error("client went away");
      return size_t{0};
    }
    const size_t k = std::min(n, n_ - pos_);
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((pos_ + i) * 7);
    pos_ += k;
    return k;
  }

 private:
  size_t n_, pos_ = 0;
  bool fail_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/plm-storage-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A group of its own; gid() is -1 when groupadd failed.
class TestGroup {
 public:
  TestGroup() : name_("plmt" + std::to_string(::getpid()) + "x" + std::to_string(::time(nullptr) % 100000)) {
    const std::string cmd = "groupadd " + name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (const group* g = ::getgrnam(name_.c_str())) gid_ = static_cast<long long>(g->gr_gid);
  }
  ~TestGroup() {
    if (gid_ < 0) return;
    const std::string cmd = "groupdel " + name_ + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;
  long long gid() const { return gid_; }

 private:
  std::string name_;
  long long gid_ = -1;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

}  // namespace pellomar::storage::testing
