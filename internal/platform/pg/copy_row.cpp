/*
 * Splits one binary COPY message into field positions and decodes single fields on request. parse
 * checks the framing and records an offset and length per field without copying bytes; each read
 * then goes through raw, which turns away bad indexes and NULLs before decoding. A row holds a
 * view of the message and a pointer to the caller's vector, so parsing another message into that
 * vector changes what an earlier row sees.
 */
#include "internal/platform/pg/copy_row.hpp"

#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/binary.hpp"

namespace pellomar::platform::pg {

using detail::big_endian;

Result<CopyRow> CopyRow::parse(std::string_view message, std::vector<std::pair<int32_t, int32_t>>& fields, bool& end) {
  end = false;
  fields.clear();
  if (message.size() < 2) return Error("pg: binary COPY row: truncated field count");
  const int16_t n = big_endian<int16_t>(message.substr(0, 2));
  // Must precede the negative check, which would report the trailer as an error; the row returned
  // here has no fields.
  if (n == -1) {
    end = true;
    return CopyRow(message, &fields);
  }
  if (n < 0) return Error(base::strf("pg: binary COPY row: field count %d", n));
  size_t at = 2;
  for (int16_t i = 0; i < n; ++i) {
    // `at` never passes the end, so this subtraction cannot wrap.
    if (message.size() - at < 4) return Error(base::strf("pg: binary COPY row: field %d truncated", i));
    const int32_t len = big_endian<int32_t>(message.substr(at, 4));
    at += 4;
    if (len < -1 || (len > 0 && message.size() - at < static_cast<size_t>(len))) {
      return Error(base::strf("pg: binary COPY row: field %d of length %d runs past the row", i, len));
    }
    // For 00 02, 00 00 00 02, 00 07, FF FF FF FF this stores (6, 2), then (12, -1), and `at` ends
    // at 12, the message size.
    fields.emplace_back(static_cast<int32_t>(at), len);
    if (len > 0) at += static_cast<size_t>(len);
  }
  if (at != message.size()) return Error("pg: binary COPY row: bytes after the last field");
  return CopyRow(message, &fields);
}

Result<std::string_view> CopyRow::raw(int i, const char* want) const {
  if (i < 0 || i >= fields()) return Error(base::strf("pg: field %d out of range (%d fields)", i, fields()));
  const auto [at, len] = (*fields_)[static_cast<size_t>(i)];
  // Without this, -1 cast to size_t would make substr return the rest of the row.
  if (len < 0) return Error(base::strf("pg: field %d is NULL, cannot read it as %s", i, want));
  return data_.substr(static_cast<size_t>(at), static_cast<size_t>(len));
}

Error CopyRow::scan_count_error(int n) const {
  return Error(base::strf("pg: scan into %d values, but the row has %d fields", n, fields()));
}

Status CopyRow::read(int i, std::string_view& out) const {
  PLM_ASSIGN_OR_RETURN(out, raw(i, "text"));
  return Status();
}

Status CopyRow::read(int i, std::string& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(i, "text"));
  // Copies the bytes, so `out` may outlive the message, unlike the string_view overload.
  out.assign(v);
  return Status();
}

template <class T>
Status CopyRow::read_int(int i, T& out, const char* want) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(i, want));
  int64_t n = 0;
  // The width comes from the field, not from T, and sign is kept on widening to 64 bits.
  switch (v.size()) {
    case 2:
      n = big_endian<int16_t>(v);
      break;
    case 4:
      n = big_endian<int32_t>(v);
      break;
    case 8:
      n = big_endian<int64_t>(v);
      break;
    default:
      return Error(base::strf("pg: field %d: %d bytes are no binary integer", i, v.size()));
  }
  // A 4-byte 70000 read into int16_t fails here (maximum 32767) and leaves `out` unchanged.
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
    return Error(base::strf("pg: field %d: %d is out of range for %s", i, n, want));
  }
  out = static_cast<T>(n);
  return Status();
}

Status CopyRow::read(int i, int16_t& out) const { return read_int(i, out, "int16"); }
Status CopyRow::read(int i, int32_t& out) const { return read_int(i, out, "int32"); }
Status CopyRow::read(int i, int64_t& out) const { return read_int(i, out, "int64"); }

Status CopyRow::read(int i, TimePoint& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(i, "time point"));
  return detail::binary_timestamp(v, i, out);
}

Status CopyRow::read(int i, id::UUID& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(i, "UUID"));
  return detail::binary_uuid(v, i, out);
}

}  // namespace pellomar::platform::pg
