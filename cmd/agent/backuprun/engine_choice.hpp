// Who writes a backup's dump: the engines' own tools or the agent's native
// engine, chosen by the native engine mode ("off", "prefer", "require").
// It names the dump file, runs the PostgreSQL read-privilege check first,
// falls back from the native engine to the tools where the mode allows,
// and fills the engine fields the console receives with the completion.
//
// This build's native engine is not available: its preflight reports
// errNativeEngineUnavailable for the engines it would serve and
// errNativeEngineUnsupported for the others, so "prefer" takes the tools
// (with the reason in EngineFallbackReason) and "require" fails before any
// file is made. The engine's bridge, its dump and the redaction of the
// errors that leave here (the tools' errors included) live in
// cmd/agent/native.
//
// Stateless; backups of several databases may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/native/bridge.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::road {

using backup::backupExecutionResult;

using native::errNativeEngineUnavailable;
using native::errNativeEngineUnsupported;
using native::nativeBackupEngine;
using native::nativeBackupOptions;
using native::redactBackupErrorText;
using native::redactNativeBackupError;

// The engine's check whether it can back up the database (`engine`'s
// Supports); it opens no connection.
Status nativeEnginePreflight(const Context& ctx, const nativeBackupEngine& engine, const nativeBackupOptions& opts);

// "native_preflight_unsupported", "native_preflight_unavailable" or "".
std::string nativeFallbackReason(const Error& err);

// For the canonical engines "postgres", "mysql" and "mariadb" ".sql", and
// without dedup link::compressedExt of it (the native dump is compressed
// by the agent's setting); ".dump" for any other.
std::string nativeBackupOutputExt(const link::AgentClient& a, const link::DatabaseInfo& db);

// The tools road into `outputPath` (and `artifact`, as executeToolBackup
// takes it).
Status runToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                     const std::string& outputPath, backupExecutionResult& result,
                     backup::dumpArtifact artifact = nullptr);

// One dump by the mode's rules; `result` is filled as far as the dump got,
// also on failure. With `artifact` the dump file's bytes are written there
// too (backup::dumpStreams says for which databases). The native engine is
// the agent's (native::cliNativeBackupEngine over its tool environment),
// or `engine` when given.
Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         backupExecutionResult& result, backup::dumpArtifact artifact = nullptr);
Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         const nativeBackupEngine& engine, backupExecutionResult& result,
                                         backup::dumpArtifact artifact = nullptr);

}  // namespace pellomar::agent::road
