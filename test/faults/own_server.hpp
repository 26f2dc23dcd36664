// What the servers of one test's own (s3rver_process.hpp,
// mariadb_process.hpp) share: a crash from outside and the clean-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::faults {

// SIGKILL to the server `name` runs as, and its end waited for; `proc` is
// empty afterwards.
platform::base::Status killServerProcess(std::optional<platform::proc::Process>& proc, std::string_view name);
// Stops the server if it runs and removes its directory.
void removeServer(std::optional<platform::proc::Process>& proc, const std::string& dir);

}  // namespace pellomar::faults
