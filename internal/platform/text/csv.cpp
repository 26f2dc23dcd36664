#include "internal/platform/text/csv.hpp"

#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::text {

bool csv_field_needs_quotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == '\n' || c == '\r' || c == '"' || c == delimiter) return true;
  }
  return is_space(decode_rune(field, 0).value);
}

Status append_csv_record(std::string& out, std::span<const std::string_view> fields, const CsvOptions& opts) {
  const char d = opts.delimiter;
  if (d == '"' || d == '\r' || d == '\n' || static_cast<unsigned char>(d) >= 0x80) {
    return Error("csv: invalid field or comment delimiter");
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(d);
    const std::string_view f = fields[i];
    if (!csv_field_needs_quotes(f, d)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      switch (c) {
        case '"':
          out.append("\"\"");
          break;
        case '\r':
          // With CRLF endings a lone "\r" is dropped and "\n" becomes "\r\n",
          // so "\r\n" inside a field stays "\r\n".
          if (!opts.crlf) out.push_back('\r');
          break;
        case '\n':
          out.append(opts.crlf ? "\r\n" : "\n");
          break;
        default:
          out.push_back(c);
      }
    }
    out.push_back('"');
  }
  out.append(opts.crlf ? "\r\n" : "\n");
  return Status();
}

CsvWriter::CsvWriter(io::Writer& sink, CsvOptions opts) : sink_(sink), opts_(opts) {}

Status CsvWriter::write(std::span<const std::string_view> fields) {
  if (!status_.ok()) return status_;
  status_ = append_csv_record(buf_, fields, opts_);
  if (status_.ok() && buf_.size() >= kFlushAt) return flush();
  return status_;
}

Status CsvWriter::write(std::initializer_list<std::string_view> fields) {
  return write(std::span<const std::string_view>(fields.begin(), fields.size()));
}

Status CsvWriter::write(const std::vector<std::string>& fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return write(std::span<const std::string_view>(views));
}

Status CsvWriter::flush() {
  if (!status_.ok()) return status_;
  if (buf_.empty()) return status_;
  status_ = sink_.write(buf_);
  buf_.clear();
  return status_;
}

}  // namespace pellomar::platform::text
