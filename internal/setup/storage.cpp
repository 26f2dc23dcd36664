/*
 * Tests a storage directory by a real write, read and delete, creates it when needed and registers
 * it in the database. StoragePreflightAs does the path checks, picks the identity and copies the
 * outcome of roundTripMarker into its result, either directly or through round_trip_as on a
 * separate thread. Failed steps travel as text in the outcome, not as an error. EnsureStoragePath
 * and CreateDefaultStorageTarget run no round trip themselves; the latter records a passed
 * preflight, so the check has to come before it.
 */
#include "internal/setup/storage.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::setup {

namespace pg = platform::pg;

namespace {

constexpr size_t kMarkerBytes = 32;

std::string os_text(std::string_view op, std::string_view path, int err) {
  return strf("%s %s: %s", op, path, platform::base::errno_text(err));
}

// Avoids a doubled slash: "/data" and "/data/" both give "/data/x" for the name "x".
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Removes the marker when the round trip ends, however it ends.
class MarkerCleanup {
 public:
  explicit MarkerCleanup(std::string path) : path_(std::move(path)) {}
  // Also runs after the round trip has deleted the marker itself; the unlink then finds nothing
  // and its result is ignored.
  ~MarkerCleanup() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// write may accept only part of the data, so the loop drops what was taken and goes on: if 20 of
// 32 bytes are accepted, the next call offers the remaining 12. An interrupted call is repeated.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(platform::base::errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Account> lookup_account(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  // Both an unknown name and a failed lookup leave found null, so the caller sees the same empty
  // result for either.
  if (found == nullptr) return std::nullopt;
  // The strings found refers to live in buf, which ends with this function, so the account keeps
  // only its own copies.
  Account a;
  a.name = name;
  a.uid = found->pw_uid;
  a.gid = found->pw_gid;
  int n = 16;
  a.groups.resize(static_cast<size_t>(n));
  // When the array is too small, getgrouplist returns a negative value and stores the needed count
  // in n. With 20 groups the first call fails with n = 20, the array grows to 21 and the second
  // call sets n to 20, to which the list is then cut.
  while (::getgrouplist(name.c_str(), a.gid, a.groups.data(), &n) < 0) {
    a.groups.resize(static_cast<size_t>(n) + 1);
    n = static_cast<int>(a.groups.size());
  }
  a.groups.resize(static_cast<size_t>(n));
  return a;
}

// The round trip on a thread that takes on the account's identity. Linux
// keeps credentials per thread; the raw system calls (unlike the C
// library's wrappers, which change every thread of the process) switch only
// this one, which ends with the check.
RoundTripOutcome round_trip_as(const std::string& directory, const Account& account) {
  RoundTripOutcome out;
  std::thread worker([&] {
    // The order matters: groups and group id must change while the thread is still root, because
    // giving up user id 0 takes away the right to change them. Setting real, effective and saved
    // ids together leaves no root id to return to.
    if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
        ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) {
      out.stepError = strf("Round-Trip: Benutzer %s kann nicht angenommen werden: %s", account.name,
                           platform::base::errno_text(errno));
      return;
    }
    out = roundTripMarker(directory);
  });
  // The worker writes out by reference, so it must be joined before out is read or goes out of
  // scope.
  worker.join();
  if (!out.passed) out.stepError = strf("%s (geprüft als Benutzer %s)", out.stepError, account.name);
  return out;
}

}  // namespace

std::string errorList(const std::vector<std::string>& errors) {
  std::string s = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s.append(errors[i]);
  }
  s.push_back(']');
  return s;
}

RoundTripOutcome roundTripMarker(const std::string& directory) {
  RoundTripOutcome r;
  auto content = platform::crypto::random_bytes(kMarkerBytes);
  if (!content.ok()) {
    r.stepError = strf("Round-Trip: Zufallsinhalt erzeugen fehlgeschlagen: %v", content.error());
    return r;
  }
  const std::string hash = platform::crypto::sha256_hex(*content);

  std::string marker;
  int fd = -1;
  // O_EXCL makes an existing name fail with EEXIST, and only then is another random name tried, up
  // to 16 times. Any other error would recur with a new name, so it ends the loop with errno
  // intact for the message below.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto rnd = platform::crypto::random_bytes(8);
    if (!rnd.ok()) {
      r.stepError = strf("Round-Trip: Zufallsinhalt erzeugen fehlgeschlagen: %v", rnd.error());
      return r;
    }
    uint64_t n = 0;
    std::memcpy(&n, rnd->data(), sizeof n);
    marker = join_path(directory, kMarkerPrefix + std::to_string(n));
    fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    r.stepError = strf("Round-Trip: Marker schreiben fehlgeschlagen (Pfad nicht beschreibbar): %s",
                       os_text("open", marker, errno));
    return r;
  }
  // Set up only once open has created the file, so a file that was already there is never removed.
  MarkerCleanup cleanup(marker);

  if (auto st = write_all(fd, *content); !st.ok()) {
    ::close(fd);
    r.stepError = strf("Round-Trip: Marker-Inhalt schreiben fehlgeschlagen: write %s: %s", marker, st.error());
    return r;
  }
  // Some file systems report a failed write only at close, so the write step counts as done only
  // after this succeeds.
  if (::close(fd) != 0) {
    r.stepError = strf("Round-Trip: Marker schließen fehlgeschlagen: %s", os_text("close", marker, errno));
    return r;
  }
  r.writeOK = true;

  std::string back;
  {
    // The file is opened anew by name, which also proves that the account may read what it wrote.
    const int rfd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd < 0) {
      r.stepError = strf("Round-Trip: Marker zurücklesen fehlgeschlagen: %s", os_text("open", marker, errno));
      return r;
    }
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(rfd);
        r.stepError = strf("Round-Trip: Marker zurücklesen fehlgeschlagen: %s", os_text("read", marker, err));
        return r;
      }
      if (n == 0) break;
      back.append(buf, static_cast<size_t>(n));
      // Checked after each read of at most 256 bytes, so with full reads the loop stops at 4352
      // bytes, the first multiple above 4096.
      if (back.size() > 4096) break;  // far more than was written: a mismatch anyway
    }
    ::close(rfd);
  }
  if (back != *content) {
    r.stepError = "Round-Trip: zurückgelesener Inhalt weicht vom geschriebenen ab";
    return r;
  }
  r.readOK = true;

  if (::unlink(marker.c_str()) != 0) {
    r.stepError = strf("Round-Trip: Marker löschen fehlgeschlagen: %s", os_text("remove", marker, errno));
    return r;
  }
  struct stat st {};
  // Only ENOENT proves the deletion; a stat that succeeds or fails for another reason falls
  // through to the error below.
  if (::stat(marker.c_str(), &st) != 0 && errno == ENOENT) {
    r.deleteOK = true;
    r.size = static_cast<int64_t>(kMarkerBytes);
    r.passed = true;
    r.sha256 = hash;
    return r;
  }
  ::unlink(marker.c_str());
  r.stepError = "Round-Trip: Marker nach Löschen noch vorhanden";
  return r;
}

Result<PreflightResult> StoragePreflight(const std::string& path) { return StoragePreflightAs(path, kServiceUser); }

Result<PreflightResult> StoragePreflightAs(const std::string& path, const std::string& serviceUser) {
  PreflightResult res;
  res.Path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      res.Errors.push_back(strf("Pfad existiert nicht: %s", path));
      return res;
    }
    return errorf("stat %s: %w", path, Error(platform::base::errno_text(err)));
  }
  res.Exists = true;
  if (!S_ISDIR(st.st_mode)) {
    res.Errors.push_back(strf("Pfad ist kein Verzeichnis: %s", path));
    return res;
  }

  std::optional<Account> account;
  // Only root can take on another identity. An account that is missing, or has user id 0 itself,
  // leaves the check with the calling user.
  if (::geteuid() == 0 && !serviceUser.empty()) {
    account = lookup_account(serviceUser);
    if (account && account->uid == 0) account.reset();
  }
  const RoundTripOutcome rt = account ? round_trip_as(path, *account) : roundTripMarker(path);
  // The step flags are copied on failure too, so a result can show how far the trip got, for
  // example written but not read back.
  res.RoundTripWriteOK = rt.writeOK;
  res.RoundTripReadOK = rt.readOK;
  res.RoundTripDeleteOK = rt.deleteOK;
  res.RoundTripSizeBytes = rt.size;
  res.RoundTripStepError = rt.stepError;
  if (rt.passed) {
    res.Writable = true;
    res.RoundTrip = true;
    res.RoundTripSHA256 = rt.sha256;
    struct statfs fs {};
    // f_bavail counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes give
    // 4096000. If statfs fails, FreeBytes stays 0 and the preflight still passes.
    if (::statfs(path.c_str(), &fs) == 0) {
      res.FreeBytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    }
    res.OK = true;
  } else {
    res.Errors.push_back(rt.stepError);
  }
  return res;
}

Status EnsureStoragePath(const std::string& path, const std::string& serviceUser) {
  struct stat st {};
  // Must be asked before mkdirAll, after which the path exists in either case; ownership of a
  // directory that was already there is left alone.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  PLM_TRY(mkdirAll(path));
  if (!existed) chownDirToService(path, serviceUser);
  return Status();
}

Status CreateDefaultStorageTarget(const Context& ctx, pg::Pool& pool, const std::string& path) {
  auto tenant = pool.query_value<std::string>(ctx, "SELECT id FROM tenants ORDER BY created_at LIMIT 1");
  if (!tenant.ok()) return errorf("tenant auflösen: %w", tenant.error());
  platform::json::Writer w;
  w.begin_object();
  w.field("kind", "local");
  w.field("path", path);
  w.end_object();
  if (auto st = w.status(); !st.ok()) return errorf("storage-config kodieren: %w", st.error());
  const std::string config = w.take();
  // The path is stored twice, as a column and inside the JSON config. A conflicting row makes the
  // insert do nothing, which still counts as success because the row count is not examined.
  auto ins = pool.exec_params(ctx,
                              "INSERT INTO storage_targets (tenant_id, kind, path, active, status, config, "
                              "last_preflight_ok, last_preflight_at, preflight_error) "
                              "VALUES ($1, 'local', $2, true, 'preflight_ok', $3::jsonb, true, NOW(), '') "
                              "ON CONFLICT DO NOTHING",
                              *tenant, path, config);
  if (!ins.ok()) return errorf("default storage target anlegen: %w", ins.error());
  return Status();
}

}  // namespace pellomar::setup
