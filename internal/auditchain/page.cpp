/*
 * Turns the query parameters of a request into the data of one audit log page for a tenant.
 * buildAuditPage settles the paging and the filter, counts the matching entries, loads one page of
 * them and converts each into display text; if either query fails, the result carries an error
 * text and nothing else. The count and the listing build their conditions through the same helper,
 * so the total and the rows follow the same filter. In both statements $1 is the tenant and the
 * filter's placeholders start at $2. Nothing is kept between calls.
 */
#include "internal/auditchain/page.hpp"

#include <climits>
#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/text/number.hpp"

namespace pellomar::auditchain {

namespace {

constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;
// No log has this many pages; a larger page number only risks overflow.
constexpr int64_t kMaxPage = int64_t{1} << 40;

// Days from 1970-01-01 to a calendar date. For 2024-03-01 the era is 5, yoe 24, doy 0 and doe
// 8766, so the result is 5 * 146097 + 8766 - 719468 = 19783.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the very end.
  y -= m <= 2;
  // Integer division truncates toward zero; the shift by 399 makes it round down for negative
  // years. January of year 0 becomes year -1 and must land in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months counted from March follow a pattern of 153 days in five months: April starts at (153 +
  // 2) / 5 = 31 and May at (306 + 2) / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// 00:00:00 UTC of a "YYYY-MM-DD" date, or nothing.
std::optional<TimePoint> parse_day(std::string_view s) {
  // The length is tested first, which keeps the index accesses here and in digits() inside the
  // text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Accepts plain ASCII digits, so signs and blanks are refused. With at most four digits the
  // value cannot overflow.
  auto digits = [&](size_t at, size_t n, int64_t& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, since the month is used as an index there.
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  const int max_day = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
  if (d > max_day) return std::nullopt;
  const int64_t days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return TimePoint(std::chrono::seconds(days * 86400));
}

// Unreadable text and a real 0 look the same to the caller. buildAuditPage relies on this: 0 is
// outside both valid ranges and leads to the default page size or to page 1.
int64_t parse_int_or_zero(std::string_view s) {
  auto v = platform::text::parse_int64(s);
  return v.ok() ? *v : 0;
}

// Go's %v of a decoded JSON value (numbers as float64).
void append_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double as well, so 1048576 prints as 1.048576e+06 while 123456 stays
      // plain. Integers beyond 2^53 can lose their last digits.
      out += strf("%v", v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      // Strings are copied without quotes or escapes, also inside arrays and objects.
      out += v.get_ref<const std::string&>();
      break;
    // Elements are separated by a blank and formatted by recursion: [1, "a", false] gives [1 a
    // false].
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ' ';
        first = false;
        append_value(out, el);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps keys sorted by their bytes, as the map form prints them.
      out += "map[";
      bool first = true;
      for (const auto& [k, el] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append_value(out, el);
      }
      out += ']';
      break;
    }
    default:
      // Parsing JSON text yields none of the remaining types, so this branch is a fallback.
      out += v.dump();
      break;
  }
}

// The order of the targets must match the column order of the SELECT in listAuditEntries; change
// both together.
Status scan_page_entry(const pg::Row& row, auditLogEntry& e) {
  return row.scan(e.ID, e.CreatedAt, e.Action, e.Actor, e.ActorEmail, e.IPAddress, e.Details);
}

}  // namespace

AuditFilter parseAuditFilter(const http::Values& query) {
  AuditFilter f;
  f.actor = std::string(query.get("actor"));
  f.action = std::string(query.get("action"));
  if (auto from = query.get("from"); !from.empty()) f.from = parse_day(from);
  if (auto to = query.get("to"); !to.empty()) {
    // Bounds are in UTC, where a day has exactly 24 hours, so the addition lands on the next
    // midnight.
    if (auto day = parse_day(to)) f.before = *day + std::chrono::hours(24);
  }
  return f;
}

// User input goes into the arguments and only placeholder numbers into the SQL text. Each
// condition adds exactly one argument and advances `next` by one, so `args` must already hold next
// - 1 values when the statement is to be run. With all four filters set and next = 2, $2 to $5 are
// used and 6 is returned.
int appendAuditWhere(std::string& sql, std::vector<pg::Param>& args, int next, const AuditFilter& f) {
  std::vector<std::string> conds;
  if (!f.actor.empty()) {
    // One placeholder serves both comparisons. The actor is compared as text because the input may
    // be an e-mail, which a cast to UUID would reject; as a result an upper-case UUID does not
    // match.
    conds.push_back(strf("(CAST(a.actor AS TEXT) = $%d OR lower(u.email) = lower($%d))", next, next));
    args.push_back(pg::Param::text(f.actor));
    ++next;
  }
  if (!f.action.empty()) {
    conds.push_back(strf("a.action = $%d", next++));
    args.push_back(pg::Param::text(f.action));
  }
  if (f.from) {
    conds.push_back(strf("a.created_at >= $%d", next++));
    args.push_back(pg::to_param(*f.from));
  }
  if (f.before) {
    conds.push_back(strf("a.created_at < $%d", next++));
    args.push_back(pg::to_param(*f.before));
  }
  for (const std::string& c : conds) {
    sql += " AND ";
    sql += c;
  }
  return next;
}

Result<int64_t> countAuditEntries(const Context& ctx, pg::Pool& pool, const AuditFilter& f, const UUID& tenant) {
  // The join is needed for the count too, because the actor filter refers to u.email. As a left
  // join it keeps entries without a matching user.
  std::string sql = "SELECT COUNT(*) FROM audit_log a LEFT JOIN users u ON u.id = a.actor WHERE a.tenant_id = $1";
  std::vector<pg::Param> args{pg::to_param(tenant)};
  appendAuditWhere(sql, args, 2, f);
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, conn->query_params(ctx, sql, args));
  return pg::scan_one<int64_t>(rows);
}

Result<std::vector<auditLogEntry>> listAuditEntries(const Context& ctx, pg::Pool& pool, const AuditFilter& f,
                                                    const UUID& tenant, int64_t limit, int64_t offset) {
  std::string sql =
      "SELECT a.id, a.created_at, a.action, a.actor, COALESCE(u.email, ''), "
      "COALESCE(host(a.ip_address), ''), a.details::text "
      "FROM audit_log a LEFT JOIN users u ON u.id = a.actor WHERE a.tenant_id = $1";
  std::vector<pg::Param> args{pg::to_param(tenant)};
  const int next = appendAuditWhere(sql, args, 2, f);
  // The id breaks ties between equal timestamps; without it, rows could repeat or go missing
  // between pages. The limit and offset take the next two numbers, $2 and $3 without a filter, so
  // their arguments must be pushed in this order.
  sql += strf(" ORDER BY a.created_at DESC, a.id DESC LIMIT $%d OFFSET $%d", next, next + 1);
  args.push_back(pg::to_param(limit));
  args.push_back(pg::to_param(offset));
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, conn->query_params(ctx, sql, args));
  std::vector<auditLogEntry> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    auditLogEntry e;
    PLM_TRY(scan_page_entry(row, e));
    out.push_back(std::move(e));
  }
  return out;
}

std::string buildAuditQueryString(const http::Values& query) {
  http::Values v;
  // Copying a fixed set of keys is what drops page and per_page from the links.
  for (const char* key : {"action", "actor", "from", "to"}) {
    if (auto value = query.get(key); !value.empty()) v.set(key, value);
  }
  if (v.empty()) return "";
  return "&" + v.encode();
}

std::string formatAuditDetails(std::string_view details) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line
  // answers with the raw text.
  nlohmann::json v = nlohmann::json::parse(details, nullptr, false);
  if (v.is_discarded()) return std::string(details);
  if (v.is_null()) return "";
  if (!v.is_object()) return std::string(details);
  std::string out;
  bool first = true;
  for (const auto& [k, el] : v.items()) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += '=';
    append_value(out, el);
  }
  return out;
}

std::string localTime(TimePoint t) { return base::format_local(t, "%Y-%m-%d %H:%M:%S"); }

auditPageData buildAuditPage(const Context& ctx, pg::Pool& pool, const UUID& tenant, std::string_view role,
                             const http::Values& query) {
  auditPageData page;
  const int64_t per_page = parse_int_or_zero(query.get("per_page"));
  // A size outside 1 to 200 falls back to 50 instead of moving to the nearest limit, so 201 gives
  // 50.
  page.PageSize = per_page >= 1 && per_page <= kMaxPageSize ? per_page : kDefaultPageSize;
  // The cap keeps the offset small enough: 200 * 2^40 is about 2.2e14, far within int64_t.
  page.Page = std::min(std::max<int64_t>(parse_int_or_zero(query.get("page")), 1), kMaxPage);
  const int64_t offset = page.PageSize * (page.Page - 1);

  const AuditFilter filter = parseAuditFilter(query);
  auto total = countAuditEntries(ctx, pool, filter, tenant);
  if (!total.ok()) {
    log::printf("[audit] countAuditEntries: %v", total.error());
    // Returns a fresh object, so the paging values already set on `page` do not reach the caller.
    return auditPageData{.Error = "Audit-Protokoll konnte nicht geladen werden."};
  }
  auto entries = listAuditEntries(ctx, pool, filter, tenant, page.PageSize, offset);
  if (!entries.ok()) {
    log::printf("[audit] listAuditEntries: %v", entries.error());
    return auditPageData{.Error = "Audit-Protokoll konnte nicht geladen werden."};
  }

  page.Entries.reserve(entries->size());
  // The strings are moved out of the entries, which are not used again after this loop.
  for (auditLogEntry& e : *entries) {
    auditPageRow row;
    row.ID = e.ID;
    row.CreatedAt = e.CreatedAt;
    row.Time = localTime(e.CreatedAt);
    row.Action = std::move(e.Action);
    if (e.Actor) row.Actor = e.Actor->str();
    row.ActorEmail = std::move(e.ActorEmail);
    row.IPAddress = std::move(e.IPAddress);
    // A shortcut for the common empty cases; formatting them would give an empty text as well.
    if (!e.Details.empty() && e.Details != "{}") row.Details = formatAuditDetails(e.Details);
    page.Entries.push_back(std::move(row));
  }
  page.Total = *total;
  // Rounds up: 51 entries at 50 per page give (51 + 49) / 50 = 2, and no entries give 0 pages.
  // PageSize is at least 1 here, so the division is defined.
  page.TotalPages = (page.Total + page.PageSize - 1) / page.PageSize;
  page.HasPrev = page.Page > 1;
  page.HasNext = page.Page < page.TotalPages;
  // Plain neighbours without a range check: page 1 gives PrevPage 0. HasPrev and HasNext tell
  // whether to use them.
  page.PrevPage = page.Page - 1;
  page.NextPage = page.Page + 1;
  page.QueryString = buildAuditQueryString(query);
  // The fields return the raw input, even a date that set no bound, so the form shows what the
  // user typed.
  page.FilterActor = std::string(query.get("actor"));
  page.FilterAction = std::string(query.get("action"));
  page.FilterFrom = std::string(query.get("from"));
  page.FilterTo = std::string(query.get("to"));
  // The role names are compared exactly; another role, such as "viewer", gives false.
  page.CanExport = role == "owner" || role == "admin" || role == "auditor" || role == "operator";
  return page;
}

}  // namespace pellomar::auditchain
