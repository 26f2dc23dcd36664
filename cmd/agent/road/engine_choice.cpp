#include "cmd/agent/road/engine_choice.hpp"

#include <regex>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/link/config.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/road/read_privilege.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::road {

namespace {

struct redactionPatterns {
  // \b counts "_" as a word character, so a longer name that only ends in
  // a keyword ("MY_TOKEN=x") is left alone.
  std::regex assignment{R"(\b(PGPASSWORD|MYSQL_PWD|PASSWORD|API_KEY|TOKEN|SECRET)=\S+)",
                        std::regex::ECMAScript | std::regex::icase};
  std::regex urlUserInfo{R"(://[^/\s:@]+:[^/\s@]+@)", std::regex::ECMAScript};
};

const redactionPatterns& patterns() {
  static const redactionPatterns p;
  return p;
}

bool isSupportedNativeEngine(std::string_view engine) {
  return engine == "postgres" || engine == "mysql" || engine == "mariadb";
}

}  // namespace

Status nativeEnginePreflight(const nativeBackupOptions& opts) {
  if (!isSupportedNativeEngine(opts.Engine)) return errorf("%w: %s", Error(errNativeEngineUnsupported), opts.Engine);
  return errorf("%w: native engine not available in this build", Error(errNativeEngineUnavailable));
}

std::string nativeFallbackReason(const Error& err) {
  if (is(err, errNativeEngineUnsupported)) return "native_preflight_unsupported";
  if (is(err, errNativeEngineUnavailable)) return "native_preflight_unavailable";
  return "";
}

std::string nativeBackupOutputExt(const link::DatabaseInfo& db) {
  return isSupportedNativeEngine(link::canonicalDatabaseEngine(db.Engine)) ? ".sql" : ".dump";
}

std::string redactBackupErrorText(std::string_view text) {
  const redactionPatterns& p = patterns();
  std::string out;
  const std::string in(text);
  auto last = in.cbegin();
  for (std::sregex_iterator it(in.cbegin(), in.cend(), p.assignment), end; it != end; ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    const std::string matched = m.str(0);
    out += matched.substr(0, matched.find('=')) + "=[redacted]";
    last = m[0].second;
  }
  out.append(last, in.cend());
  return std::regex_replace(out, p.urlUserInfo, "://redacted@");
}

std::optional<Error> redactNativeBackupError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  std::string msg = redactBackupErrorText(err->message());
  if (is(*err, errNativeEngineUnsupported)) return Error(std::move(msg), errNativeEngineUnsupported);
  if (is(*err, errNativeEngineUnavailable)) return Error(std::move(msg), errNativeEngineUnavailable);
  return Error(std::move(msg));
}

Status runToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                     const std::string& outputPath, backupExecutionResult& result) {
  return backup::executeToolBackup(a, ctx, db, outputPath, result);
}

Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         backupExecutionResult& result) {
  PLM_ASSIGN_OR_RETURN(const std::string mode, link::nativeEngineModeFromString(a.cfg.NativeEngineMode));
  const std::string ext = mode == "off" ? link::effectiveBackupOutputExt(a, db) : nativeBackupOutputExt(db);
  const std::string path = backup::newDumpFilePath(a, db.Name, ext);
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  if (engine == "postgres") PLM_TRY(pgReadPrivilegePreflight(a, ctx, db.Name));
  if (mode == "off") return runToolBackup(a, ctx, db, path, result);

  const nativeBackupOptions opts{db.Name, engine, path, a.cfg.Dedup};
  Status preflight = nativeEnginePreflight(opts);
  if (preflight.ok()) {
    // The native dump road comes with the native engine itself; a build
    // whose preflight passes without one has no road to take.
    return *redactNativeBackupError(errorf("native engine backup: %w", Error(errNativeEngineUnavailable)));
  }
  const std::string reason = nativeFallbackReason(preflight.error());
  if (mode == "prefer" && !reason.empty()) {
    Status st = runToolBackup(a, ctx, db, path, result);
    result.EngineFallbackReason = reason;
    if (st.ok()) {
      log::printf("native_engine_fallback mode=%s reason=%s database=%s database_engine=%s engine_used=%s", mode,
                  reason, db.Name, engine, result.EngineUsed);
    }
    return st;
  }
  return *redactNativeBackupError(errorf("native engine preflight: %w", preflight.error()));
}

}  // namespace pellomar::agent::road
