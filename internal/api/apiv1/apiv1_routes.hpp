// APIV1Routes: the token API's reads of a tenant's inventory (databases,
// agents, jobs, backups), its two triggers (an on-demand backup, repeatable
// with an Idempotency-Key, and a restore drill) and its protection settings
// (retention, RPO/RTO targets with a writer, alert rules and history, the
// storage target).
//
// Every route sits behind withAPIToken and works on the calling token's
// tenant only. Lists answer {"items":[…],"next_cursor":"…"} paged by
// parsePageParams over the whole list the store gives; errors go through
// writeAPIErrorV1. The items below are what one row becomes: an optional
// field that is empty is left out of the JSON object, never written as null.
// Times are RFC 3339 to the second, UUIDs canonical lower-case text.
//
// The routes share only the database pool and the idempotency cache, both
// thread-safe; the route object holds nothing that changes after its
// construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/history_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"

namespace pellomar::platform::json {
class Writer;
}

namespace pellomar::api {

namespace ad = authifadapter;

struct apiDatabase {
  std::string id, name, engine, host;
  int64_t port = 0;
  std::string agent_id;  // left out when empty
  std::string lifecycle_status;
  std::optional<int64_t> backup_schedule_hour;  // none: the agent decides
  std::string last_backup_status;               // "" without any backup
  std::optional<std::string> last_backup_at;    // of the newest success
  std::string created_at;
};

struct apiAgent {
  // machine_id, version and run_mode are left out when empty.
  std::string id, machine_id, hostname, version, run_mode, lifecycle_status;
  std::optional<std::string> last_seen_at;
  std::string created_at;
};

struct apiJob {
  std::string type, id, database_name, status;
  std::optional<std::string> started_at, ended_at;
  std::optional<int64_t> duration_ms;
  std::string details;  // left out when empty
};

struct apiBackup {
  std::string id, database_id, database_name, status;
  int64_t size_bytes = 0;
  std::optional<std::string> started_at, completed_at;
  std::string created_at;
};

apiDatabase toAPIDatabase(const ad::DatabaseRow& row);
apiAgent toAPIAgent(const ad::Agent& a);
// The start is left out when it is the zero time; the duration in whole
// milliseconds, truncated.
apiJob toAPIJob(const ad::JobEntry& j);
apiBackup toAPIBackup(const ad::BackupRow& b);

// A compliance row meets its targets unless it has a backup whose actual RPO
// is above the RPO target, or a drill whose actual RTO is above the RTO
// target; equality meets them, and so does a row with neither.
bool compliant(const ad::ComplianceRow& row);

// The JSON objects of the items, and of the settings' rows, in their key
// order.
void writeItem(platform::json::Writer& w, const apiDatabase& d);
void writeItem(platform::json::Writer& w, const apiAgent& a);
void writeItem(platform::json::Writer& w, const apiJob& j);
void writeItem(platform::json::Writer& w, const apiBackup& b);
void writeRetentionItem(platform::json::Writer& w, const ad::DatabaseRetention& r);
void writeComplianceItem(platform::json::Writer& w, const ad::ComplianceRow& c);
void writeRuleItem(platform::json::Writer& w, const ad::alertRule& r);
void writeHistoryItem(platform::json::Writer& w, const ad::alertHistoryEntry& h);
// Never the S3 keys, the key-provider flag, the round trip's checksum,
// size or step error, or the tenant.
void writeStorageTargetItem(platform::json::Writer& w, const ad::StorageTarget& t);

// The body of PUT /api/v1/compliance-targets; other keys are ignored.
struct apiComplianceTargetRequest {
  std::string database_id;
  int64_t rpo_hours = 0;
  int64_t rto_minutes = 0;
};
// One JSON object (whatever follows it is not read); a missing or null key
// keeps its zero value. False for anything else: malformed JSON, another
// type than the key's (a fraction or a text for an integer).
bool decodeComplianceTargetRequest(std::string_view body, apiComplianceTargetRequest& out);

// What a failed trigger answers.
struct apiFailure {
  int status = 500;
  std::string_view message;
};
// By the trigger's sentinels; 500 for anything else (the handler logs it).
apiFailure backupNowFailure(const Error& err);
apiFailure drillFailure(const Error& err);

// The job types GET /api/v1/jobs/{id} can fetch singly.
bool jobTypeFetchable(std::string_view jobType);

class APIV1Routes {
 public:
  explicit APIV1Routes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  void handleAPIV1Databases(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1Agents(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1Jobs(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1JobDetail(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1Backups(http::ResponseWriter& w, http::Request& r);

  void handleAPIV1BackupNow(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1Drill(http::ResponseWriter& w, http::Request& r);

  void handleAPIV1Retention(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1ComplianceTargetsGET(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1ComplianceTargetsPUT(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1AlertRules(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1AlertHistory(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1StorageTargets(http::ResponseWriter& w, http::Request& r);

  static constexpr int64_t kAlertHistoryLimit = 200;
  static constexpr size_t kComplianceBodyLimit = 1 << 20;

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
