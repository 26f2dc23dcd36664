/*
 * Maps a regular file read-only and ties the mapping to one movable object. A size_ above 0 is the
 * sole mark of a mapping to release, so default-built, moved-from and empty-file objects release
 * nothing. Moves hand the pointer over and zero the source, which keeps each mapping unmapped
 * once.
 */
#include "internal/platform/io/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::platform::io {

MappedFile::~MappedFile() {
  if (size_ > 0) ::munmap(const_cast<char*>(data_), size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The mapping held so far goes first, or overwriting data_ would leak it.
    if (size_ > 0) ::munmap(const_cast<char*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Result<MappedFile> MappedFile::map(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::errno_error(base::strf("map %s", name), errno);
  if (!S_ISREG(st.st_mode)) return Error(base::strf("map %s: not a regular file", name));
  // mmap refuses a length of 0, so an empty file becomes an object without a mapping.
  if (st.st_size == 0) return MappedFile();
  const auto size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return base::errno_error(base::strf("map %s", name), errno);
  // Read once from the front: the kernel may read ahead further.
  (void)::madvise(p, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const char*>(p), size);
}

}  // namespace pellomar::platform::io
