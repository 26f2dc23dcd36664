// Who writes a backup's dump: the engines' own tools or the agent's native
// engine, chosen by the native engine mode ("off", "prefer", "require").
// It names the dump file, runs the PostgreSQL read-privilege check first,
// falls back from the native engine to the tools where the mode allows,
// and fills the engine fields the console receives with the completion.
//
// This build carries no native engine: its preflight reports
// errNativeEngineUnavailable for the engines it would serve and
// errNativeEngineUnsupported for the others, so "prefer" always takes the
// tools (with the reason in EngineFallbackReason) and "require" fails
// before any file is made.
//
// Errors that leave here from the native engine are redacted: values of
// password-, key-, token- and secret-like assignments and the user
// information of URLs are removed from their text, and the redacted error
// holds nothing of the original beyond its two kinds.
//
// Stateless; backups of several databases may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::road {

using backup::backupExecutionResult;

inline constexpr Sentinel errNativeEngineUnsupported{"native engine unsupported"};
inline constexpr Sentinel errNativeEngineUnavailable{"native engine unavailable"};

struct nativeBackupOptions {
  std::string DatabaseName;
  std::string Engine;  // canonical: "postgres", "mysql", "mariadb" or another word
  std::string OutputPath;
  bool Dedup = false;
};

// The native engine's check whether it can back up the database; it opens
// no connection.
Status nativeEnginePreflight(const nativeBackupOptions& opts);

// "native_preflight_unsupported", "native_preflight_unavailable" or "".
std::string nativeFallbackReason(const Error& err);

// ".sql" for the canonical engines "postgres", "mysql" and "mariadb",
// ".dump" for any other.
std::string nativeBackupOutputExt(const link::DatabaseInfo& db);

// The text with assignment values of the secret-like names and URL user
// information replaced.
std::string redactBackupErrorText(std::string_view text);
// None for none; else an error with the redacted text that is
// errNativeEngineUnsupported or errNativeEngineUnavailable exactly when
// `err` was, and that carries no cause.
std::optional<Error> redactNativeBackupError(const std::optional<Error>& err);

// The tools road into `outputPath` (and `artifact`, as executeToolBackup
// takes it).
Status runToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                     const std::string& outputPath, backupExecutionResult& result,
                     platform::io::Writer* artifact = nullptr);

// One dump by the mode's rules; `result` is filled as far as the dump got,
// also on failure. With `artifact` the dump file's bytes are written there
// too as they are made (backup::dumpStreams says for which databases).
Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         backupExecutionResult& result, platform::io::Writer* artifact = nullptr);

}  // namespace pellomar::agent::road
