// A fingerprint of the key files that every console node of one installation
// must hold identically (secret box, CSRF and anchor keys): SHA-256 over the
// base names and contents of those that exist, hex; "" when none exists.
//
// Every file it covers must exist before the first fingerprint is taken (the
// console creates them at start): a file that appears later, such as a key
// created on first use, would change the fingerprint of a node that stored
// the earlier one, and that node would refuse leadership for good.
#pragma once

#include <string>
#include <vector>

namespace pellomar::ha {

std::string key_fingerprint(const std::vector<std::string>& paths);

}  // namespace pellomar::ha
