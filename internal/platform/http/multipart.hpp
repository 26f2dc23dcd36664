// multipart/form-data bodies (RFC 7578): the forms that carry files.
//
// parse_multipart() reads a body from a stream in bounded buffers, part by
// part, without ever holding the whole body: text fields are kept in memory,
// file parts stay in memory while the memory budget holds them and are
// otherwise spooled to an anonymous temporary file (O_TMPFILE, or a file
// unlinked at once), which disappears with the form, also after a crash.
//
// Limits (MultipartLimits), each refused with its own error:
//   max_body          raw body bytes read; more fails with ErrBodyTooLarge
//                     (a request's own body limit applies as well);
//   max_memory        text values plus the file contents kept in memory;
//                     text values beyond it fail with ErrMultipartTooLarge,
//                     file contents beyond it go to a temporary file;
//   max_parts         parts of any kind;
//   max_spooled_files file parts held in temporary files at once (each holds
//                     a file descriptor until the form is gone); one more
//                     fails with ErrMultipartTooLarge;
//   max_header_bytes  the header block of one part (and the preamble before
//                     the first boundary).
// Malformed input (no boundary, a broken part header, a body that ends
// before the closing boundary, ...) fails with an error that is
// ErrMalformedMultipart and says what was wrong.
//
// A part is a file when its Content-Disposition carries a non-empty
// filename or filename* parameter; its filename() is the last element of
// the client's path, or empty when that element is "." or "..". A file name
// with control characters or invalid UTF-8, or a filename* that cannot be
// decoded, makes the body malformed. A part without a name, or whose
// disposition is not "form-data", is read and dropped. Values and files
// are found by the field name.
//
// For a request, parse_multipart_form() takes the boundary from the
// Content-Type, reads the request's body and hands the text fields to the
// request as its body form fields, so that Request::post_form_value() (and
// the CSRF check behind it) sees them; a second call returns the same form.
//
// A MultipartForm is a plain value owned by one request; reading its files
// from several threads at once is safe (reads do not move a shared offset),
// changing it is not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::http {

inline constexpr Sentinel ErrNotMultipart{"http: request Content-Type is not multipart/form-data",
                                          Code::InvalidArgument};
inline constexpr Sentinel ErrMalformedMultipart{"multipart: malformed body", Code::InvalidArgument};
inline constexpr Sentinel ErrMultipartTooLarge{"multipart: form values exceed the memory limit", Code::InvalidArgument};
inline constexpr Sentinel ErrTooManyParts{"multipart: too many parts", Code::InvalidArgument};

struct MultipartLimits {
  uint64_t max_body = UINT64_MAX;
  size_t max_memory = 32 << 20;
  size_t max_parts = 1000;
  size_t max_spooled_files = 16;
  size_t max_header_bytes = 16 << 10;
  // Where file parts are spooled.
  std::string temp_dir = "/tmp";
};

// One uploaded file.
class MultipartFile {
 public:
  MultipartFile(std::string field, std::string filename, Headers headers);
  ~MultipartFile();
  MultipartFile(MultipartFile&& o) noexcept;
  MultipartFile& operator=(MultipartFile&& o) noexcept;
  MultipartFile(const MultipartFile&) = delete;
  MultipartFile& operator=(const MultipartFile&) = delete;

  const std::string& field() const { return field_; }
  // The file name the client sent, without any directory part.
  const std::string& filename() const { return filename_; }
  // The part's Content-Type as sent (empty when none).
  std::string_view content_type() const { return headers_.get("Content-Type"); }
  const Headers& headers() const { return headers_; }
  uint64_t size() const { return size_; }
  // True when the content is held in memory, false when spooled.
  bool in_memory() const { return fd_ < 0; }

  // A reader over the content from its first byte; each call gives an
  // independent reader, valid while this file lives.
  std::unique_ptr<io::Reader> open() const;
  // The whole content; io::ErrTooLarge when it holds more than `limit`.
  Result<std::string> read_all(size_t limit) const;

 private:
  friend class MultipartBuilder;
  std::string field_;
  std::string filename_;
  Headers headers_;
  std::string data_;  // the content while in memory
  int fd_ = -1;       // the spooled content otherwise
  uint64_t size_ = 0;
};

class MultipartForm {
 public:
  // The text fields, in the order received per name.
  const Values& values() const { return values_; }
  // First value of `name`; empty when absent.
  std::string_view value(std::string_view name) const { return values_.get(name); }
  // The first file of field `name`; nullptr when the form has none.
  const MultipartFile* file(std::string_view name) const;
  std::vector<const MultipartFile*> files(std::string_view name) const;
  const std::vector<std::unique_ptr<MultipartFile>>& all_files() const { return files_; }

 private:
  friend class MultipartBuilder;
  Values values_;
  std::vector<std::unique_ptr<MultipartFile>> files_;
};

// The boundary parameter of a multipart/form-data Content-Type.
// ErrNotMultipart for another media type; ErrMalformedMultipart for a
// missing or invalid boundary.
Result<std::string> multipart_boundary(std::string_view content_type);

// Reads a whole multipart body from `body`.
Result<MultipartForm> parse_multipart(io::Reader& body, std::string_view boundary, const MultipartLimits& limits = {});

// Parses the request's multipart/form-data body once (later calls return
// the same form, or the same error) and makes its text fields the request's
// body form fields.
Result<std::shared_ptr<const MultipartForm>> parse_multipart_form(Request& r, const MultipartLimits& limits = {});

}  // namespace pellomar::platform::http
