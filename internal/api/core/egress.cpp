/*
 * Handles a refused outbound connection: onEgressBlocked logs it, then looks for a tenant in the
 * context and asks firstInWindow, which keeps its state under a mutex, whether an audit entry is
 * due.
 */
#include "internal/api/core/egress.hpp"

#include <nlohmann/json.hpp>

#include "internal/api/core/server_core.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

bool egressBlockRecorder::firstInWindow(const platform::id::UUID& tenant, std::string_view target) {
  const TimePoint now = clock_.now();
  std::lock_guard<std::mutex> lock(mu_);
  // Sweeps at most once per window, so most calls skip the walk over the map.
  if (now >= nextSweep_) {
    std::erase_if(seen_, [&](const auto& e) { return now - e.second >= window_; });
    nextSweep_ = now + window_;
  }
  auto key = std::make_pair(tenant, std::string(target));
  auto it = seen_.find(key);
  // A repeat leaves the stored time alone, so steady retries cannot postpone the next entry.
  if (it != seen_.end() && now - it->second < window_) return false;
  seen_[std::move(key)] = now;
  return true;
}

void ServerCore::onEgressBlocked(const Context& ctx, std::string_view target) {
  log::printf("[egress] blocked %s", target);
  const platform::id::UUID* tenant = ctx.value(egressTenantKey);
  if (tenant == nullptr || !egressBlocks_->firstInWindow(*tenant, target)) return;
  auditchain::auditAdmin(pool_, *tenant, platform::id::UUID(), "egress.blocked", {{"target", std::string(target)}}, "");
}

void ServerCore::SetEgress(std::shared_ptr<const egress::Guard> g) {
  // Copied here first, because the next line moves g away.
  egress_ = g;
  svc_->SetEgress(std::move(g));
}

}  // namespace pellomar::api
