#include "internal/platform/pg/rows.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/internal.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::pg {

namespace {

constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
                   kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950;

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

// ---------------------------------------------------------------- Row

int Row::columns() const { return res_ == nullptr ? 0 : PQnfields(res_); }

bool Row::is_null(int col) const {
  if (res_ == nullptr || row_ < 0 || row_ >= PQntuples(res_) || col < 0 || col >= PQnfields(res_)) {
    return false;
  }
  return PQgetisnull(res_, row_, col) != 0;
}

Result<int> Row::column_index(std::string_view name) const {
  const int n = columns();
  for (int i = 0; i < n; ++i) {
    if (name == PQfname(res_, i)) return i;
  }
  return Error(base::strf("pg: no column %q in the result", name));
}

Status Row::check(int col) const {
  if (res_ == nullptr || row_ < 0 || row_ >= PQntuples(res_)) {
    return Error(base::strf("pg: row %d out of range (%d rows)", row_, res_ == nullptr ? 0 : PQntuples(res_)));
  }
  if (col < 0 || col >= PQnfields(res_)) {
    return Error(base::strf("pg: column %d out of range (%d columns)", col, PQnfields(res_)));
  }
  return Status();
}

Status Row::check_scan_count(int n) const {
  if (n != columns()) {
    return Error(base::strf("pg: scan into %d values, but the result has %d columns", n, columns()));
  }
  return Status();
}

Result<std::string_view> Row::raw(int col, std::initializer_list<unsigned> types, const char* want) const {
  PLM_TRY(check(col));
  const char* name = PQfname(res_, col);
  if (types.size() > 0) {
    const unsigned oid = PQftype(res_, col);
    bool fits = false;
    for (unsigned t : types) fits = fits || t == oid;
    if (!fits) {
      return Error(base::strf("pg: column %q is %s, cannot read it as %s", name, type_name(oid), want));
    }
  }
  if (PQgetisnull(res_, row_, col)) {
    return Error(base::strf("pg: column %q is NULL, cannot read it as %s", name, want));
  }
  return std::string_view(PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col)));
}

Status Row::read(int col, std::string_view& out) const {
  PLM_ASSIGN_OR_RETURN(out, raw(col, {}, "text"));
  return Status();
}

Status Row::read(int col, std::string& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {}, "text"));
  out.assign(v);
  return Status();
}

namespace {

template <class T>
Status read_int(const Row& row, Result<std::string_view> raw, int col, T& out, const char* want) {
  if (!raw.ok()) return std::move(raw).error();
  int64_t v = 0;
  const std::string_view s = *raw;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    // oid values are unsigned 32-bit; everything else fits int64.
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (ecu != std::errc() || pu != s.data() + s.size() ||
        u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(base::strf("pg: column %d: %q is not a %s", col, s, want));
    }
    v = static_cast<int64_t>(u);
  }
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    return Error(base::strf("pg: column %d: %d is out of range for %s", col, v, want));
  }
  out = static_cast<T>(v);
  return Status();
}

}  // namespace

Status Row::read(int col, int16_t& out) const {
  return read_int(*this, raw(col, {kInt2, kInt4, kInt8}, "int16"), col, out, "int16");
}
Status Row::read(int col, int32_t& out) const {
  return read_int(*this, raw(col, {kInt2, kInt4, kInt8, kOid}, "int32"), col, out, "int32");
}
Status Row::read(int col, int64_t& out) const {
  return read_int(*this, raw(col, {kInt2, kInt4, kInt8, kOid}, "int64"), col, out, "int64");
}

Status Row::read(int col, bool& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kBool}, "bool"));
  if (v == "t") {
    out = true;
  } else if (v == "f") {
    out = false;
  } else {
    return Error(base::strf("pg: column %d: %q is not a boolean", col, v));
  }
  return Status();
}

Status Row::read(int col, double& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kFloat4, kFloat8, kNumeric, kInt2, kInt4, kInt8}, "double"));
  if (v == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
  } else if (v == "Infinity") {
    out = std::numeric_limits<double>::infinity();
  } else if (v == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
  } else {
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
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
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kTimestamptz, kTimestamp}, "time point"));
  std::string why;
  if (!parse_timestamp(v, out, &why)) {
    return Error(base::strf("pg: column %d: %q: %s", col, v, why));
  }
  return Status();
}

Status Row::read(int col, Bytes& out) const {
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kBytea}, "bytes"));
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
  PLM_ASSIGN_OR_RETURN(std::string_view v, raw(col, {kUuid}, "UUID"));
  auto u = id::UUID::parse(v);
  if (!u.ok()) return Error(base::strf("pg: column %d: %q is not a UUID", col, v));
  out = *u;
  return Status();
}

// ---------------------------------------------------------------- Rows

Rows::Rows() = default;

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

Result<int> Rows::column_index(std::string_view name) const { return row(0).column_index(name); }

std::string_view Rows::command_tag() const {
  return res_ ? std::string_view(PQcmdStatus(const_cast<pg_result*>(res_.get()))) : std::string_view();
}

int64_t Rows::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(const_cast<pg_result*>(res_.get()));
  int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

Result<Row> Rows::one() const {
  if (size() == 0) return Error(ErrNoRows);
  return row(0);
}

Status Rows::check_row(int row) const {
  if (row < 0 || row >= size()) {
    return Error(base::strf("pg: row %d out of range (%d rows)", row, size()));
  }
  return Status();
}

}  // namespace pellomar::platform::pg
