// The identity layer's name for the platform's UUID (platform/id), kept so
// that code written against it compiles unchanged.
#pragma once

#include "internal/platform/id/uuid.hpp"

namespace pellomar::authif {

using UUID = platform::id::UUID;
using platform::id::ErrInvalidUUID;

}  // namespace pellomar::authif
