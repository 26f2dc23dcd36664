/*
 * Reads the process environment through std::getenv, turning a null result into nullopt and
 * copying other values.
 */
#include "internal/platform/base/env.hpp"

#include <cstdlib>

namespace pellomar::platform::base {

EnvLookup system_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace pellomar::platform::base
