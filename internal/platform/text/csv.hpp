// CSV output with the quoting rules the system's exports have always had:
// a field is quoted when it contains the delimiter, a double quote, "\r" or
// "\n", when it begins with a white-space character, or when it is exactly
// "\." (which some importers read as end of data). Quotes inside a quoted
// field are doubled; an empty field is written as nothing. Records end in
// "\n", or "\r\n" with Options::crlf (which also turns line feeds inside
// quoted fields into "\r\n").
//
// CsvWriter streams records into a io::Writer through a small buffer:
// call flush() at the end (it does not close the sink). The first failure
// is kept and returned by every later call. A CsvWriter is not safe for
// concurrent use.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::text {

struct CsvOptions {
  char delimiter = ',';  // ASCII; not '"', '\r' or '\n'
  bool crlf = false;
};

// Appends one record, line ending included. Fails only for a bad delimiter.
Status append_csv_record(std::string& out, std::span<const std::string_view> fields, const CsvOptions& opts = {});
bool csv_field_needs_quotes(std::string_view field, char delimiter = ',');

class CsvWriter {
 public:
  explicit CsvWriter(io::Writer& sink, CsvOptions opts = {});

  Status write(std::span<const std::string_view> fields);
  Status write(std::initializer_list<std::string_view> fields);
  Status write(const std::vector<std::string>& fields);
  // Hands everything buffered to the sink.
  Status flush();

 private:
  static constexpr size_t kFlushAt = 64 * 1024;

  io::Writer& sink_;
  CsvOptions opts_;
  std::string buf_;
  Status status_;
};

}  // namespace pellomar::platform::text
