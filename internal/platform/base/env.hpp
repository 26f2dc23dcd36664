// EnvLookup: how configuration readers see the environment, so that a test
// hands them a table instead of changing the process environment.
//
// Configuration is read once at start; nothing keeps a lookup to read the
// environment later. system_environment() reads the process environment
// at each call and is as thread-safe as getenv(): fine while nobody calls
// setenv().
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace pellomar::platform::base {

// The value of the variable `name`; nullopt when it is not set (an empty
// value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

EnvLookup system_environment();

}  // namespace pellomar::platform::base
