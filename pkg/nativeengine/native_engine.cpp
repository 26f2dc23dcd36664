#include "pkg/nativeengine/native_engine.hpp"

#include <cctype>
#include <string_view>

#include "internal/platform/base/format.hpp"

namespace pellomar::pkg::nativeengine {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool supportedType(std::string_view type) {
  const std::string t = lower(type);
  return t == "postgresql" || t == "pg" || t == "postgres" || t == "mysql" || t == "mariadb" || t == "maria";
}

}  // namespace

Status checkBackupOptions(const BackupOptions& opts) {
  if (opts.Writer == nullptr) return errorf("%w: writer is required", Error(ErrInvalidConfig));
  if (opts.DatabaseType.empty()) return errorf("%w: database type is required", Error(ErrInvalidConfig));
  if (!supportedType(opts.DatabaseType)) return errorf("%w: %s", Error(ErrUnsupportedEngine), opts.DatabaseType);
  if (opts.User.empty()) return errorf("%w: user is required", Error(ErrInvalidConfig));
  if (opts.Database.empty()) return errorf("%w: database is required", Error(ErrInvalidConfig));
  if (opts.Host.empty() && opts.Socket.empty())
    return errorf("%w: host or socket is required", Error(ErrInvalidConfig));
  if (opts.Port < 0) return errorf("%w: invalid port %d", Error(ErrInvalidConfig), opts.Port);
  if (opts.Parallel < 0) return errorf("%w: invalid parallel value %d", Error(ErrInvalidConfig), opts.Parallel);
  if (opts.MySQLBatchSize < 0) {
    return errorf("%w: invalid mysql batch size %d", Error(ErrInvalidConfig), opts.MySQLBatchSize);
  }
  return Status();
}

Result<BackupResult> Backup(const Context& /*ctx*/, const BackupOptions& opts) {
  PLM_TRY(checkBackupOptions(opts));
  return errorf("%w: native engine not available in this build", Error(ErrConnectionFailed));
}

}  // namespace pellomar::pkg::nativeengine
