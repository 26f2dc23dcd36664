/*
 * Turns lists of fields into CSV text. append_csv_record puts each field through the formula test
 * and the quoting test, then writes it bare, quoted with quotes doubled, or quoted with line ends
 * rewritten too. CsvWriter collects such records in buf_ and passes them to sink_ in batches, with
 * status_ checked first in every write and flush.
 */
#include "internal/platform/text/csv.hpp"

#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::text {

namespace {

bool has_special(std::string_view field, char delimiter) {
  for (char c : field) {
    if (c == '\n' || c == '\r' || c == '"' || c == delimiter) return true;
  }
  return false;
}

}  // namespace

// The empty test comes first, so decode_rune has a character to read at index 0. White space
// counts only at the start: " a" is quoted, "a b" is not.
bool csv_field_needs_quotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (has_special(field, delimiter)) return true;
  return is_space(decode_rune(field, 0).value);
}

// Only the first byte counts, so a plain negative number qualifies too: "-5" is written as "'-5"
// when guarded.
bool csv_field_is_formula(std::string_view field) {
  if (field.empty()) return false;
  switch (field[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

Status append_csv_record(std::string& out, std::span<const std::string_view> fields, const CsvOptions& opts) {
  const char d = opts.delimiter;
  // Checked before anything is appended, so out is unchanged on error.
  if (d == '"' || d == '\r' || d == '\n' || static_cast<unsigned char>(d) >= 0x80) {
    return Error("csv: invalid field or comment delimiter");
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(d);
    std::string_view f = fields[i];
    const bool guard = opts.guard_formulas && csv_field_is_formula(f);
    // The guarded text begins with "'", never with white space, so only
    // the characters it holds can ask for quotes.
    if (!(guard ? has_special(f, d) : csv_field_needs_quotes(f, d))) {
      if (guard) out.push_back('\'');
      out.append(f);
      continue;
    }
    out.push_back('"');
    if (guard) out.push_back('\'');
    if (!opts.crlf) {
      // Only quotes change: copy the runs between them whole.
      for (size_t q; (q = f.find('"')) != std::string_view::npos; f.remove_prefix(q + 1)) {
        out.append(f.substr(0, q));
        out.append("\"\"");
      }
      out.append(f);
      out.push_back('"');
      continue;
    }
    // Quoting was decided on the original text, so a field holding a, "\r", b comes out as "ab"
    // with its quotes.
    for (char c : f) {
      switch (c) {
        case '"':
          out.append("\"\"");
          break;
        case '\r':
          // With CRLF endings a lone "\r" is dropped and "\n" becomes "\r\n",
          // so "\r\n" inside a field stays "\r\n".
          break;
        case '\n':
          out.append("\r\n");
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
  // Tested after a whole record, so buf_ may pass flush_at but a record is not split between two
  // sink writes.
  if (status_.ok() && buf_.size() >= opts_.flush_at) return flush();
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
  // Cleared on failure too: the buffered records are dropped, and status_ stops later calls before
  // they reach the sink.
  buf_.clear();
  return status_;
}

}  // namespace pellomar::platform::text
