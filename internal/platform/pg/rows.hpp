// Rows: the complete answer to one statement, and Row, a view of one row.
//
// Values are read by column index or by exact column name, as a type:
//
//   std::string, std::string_view   the value's text (any column type; the
//                                   view lives as long as the Rows)
//   int16_t, int32_t, int64_t       smallint, integer, bigint, oid (range
//                                   checked into the smaller types)
//   bool                            boolean
//   double                          real, double precision, numeric, integers
//   TimePoint                       timestamptz (timestamp without time zone
//                                   is read as UTC)
//   Bytes                           bytea
//   id::UUID                        uuid
//   std::optional<T>                any of the above; NULL gives nullopt
//
// A NULL read into a non-optional, a column type that does not fit, a value
// out of range or a bad index is an error, never a crash or a silent zero.
//
// Rows is cheap to copy (the data are shared, immutable) and safe to read
// from several threads; a Row must not outlive the Rows it came from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/value.hpp"

struct pg_result;

namespace pellomar::platform::pg {

class Rows;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

class Row {
 public:
  int index() const { return row_; }
  int columns() const;
  bool is_null(int col) const;
  Result<int> column_index(std::string_view name) const;

  template <class T>
  Result<T> get(int col) const {
    T v{};
    PLM_TRY(read(col, v));
    return v;
  }
  template <class T>
  Result<T> get(std::string_view name) const {
    PLM_ASSIGN_OR_RETURN(int col, column_index(name));
    return get<T>(col);
  }

  // Reads the columns in order into `out...`; their number must equal the
  // number of columns.
  template <class... T>
  Status scan(T&... out) const {
    PLM_TRY(check_scan_count(static_cast<int>(sizeof...(T))));
    int col = 0;
    Status st;
    ((st.ok() ? (void)(st = read(col++, out)) : (void)0), ...);
    return st;
  }

  // One overload per readable type (see the header comment).
  Status read(int col, std::string& out) const;
  Status read(int col, std::string_view& out) const;
  Status read(int col, int16_t& out) const;
  Status read(int col, int32_t& out) const;
  Status read(int col, int64_t& out) const;
  Status read(int col, bool& out) const;
  Status read(int col, double& out) const;
  Status read(int col, TimePoint& out) const;
  Status read(int col, Bytes& out) const;
  Status read(int col, id::UUID& out) const;
  template <class T>
  Status read(int col, std::optional<T>& out) const {
    PLM_TRY(check(col));
    if (is_null(col)) {
      out.reset();
      return Status();
    }
    T v{};
    PLM_TRY(read(col, v));
    out = std::move(v);
    return Status();
  }

 private:
  friend class Rows;
  Row(const pg_result* res, int row) : res_(res), row_(row) {}
  Status check(int col) const;
  Status check_scan_count(int n) const;
  // The raw text of a non-null value of one of the accepted column types.
  Result<std::string_view> raw(int col, std::initializer_list<unsigned> types, const char* want) const;
  const pg_result* res_;
  int row_;
};

class Rows {
 public:
  Rows();  // no rows, no columns

  int size() const;  // number of rows
  bool empty() const { return size() == 0; }
  int columns() const;
  std::string_view column_name(int col) const;
  Result<int> column_index(std::string_view name) const;
  // The number the command tag reports ("INSERT 0 5" -> 5, "SELECT 3" ->
  // 3); 0 for commands that report none.
  int64_t affected() const;
  std::string_view command_tag() const;

  Row row(int i) const { return Row(res_.get(), i); }
  Row operator[](int i) const { return row(i); }
  // The first row, or ErrNoRows.
  Result<Row> one() const;

  bool is_null(int row, int col) const { return this->row(row).is_null(col); }
  template <class T>
  Result<T> get(int row, int col) const {
    PLM_TRY(check_row(row));
    return this->row(row).get<T>(col);
  }
  template <class T>
  Result<T> get(int row, std::string_view name) const {
    PLM_TRY(check_row(row));
    return this->row(row).get<T>(name);
  }

  class iterator {
   public:
    Row operator*() const { return Row(res_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    iterator(const pg_result* res, int i) : res_(res), i_(i) {}
    const pg_result* res_;
    int i_;
  };
  iterator begin() const { return iterator(res_.get(), 0); }
  iterator end() const { return iterator(res_.get(), size()); }

  // Takes ownership of a result from libpq (used by Conn).
  static Rows adopt(pg_result* res);

 private:
  Status check_row(int row) const;
  std::shared_ptr<const pg_result> res_;
};

// Column 0 of the first row as T, or ErrNoRows.
template <class T>
Result<T> scan_one(const Rows& rows) {
  PLM_ASSIGN_OR_RETURN(Row r, rows.one());
  return r.get<T>(0);
}

}  // namespace pellomar::platform::pg
