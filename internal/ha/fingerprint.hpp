// A fingerprint of the key files that every console node of one installation
// must hold identically (secret box, CSRF and anchor keys): SHA-256 over the
// names and contents of those that exist, hex; "" when none exists yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellomar::ha {

// File names in the configuration directory.
extern const std::vector<std::string> kSharedKeyFiles;

std::string key_fingerprint(const std::string& dir, const std::vector<std::string>& names);

}  // namespace pellomar::ha
