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
// filter (the default filter when it is bad). Never fails: a failed read
// leaves its part empty.
tmpl::Value loadHistorySection(ServerCore& core, http::Request& r, const platform::id::UUID& tenant);

class CockpitRoutes {
 public:
  explicit CockpitRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  void handleRecoverabilityPage(http::ResponseWriter& w, http::Request& r);
  void handleCockpitHistoryCSV(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
