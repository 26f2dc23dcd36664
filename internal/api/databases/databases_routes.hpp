// DatabaseRoutes: the databases page, where operators see every protected
// database with its health, last backup, next run, history, restore
// evidence and PITR state, filter and page the list, pause, resume and
// reschedule one database, and watch a requested run; and the bulk actions
// over many databases, from the page's form and from the token API.
//
// Page forms follow post, redirect, get: a form answers 303 back to the page
// with its outcome in the query, which the page turns into a banner or a
// per-row marker. Every action that names databases first asks the acting
// user's per-database scopes (for a token: its creator's).
//
// One per Server, built by NewServer; it holds only its core, so it is safe
// to use from the HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/bulk_forms.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/bulk_actions.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::api {

// The page's filter from the query: the first value of search (trimmed),
// engine, status and agent.
authifadapter::DatabaseFilter parseDatabaseFilter(const http::Values& query);
// "&" and the non-empty search, engine, status, agent and per_page values,
// URL-encoded in key order; '' when all are empty.
std::string buildDatabaseQueryString(const http::Values& query);

struct scheduleOption {
  std::string Value, Label;
  bool Selected = false;
};
// "hourly" ("Stündlich"), then the hours 0 to 23 ("7", "7:00 UTC"); the
// option whose value equals `current` is selected.
std::vector<scheduleOption> buildScheduleOptions(std::string_view current);

struct databaseNextRunInfo {
  std::string At;  // "—" when unknown
  int64_t Sort = 0;
  std::string In;
  std::string Source;
  std::string Tone;  // "", "warning", "danger"
};
// When the database will next be backed up. Without a reported agent
// interval "agentgesteuert", with 0 "deaktiviert". A fixed hour h runs at
// the first h:00 UTC after the last success (after the agent's
// registration without one); otherwise the agent's interval after it. Only
// an agent seen within 180 s gives a time: past it by up to 2 h is
// "fällig", more "überfällig".
databaseNextRunInfo databaseNextRun(std::string_view locale, TimePoint now, const authifadapter::DatabaseRow& d);
// "Letztes Backup fehlgeschlagen · <age> · letzter grüner Lauf: <label>",
// each part only when given.
std::string databaseFailureLine(std::string_view locale, std::string_view age, std::string_view lastSuccess);
// The tooltip of a database's name: its UUID, host and port, storage path
// and job id, one line each where present.
std::string databaseDetail(std::string_view id, std::string_view host, int64_t port, std::string_view storagePath,
                           std::string_view jobID);
// The run state the page draws: pending, claimed, completed, failed,
// timed_out, cancelled, stale (a request waiting over 10 minutes, a claim
// running over an hour) or none.
std::string normalizeJobRunState(std::string_view status, std::optional<TimePoint> requested,
                                 std::optional<TimePoint> claimed, TimePoint now);

// The 0-23 of a bulk or schedule form: "" and "hourly" are -1 (the agent
// decides); anything else but a decimal hour is an error.
Result<int64_t> parseScheduleHour(std::string_view text);

// The outcome of a bulk action as the redirect's query carries it.
struct bulkResultEntry {
  std::string DatabaseID, Status, JobID, JobType;
};
// Only entries whose database and job ids are UUIDs and whose job type is
// a known label; none unless bulk=done.
std::optional<std::map<std::string, bulkResultEntry>> bulkResultsFromRequest(const http::Values& query);

class DatabaseRoutes {
 public:
  explicit DatabaseRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  void handleDatabasesPage(http::ResponseWriter& w, http::Request& r);
  void handleDatabasePause(http::ResponseWriter& w, http::Request& r);
  void handleDatabaseResume(http::ResponseWriter& w, http::Request& r);
  void handleDatabaseSetScheduleHour(http::ResponseWriter& w, http::Request& r);
  void handleDatabasesRunStatus(http::ResponseWriter& w, http::Request& r);
  void handleDatabasesBulkActions(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1DatabasesBulkActions(http::ResponseWriter& w, http::Request& r);

 private:
  void databaseLifecycleAction(http::ResponseWriter& w, http::Request& r, std::string_view status,
                               std::string_view actionName);
  // The form's database_id; answers 400 and gives none when missing or
  // malformed.
  std::optional<platform::id::UUID> formDatabaseID(http::ResponseWriter& w, http::Request& r);

  ServerCore& core_;
};

}  // namespace pellomar::api
