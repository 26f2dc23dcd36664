/*
 * Runs a database backup by choosing between the native engine and the external dump tool, and
 * strips credentials from the native road's error texts. The mode from the agent's config drives
 * the choice: "off" goes straight to the tool, and other modes run the native preflight first. A
 * preflight error is mapped to a short reason, and "prefer" with a non-empty reason falls back to
 * the tool. Otherwise the preflight error is returned after redaction, with its sentinel kept so
 * that callers can still classify it.
 */
#include "cmd/agent/road/engine_choice.hpp"

#include <cctype>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/link/config.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/road/read_privilege.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::agent::road {

namespace {

// The two redactions are scanned by hand rather than with std::regex: the
// library's matcher recurses per character, and a long token in an error
// text (a dumped row, a key) would overflow the stack and end the agent.
constexpr std::string_view kSecretNames[] = {"PGPASSWORD", "MYSQL_PWD", "PASSWORD", "API_KEY", "TOKEN", "SECRET"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Only `text` is folded, so `word` must be given in upper case, as the entries of kSecretNames
// are.
bool startsWithFold(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// NAME=value for the secret names (any case, at a word start, a value of
// at least one non-blank byte): the name kept, the value replaced.
std::string redactAssignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A name counts only where a word begins. PASSWORD inside PGPASSWORD does not, which is why
    // the list holds both.
    if (i == 0 || !isWordChar(text[i - 1])) {
      bool replaced = false;
      for (std::string_view name : kSecretNames) {
        const size_t eq = i + name.size();
        // The bounds test comes first, so text[eq] and text[eq + 1] are read only when they exist.
        const bool valueFollows = eq + 1 < text.size() && text[eq] == '=' && !isSpace(text[eq + 1]);
        if (!valueFollows || !startsWithFold(text.substr(i), name)) continue;
        // Copied from the input to keep its case: "token=abc x" becomes "token=[redacted] x".
        out.append(text.substr(i, name.size()));
        out += "=[redacted]";
        i = eq + 1;
        while (i < text.size() && !isSpace(text[i])) ++i;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// "://user:password@" becomes "://redacted@"; a user without a password
// stays.
std::string redactURLUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 3) == "://") {
      size_t j = i + 3;
      while (j < text.size() && !isSpace(text[j]) && text[j] != '/' && text[j] != ':' && text[j] != '@') ++j;
      // Stopping at ':' after at least one byte means a user name or a host has been read; the
      // next scan tells which.
      if (j > i + 3 && j < text.size() && text[j] == ':') {
        size_t k = j + 1;
        while (k < text.size() && !isSpace(text[k]) && text[k] != '/' && text[k] != '@') ++k;
        // Only '@' proves it was a password. In "://bob:pw@db/x" the scan ends at '@' and gives
        // "://redacted@db/x"; in "://db:5432/x" it ends at '/', and the text is copied unchanged.
        if (k > j + 1 && k < text.size() && text[k] == '@') {
          out += "://redacted@";
          i = k + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool isSupportedNativeEngine(std::string_view engine) {
  return engine == "postgres" || engine == "mysql" || engine == "mariadb";
}

}  // namespace

// Each path returns an error. The engine name is checked first, so an unknown engine is reported
// as unsupported rather than unavailable.
Status nativeEnginePreflight(const nativeBackupOptions& opts) {
  if (!isSupportedNativeEngine(opts.Engine)) return errorf("%w: %s", Error(errNativeEngineUnsupported), opts.Engine);
  return errorf("%w: native engine not available in this build", Error(errNativeEngineUnavailable));
}

// An empty result means the error is neither sentinel, and the caller then refuses to fall back.
std::string nativeFallbackReason(const Error& err) {
  if (is(err, errNativeEngineUnsupported)) return "native_preflight_unsupported";
  if (is(err, errNativeEngineUnavailable)) return "native_preflight_unavailable";
  return "";
}

std::string nativeBackupOutputExt(const link::DatabaseInfo& db) {
  return isSupportedNativeEngine(link::canonicalDatabaseEngine(db.Engine)) ? ".sql" : ".dump";
}

std::string redactBackupErrorText(std::string_view text) { return redactURLUserInfo(redactAssignments(text)); }

// Builds a new error from the cleaned message and re-attaches only the matching sentinel, so is()
// still works while the original error, with its raw text, is not carried along.
std::optional<Error> redactNativeBackupError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  std::string msg = redactBackupErrorText(err->message());
  if (is(*err, errNativeEngineUnsupported)) return Error(std::move(msg), errNativeEngineUnsupported);
  if (is(*err, errNativeEngineUnavailable)) return Error(std::move(msg), errNativeEngineUnavailable);
  return Error(std::move(msg));
}

Status runToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                     const std::string& outputPath, backupExecutionResult& result, platform::io::Writer* artifact) {
  return backup::executeToolBackup(a, ctx, db, outputPath, result, artifact);
}

Status executePellomarBackupWithMetadata(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                                         backupExecutionResult& result, platform::io::Writer* artifact) {
  PLM_ASSIGN_OR_RETURN(const std::string mode, link::nativeEngineModeFromString(a.cfg.NativeEngineMode));
  // Outside "off" the extension follows the native rule, and a fallback to the tool writes to that
  // same path.
  const std::string ext = mode == "off" ? link::effectiveBackupOutputExt(a, db) : nativeBackupOutputExt(db);
  const std::string path = backup::newDumpFilePath(a, db.Name, ext);
  const std::string engine = link::canonicalDatabaseEngine(db.Engine);
  // Placed before the mode split, so both roads stop here when the check fails.
  if (engine == "postgres") PLM_TRY(pgReadPrivilegePreflight(a, ctx, db.Name));
  if (mode == "off") return runToolBackup(a, ctx, db, path, result, artifact);

  const nativeBackupOptions opts{db.Name, engine, path, a.cfg.Dedup};
  Status preflight = nativeEnginePreflight(opts);
  if (preflight.ok()) {
    // The native dump road comes with the native engine itself; a build
    // whose preflight passes without one has no road to take.
    return *redactNativeBackupError(errorf("native engine backup: %w", Error(errNativeEngineUnavailable)));
  }
  const std::string reason = nativeFallbackReason(preflight.error());
  if (mode == "prefer" && !reason.empty()) {
    Status st = runToolBackup(a, ctx, db, path, result, artifact);
    // Set after the tool run but before its status is looked at, so a failed fallback carries the
    // reason too.
    result.EngineFallbackReason = reason;
    if (st.ok()) {
      log::printf("native_engine_fallback mode=%s reason=%s database=%s database_engine=%s engine_used=%s", mode,
                  reason, db.Name, engine, result.EngineUsed);
    }
    return st;
  }
  // Reached in modes other than "prefer", or when the error has no fallback reason. The
  // dereference holds because an error is passed in, and empty input alone yields nullopt.
  return *redactNativeBackupError(errorf("native engine preflight: %w", preflight.error()));
}

}  // namespace pellomar::agent::road
