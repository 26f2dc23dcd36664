/*
 * Produces the console's configuration file and handles the ownership around it. WriteEnvFile
 * checks the values, makes the directory, has envFileContent build the text and replaces the file
 * in one step, then restores the previous owner. newJWTSecret supplies a value for one of its
 * parameters, and chownDirToService hands a path to the service account, reporting trouble only in
 * the log.
 */
#include "internal/setup/envfile.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::setup {

namespace {

// Takes the error number as an argument, so the caller reads errno right after the failed call,
// before anything here can overwrite it.
Error os_error(std::string_view op, std::string_view path, int err) {
  return errorf("%s %s: %s", op, path, platform::base::errno_text(err));
}

// The bytes are read as unsigned char: where char is signed, the bytes of a UTF-8 letter such as ü
// (0xC3 0xBC) would be negative and count as below 0x20. A tab is refused as well.
bool has_control(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Status mkdirAll(const std::string& path) { return platform::fs::make_dirs(path, 0750); }

// Values go in as they are, without quoting or escaping. A line break in one of them would start a
// new setting, so the text relies on the check WriteEnvFile makes first.
std::string envFileContent(std::string_view port, std::string_view listenAddr, std::string_view baseURL,
                           std::string_view databaseURL, std::string_view jwtSecret, std::string_view storageType,
                           std::string_view storagePath) {
  std::string out;
  out.reserve(512 + databaseURL.size() + storagePath.size());
  auto line = [&](std::string_view a, std::string_view b = {}) {
    out.append(a);
    out.append(b);
    out.push_back('\n');
  };
  line("# /etc/pellomar-console/console.env");
  line("# Pellomar Viredevuru Console — Konfiguration");
  line("# Generiert vom Setup-Wizard.");
  line("");
  line("# --- Server ---");
  line("PORT=", port);
  line("LISTEN_ADDR=", listenAddr);
  line("BASE_URL=", baseURL);
  line("");
  line("# --- Datenbank (PostgreSQL, Pflicht) ---");
  line("DATABASE_URL=", databaseURL);
  line("");
  line("# --- Auth ---");
  line("JWT_SECRET=", jwtSecret);
  line("SESSION_TTL_HOURS=72");
  line("");
  line("# --- Storage ---");
  line("STORAGE_TYPE=", storageType);
  line("STORAGE_BASE_PATH=", storagePath);
  line("");
  line("# --- Metrics ---");
  line("METRICS_ENABLED=true");
  line("METRICS_ADDR=127.0.0.1:9199");
  return out;
}

Status WriteEnvFile(const std::string& path, std::string_view port, std::string_view listenAddr,
                    std::string_view baseURL, std::string_view databaseURL, std::string_view jwtSecret,
                    std::string_view storageType, std::string_view storagePath) {
  const std::pair<const char*, std::string_view> values[] = {
      {"PORT", port},
      {"LISTEN_ADDR", listenAddr},
      {"BASE_URL", baseURL},
      {"DATABASE_URL", databaseURL},
      {"JWT_SECRET", jwtSecret},
      {"STORAGE_TYPE", storageType},
      {"STORAGE_BASE_PATH", storagePath},
  };
  // Runs before anything on disk is touched. The message names the key and not the value, which
  // may be the database URL or the secret.
  for (const auto& [key, value] : values) {
    if (has_control(value)) {
      return errorf("write env file: the value of %s contains a line break or another control character", key);
    }
  }
  if (auto st = mkdirAll(platform::fs::dir_of(path)); !st.ok()) return errorf("create config dir: %w", st.error());

  struct stat old {};
  // Taken before the write, because the atomic replacement puts a new file in place and the former
  // owner and group could no longer be read. A path that does not exist yet simply leaves
  // `existed` false.
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return errorf("write env file: %s is not a regular file", path);

  const std::string content =
      envFileContent(port, listenAddr, baseURL, databaseURL, jwtSecret, storageType, storagePath);
  // Mode 0640 lets the group read the file and gives others no access, as it holds the database
  // URL and the signing secret.
  if (auto st = platform::fs::write_file_atomic(path, content, 0640); !st.ok()) {
    return errorf("write env file: %w", st.error());
  }
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // The replacement belongs to whoever wrote it; give it back the owner
    // and group the file had, so the service keeps its read access.
    if (::chown(path.c_str(), old.st_uid, old.st_gid) != 0) {
      // The new content is already in place here, but the call still fails, so RunCLI does not go
      // on to set the completion mark.
      return errorf("write env file: %w", os_error("chown", path, errno));
    }
  }
  return Status();
}

// Two UUID texts of 36 characters each make 72, all hex digits and dashes, so the result passes
// the control character check in WriteEnvFile. If either UUID cannot be made, that error is
// returned.
Result<std::string> newJWTSecret() {
  PLM_ASSIGN_OR_RETURN(platform::id::UUID a, platform::id::UUID::random());
  PLM_ASSIGN_OR_RETURN(platform::id::UUID b, platform::id::UUID::random());
  return a.str() + b.str();
}

// Changes the owner of the path itself, not of anything beneath it. Nothing is returned: an
// unknown user or a failed chown leaves the ownership as it was, and the caller cannot tell.
void chownDirToService(const std::string& path, const std::string& userName) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, and 16384 bytes are used then. The size is
  // only a suggestion, hence the loop below, which doubles the buffer for as long as the entry
  // does not fit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    // getpwnam_r returns 0 with a null result when there is no such user; a nonzero code means the
    // lookup itself failed.
    const std::string why = rc == 0 ? strf("user: unknown user %s", userName)
                                    : strf("user: lookup %s: %s", userName, platform::base::errno_text(rc));
    log::printf("[setup] WARNUNG: Benutzer %q nicht gefunden — chown %s uebersprungen: %v", userName, path, why);
    return;
  }
  const uid_t uid = found->pw_uid;
  const gid_t gid = found->pw_gid;
  int res = 0;
  // A chown interrupted by a signal is repeated rather than reported as a failure.
  do {
    res = ::chown(path.c_str(), uid, gid);
  } while (res != 0 && errno == EINTR);
  if (res != 0) {
    const Error err = os_error("chown", path, errno);
    log::printf("[setup] WARNUNG: chown %s %s fehlgeschlagen: %v", path, userName, err);
  }
}

}  // namespace pellomar::setup
