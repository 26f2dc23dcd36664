// The records of one backup's road between agent and console: the start
// request and its decision, the completion report (also the content of a
// file in the agent's completion queue) and the key-hash backfill. One
// codec each, which the console and the agent share.
//
// Decoders check the type of every field they know (null counts as
// absent) and ignore keys they do not know. Everything here is a pure
// function of its arguments and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/agent_database.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::wire {

// The body of a start request. `request_id` names the on-demand request
// the backup is made for (left out for any other backup); a console that
// knows it settles that request by this backup alone.
struct backupStartRequest {
  std::string database_name;
  std::string request_id;
};
void writeJSON(platform::json::Writer& w, const backupStartRequest& r);
// Read through kAgentBodyLimit; what is not one JSON object with known
// fields of their types is an error, and so is a `request_id` that is not
// a UUID text (read back in the canonical form).
Result<backupStartRequest> decodeBackupStartRequest(std::string_view body);

// The console's decision on a start request.
struct backupStartResponse {
  std::string decision;     // "proceed", "skip-clean", "skip-permanent", "register-if-allowed"
  std::string state;        // the database's lifecycle state; left out when empty
  std::string action;       // "backup", "skip", "register"; left out when empty
  std::string reason;       // left out when empty
  std::string id;           // the new backup with "proceed"; left out when empty
  std::string database_id;  // left out when empty
  std::string database_name;
};
// `decision` is always written, also when empty.
void writeJSON(platform::json::Writer& w, const backupStartResponse& r);
// "parse backup start answer: %w" for what is not one object.
Result<backupStartResponse> parseBackupStartResponse(std::string_view bytes);

// The completion report of one backup.
struct backupCompletion {
  std::string backup_id;
  std::string status;  // "success" or "failed"
  int64_t size_bytes = 0;
  int64_t duration_ms = 0;
  std::string error;  // always written, empty on success
  std::string encryption_key_hash;
  std::string engine_used;
  std::string engine_version;
  std::string engine_fallback_reason;
  std::string artifact_sha256;
};
// Keys in the report's order; the key hash, the three engine fields and
// artifact_sha256 are left out when empty.
void writeJSON(platform::json::Writer& w, const backupCompletion& c);
// The same object indented by two blanks per level, as the queue file holds it.
Result<std::string> writeJSONIndented(const backupCompletion& c);
// Read through kAgentBodyLimit; `backup_id` must be a UUID text (any form
// the console accepts; read back in the canonical form), else the body is
// not a report.
Result<backupCompletion> decodeBackupCompletion(std::string_view body);

// The body of the key-hash backfill and its answer.
struct backfillKeyHashRequest {
  std::string encryption_key_hash;
};
void writeJSON(platform::json::Writer& w, const backfillKeyHashRequest& r);
Result<backfillKeyHashRequest> decodeBackfillKeyHashRequest(std::string_view body);

struct backfillKeyHashResponse {
  int64_t rows_updated = 0;
};
void writeJSON(platform::json::Writer& w, const backfillKeyHashResponse& r);
Result<backfillKeyHashResponse> parseBackfillKeyHashResponse(std::string_view bytes);

}  // namespace pellomar::wire
