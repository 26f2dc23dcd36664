/*
 * Exchanges database lists with the console over HTTP. Registration posts one database and sorts
 * the reply into accepted, held by another agent, or failed. Discovery from the console fetches
 * its list, decodes it and applies the same filters as a local pass; the merge then folds such a
 * list into a base list whose entries keep their engine.
 */
#include "cmd/agent/discovery/registration.hpp"

#include <limits>

#include "cmd/agent/link/client.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/agent_database.hpp"

namespace pellomar::agent::discovery {

namespace text = platform::text;

namespace {

// How much of a refusal's body is read and shown.
constexpr size_t kRefusalShown = 4096;
// The console's list is small; a body beyond this is no list of ours.
constexpr size_t kListLimit = size_t{16} << 20;

}  // namespace

Result<DatabaseList> parseConsoleDatabaseList(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(std::vector<wire::AgentDatabase> entries, wire::parseAgentDatabaseList(body));
  DatabaseList list;
  for (auto& e : entries) {
    DatabaseInfo db{std::move(e.Name), std::move(e.Engine), std::nullopt};
    if (e.BackupScheduleHour) {
      // Guards the narrowing to int below. One hour out of range rejects the whole list, not just
      // its entry.
      if (*e.BackupScheduleHour < std::numeric_limits<int>::min() ||
          *e.BackupScheduleHour > std::numeric_limits<int>::max()) {
        return errorf("backup_schedule_hour %d out of range", *e.BackupScheduleHour);
      }
      db.BackupScheduleHour = static_cast<int>(*e.BackupScheduleHour);
    }
    list.push_back(std::move(db));
  }
  return list;
}

// The caller has to lower the text first, as both phrases are in lower case. The second needs its
// own search because "active" splits the first.
bool isAssignedToDifferentAgentMessage(std::string_view lowerText) {
  return lowerText.find("assigned to a different agent") != std::string_view::npos ||
         lowerText.find("assigned to a different active agent") != std::string_view::npos;
}

registerOutcome registerDatabase(const link::AgentClient& a, const std::string& name, const std::string& engine,
                                 std::optional<int> /*backupHour: the console keeps its own*/, bool walArchive) {
  // The WAL flag goes out as true only for a PostgreSQL engine, so walArchive may be true for a
  // mysql database and is sent as false.
  wire::registerDatabaseRequest body{name, engine, walArchive && link::isPostgresEngine(engine)};
  auto req = link::newRequest(a, link::apiRequestTimeout(a.cfg), "POST",
                              a.cfg.ServerURL + std::string(wire::kAgentDatabasesPath), link::mustJSON(body));
  if (!req.ok()) return {true, req.error()};
  req->http.headers.set("Content-Type", "application/json");
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancelKeeping(a, *req, kRefusalShown);
  if (!resp.ok()) return {true, errorf("register %s: %w", name, resp.error())};
  const int status = resp->status;
  // Only these two codes are searched for the assignment text. A match is the one case that
  // returns false, and it carries no error; other refusals return true with an error that shows
  // the body.
  if (status == 403 || status == 409) {
    if (isAssignedToDifferentAgentMessage(text::ascii_lower(resp->body))) return {false, Status()};
    return {true, errorf("register %s: HTTP %d: %s", name, status, text::trim_space(resp->body))};
  }
  if (status >= 400) return {true, errorf("register %s: HTTP %d", name, status)};
  return {true, Status()};
}

Result<DatabaseList> discoverFromCloud(const link::AgentClient& a) {
  auto req = link::newRequest(a, link::apiRequestTimeout(a.cfg), "GET",
                              a.cfg.ServerURL + std::string(wire::kAgentDatabasesPath));
  if (!req.ok()) return errorf("cloud discover: %w", req.error());
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req, kListLimit);
  if (!resp.ok()) return errorf("cloud discover: %w", resp.error());
  if (resp->status > 399) return errorf("cloud discover: HTTP %d", resp->status);
  auto list = parseConsoleDatabaseList(resp->body);
  if (!list.ok()) return errorf("cloud discover: decode: %w", list.error());
  // Without this step a database outside the include list could come back by way of the console.
  return filterDiscoveredDatabases(a.cfg, *list);
}

DatabaseList mergeDatabases(const DatabaseList& base, const DatabaseList& console) {
  int added = 0;
  // The base goes first, so the console adds only missing databases and missing hours. A filled-in
  // hour does not raise added and logs nothing.
  DatabaseList merged = mergeDatabaseLists(base, console, &added);
  if (added > 0) log::printf("re-discovery: +%d database(s) from cloud", added);
  return merged;
}

}  // namespace pellomar::agent::discovery
