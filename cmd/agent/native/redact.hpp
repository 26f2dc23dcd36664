// Backup errors made safe to leave the agent: their texts reach the
// console as a backup's error and the agent's log, and the dump roads
// quote what the engine or its tools said, which may hold a password.
//
// Values of password-, key-, token- and secret-like assignments
// (PGPASSWORD, MYSQL_PWD, PASSWORD, API_KEY, TOKEN, SECRET, in any case,
// at a word start) and the user information of URLs with a password
// ("://user:password@") are removed; a longer name ending in one of the
// words, and a URL user without a password, stay.
//
// Pure functions over the text; safe from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::agent::native {

inline constexpr Sentinel errNativeEngineUnsupported{"native engine unsupported"};
inline constexpr Sentinel errNativeEngineUnavailable{"native engine unavailable"};

// The text with the assignment values replaced by "[redacted]" (the name
// kept as written) and URL user information by "redacted".
std::string redactBackupErrorText(std::string_view text);

// None for none; else an error with the redacted text that is
// errNativeEngineUnsupported or errNativeEngineUnavailable exactly when
// `err` was, and that carries no cause: nothing of the original text can
// be reached through it.
std::optional<Error> redactNativeBackupError(const std::optional<Error>& err);

// A dump of the engines' tools that failed, with its text redacted. An
// error with nothing to redact comes back as it is; otherwise the redacted
// error carries no cause and keeps of its kinds the one the backup run
// tells apart (the artifact's reader stopped taking bytes).
Status redactToolBackupError(Status st);

}  // namespace pellomar::agent::native
