// Key files: 32-byte keys that every console node of an installation must
// share (the secret box key, the CSRF key), kept in the console's
// configuration directory as 64 hex digits and a line feed, mode 0600.
//
// LoadOrCreateKey reads the key at `path`; when the file does not exist it
// makes a fresh key and creates the file atomically (a process that loses
// the race reads the winner's key), so all users of one directory agree. A
// file that exists but holds no valid key is an error and is never
// overwritten: replacing it would make every value sealed under it
// unreadable. For several nodes, the operator copies the files to each.
// Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "internal/platform/base/error.hpp"

namespace pellomar::auth {

using Key32 = std::array<uint8_t, 32>;

Result<Key32> LoadOrCreateKey(const std::string& path);

}  // namespace pellomar::auth
