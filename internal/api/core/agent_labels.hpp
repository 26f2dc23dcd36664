// Texts and rules the console shows about agents on more than one page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"

namespace pellomar::api {

// An agent counts as online while its last heartbeat is younger than this.
inline constexpr auto kAgentOnlineWithin = std::chrono::seconds(180);
inline bool agentOnline(const std::optional<TimePoint>& lastSeen, TimePoint now) {
  return lastSeen && now - *lastSeen < kAgentOnlineWithin;
}

// The label of a health issue an agent reports, in `locale`: the three
// codes the console knows ("disk_full", "permission_denied",
// "engine_unreachable"); any other code as it is.
std::string healthCodeLabel(std::string_view locale, std::string_view code);

}  // namespace pellomar::api
