// zipWriter: a ZIP archive written front to back onto a Writer, one entry
// at a time, each compressed with deflate, without a modification time and
// with its size unknown in advance (it follows the data), so an entry is
// streamed and never held whole.
//
// Not thread-safe; one archive per object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::doctor {

class zipWriter {
 public:
  explicit zipWriter(platform::io::Writer& out);
  ~zipWriter();
  zipWriter(const zipWriter&) = delete;
  zipWriter& operator=(const zipWriter&) = delete;

  // Ends the previous entry and starts `name`.
  Status begin(std::string_view name);
  Status write(std::string_view data);
  // Ends the last entry and writes the central directory; the output
  // writer stays open. Later calls do nothing.
  Status close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomar::doctor
