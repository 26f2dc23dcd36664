// CockpitRoutes: the console's landing page and the pages around it: the
// cockpit with its backup history and its three actions (back up one
// database now, retry a failed backup, back up every overdue database),
// the history's CSV download, the recoverability evidence page, and the
// status strip every page's top bar polls.
//
// Page forms follow post, redirect, get: an action answers 303 back to the
// cockpit with its outcome as a fixed code in the query, which the page
// turns into a notice or the reason of one health row; query text never
// reaches the page as it came.
//
// One per Server, built by NewServer; it holds only its core, so it is safe
// to use from the HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/history_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::api {

// The history filter as the query wrote it.
struct historyFilterData {
  int64_t Days = 30;
  std::string DatabaseID;  // unchanged text; "" for every database
  std::string AgentID;     // "" for every agent
  authifadapter::HistoryFilter toServiceFilter() const;
};
// days 7, 30 or 90 (anything else 30); a database_id that is no UUID is
// 400 "Ungültige Datenbank-ID.", an agent_id over 64 bytes 400 "Ungültige
// Agent-ID."; otherwise status 200 and no message.
struct parsedHistoryFilter {
  historyFilterData filter;
  int status = 200;
  std::string message;
};
parsedHistoryFilter parseHistoryFilter(const http::Values& query);
// The CSV link of a history section; the ids are percent-encoded.
std::string buildCSVHref(int64_t days, std::string_view databaseID, std::string_view agentID);

// The cockpit's backup history section for `tenant` from the request's
// filter `query` (the default filter when it is bad), of the databases in
// the member's `scope`. Never fails: a failed read leaves its part empty.
// It reads no request state of its own, so the cockpit may build it beside
// its other panels.
tmpl::Value loadHistorySection(ServerCore& core, const Context& ctx, const std::string& locale,
                               const http::Values& query, const platform::id::UUID& tenant,
                               const authifadapter::DatabaseScope& scope);

// The fixed code a refused trigger or retry carries back to the cockpit:
// database_not_found, engine_not_supported, no_successful_backup,
// job_already_queued, no_online_agent, wrong_lifecycle,
// backup_request_pending, artifact_not_found, artifact_checksum, or failed;
// a retry also not_retryable, job_not_found and unknown_job_type.
std::string triggerErrorCode(const Error& err);
std::string retryErrorCode(const Error& err);
// The line the cockpit shows for a code ("scope": the per-database scope
// refused); "Trigger fehlgeschlagen" for any code it does not know.
std::string triggerErrorText(std::string_view locale, std::string_view code);
// The German line of a refused retry.
std::string retryErrorLine(const Error& err);
// The danger notice of a refused bulk backup: bulk=empty, error, too_many.
std::string cockpitBulkError(std::string_view locale, std::string_view bulk);

// The status strip's age text in the user's language: "—", "gerade eben",
// "5 Min", "3 Std", "1 Tag", "2 Tage" (whole units), or their English.
std::string formatStatusStripAge(std::optional<Duration> age, std::string_view locale = "de");
// green without agents, red with none online, yellow with some offline.
std::string statusStripAgentsTone(int64_t online, int64_t total);
// red without evidence or from 48 h, yellow from 24 h, else green.
std::string statusStripRecoveryTone(std::optional<Duration> age);

class CockpitRoutes {
 public:
  explicit CockpitRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  void handleCockpit(http::ResponseWriter& w, http::Request& r);
  void handleCockpitBackupNow(http::ResponseWriter& w, http::Request& r);
  void handleCockpitRetry(http::ResponseWriter& w, http::Request& r);
  void handleCockpitBackupNowBulk(http::ResponseWriter& w, http::Request& r);
  void handleStatusStrip(http::ResponseWriter& w, http::Request& r);
  void handleRecoverabilityPage(http::ResponseWriter& w, http::Request& r);
  void handleCockpitHistoryCSV(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
