/*
 * Turns libpq results into typed C++ values. Rows shares one result and frees it with its last
 * copy; a Row holds a plain pointer to that result and a row number. Typed reads go through
 * Row::raw, which checks the indexes, the column type, the wire format and NULL in that order,
 * then yields a view of the value's bytes. The overloads convert that view, choosing between a
 * binary decoder and a text parser by the column's format where they take both.
 */
#include "internal/platform/pg/rows.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/binary.hpp"
#include "internal/platform/pg/internal.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::pg {

namespace {

// Type OIDs of built-in PostgreSQL types. The server fixes these numbers, so they can be compared
// without a catalog lookup.
constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
                   kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
                   kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950;

// Types whose binary form is their text.
constexpr std::initializer_list<unsigned> kTextLike = {kText, kVarchar, kBpchar, kName, kJson, kUnknown};

// An empty list matches nothing, which is how a read passes {} to raw to refuse every binary
// value.
bool one_of(std::initializer_list<unsigned> types, unsigned oid) {
  for (unsigned t : types) {
    if (t == oid) return true;
  }
  return false;
}

using detail::big_endian;

// Microseconds from 1970-01-01 to 2000-01-01, the epoch of the server's
// binary timestamps.
constexpr int64_t kServerEpochMicros = 946684800LL * 1000000;

std::string type_name(unsigned oid) {
  switch (oid) {
    case 16:
      return "boolean";
    case 17:
      return "bytea";
    case 18:
      return "char";
    case 19:
      return "name";
    case 20:
      return "bigint";
    case 21:
      return "smallint";
    case 23:
      return "integer";
    case 25:
      return "text";
    case 26:
      return "oid";
    case 114:
      return "json";
    case 700:
      return "real";
    case 701:
      return "double precision";
    case 1042:
      return "character";
    case 1043:
      return "character varying";
    case 1082:
      return "date";
    case 1083:
      return "time";
    case 1114:
      return "timestamp";
    case 1184:
      return "timestamptz";
    case 1186:
      return "interval";
    case 1700:
      return "numeric";
    case 2950:
      return "uuid";
    case 3802:
      return "jsonb";
    default:
      return base::strf("type oid %d", oid);
  }
}

}  // namespace

Status detail::binary_timestamp(std::string_view v, int col, TimePoint& out) {
  // The extremes stand for -infinity and infinity.
  if (v.size() != 8) return Error(base::strf("pg: column %d: binary timestamp of %d bytes", col, v.size()));
  const int64_t us = big_endian<int64_t>(v);
  if (us == std::numeric_limits<int64_t>::min() || us == std::numeric_limits<int64_t>::max()) {
    return Error(base::strf("pg: column %d: an infinite timestamp has no time point", col));
  }
  // Widened to 128 bits because the sum and the factor of 1000 can pass the int64 range before the
  // check below. A value of 1000000, one second past the server's epoch, gives (1000000 +
  // 946684800000000) * 1000 = 946684801000000000.
  const __int128 ns = (static_cast<__int128>(us) + kServerEpochMicros) * 1000;
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) {
    return Error(base::strf("pg: column %d: timestamp out of range", col));
  }
  out = TimePoint(Duration(static_cast<int64_t>(ns)));
  return Status();
}

Status detail::binary_uuid(std::string_view v, int col, id::UUID& out) {
  if (v.size() != 16) return Error(base::strf("pg: column %d: binary uuid of %d bytes", col, v.size()));
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), v.data(), b.size());
  out = id::UUID::from_bytes(b);
  return Status();
}

// ---------------------------------------------------------------- Row

Row::Row(const pg_result* res, int row)
    : res_(res), row_(row), rows_(res == nullptr ? 0 : PQntuples(res)), cols_(res == nullptr ? 0 : PQnfields(res)) {}

int Row::columns() const { return cols_; }

// False also for an index out of range, so false does not prove that a value exists; the optional
// read calls check first to tell the two apart.
bool Row::is_null(int col) const {
  if (row_ < 0 || row_ >= rows_ || col < 0 || col >= cols_) return false;
  return PQgetisnull(res_, row_, col) != 0;
}

// Names match exactly, case included, and the first of several equal names wins. No row is
// touched, so this works on a result without rows.
Result<int> Row::column_index(std::string_view name) const {
  const int n = columns();
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(res_, i)) return i;
  }
  return Error(base::strf("pg: no column %q in the result", name));
}

// Row numbers are not checked when a Row is made, so this is where row(-1) or a row past the end
// turns into an error.
Status Row::check(int col) const {
  if (row_ < 0 || row_ >= rows_) return Error(base::strf("pg: row %d out of range (%d rows)", row_, rows_));
  if (col < 0 || col >= cols_) return Error(base::strf("pg: column %d out of range (%d columns)", col, cols_));
  return Status();
}

// scan calls this before its first read, so a wrong count leaves the caller's variables untouched.
Status Row::check_scan_count(int n) const {
  if (n != columns()) {
    return Error(base::strf("pg: scan into %d values, but the result has %d columns", n, columns()));
  }
  return Status();
}

bool Row::is_binary(int col) const { return PQfformat(res_, col) != 0; }

// Gate for the reads below. `types` lists the accepted column types, with an empty list meaning
// any; `binary` lists those whose binary form the caller can decode; `want` is only for messages.
// The view points into the libpq result and ends with it.
Result<std::string_view> Row::raw(int col, std::initializer_list<unsigned> types,
                                  std::initializer_list<unsigned> binary, const char* want) const {
  PLM_TRY(check(col));
  const unsigned oid = PQftype(res_, col);
  if (types.size() > 0 && !one_of(types, oid)) {
    return Error(base::strf("pg: column %q is %s, cannot read it as %s", PQfname(res_, col), type_name(oid), want));
  }
  if (is_binary(col) && !one_of(binary, oid)) {
    return Error(base::strf("pg: column %q is %s in binary format, cannot read it as %s", PQfname(res_, col),
                            type_name(oid), want));
  }
  // libpq returns an empty string for NULL, so without this test a NULL would read as an empty
  // text.
  if (PQgetisnull(res_, row_, col)) {
    return Error(base::strf("pg: column %q is NULL, cannot read it as %s", PQfname(res_, col), want));
  }
  return std::string_view(PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col)));
}

// No type list, so any column can be read in text format; in binary format only the types whose
// bytes are their text pass.
Status Row::read(int col, std::string_view& out) const {
  PLM_ASSIGN_OR_RETURN(out, raw(col, {}, kTextLike, "text"));
  return Status();
}

Status Row::read(int col, std::string& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {}, kTextLike, "text"));
  out.assign(v);
  return Status();
}

namespace {

// The binary form of an integer: two, four or eight bytes; oid unsigned.
Status binary_int(const pg_result* res, int col, std::string_view s, int64_t& v) {
  const unsigned oid = PQftype(res, col);
  const size_t want = oid == kInt2 ? 2 : oid == kInt8 ? 8 : 4;
  if (s.size() != want) return Error(base::strf("pg: column %d: binary integer of %d bytes", col, s.size()));
  if (oid == kInt2) {
    v = big_endian<int16_t>(s);
  } else if (oid == kInt4) {
    v = big_endian<int32_t>(s);
  } else if (oid == kOid) {
    // Decoding oid as unsigned keeps 4000000000 positive; as int32_t the same bytes would give
    // -294967296.
    v = big_endian<uint32_t>(s);
  } else {
    v = big_endian<int64_t>(s);
  }
  return Status();
}

// Shared body of the three integer reads. The value is held in an int64_t first, whichever format
// it came in, then narrowed to T. It takes the Result from raw itself, so the callers need no
// failure test of their own.
template <class T>
Status read_int(const pg_result* res, Result<std::string_view> raw, int col, bool binary, T& out, const char* want) {
  if (!raw.ok()) return std::move(raw).error();
  int64_t v = 0;
  const std::string_view s = *raw;
  if (binary) {
    PLM_TRY(binary_int(res, col, s, v));
  } else if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
             ec != std::errc() || p != s.data() + s.size()) {
    // oid values are unsigned 32-bit; everything else fits int64.
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (ecu != std::errc() || pu != s.data() + s.size() ||
        u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(base::strf("pg: column %d: %q is not a %s", col, s, want));
    }
    v = static_cast<int64_t>(u);
  }
  // The column type may be wider than T: an integer of 40000 read as int16_t is above 32767 and is
  // refused instead of wrapping.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    return Error(base::strf("pg: column %d: %d is out of range for %s", col, v, want));
  }
  out = static_cast<T>(v);
  return Status();
}

}  // namespace

Status Row::read(int col, int16_t& out) const {
  static constexpr std::initializer_list<unsigned> kTypes = {kInt2, kInt4, kInt8};
  return read_int(res_, raw(col, kTypes, kTypes, "int16"), col, is_binary(col), out, "int16");
}
Status Row::read(int col, int32_t& out) const {
  static constexpr std::initializer_list<unsigned> kTypes = {kInt2, kInt4, kInt8, kOid};
  return read_int(res_, raw(col, kTypes, kTypes, "int32"), col, is_binary(col), out, "int32");
}
Status Row::read(int col, int64_t& out) const {
  static constexpr std::initializer_list<unsigned> kTypes = {kInt2, kInt4, kInt8, kOid};
  return read_int(res_, raw(col, kTypes, kTypes, "int64"), col, is_binary(col), out, "int64");
}

Status Row::read(int col, bool& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kBool}, {}, "bool"));
  if (v == "t") {
    out = true;
  } else if (v == "f") {
    out = false;
  } else {
    return Error(base::strf("pg: column %d: %q is not a boolean", col, v));
  }
  return Status();
}

// Text format only. Digits beyond the precision of a double are rounded: bigint 9007199254740993
// reads as 9007199254740992.
Status Row::read(int col, double& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kFloat4, kFloat8, kNumeric, kInt2, kInt4, kInt8}, {}, "double"));
  if (v == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (v == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (v == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // from_chars reports a well-formed number that does not fit a double separately, so a numeric
    // of 1 followed by 400 zeros gets a range error, not "is not a number".
    if (ec == std::errc::result_out_of_range) {
      return Error(base::strf("pg: column %d: %s is out of range for double", col, v));
    }
    if (ec != std::errc() || p != v.data() + v.size()) {
      return Error(base::strf("pg: column %d: %q is not a number", col, v));
    }
    out = d;
  }
  return Status();
}

Status Row::read(int col, TimePoint& out) const {
  static constexpr std::initializer_list<unsigned> kTypes = {kTimestamptz, kTimestamp};
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, kTypes, kTypes, "time point"));
  if (is_binary(col)) return detail::binary_timestamp(v, col, out);
  std::string why;
  if (!parse_timestamp(v, out, &why)) {
    return Error(base::strf("pg: column %d: %q: %s", col, v, why));
  }
  return Status();
}

// For \x0aff, six characters long, the part after the prefix decodes to two bytes. The prefix is
// two characters, so an even total means an even number of digits.
Status Row::read(int col, Bytes& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kBytea}, {}, "bytes"));
  // The session runs with bytea_output = hex: "\x" and two digits a byte.
  if (v.size() < 2 || v[0] != '\\' || v[1] != 'x' || v.size() % 2 != 0) {
    return Error(base::strf("pg: column %d: bytea value is not in hex format", col));
  }
  auto bytes = text::hex_decode(v.substr(2));
  if (!bytes.ok()) return Error(base::strf("pg: column %d: malformed bytea value", col));
  out.data = std::move(*bytes);
  return Status();
}

Status Row::read(int col, id::UUID& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kUuid}, {kUuid}, "UUID"));
  if (is_binary(col)) return detail::binary_uuid(v, col, out);
  auto u = id::UUID::parse(v);
  if (!u.ok()) return Error(base::strf("pg: column %d: %q is not a UUID", col, v));
  out = *u;
  return Status();
}

// ---------------------------------------------------------------- Rows

Rows::Rows() = default;

// The returned Rows owns `res`, so the caller must not clear it. PQclear runs once, when the last
// copy goes; it does nothing on null, so a null result simply gives an empty Rows.
Rows Rows::adopt(pg_result* res) {
  Rows r;
  r.res_ = std::shared_ptr<const pg_result>(res, [](const pg_result* p) { PQclear(const_cast<pg_result*>(p)); });
  return r;
}

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view Rows::column_name(int col) const {
  if (!res_ || col < 0 || col >= columns()) return std::string_view();
  return PQfname(res_.get(), col);
}

// Row 0 need not exist, because the lookup uses only column names; a default Rows has no columns
// and gives the "no column" error.
Result<int> Rows::column_index(std::string_view name) const { return row(0).column_index(name); }

std::string_view Rows::command_tag() const {
  return res_ ? std::string_view(PQcmdStatus(const_cast<pg_result*>(res_.get()))) : std::string_view();
}

int64_t Rows::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(const_cast<pg_result*>(res_.get()));
  int64_t v = 0;
  // For a command without a count libpq gives an empty string; from_chars then fails and leaves v
  // at 0.
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// Further rows are not an error; they are ignored.
Result<Row> Rows::one() const {
  if (size() == 0) return Error(ErrNoRows);
  return row(0);
}

// Run before a lookup by name, which would not notice a bad row itself: on an empty result get(0,
// "x") reports the row, not the column.
Status Rows::check_row(int row) const {
  if (row < 0 || row >= size()) {
    return Error(base::strf("pg: row %d out of range (%d rows)", row, size()));
  }
  return Status();
}

}  // namespace pellomar::platform::pg
