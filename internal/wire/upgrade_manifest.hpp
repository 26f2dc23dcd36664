// The agent distribution's checksum manifest (`SHA256SUMS`) and the version
// texts of an upgrade, as the console serves them and the agent checks them.
//
// The manifest is UTF-8 text in lines separated by "\n"; each line is read
// with surrounding white space removed. An entry line is a lowercase hex
// SHA-256, white space, and a file name (compared exactly: "*name" is not
// "name", and an uppercase digest never equals a computed one). A comment
// line begins with "#" and may pin the distributed version with a field
// "tag=<version>". Empty lines are skipped.
//
// Everything here is a pure function of its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellomar::wire {

// The one program the console distributes.
inline constexpr std::string_view kAgentProgramName = "pellomar-agent_linux_amd64";

// The version that the first comment line carrying a non-empty "tag=" field
// pins (the first such field of that line); "" when none does.
std::string manifestTagVersion(std::string_view manifest);

// `v` trimmed, then one leading lowercase "v" removed: "v1.5.0" and "1.5.0"
// name the same release, "V1.5.0" does not.
std::string normalizeUpgradeVersion(std::string_view v);

// The digest field of the first entry line whose name field is exactly
// `name`; none when there is no such line.
std::optional<std::string> manifestDigestFor(std::string_view manifest, std::string_view name);

// Whether an offered version may enter a request path: one letter or digit,
// then at most 63 of letters, digits and ". + _ -".
bool isSafeUpgradeVersion(std::string_view v);

}  // namespace pellomar::wire
