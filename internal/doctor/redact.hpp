// Blacking out secrets before configuration, logs or connection strings
// leave the console (support bundles, upgrade hints).
#pragma once

#include <string>
#include <string_view>

namespace pellomar::doctor {

// A connection string with its password masked: a URL keeps scheme, user
// and host ("postgres://app:[REDACTED]@db/x"); anything that is not a URL
// with a user part becomes "[REDACTED]".
std::string redactDSN(std::string_view value);
bool isSecretKey(std::string_view key);
std::string redactLogLine(std::string_view line);
// Line by line; a line of 64 KiB or more ends the text there.
std::string RedactString(std::string_view text);

}  // namespace pellomar::doctor
