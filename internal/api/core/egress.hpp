// The console's side of the outbound guard: the context key under which a
// caller names the tenant an outbound connection is made for, and the record
// of refused connections (a log line always; an audit entry for the tenant
// at most once per tenant and target in ten minutes, so a retrying sender
// cannot flood the trail).
//
// egressBlockRecorder is safe to use from several threads; its map is swept
// of expired entries as it is used.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::api {

// Set by alert delivery and audit forwarding before they connect.
inline constexpr ContextKey<platform::id::UUID> egressTenantKey{};

class egressBlockRecorder {
 public:
  explicit egressBlockRecorder(const Clock& clock, Duration window = std::chrono::minutes(10))
      : clock_(clock), window_(window) {}

  // True when this tenant and target were not recorded within the window;
  // it is then noted as recorded now.
  bool firstInWindow(const platform::id::UUID& tenant, std::string_view target);

 private:
  const Clock& clock_;
  Duration window_;
  std::mutex mu_;
  std::map<std::pair<platform::id::UUID, std::string>, TimePoint, std::less<>> seen_;
  TimePoint nextSweep_{};
};

}  // namespace pellomar::api
