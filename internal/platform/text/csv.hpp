// CSV output with the quoting rules the system's exports have always had:
// a field is quoted when it contains the delimiter, a double quote, "\r" or
// "\n", when it begins with a white-space character, or when it is exactly
// "\." (which some importers read as end of data). Quotes inside a quoted
// field are doubled; an empty field is written as nothing. Records end in
// "\n", or "\r\n" with Options::crlf (which also turns line feeds inside
// quoted fields into "\r\n").
//
// With Options::guard_formulas a field that begins with "=", "+", "-", "@",
// a tab or a carriage return gets a leading "'" before the quoting rules
// apply, so that a spreadsheet opening the file shows the text instead of
// running it as a formula (for files whose cells come from outside, such as
// e-mail addresses from identity systems).
//
// CsvWriter streams records into a io::Writer through a buffer that is
// handed on once it holds Options::flush_at bytes: call flush() at the end (it does not close the sink). The first
// failure is kept and returned by every later call. A CsvWriter is not safe for concurrent use.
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
  bool guard_formulas = false;
  size_t flush_at = 64 * 1024;  // CsvWriter only
};

// Appends one record, line ending included. Fails only for a bad delimiter.
Status append_csv_record(std::string& out, std::span<const std::string_view> fields, const CsvOptions& opts = {});
bool csv_field_needs_quotes(std::string_view field, char delimiter = ',');
// Whether a spreadsheet would read `field` as a formula (guard_formulas).
bool csv_field_is_formula(std::string_view field);

class CsvWriter {
 public:
  explicit CsvWriter(io::Writer& sink, CsvOptions opts = {});

  Status write(std::span<const std::string_view> fields);
  Status write(std::initializer_list<std::string_view> fields);
  Status write(const std::vector<std::string>& fields);
  // Hands everything buffered to the sink.
  Status flush();

 private:
  io::Writer& sink_;
  CsvOptions opts_;
  std::string buf_;
  Status status_;
};

}  // namespace pellomar::platform::text
