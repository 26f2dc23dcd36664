// MappedFile: a whole file read through the page cache's own pages.
//
// A pass over a large file through read(2) spends most of its time copying
// pages into a buffer; a mapping hands the cached pages out as they are.
// Only for files the process owns for the length of the mapping (a file
// cut short underneath it would fault the reader).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::io {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The file open as `fd` (left open; the mapping does not need it after)
  // as it is now, for reading from its start to its end; `name` for errors
  // ("map NAME: ..."). An empty file maps to no bytes.
  static Result<MappedFile> map(int fd, const std::string& name);

  std::string_view bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, size_t size) : data_(data), size_(size) {}

  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pellomar::platform::io
