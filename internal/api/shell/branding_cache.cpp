#include "internal/api/shell/branding_cache.hpp"

#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"

namespace pellomar::api {

using authifadapter::brandingSummary;

brandingCache::~brandingCache() {
  stop_.cancel();
  if (refresher_.joinable()) refresher_.join();
}

Result<std::shared_ptr<const brandingSummary>> brandingCache::current(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return value_;
  }
  // Only before the first successful read. Callers that find a read under
  // way do not queue behind it: with the database down they would wait one
  // after another.
  std::unique_lock<std::mutex> first(firstLoad_, std::try_to_lock);
  if (!first.owns_lock()) return Error("branding not read yet");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return value_;
  }
  PLM_TRY(load(ctx));
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void brandingCache::replace(brandingSummary b) {
  auto next = std::make_shared<const brandingSummary>(std::move(b));
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::move(next);
  ++generation_;
}

Status brandingCache::load(const Context& ctx) {
  uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen = generation_;
  }
  PLM_ASSIGN_OR_RETURN(brandingSummary b, store_.GetBrandingSummary(ctx));
  auto next = std::make_shared<const brandingSummary>(std::move(b));
  std::lock_guard<std::mutex> lock(mu_);
  // A save installed meanwhile is newer than what this read may have seen.
  if (generation_ != seen) return Status();
  value_ = std::move(next);
  ++generation_;
  return Status();
}

Status brandingCache::refresh(const Context& ctx) {
  Status st = load(ctx);
  if (!st.ok() && !ctx.done()) log::printf("[branding] refresh: %v", st.error());
  return st;
}

void brandingCache::start(Context ctx) {
  auto [wctx, cancel] = ctx.with_cancel();
  stop_ = cancel;
  (void)refresh(wctx);
  base::PeriodicOptions opts;
  opts.first_delay = kBrandingRefreshInterval;
  opts.interval = kBrandingRefreshInterval;
  refresher_ = base::start_periodic(wctx, clock_, opts, {}, [this](const Context& c) { (void)refresh(c); });
}

}  // namespace pellomar::api
