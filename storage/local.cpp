/*
 * Stores each object as a file below a base directory. The object operations split a key into path
 * elements, walk down from the base through directory descriptors and act on the last element
 * relative to the final one, so no symbolic link below the base is followed. Writes go to a
 * temporary file that is synced and renamed over the key. Multipart uploads keep their parts in a
 * directory beside the key, and completing one feeds them through the ordinary write;
 * InitMultipart has to come first. Calls share the base path and what is on disk.
 */
#include "storage/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::storage {
namespace {

// Sole owner of a descriptor, closed on destruction; -1 means none. The move operations suppress
// copying, which would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The elements of a key: refused when empty, absolute, holding NUL or "..".
Result<std::vector<std::string>> key_elements(std::string_view key) {
  if (key.empty()) return errorf("%w: empty key", Error(ErrInvalidKey));
  if (key.front() == '/') return errorf("%w: %q is absolute", Error(ErrInvalidKey), key);
  // System calls stop at the first NUL, so a key of "a", NUL, "b" would otherwise act on a file
  // named "a".
  if (key.find('\0') != std::string_view::npos) return errorf("%w: %q holds a NUL byte", Error(ErrInvalidKey), key);
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    std::string_view e = key.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would stay inside; the elements are
    // never resolved against each other.
    if (e == "..") return errorf("%w: %q leaves the base path", Error(ErrInvalidKey), key);
    out.emplace_back(e);
  }
  if (out.empty()) return errorf("%w: %q names no file", Error(ErrInvalidKey), key);
  return out;
}

// Best effort: failures are ignored. The group comes first because a change of group may clear the
// set-group-id bit that a mode such as 02770 asks for, and fchmod, unlike the mode given at
// creation, is not cut down by the umask.
void give_group_and_mode(int fd, int gid, mode_t mode) {
  if (gid >= 0) {
    while (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
    }
  }
  (void)::fchmod(fd, mode);
}

std::string md5_hex_final(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

class FdReader final : public platform::io::Reader {
 public:
  explicit FdReader(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t k = ::read(fd_.get(), buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return path_error("read", path_, errno);
    }
  }

 private:
  Fd fd_;
  std::string path_;
};

// The given readers one after the other.
class ConcatReader final : public platform::io::Reader {
 public:
  explicit ConcatReader(std::vector<std::unique_ptr<platform::io::Reader>> parts) : parts_(std::move(parts)) {}
  Result<size_t> read(char* buf, size_t n) override {
    while (i_ < parts_.size()) {
      PLM_ASSIGN_OR_RETURN(size_t k, parts_[i_]->read(buf, n));
      // A 0 from one reader only ends that part and must not be passed on, since write_file takes
      // 0 for the end of the source. Empty parts are skipped the same way.
      if (k > 0) return k;
      ++i_;
    }
    return size_t{0};
  }

 private:
  std::vector<std::unique_ptr<platform::io::Reader>> parts_;
  size_t i_ = 0;
};

// The form of the ids that InitMultipart hands out. The id becomes a directory name, so slashes
// and dots must not get through.
bool valid_upload_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// An open directory below the base, with its path for messages.
struct Local::Dir {
  Fd fd;
  std::string path;
  int gid = -1;  // the base directory's group, -1 when unknown
};

// Opens the directory that holds the key's last element and leaves that element, unopened, in
// last. For "t1/sub/x.backup" it opens the base, "t1" and "sub" and sets last to "x.backup". With
// create false a missing directory gives an error that IsNotExist recognises; with create true it
// is made.
Result<Local::Dir> Local::open_parent(std::string_view key, bool create, std::string* last) const {
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> elems, key_elements(key));
  *last = elems.back();
  elems.pop_back();
  Dir d;
  d.path = base_;
  d.fd = Fd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd.get() < 0) return path_error("open", base_, errno);
  struct stat st {};
  if (::fstat(d.fd.get(), &st) == 0) d.gid = static_cast<int>(st.st_gid);
  for (const std::string& e : elems) {
    const std::string next_path = d.path + "/" + e;
    // O_NOFOLLOW guards only the final component of a path, which is why the elements are opened
    // one by one and not as one joined path.
    Fd next(::openat(d.fd.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && create) {
      if (::mkdirat(d.fd.get(), e.c_str(), 0770) != 0 && errno != EEXIST) return path_error("mkdir", next_path, errno);
      const bool made = errno != EEXIST;
      next = Fd(::openat(d.fd.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() >= 0 && made) {
        give_group_and_mode(next.get(), d.gid, 02770);
        // The new entry must survive a crash as well as the file in it.
        (void)platform::fs::fsync_dir(d.fd.get(), d.path);
      }
    }
    if (next.get() < 0) {
      const int err = errno;
      // A link or a plain file in the middle of the key is a refused key, not a missing object, so
      // Exists reports an error for it instead of false.
      if (err == ELOOP || err == ENOTDIR) {
        return errorf("%w: %s is not a directory below the base path (symbolic links are not followed)",
                      Error(ErrInvalidKey), next_path);
      }
      return path_error("open", next_path, err);
    }
    d.fd = std::move(next);
    d.path = next_path;
  }
  return d;
}

Result<std::unique_ptr<Local>> NewLocal(std::string_view base_path) {
  std::string base = base_path.empty() ? std::string(kDefaultLocalBasePath) : std::string(base_path);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Create the missing parents one by one, remembering whether the base
  // itself is new.
  bool created_base = false;
  std::vector<std::string> missing;
  // Collects missing directories from the deepest up: with only "/srv" present, "/srv/a/b" yields
  // "/srv/a/b", then "/srv/a". The loop after it runs backwards to create the parents first.
  for (std::string p = base; !p.empty() && p != "/" && p != ".";) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errorf("create base path: %w", path_error("stat", p, errno));
    missing.push_back(p);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0770) != 0) {
      if (errno != EEXIST) return errorf("create base path: %w", path_error("mkdir", *it, errno));
    } else if (*it == base) {
      created_base = true;
    }
  }
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return errorf("create base path: %w", path_error("stat", base, errno));
  if (!S_ISDIR(st.st_mode)) return errorf("create base path: %w", Error(strf("%s is not a directory", base)));
  // An existing base keeps its mode. For a new one this undoes the umask and sets the bit that
  // makes new entries inherit the group.
  if (created_base) (void)::chmod(base.c_str(), 02770);
  return std::make_unique<Local>(std::move(base));
}

// Replaces name in dirfd with the source's whole content and returns the byte count. A reader sees
// the old file or the complete new one, since the name changes only by the rename. No file is
// opened through dir_text; md5_hex may be null, and then no digest is computed.
Result<int64_t> Local::write_file(int dirfd, const std::string& dir_text, const std::string& name,
                                  platform::io::Reader& source, int gid, std::string* md5_hex) const {
  PLM_ASSIGN_OR_RETURN(const std::string suffix, platform::crypto::random_hex(8));
  const std::string tmp = name + ".tmp-" + suffix;
  // In the same directory, because a rename works only within one file system. O_EXCL refuses a
  // name already in use, and mode 0600 keeps unfinished content private.
  Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errorf("create tmp file: %w", path_error("open", dir_text + "/" + tmp, errno));
  bool renamed = false;
  struct Cleanup {
    int dirfd;
    const std::string& tmp;
    // A reference, so that the destructor sees the value set after the rename; on every earlier
    // return the temporary is removed.
    bool& renamed;
    ~Cleanup() {
      if (!renamed) (void)::unlinkat(dirfd, tmp.c_str(), 0);
    }
  } cleanup{dirfd, tmp, renamed};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (md5_hex != nullptr) EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  int64_t copied = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n.ok()) return with_bytes_written(errorf("write file: %w", n.error()), copied);
    if (*n == 0) break;
    if (md5_hex != nullptr) EVP_DigestUpdate(md.get(), buf.data(), *n);
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again; copied grows with
    // each piece and is exact when an error reports it.
    while (off < *n) {
      const ssize_t k = ::write(fd.get(), buf.data() + off, *n - off);
      if (k < 0) {
        if (errno == EINTR) continue;
        return with_bytes_written(errorf("write file: %w", path_error("write", dir_text + "/" + tmp, errno)), copied);
      }
      off += static_cast<size_t>(k);
      copied += k;
    }
  }
  give_group_and_mode(fd.get(), gid, 0640);
  // Before the rename, or a crash could leave the name pointing at data that never reached the
  // disk.
  if (::fsync(fd.get()) != 0) {
    return with_bytes_written(errorf("sync file: %w", path_error("fsync", dir_text + "/" + tmp, errno)), copied);
  }
  // Some file systems report a failed write only at close, so its result counts. release keeps the
  // destructor from closing the number again.
  if (::close(fd.release()) != 0) {
    return with_bytes_written(errorf("close tmp file: %w", path_error("close", dir_text + "/" + tmp, errno)), copied);
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    return with_bytes_written(errorf("rename file: %w", path_error("rename", dir_text + "/" + name, errno)), copied);
  }
  // The temporary name is gone now. An error from the directory sync below is still returned,
  // although the new content already stands under the name.
  renamed = true;
  // The rename itself must be durable before the artifact is reported.
  if (Status st = platform::fs::fsync_dir(dirfd, dir_text); !st.ok()) {
    return with_bytes_written(errorf("sync directory: %w", st.error()), copied);
  }
  if (md5_hex != nullptr) *md5_hex = md5_hex_final(md.get());
  return copied;
}

Result<int64_t> Local::Write(const Context&, std::string_view key, platform::io::Reader& source) {
  std::string name;
  auto dir = open_parent(key, true, &name);
  if (!dir.ok()) {
    if (is(dir.error(), ErrInvalidKey)) return dir.error();
    return errorf("create directory: %w", dir.error());
  }
  return write_file(dir->fd.get(), dir->path, name, source, dir->gid, nullptr);
}

Status Local::Delete(const Context&, std::string_view key) {
  std::string name;
  PLM_ASSIGN_OR_RETURN(Dir dir, open_parent(key, false, &name));
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) return Status();
  int err = errno;
  // Linux answers EISDIR for a directory, which is then removed if it is empty; otherwise the
  // error of the second attempt is returned.
  if (err == EISDIR) {
    if (::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) == 0) return Status();
    err = errno;
  }
  return path_error("remove", dir.path + "/" + name, err);
}

Result<TimePoint> Local::ModTime(const Context&, std::string_view key) {
  std::string name;
  PLM_ASSIGN_OR_RETURN(Dir dir, open_parent(key, false, &name));
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return path_error("stat", dir.path + "/" + name, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return errorf("%w: %s/%s is a symbolic link (not followed)", Error(ErrInvalidKey), dir.path, name);
  }
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Result<int64_t> Local::Size(const Context&, std::string_view key) {
  std::string name;
  PLM_ASSIGN_OR_RETURN(Dir dir, open_parent(key, false, &name));
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return path_error("stat", dir.path + "/" + name, errno);
  }
  // Directories and links fail here with an error that IsNotExist does not match, so Exists passes
  // it on instead of answering false.
  if (!S_ISREG(st.st_mode)) return errorf("%s/%s is not a regular file", dir.path, name);
  return static_cast<int64_t>(st.st_size);
}

Result<bool> Local::Exists(const Context& ctx, std::string_view key) {
  auto sz = Size(ctx, key);
  if (sz.ok()) return true;
  if (IsNotExist(sz.error())) return false;
  return sz.error();
}

Result<ReadStream> Local::Read(const Context&, std::string_view key) {
  std::string name;
  PLM_ASSIGN_OR_RETURN(Dir dir, open_parent(key, false, &name));
  // The open file outlives a later Write or Delete of the key: a rename or unlink changes the
  // name, not what this descriptor reads.
  Fd fd(::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP)
      return errorf("%w: %s/%s is a symbolic link (not followed)", Error(ErrInvalidKey), dir.path, name);
    return path_error("open", dir.path + "/" + name, errno);
  }
  return ReadStream(std::make_unique<FdReader>(std::move(fd), dir.path + "/" + name));
}

// Parts of a key live in "<key>.parts/<upload id>/<number>-<md5>", beside
// the key; listing skips "*.parts" directories.
Result<std::string> Local::InitMultipart(const Context&, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const std::string id, platform::crypto::random_hex(16));
  std::string name;
  // The key is checked by itself, because the suffix would hide a bad one: "" would become
  // ".parts" and "a/.." would become "a/...parts", both acceptable names.
  PLM_TRY(key_elements(key));
  // The "x" is a placeholder that open_parent leaves unopened, so that the directory of the upload
  // itself is created and opened.
  const std::string upload_key = std::string(key) + ".parts/" + id + "/x";
  auto dir = open_parent(upload_key, true, &name);
  if (!dir.ok()) return errorf("create directory: %w", dir.error());
  return id;
}

Result<std::string> Local::WritePart(const Context&, std::string_view key, std::string_view upload_id, int part_number,
                                     platform::io::Reader& source, int64_t part_size) {
  if (!valid_upload_id(upload_id)) return errorf("%w: upload id %q", Error(ErrInvalidKey), upload_id);
  if (part_number < 1 || part_number > 10000) return errorf("part number %d out of range", part_number);
  std::string name;
  // Nothing is created here, so an upload that was never started or was already aborted fails as
  // missing.
  PLM_ASSIGN_OR_RETURN(Dir dir,
                       open_parent(std::string(key) + ".parts/" + std::string(upload_id) + "/x", false, &name));
  // Remove an earlier upload of the same part number.
  if (DIR* d = ::fdopendir(::dup(dir.fd.get()))) {
    // For part 7 the prefix is "00007-"; the hyphen keeps "00007.staging" from matching. closedir
    // closes the duplicate and leaves the directory's own descriptor open.
    const std::string prefix = strf("%05d-", part_number);
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) (void)::unlinkat(dir.fd.get(), e->d_name, 0);
    }
    ::closedir(d);
  }
  std::string md5;
  const std::string staging = strf("%05d.staging", part_number);
  PLM_ASSIGN_OR_RETURN(int64_t n, write_file(dir.fd.get(), dir.path, staging, source, dir.gid, &md5));
  // A negative part_size turns the check off.
  if (part_size >= 0 && n != part_size) {
    (void)::unlinkat(dir.fd.get(), staging.c_str(), 0);
    return errorf("part %d: got %d bytes, announced %d", part_number, n, part_size);
  }
  const std::string final_name = strf("%05d-%s", part_number, md5);
  if (::renameat(dir.fd.get(), staging.c_str(), dir.fd.get(), final_name.c_str()) != 0) {
    return path_error("rename", dir.path + "/" + final_name, errno);
  }
  return md5;
}

Result<int64_t> Local::CompleteMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                         const std::vector<Part>& parts) {
  if (!valid_upload_id(upload_id)) return errorf("%w: upload id %q", Error(ErrInvalidKey), upload_id);
  if (parts.empty()) return Error("complete multipart: no parts");
  std::string name;
  PLM_ASSIGN_OR_RETURN(Dir dir,
                       open_parent(std::string(key) + ".parts/" + std::string(upload_id) + "/x", false, &name));
  std::vector<std::unique_ptr<platform::io::Reader>> readers;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Numbers must rise strictly, so duplicates are refused, but gaps such as 1, 3 are allowed.
    if (i > 0 && parts[i].PartNumber <= parts[i - 1].PartNumber) return Error("complete multipart: parts out of order");
    const std::string etag = parts[i].ETag;
    if (etag.size() != 32 || etag.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return errorf("complete multipart: part %d has an invalid etag", parts[i].PartNumber);
    }
    // The ETag picks the file: one that differs from the stored part's digest leads to a name that
    // does not exist.
    const std::string f = strf("%05d-%s", parts[i].PartNumber, etag);
    Fd fd(::openat(dir.fd.get(), f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
      return errorf("complete multipart: part %d: %w", parts[i].PartNumber,
                    path_error("open", dir.path + "/" + f, errno));
    readers.push_back(std::make_unique<FdReader>(std::move(fd), dir.path + "/" + f));
  }
  ConcatReader all(std::move(readers));
  // If this fails, the parts are still there and the call can be repeated; they are removed only
  // after the object is in place.
  PLM_ASSIGN_OR_RETURN(int64_t n, Write(ctx, key, all));
  (void)AbortMultipart(ctx, key, upload_id);
  return n;
}

Status Local::AbortMultipart(const Context&, std::string_view key, std::string_view upload_id) {
  if (!valid_upload_id(upload_id)) return errorf("%w: upload id %q", Error(ErrInvalidKey), upload_id);
  std::string name;
  PLM_ASSIGN_OR_RETURN(Dir parts, open_parent(std::string(key) + ".parts/x", false, &name));
  const std::string id(upload_id);
  Fd up(::openat(parts.fd.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (up.get() < 0) return path_error("open", parts.path + "/" + id, errno);
  if (DIR* d = ::fdopendir(::dup(up.get()))) {
    // Names are gathered first, since removing entries during readdir leaves open what it returns
    // next.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) (void)::unlinkat(up.get(), n.c_str(), 0);
  }
  if (::unlinkat(parts.fd.get(), id.c_str(), AT_REMOVEDIR) != 0)
    return path_error("remove", parts.path + "/" + id, errno);
  // The "<key>.parts" directory goes when its last upload went.
  std::string last;
  if (auto parent = open_parent(key, false, &last); parent.ok()) {
    (void)::unlinkat(parent->fd.get(), (last + ".parts").c_str(), AT_REMOVEDIR);
  }
  return Status();
}

namespace {

// Walks the directory `fd` (owned here) whose key prefix is `rel`.
Status walk_dir(const Context& ctx, int fd, const std::string& rel, const std::string& shown,
                const std::function<Status(std::string_view)>& fn) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return path_error("open", shown, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Gives a repeatable order within each directory, with a subdirectory's keys at the place of its
  // name.
  std::sort(names.begin(), names.end());
  Status result;
  for (const std::string& n : names) {
    PLM_TRY(ctx.err());
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we walked
      result = path_error("stat", shown + "/" + n, errno);
      break;
    }
    const std::string key = rel.empty() ? n : rel + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      // Unfinished uploads are not objects. Only directories are tested, so a file whose name ends
      // in ".parts" is listed.
      if (n.size() >= 6 && n.compare(n.size() - 6, 6, ".parts") == 0) continue;
      const int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        result = path_error("open", shown + "/" + n, errno);
        break;
      }
      result = walk_dir(ctx, sub, key, shown + "/" + n, fn);
      if (!result.ok()) break;
      continue;
    }
    result = fn(key);
    if (!result.ok()) break;
  }
  ::closedir(d);
  return result;
}

}  // namespace

Status Local::ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                                    const std::function<Status(std::string_view key)>& fn) {
  // Unlike a key, a prefix is cleaned before it is checked, so "t/sub/../a.backup" is accepted as
  // "t/a.backup".
  const std::string clean = clean_path(prefix);
  if (clean == "." || clean.rfind("..", 0) == 0 || clean.front() == '/') {
    return errorf("invalid list prefix %q", prefix);
  }
  std::string name;
  auto dir = open_parent(clean, false, &name);
  if (!dir.ok()) {
    if (IsNotExist(dir.error())) return Status();
    return dir.error();
  }
  struct stat st {};
  if (::fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Status();
    return path_error("stat", dir->path + "/" + name, errno);
  }
  PLM_TRY(ctx.err());
  if (!S_ISDIR(st.st_mode)) return fn(clean);
  if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".parts") == 0) return Status();
  const int fd = ::openat(dir->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return path_error("open", dir->path + "/" + name, errno);
  return walk_dir(ctx, fd, clean, dir->path + "/" + name, fn);
}

}  // namespace pellomar::agent::storage
