// The Server's view of the leader election; absent when HA is off, which
// counts as leading a one-node installation.
#pragma once

#include "internal/ha/ha_state.hpp"

namespace pellomar::api {

using haState = ha::haState;

}  // namespace pellomar::api
