// The data of the audit log page (/admin/audit): paging, the actor, action
// and date filters, and the display form of each row. The page handler
// resolves the session, checks the permission, adds the page frame, the
// relative times and renders; everything it shows of the log comes from
// buildAuditPage.
//
// The "to" date includes the whole day: its bound is the next day's
// 00:00 UTC, exclusive, so an entry at 23:59:59.5 still counts.
//
// Stateless and safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auditchain/record.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::auditchain {

namespace http = platform::http;

struct AuditFilter {
  std::string actor;                // UUID text (exact) or e-mail (any case)
  std::string action;               // exact
  std::optional<TimePoint> from;    // inclusive, 00:00 UTC of "from"
  std::optional<TimePoint> before;  // exclusive, 00:00 UTC of the day after "to"
};

// Reads "actor", "action", "from" and "to" (first values, untrimmed). A date
// that is not YYYY-MM-DD sets no bound.
AuditFilter parseAuditFilter(const http::Values& query);

// Appends the filter's conditions to `sql` (which ends in a WHERE clause
// over audit_log a LEFT JOIN users u) with placeholders from `next`, adding
// their arguments; returns the next placeholder number.
int appendAuditWhere(std::string& sql, std::vector<pg::Param>& args, int next, const AuditFilter& f);

Result<int64_t> countAuditEntries(const Context& ctx, pg::Pool& pool, const AuditFilter& f, const UUID& tenant);
// Newest first; the entries carry no hashes.
Result<std::vector<auditLogEntry>> listAuditEntries(const Context& ctx, pg::Pool& pool, const AuditFilter& f,
                                                    const UUID& tenant, int64_t limit, int64_t offset);

// "&action=…&actor=…&from=…&to=…" of the non-empty filter values (paging
// links keep the filter; page and per_page are never carried).
std::string buildAuditQueryString(const http::Values& query);

// The details as "key=value" pairs joined by ", " (the raw text when it is
// not a JSON object; empty for a JSON null).
std::string formatAuditDetails(std::string_view details);

struct auditPageRow {
  int64_t ID = 0;
  TimePoint CreatedAt{};  // for the relative time the handler adds
  std::string Time;       // "2024-05-01 10:00:00", local time zone
  std::string Action;
  std::string Actor;  // UUID text, empty for the system
  std::string ActorEmail;
  std::string IPAddress;
  std::string Details;  // empty for "{}"
};

struct auditPageData {
  std::vector<auditPageRow> Entries;
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t PageSize = 50;
  int64_t TotalPages = 0;
  bool HasPrev = false;
  bool HasNext = false;
  int64_t PrevPage = 0;
  int64_t NextPage = 2;
  std::string QueryString;
  std::string FilterActor;
  std::string FilterAction;
  std::string FilterFrom;
  std::string FilterTo;
  bool CanExport = false;
  std::string Error;  // "Audit-Protokoll konnte nicht geladen werden." on a load failure
};

// Everything the page shows for `query` in the tenant, for a user of
// `role`. A database failure is logged ("[audit] countAuditEntries: %v",
// "[audit] listAuditEntries: %v") and gives only Error (the page frame is
// the handler's).
auditPageData buildAuditPage(const Context& ctx, pg::Pool& pool, const UUID& tenant, std::string_view role,
                             const http::Values& query);

// "2024-05-01 10:00:00" in the process's local time zone.
std::string localTime(TimePoint t);

}  // namespace pellomar::auditchain
