#include "internal/upgrade/upgrade.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/doctor/redact.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/setup/migrations.hpp"

namespace pellomar::upgrade {

namespace fs = std::filesystem;
namespace proc = platform::proc;

std::string dumpFileName(TimePoint now) {
  return "pellomar-enterprise-pre-upgrade-" + platform::text::file_stamp_utc(now) + ".sql";
}

namespace {

// A key/value value as libpq reads it: bare when plain, quoted otherwise.
std::string kv_value(const std::string& v) {
  bool plain = !v.empty();
  for (char c : v) plain = plain && !std::isspace(static_cast<unsigned char>(c)) && c != '\'' && c != '\\';
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

Result<DumpConnection> splitDSN(const std::string& dsn) {
  auto parsed = boost::urls::parse_uri(dsn);
  if (parsed) {
    const std::string scheme = platform::text::ascii_lower(parsed->scheme());
    if (scheme == "postgres" || scheme == "postgresql") {
      boost::urls::url u(*parsed);
      DumpConnection out;
      if (u.has_password()) {
        out.password = u.password();
        u.remove_password();
      }
      // A password given as a query parameter would land in pg_dump's
      // argument list, visible to every user of the host: move it to the
      // environment as well.
      auto params = u.params();
      for (auto it = params.begin(); it != params.end();) {
        if ((*it).key == "password") {
          if (out.password.empty()) out.password = (*it).value;
          it = params.erase(it);
        } else {
          ++it;
        }
      }
      out.text = std::string(u.buffer());
      return out;
    }
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? std::string(err) : std::string("out of memory");
    if (err) PQfreemem(err);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return errorf("parse database URL: %w", Error(msg));
  }
  std::string host, port, user, dbname;
  DumpConnection out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    const std::string val = o->val;
    if (key == "host" || key == "hostaddr") {
      if (key == "host" || host.empty()) host = val;
    } else if (key == "port") {
      port = val;
    } else if (key == "user") {
      user = val;
    } else if (key == "dbname") {
      dbname = val;
    } else if (key == "password") {
      out.password = val;
    } else if (o->envvar != nullptr && *o->envvar != '\0') {
      // Transport security and the other settings reach pg_dump the way
      // libpq reads them, so the dump runs with the console's settings.
      out.env.push_back(std::string(o->envvar) + "=" + val);
    }
  }
  PQconninfoFree(opts);
  // The defaults a connection would use for what the string leaves out.
  if (host.empty()) host = env_or("PGHOST", "localhost");
  if (port.empty()) port = env_or("PGPORT", "5432");
  if (user.empty()) {
    user = env_or("PGUSER", "");
    if (user.empty()) {
      const char* login = ::getlogin();
      user = login ? login : env_or("USER", "postgres");
    }
  }
  if (dbname.empty()) dbname = env_or("PGDATABASE", user);
  std::string text = "host=" + kv_value(host);
  if (port != "0") text += " port=" + kv_value(port);
  text += " user=" + kv_value(user);
  text += " dbname=" + kv_value(dbname);
  out.text = std::move(text);
  return out;
}

std::vector<std::string> dumpEnvironment(std::vector<std::string> env, const DumpConnection& conn) {
  if (!conn.password.empty()) env = proc::env_with(std::move(env), "PGPASSWORD", conn.password);
  for (const auto& e : conn.env) {
    const auto eq = e.find('=');
    env = proc::env_with(std::move(env), e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

Status prepareDumpDir(const std::string& dumpDir) {
  struct stat st {};
  if (::lstat(dumpDir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errorf("dump directory %s: %w", dumpDir, Error(std::strerror(errno)));
    // Only what is created here gets the console's mode; a directory the
    // operator made keeps the mode the operator gave it.
    const fs::path dir(dumpDir);
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return errorf("create dump directory %s: %w", dumpDir, Error(ec.message()));
    if (::mkdir(dumpDir.c_str(), 0750) != 0 && errno != EEXIST) {
      return errorf("create dump directory %s: %w", dumpDir, Error(std::strerror(errno)));
    }
    if (::lstat(dumpDir.c_str(), &st) != 0) {
      return errorf("dump directory %s: %w", dumpDir, Error(std::strerror(errno)));
    }
  }
  if (!S_ISDIR(st.st_mode)) return errorf("dump directory %s is not a directory", dumpDir);
  // The dump holds the whole console database. Where other users may write
  // and nothing stops them from replacing entries, the file could be swapped
  // or read before the upgrade ends.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return errorf(
        "dump directory %s is writable by other users and has no sticky bit; use a directory only the console's "
        "user can write to",
        dumpDir);
  }
  return Status();
}

Result<std::string> DumpDatabase(const Context& ctx, const std::string& dsn, const std::string& dumpDir) {
  const std::string path = (fs::path(dumpDir) / dumpFileName(real_clock().now())).string();
  PLM_ASSIGN_OR_RETURN(DumpConnection conn, splitDSN(dsn));
  // Made here, readable by the console's user only, before pg_dump writes
  // into it: pg_dump would create it with the umask's mode, and O_EXCL
  // refuses a name someone else put in the directory first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("create dump file %s: %w", path, Error(std::strerror(errno)));
  ::close(fd);
  proc::Command cmd;
  cmd.argv = {"pg_dump", "--format=plain", "--no-owner", "--no-privileges", "--file=" + path, "--dbname=" + conn.text};
  if (!conn.password.empty() || !conn.env.empty()) cmd.env = dumpEnvironment(proc::environ_copy(), conn);
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Inherit;
  if (auto st = proc::run(ctx, cmd); !st.ok()) {
    ::unlink(path.c_str());
    return errorf("pg_dump: %w", st.error());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errorf("stat dump file: %w", Error(platform::base::errno_text(errno)));
  if (st.st_size == 0) {
    ::unlink(path.c_str());
    return Error("pg_dump produced empty file");
  }
  log::printf("[upgrade] dump size: %d bytes", static_cast<int64_t>(st.st_size));
  return path;
}

Result<UpgradeResult> Run(const Context& ctx, const std::string& dsn, const std::string& dumpDir) {
  const auto start = std::chrono::steady_clock::now();
  PLM_TRY(prepareDumpDir(dumpDir));
  auto current = setup::CurrentVersion(dsn);
  if (!current.ok()) return errorf("read current version: %w", current.error());
  auto latest = setup::LatestVersion();
  if (!latest.ok()) return errorf("determine target version: %w", latest.error());
  if (current->dirty) {
    return errorf(
        "database schema is in a dirty state at version %d (a migration did not finish); manual intervention "
        "is needed before the upgrade",
        current->version);
  }
  UpgradeResult r;
  r.PreviousVersion = current->version;
  if (current->version == *latest) {
    log::printf("[upgrade] already at latest version %d, nothing to do", *latest);
    r.TargetVersion = *latest;
    r.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    return r;
  }
  log::printf("[upgrade] current version: %d, target: %d", current->version, *latest);
  auto dump = DumpDatabase(ctx, dsn, dumpDir);
  if (!dump.ok()) return errorf("pre-upgrade dump: %w", dump.error());
  log::printf("[upgrade] pre-upgrade dump: %s", *dump);
  log::printf("[upgrade] applying migrations ...");
  if (auto st = setup::RunMigrations(dsn); !st.ok()) {
    return errorf("migration failed (pre-upgrade dump at %s — restore with: psql '%s' < %s): %w", *dump,
                  doctor::redactDSN(dsn), *dump, st.error());
  }
  auto after = setup::CurrentVersion(dsn);
  if (!after.ok()) return errorf("verify post-upgrade version: %w", after.error());
  if (after->dirty) {
    return errorf("migration reported dirty=true at version %d despite no error — manual review required (dump at %s)",
                  after->version, *dump);
  }
  r.DumpPath = *dump;
  r.TargetVersion = after->version;
  r.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return r;
}

}  // namespace pellomar::upgrade
