// CopyRow: one row of COPY ... TO STDOUT (FORMAT binary), as
// Conn::copy_rows hands it over.
//
// The binary COPY format names no column types: each field is NULL or the
// bytes of its type's binary form, so the reader says which type it reads.
// A read checks what the bytes can tell (their length: 2, 4 or 8 for an
// integer, 8 for a timestamp, 16 for a uuid); beyond that a field must be
// read as what the statement makes it:
//
//   std::string, std::string_view   text, varchar, char, name, json (their
//                                   binary form is their text)
//   int16_t, int32_t, int64_t       smallint, integer, bigint (a narrower
//                                   column reads into a wider type; range
//                                   checked into a narrower one)
//   TimePoint                       timestamptz, timestamp (as UTC)
//   id::UUID                        uuid
//   std::optional<T>                any of the above; NULL gives nullopt
//
// A NULL read into a non-optional or a bad index is an error. A CopyRow and
// the views it gives are valid only inside the callback that received it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::platform::pg {

class CopyRow {
 public:
  int fields() const { return static_cast<int>(fields_->size()); }
  // False also for a bad index (a read reports that).
  bool is_null(int i) const { return i >= 0 && i < fields() && (*fields_)[static_cast<size_t>(i)].second < 0; }

  Status read(int i, std::string& out) const;
  Status read(int i, std::string_view& out) const;
  Status read(int i, int16_t& out) const;
  Status read(int i, int32_t& out) const;
  Status read(int i, int64_t& out) const;
  Status read(int i, TimePoint& out) const;
  Status read(int i, id::UUID& out) const;
  template <class T>
  Status read(int i, std::optional<T>& out) const {
    if (is_null(i)) {
      out.reset();
      return Status();
    }
    T v{};
    PLM_TRY(read(i, v));
    out = std::move(v);
    return Status();
  }

  // Reads the fields in order into `out...`; their number must equal the
  // number of fields.
  template <class... T>
  Status scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) != fields()) return scan_count_error(static_cast<int>(sizeof...(T)));
    int i = 0;
    Status st;
    ((st.ok() ? (void)(st = read(i++, out)) : (void)0), ...);
    return st;
  }

  // The layout of one row of the binary COPY format (a field count, then
  // each field's length, -1 for NULL, and bytes), after the stream's
  // header: one row a message. Field views go into `fields`, whose storage
  // is reused from row to row; `end` is set for the trailer that ends the
  // data. An error for bytes that are no such row.
  static Result<CopyRow> parse(std::string_view message, std::vector<std::pair<int32_t, int32_t>>& fields, bool& end);

 private:
  CopyRow(std::string_view data, const std::vector<std::pair<int32_t, int32_t>>* fields)
      : data_(data), fields_(fields) {}
  // The bytes of a non-NULL field.
  Result<std::string_view> raw(int i, const char* want) const;
  template <class T>
  Status read_int(int i, T& out, const char* want) const;
  Error scan_count_error(int n) const;

  std::string_view data_;
  // Offset into data_ and length (-1: NULL) of each field.
  const std::vector<std::pair<int32_t, int32_t>>* fields_;
};

}  // namespace pellomar::platform::pg
