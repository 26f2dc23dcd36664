/*
 * Picks the road for one backup and runs it. The native engine mode, the file extension, the dump
 * path and, for PostgreSQL, the privilege check are settled first, so both roads work with the
 * same path and meet the same precondition. Mode "off" goes straight to the tools; any other mode
 * asks the native engine's preflight, and its outcome decides between the native dump, the tools
 * as a fallback, and an error. Nothing is kept between calls: what happened travels back in the
 * caller's result and the returned status.
 */
#include "cmd/agent/backuprun/engine_choice.hpp"

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/backuprun/read_privilege.hpp"
#include "cmd/agent/link/config.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/native/native_dump.hpp"
#include "cmd/agent/native/redact.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::road {

Status nativeEnginePreflight(const Context& ctx, const nativeBackupEngine& engine, const nativeBackupOptions& opts) {
  return engine.Supports(ctx, opts);
}

// The empty string means that the error does not permit a fallback. The caller tests for it, so a
// preflight failure of another kind ends the backup even in "prefer" mode.
std::string nativeFallbackReason(const Error& err) {
  if (is(err, errNativeEngineUnsupported)) return "native_preflight_unsupported";
  if (is(err, errNativeEngineUnavailable)) return "native_preflight_unavailable";
  return "";
}

std::string nativeBackupOutputExt(const link::AgentClient& a, const link::DatabaseInfo& db) {
  if (!native::isNativeBackupEngine(link::canonicalDatabaseEngine(db.Engine))) return ".dump";
  return a.cfg.Dedup ? ".sql" : link::compressedExt(a, ".sql");
}

Status runToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                     const std::string& outputPath, backupExecutionResult& result, backup::dumpArtifact artifact) {
  // Both ways to the tools, mode "off" and the fallback, pass through here, so neither can return
  // a tool error that skipped the redaction.
  return native::redactToolBackupError(backup::executeToolBackup(a, ctx, db, outputPath, result, artifact));
}

Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         backupExecutionResult& result, backup::dumpArtifact artifact) {
  const native::cliNativeBackupEngine engine(dbclient::toolEnvironment(a));
  return executePellomarBackupWithMetadata(a, ctx, db, engine, result, artifact);
}

Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         const nativeBackupEngine& engine, backupExecutionResult& result,
                                         backup::dumpArtifact artifact) {
  PLM_ASSIGN_OR_RETURN(const std::string mode, link::nativeEngineModeFromString(a.cfg.NativeEngineMode));
  // The extension follows the mode, not the road finally taken. After a fallback in "prefer" mode
  // the tools therefore write to the path that was named for the native dump.
  const std::string ext = mode == "off" ? link::effectiveBackupOutputExt(a, db) : nativeBackupOutputExt(a, db);
  const std::string path = backup::newDumpFilePath(a, db.Name, ext);
  const std::string dbEngine = link::canonicalDatabaseEngine(db.Engine);
  // The check compares the canonical name, so other spellings that map to "postgres" are covered,
  // and it stops the backup before either road starts.
  if (dbEngine == "postgres") PLM_TRY(pgReadPrivilegePreflight(a, ctx, db.Name));
  if (mode == "off") return runToolBackup(a, ctx, db, path, result, artifact);

  const nativeBackupOptions opts{db.Name, dbEngine, path, a.cfg.Dedup};
  Status preflight = nativeEnginePreflight(ctx, engine, opts);
  // A native dump that fails is final in both modes: it never falls back.
  if (preflight.ok()) {
    // Deduplicated chunks are cut from the plain text, which compression
    // would make unlike from one backup to the next.
    std::unique_ptr<platform::io::Filter> compression;
    if (!a.cfg.Dedup) {
      auto made = link::compressionFilter(a);
      if (!made.ok()) return errorf("create compression writer: %w", made.error());
      compression = std::move(*made);
    }
    // Under dedup the filter pointer is still null here, which leaves the dump as plain text.
    return native::executeNativeLibraryBackup(ctx, engine, opts, result, artifact, std::move(compression));
  }
  const std::string reason = nativeFallbackReason(preflight.error());
  // Reached only with a failed preflight. Mode "require" skips this branch whatever the reason,
  // and so does "prefer" when the reason is empty.
  if (mode == "prefer" && !reason.empty()) {
    Status st = runToolBackup(a, ctx, db, path, result, artifact);
    // Set after the tool run, so nothing the run does to the result can overwrite it, and set on
    // failure too. Only a successful fallback is logged.
    result.EngineFallbackReason = reason;
    if (st.ok()) {
      log::printf("native_engine_fallback mode=%s reason=%s database=%s database_engine=%s engine_used=%s", mode,
                  reason, db.Name, dbEngine, result.EngineUsed);
    }
    return st;
  }
  return *redactNativeBackupError(errorf("native engine preflight: %w", preflight.error()));
}

}  // namespace pellomar::agent::road
