// The bulk database actions as forms and redirects carry them: the ids a
// form names, the outcome in the redirect's query, the notice a page shows
// for it, and the audit entries of one action.
#include "internal/api/core/bulk_forms.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/core/respond.hpp"
#include "internal/authifadapter/bulk_actions.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using authifadapter::BulkActionResult;
using platform::id::UUID;
using web::T;

// Comma text first, then the list; blanks trimmed, invalid and repeated ids
// dropped.
std::vector<UUID> parseBulkIDs(std::string_view comma, const std::vector<std::string>& list) {
  std::vector<UUID> out;
  auto take = [&](std::string_view piece) {
    auto id = UUID::parse(platform::text::trim_space(piece));
    if (!id.ok()) return;
    // A linear search keeps the ids in order of first appearance, which a set would lose. Both
    // inputs go through take and share out, so an id in the comma text and again in the list is
    // kept once, at its earlier place.
    for (const UUID& have : out) {
      if (have == *id) return;
    }
    out.push_back(*id);
  };
  size_t start = 0;
  // For "A,B," the pieces are A, B and an empty one: the last comma sets start to the text's size,
  // where find still answers npos and substr gives an empty view. An empty piece is no valid id,
  // so take drops it. An empty text skips the loop.
  while (start <= comma.size() && !comma.empty()) {
    const size_t end = comma.find(',', start);
    take(comma.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const std::string& s : list) take(s);
  return out;
}

// The counts are copied from the result's totals, while the id lists are rebuilt from its entries
// per database, so the two are not checked against each other.
std::string bulkRedirectQuery(std::string_view action, const BulkActionResult& result) {
  http::Values q;
  q.set("bulk", "done");
  q.set("action", action);
  q.set("queued", std::to_string(result.Queued));
  q.set("deferred", std::to_string(result.Deferred));
  q.set("skipped", std::to_string(result.Skipped));
  q.set("failed", std::to_string(result.Failed));
  std::string queued, deferred, skipped, failed;
  auto append = [](std::string& list, std::string_view item) {
    if (!list.empty()) list += ",";
    list += item;
  };
  for (const auto& d : result.Results) {
    const std::string id = d.DatabaseID.str();
    if (d.Status == "queued") {
      // Written as database:job:type, joined by commas. A queued entry without a job id is left
      // out of bulk_queued, but the queued count stays as it was.
      if (!d.JobID.empty()) append(queued, id + ":" + d.JobID + ":" + d.JobType);
    } else if (d.Status == "deferred") {
      append(deferred, id);
    } else if (d.Status == "skipped") {
      append(skipped, id);
    } else {
      // Takes "failed" and also any status not named above, so an unexpected value shows up as a
      // failure instead of vanishing.
      append(failed, id);
    }
  }
  // An empty list leaves its parameter out altogether, whereas the four counts are written even
  // when zero.
  if (!queued.empty()) q.set("bulk_queued", queued);
  if (!deferred.empty()) q.set("bulk_deferred", deferred);
  if (!skipped.empty()) q.set("bulk_skipped", skipped);
  if (!failed.empty()) q.set("bulk_failed", failed);
  return q.encode();
}

std::string bulkNotice(std::string_view locale, const http::Values& query) {
  // The query parameter is the only sign that a page load follows a bulk action. The numbers below
  // are shown as the text the query carries, without being counted again.
  if (query.get("bulk") != "done") return "";
  const std::string_view action = query.get("action");
  std::string label = textOfCode({{"pause", "Pausieren"},
                                  {"resume", "Reaktivieren"},
                                  {"backup_now", "Backup jetzt"},
                                  {"set_schedule", "Zeitplan setzen"}},
                                 action, action);
  return T(locale, "Bulk-Aktion %s: %s angewendet, %s eingereiht, %s übersprungen, %s fehlgeschlagen.",
           T(locale, label), std::string(query.get("queued")), std::string(query.get("deferred")),
           std::string(query.get("skipped")), std::string(query.get("failed")));
}

void auditBulkDatabaseAction(ServerCore& core, const http::Request& r, std::optional<UUID> actor,
                             std::string_view action, const BulkActionResult& result, const UUID& tenant) {
  const std::string summary = strf("bulk.databases.%s", action);
  auto write = [&](const std::string& name, const nlohmann::json& details) {
    Status st = core.writeAuditLog(name, details, r, tenant, actor.value_or(UUID()));
    if (!st.ok()) {
      log::printf("[databases.bulk] audit write failed (tenant=%s action=%s): %v", tenant.str(), name, st.error());
    }
  };
  // The summary goes first, then one entry per database: three databases make four separate
  // writes. A failed one does not stop those after it, so the trail may hold items without their
  // summary or the reverse.
  write(summary, {{"action", action},
                  {"count", static_cast<int64_t>(result.Results.size())},
                  {"failed", result.Failed},
                  {"queued", result.Queued},
                  {"skipped", result.Skipped}});
  for (const auto& d : result.Results) {
    write(summary + ".item", {{"database_id", d.DatabaseID.str()},
                              {"database_name", d.DatabaseName},
                              {"reason", d.Reason},
                              {"status", d.Status}});
  }
}

}  // namespace pellomar::api
