#include "cmd/agent/link/cached_target.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"

namespace pellomar::agent::link {

namespace pjson = platform::json;

namespace {

// A storage-target answer is a small object.
constexpr size_t kStorageTargetAnswerLimit = size_t{1} << 20;

}  // namespace

Result<storageTargetResponse> parseStorageTargetResponse(std::string_view body) {
  PLM_ASSIGN_OR_RETURN(nlohmann::json doc, pjson::parse(body, kStorageTargetAnswerLimit));
  if (!doc.is_object()) return errorf("storage target answer is %s, not an object", pjson::type_word(doc));
  storageTargetResponse r;
  auto text = [&](const char* key, std::string& out) -> Status {
    PLM_ASSIGN_OR_RETURN(auto v, pjson::get_optional_string(doc, key));
    if (v) out = std::move(*v);
    return Status();
  };
  auto integer = [&](const char* key, int64_t& out) -> Status {
    PLM_ASSIGN_OR_RETURN(auto v, pjson::get_optional_int64(doc, key));
    if (v) out = *v;
    return Status();
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    PLM_ASSIGN_OR_RETURN(auto v, pjson::get_optional_bool(doc, key));
    if (v) out = *v;
    return Status();
  };
  PLM_TRY(flag("configured", r.configured));
  PLM_TRY(text("type", r.type));
  PLM_TRY(text("storage_prefix", r.storage_prefix));
  PLM_TRY(integer("retention_days", r.retention_days));
  PLM_TRY(text("retention_mode", r.retention_mode));
  PLM_TRY(integer("backup_interval_hours", r.backup_interval_hours));
  PLM_TRY(flag("s3_presigned_available", r.s3_presigned_available));
  PLM_TRY(text("target_revision", r.target_revision));
  if (auto it = doc.find("config"); it != doc.end() && !it->is_null()) {
    auto cfg = storage::ConfigFromJSON(*it);
    if (!cfg.ok()) return errorf("config: %w", cfg.error());
    r.config = std::move(*cfg);
  }
  return r;
}

storageTargetState currentStorageTarget(const AgentClient& a) {
  std::lock_guard lock(a.storageTargetMu);
  return {a.cachedStorageTarget, a.claimTargetMandatory};
}

void publishStorageTarget(AgentClient& a, std::shared_ptr<const cachedTarget> target) {
  std::lock_guard lock(a.storageTargetMu);
  a.cachedStorageTarget.swap(target);
  // `target` now holds the previous one; it is released after the lock.
}

void publishMandatoryStorageTarget(AgentClient& a, std::shared_ptr<const cachedTarget> target) {
  std::lock_guard lock(a.storageTargetMu);
  a.cachedStorageTarget.swap(target);
  a.claimTargetMandatory = true;
}

void clearClaimTargetMandatory(AgentClient& a) {
  std::lock_guard lock(a.storageTargetMu);
  a.claimTargetMandatory = false;
}

void invalidateStorageTargetIfRevisionChanged(AgentClient& a, std::string_view revision) {
  if (revision.empty()) return;
  std::shared_ptr<const cachedTarget> dropped;
  {
    std::lock_guard lock(a.storageTargetMu);
    if (!a.cachedStorageTarget || a.cachedStorageTarget->revision.empty() ||
        a.cachedStorageTarget->revision == revision) {
      return;
    }
    log::printf("storage target: revision changed (%s -> %s), invalidating cached target",
                a.cachedStorageTarget->revision, revision);
    // Released outside the lock: the target may own a storage connection.
    dropped = std::move(a.cachedStorageTarget);
    a.cachedStorageTarget.reset();
  }
}

}  // namespace pellomar::agent::link
