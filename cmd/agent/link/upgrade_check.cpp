/*
 * Carries an offered release from heartbeat answer to installed program, and takes it back when
 * the new program cannot complete a heartbeat. An accepted offer starts a detached thread that
 * downloads, verifies the signature, then the version tag, then the checksum, and last swaps files
 * and exits. State that must outlive the exit sits in files beside the program: the marker hands
 * the failure count from one start to the next, and the rollback record tells the restored program
 * what was given up. startUpgradeMonitorFromMarker has to run before checkUpgradeRevert has an
 * effect, since without a monitor verdicts are dropped. upgradeMu guards preSwapExePath and
 * changes to the record.
 */
#include "cmd/agent/link/upgrade_check.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/wire/agent_files.hpp"
#include "internal/wire/routes.hpp"
#include "internal/wire/upgrade_manifest.hpp"

namespace pellomar::agent::link {

namespace {

// These suffixes are appended to the whole program path, so /opt/a/agent gives /opt/a/agent.prev.
// Staying in the program's own directory keeps each rename within one file system, which rename(2)
// requires.
constexpr std::string_view kPrevSuffix = ".prev";
constexpr std::string_view kMarkerSuffix = ".upgrade-marker";
constexpr std::string_view kRolledBackSuffix = ".rolled-back";
// 1 << 20 is 1048576 bytes. The signature check, the tag check and the checksum lookup each read
// the manifest again under this same limit.
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr size_t kMaxMarkerBytes = 64 << 10;
// Used when the configured limit is zero or negative. The four hours apply to the program
// download, while the thirty seconds below apply to the manifest and its signature.
constexpr Duration kDefaultDownloadTimeout = base::kHour * 4;
constexpr Duration kDefaultAPITimeout = base::seconds(30);

// Reads errno at the moment of the call, so it has to run before another library or system call
// can overwrite the reason.
std::string errnoText() { return std::strerror(errno); }

// rename(2) with the error text "<what>: rename a b: <reason>".
Status renameFile(const std::string& from, const std::string& to, std::string_view what) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errorf("%s: %w", what, Error(base::strf("rename %s %s: %s", from, to, errnoText())));
  }
  return Status();
}

Status chmodFile(const std::string& path, std::string_view what) {
  if (::chmod(path.c_str(), 0755) != 0) return errorf("%s: %w", what, Error("chmod " + path + ": " + errnoText()));
  return Status();
}

std::string ownVersion() { return buildinfo::version(); }

// Derived from the current program path, so it has the same dependence on timing as
// upgradeExePath: a rename of the running file changes the answer when programPath is not set.
Result<std::string> rolledBackPath(const AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string exe, upgradeExePath(a));
  return exe + std::string(kRolledBackSuffix);
}

// The revert a monitor runs at its threshold; the caller holds the
// monitor's mutex.
void revertNow(AgentClient& a, upgradeMonitor& m) {
  // Taken before the revert: once the kept file is renamed over the running
  // program, the process's own path names the replaced (deleted) file.
  auto marker = upgradeMarkerPath(a);
  // Written first, so that no crash leaves the old program without it:
  // else the console offers the release again and the old program takes it.
  bool noted = false;
  // A marker without a target version still leads to a revert, but then there is no release to
  // record.
  if (!m.targetVersion.empty()) {
    std::lock_guard lock(a.upgradeMu);
    if (Status st = writeRolledBack(a, {.version = m.targetVersion}); !st.ok()) {
      log::printf("fleet-upgrade: could not note the rolled-back release %s: %v", m.targetVersion, st.error());
    } else {
      noted = true;
    }
  }
  // On failure this process keeps running the new program, so a record written above would
  // describe a rollback that did not take place. It is removed again only if this call wrote it.
  // The marker stays, with the count last stored in it, so a later start can reach the threshold
  // and try again.
  if (Status st = revertBinary(a, m.prevBinaryPath); !st.ok()) {
    log::printf("fleet-upgrade: revert failed: %v", st.error());
    if (auto path = rolledBackPath(a); noted && path.ok()) ::unlink(path->c_str());
    return;
  }
  // Removed before the exit, because the restored program would otherwise find the marker, start a
  // monitor over itself and count its own start as a failure.
  if (marker.ok()) ::unlink(marker->c_str());
  log::line("fleet-upgrade: reverted to previous binary, exiting (systemd will restart)");
  exitAfterUpgrade(a);
}

}  // namespace

// A configured programPath wins. Otherwise the kernel's link is read on each call, and it follows
// the running file: after the swap renames /opt/a/agent to /opt/a/agent.prev, the link names the
// .prev path. Callers that need the original path must take it before renaming.
Result<std::string> upgradeExePath(const AgentClient& a) {
  if (!a.programPath.empty()) return a.programPath;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error("readlink /proc/self/exe: " + errnoText());
  // readlink does not end its result with a null byte, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

void exitAfterUpgrade(AgentClient& a) {
  // The hook may return, which is why callers still have statements after this call.
  if (a.exitProcess) return a.exitProcess(0);
  // _Exit skips the flush of stdio buffers that exit would do, so without this line the last
  // buffered log lines would be lost.
  std::fflush(nullptr);
  // At once: nothing else is stopped or waited for.
  std::_Exit(0);
}

// ---- offers ----

void checkUpgradeFromHeartbeat(AgentClient& a, const heartbeatResponse& resp) {
  if (!resp.upgrade) return;
  // A cheap early return that saves the file reads below. It claims nothing; the exchange further
  // down decides which caller starts the upgrade.
  if (a.upgradeInProgress.load()) return;
  const std::string target = resp.upgrade->target_version;
  if (target.empty()) return log::line("fleet-upgrade: received empty target_version, ignoring");
  // "v1.3.3" is the release this agent runs as "1.3.3": taking it would
  // reinstall the same program at every heartbeat.
  if (wire::normalizeUpgradeVersion(target) == wire::normalizeUpgradeVersion(ownVersion())) return;
  // Read once and kept, because the same answer decides both whether to refuse this offer and
  // whether to delete the record later. An unreadable record counts as none.
  const std::optional<rolledBackRelease> rolledBack = readRolledBack(a);
  if (rolledBack && wire::normalizeUpgradeVersion(target) == wire::normalizeUpgradeVersion(rolledBack->version)) {
    return log::printf("fleet-upgrade: %s was rolled back on this host, ignoring it until another version is offered",
                       target);
  }
  // The shared_ptr copy keeps the monitor alive while its mutex is held. Replacing the program
  // during the watch would rename the unconfirmed program over the kept .prev file, and the known
  // working one would be gone.
  if (auto m = a.upgradeMonitor) {
    std::lock_guard lock(m->mu);
    if (m->active) return log::printf("fleet-upgrade: post-swap monitor active, ignoring upgrade to %s", target);
  }
  // Covers a marker with no active monitor, for example when a revert was tried and failed: the
  // monitor is then inactive but the marker remains.
  if (upgradeMarkerActive(a)) {
    return log::printf("fleet-upgrade: upgrade marker active (fresh swap), ignoring upgrade to %s", target);
  }
  if (a.upgradeKey.empty()) {
    return log::printf("fleet-upgrade: no PELLOMAR_UPGRADE_KEY configured, ignoring upgrade to %s", target);
  }
  // Tests and sets in one step, so of two heartbeats that both passed the earlier load, one sees
  // false and goes on while the other sees true and returns. It comes after all refusals, so none
  // of them has to clear the flag.
  if (a.upgradeInProgress.exchange(true)) return;
  if (rolledBack) {
    // Another release is offered: the one rolled back may come again later.
    std::lock_guard lock(a.upgradeMu);
    if (auto path = rolledBackPath(a); path.ok()) ::unlink(path->c_str());
  }
  const std::string channel = resp.upgrade->channel;
  // The strings are copied because the heartbeat answer may be gone before the thread runs. The
  // client is captured by reference and the thread is detached, so the client must outlive the
  // upgrade.
  std::thread([&a, target, channel] {
    (void)runUpgrade(a, target, channel);
    // Reached when runUpgrade returns instead of ending the process, so a failed attempt can be
    // retried at a later offer.
    a.upgradeInProgress.store(false);
  }).detach();
}

// Each check returns before the installed program is touched; up to the marker write, a failure
// leaves just the temporary directory to clean up. The status is for direct callers, as the
// background thread discards it and relies on the log lines.
Status runUpgrade(AgentClient& a, const std::string& targetVersion, const std::string& channel) {
  log::printf("fleet-upgrade: starting upgrade to %s (channel=%s)", targetVersion, channel);
  auto fail = [](const char* format, const Error& e) {
    log::printf(format, e);
    return e;
  };
  // The version becomes part of a request path.
  if (!wire::isSafeUpgradeVersion(targetVersion)) {
    Error e = errorf("fleet-upgrade: invalid target_version %q", targetVersion);
    log::printf("%s", e.message());
    return e;
  }
  auto dl = downloadUpgradeArtifacts(a, targetVersion, upgradeArch);
  if (!dl.ok()) return fail("fleet-upgrade: download failed: %v", dl.error());
  // Removes the download directory on each return from here on. Failures inside
  // downloadUpgradeArtifacts are cleaned up there, since no directory name reaches this function
  // then.
  struct removeDir {
    std::string dir;
    ~removeDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dl->dir};

  auto key = parseEd25519PublicKey(a.upgradeKey);
  if (!key.ok()) return fail("fleet-upgrade: invalid PELLOMAR_UPGRADE_KEY: %v", key.error());
  // Must come before the manifest is used: both the tag and the program's digest are taken from
  // it, and they mean something only once the signature over those bytes has verified.
  if (Status st = verifySHA256SUMSSignature(*key, dl->sha256sumsPath, dl->sigPath); !st.ok()) {
    return fail("fleet-upgrade: signature verification failed: %v", st.error());
  }
  // The console serves one program whatever the path says; only the signed
  // pin says which release it is.
  auto sums = platform::fs::read_file(dl->sha256sumsPath, kMaxManifestBytes);
  if (!sums.ok()) return fail("fleet-upgrade: signature verification failed: %v", sums.error());
  const std::string tag = wire::manifestTagVersion(*sums);
  // Normalising both sides lets a "v1.3.3" tag match an offered "1.3.3". A manifest with no tag is
  // refused outright, so an older release with a valid signature cannot pass under the offered
  // number unnoticed.
  if (tag.empty() || wire::normalizeUpgradeVersion(tag) != wire::normalizeUpgradeVersion(targetVersion)) {
    Error e = errorf("fleet-upgrade: manifest tag %q does not match offered version %q", tag, targetVersion);
    log::printf("%s", e.message());
    return e;
  }
  if (Status st = verifyBinaryChecksum(dl->binaryPath, dl->sha256sumsPath, "pellomar-agent", "linux", upgradeArch);
      !st.ok()) {
    return fail("fleet-upgrade: checksum verification failed: %v", st.error());
  }

  auto exe = upgradeExePath(a);
  if (!exe.ok()) return fail("fleet-upgrade: binary swap failed: %v", exe.error());
  // No backup is cut by the exit: running ones finish, new ones wait.
  std::unique_lock backups(a.backupExclusive);
  // The marker goes first, so a crash right after the swap still finds it.
  if (Status st = writeUpgradeMarker(a, *exe + std::string(kPrevSuffix), targetVersion, 0); !st.ok()) {
    return fail("fleet-upgrade: write upgrade marker failed: %v", st.error());
  }
  auto prev = swapToNewBinary(a, dl->binaryPath);
  if (!prev.ok()) {
    // The old program remains in use, and a marker left behind would make it ignore further offers
    // and watch itself at its next start.
    removeUpgradeMarker(a);
    return fail("fleet-upgrade: binary swap failed: %v", prev.error());
  }
  {
    // Done by hand because _Exit runs no destructors. Clearing the name leaves the guard nothing
    // to delete if the exit hook returns.
    std::error_code ec;
    std::filesystem::remove_all(cleanup.dir, ec);
    cleanup.dir.clear();
  }
  log::printf("fleet-upgrade: swap complete, exiting — systemd will restart with %s", targetVersion);
  exitAfterUpgrade(a);
  return Status();
}

// ---- download ----

Status upgradeHTTPGet(AgentClient& a, const std::string& path, const std::string& destination, Duration timeLimit) {
  PLM_ASSIGN_OR_RETURN(agentRequest req, newRequest(a, timeLimit, "GET", a.cfg.ServerURL + path));
  setAgentHeaders(a, req.http);
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error("open " + destination + ": " + errnoText());
  platform::io::FdWriter out(fd, destination, platform::io::FdMode::kOwn);
  auto resp = a.client->send_to(req.ctx, req.http, out);
  req.cancel();
  // Closed before the result is examined, but its status is returned last: a transport error or a
  // status other than 200 explains more than a close error. A close error still fails the
  // download, since written data may have been lost.
  Status closed = out.close();
  PLM_TRY(resp);
  if (resp->status != 200) return errorf("HTTP %d from %s", resp->status, path);
  return closed;
}

Result<upgradeDownload> downloadUpgradeArtifacts(AgentClient& a, const std::string& version, std::string_view arch) {
  auto exe = upgradeExePath(a);
  if (!exe.ok()) return errorf("resolve executable path: %w", exe.error());
  // The directory is made beside the program so that the later rename of the new program into
  // place stays on one file system; across two, rename(2) fails. mkdtemp replaces the XXXXXX in
  // this string, so tmpl holds the real name afterwards.
  std::string tmpl = platform::fs::dir_of(*exe) + "/pellomar-upgrade-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return errorf("create temp dir: %w", Error(tmpl + ": " + errnoText()));
  upgradeDownload d{.dir = tmpl,
                    .binaryPath = tmpl + "/pellomar-agent_linux_" + std::string(arch),
                    .sha256sumsPath = tmpl + "/SHA256SUMS",
                    .sigPath = tmpl + "/SHA256SUMS.sig"};
  const Duration longLimit = a.cfg.DownloadTimeout > Duration::zero() ? a.cfg.DownloadTimeout : kDefaultDownloadTimeout;
  const Duration shortLimit = a.cfg.APIRequestTimeout > Duration::zero() ? a.cfg.APIRequestTimeout : kDefaultAPITimeout;
  const std::pair<std::string, std::pair<std::string, Duration>> gets[] = {
      {wire::agentPath(wire::kAgentUpgradeBinaryPattern, {version}), {d.binaryPath, longLimit}},
      {wire::agentPath(wire::kAgentUpgradeManifestPattern, {version}), {d.sha256sumsPath, shortLimit}},
      {wire::agentPath(wire::kAgentUpgradeManifestSigPattern, {version}), {d.sigPath, shortLimit}},
  };
  // Fetched one after another, and the first failure removes the whole directory, so a caller
  // receives either all three files or none.
  for (const auto& [path, target] : gets) {
    if (Status st = upgradeHTTPGet(a, path, target.first, target.second); !st.ok()) {
      std::error_code ec;
      std::filesystem::remove_all(d.dir, ec);
      return errorf("download %s: %w", path, st.error());
    }
  }
  return d;
}

// ---- verification ----

Result<std::string> parseEd25519PublicKey(std::string_view hex) {
  auto raw = platform::text::hex_decode(hex);
  if (!raw.ok()) return errorf("hex decode: %w", raw.error());
  // 64 hex digits decode to the 32 raw bytes of an Ed25519 public key; 62 digits give 31 and are
  // refused here instead of failing later as a bad signature.
  if (raw->size() != 32) return errorf("key length %d, expected %d", raw->size(), 32);
  return *raw;
}

Status verifySHA256SUMSSignature(const std::string& key, const std::string& sumsPath, const std::string& sigPath) {
  auto sums = platform::fs::read_file(sumsPath, kMaxManifestBytes);
  if (!sums.ok()) return errorf("read SHA256SUMS: %w", sums.error());
  auto sig = platform::fs::read_file(sigPath, 4096);
  if (!sig.ok()) return errorf("read signature: %w", sig.error());
  bool valid = false;
  // The signature file must hold the 64 raw bytes and nothing else. A trailing newline makes 65,
  // and a hex or base64 form is longer still; both end as an invalid signature.
  if (sig->size() == 64 && key.size() == 32) {
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument is null and the whole manifest is
    // passed in one call. The && chain stops at the first failure, including a null key or
    // context, and both free calls accept null.
    valid = pub != nullptr && md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pub) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(sums->data()), sums->size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pub);
  }
  if (!valid) return Error("ed25519 signature invalid");
  return Status();
}

Result<std::string> parseChecksumForFile(const std::string& sumsPath, std::string_view name, std::string_view os,
                                         std::string_view arch) {
  auto sums = platform::fs::read_file(sumsPath, kMaxManifestBytes);
  if (!sums.ok()) return errorf("read SHA256SUMS: %w", sums.error());
  // For the agent this yields pellomar-agent_linux_amd64. A manifest without an entry for that
  // name is an error, so a program that is not listed cannot be installed.
  const std::string wanted = std::string(name) + "_" + std::string(os) + "_" + std::string(arch);
  auto digest = wire::manifestDigestFor(*sums, wanted);
  if (!digest) return errorf("no checksum entry for %s in SHA256SUMS", wanted);
  return *digest;
}

Status verifyBinaryChecksum(const std::string& binaryPath, const std::string& sumsPath, std::string_view name,
                            std::string_view os, std::string_view arch) {
  // The expected digest is looked up first, so a missing entry fails before the large file is
  // opened.
  PLM_ASSIGN_OR_RETURN(std::string expected, parseChecksumForFile(sumsPath, name, os, arch));
  const int fd = ::open(binaryPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open binary: %w", Error(binaryPath + ": " + errnoText()));
  platform::io::FdReader in(fd, binaryPath, platform::io::FdMode::kOwn);
  platform::crypto::Sha256 h;
  // A 65536-byte buffer is reused for each read, so memory use does not grow with the program. A
  // read of 0 bytes marks the end of the file.
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n.ok()) return errorf("hash binary: %w", n.error());
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
  }
  const std::string actual = platform::crypto::digest_hex(h.finish());
  // Compares the hex text as it stands, so a difference in letter case alone counts as a mismatch.
  if (actual != expected) return errorf("checksum mismatch: expected %s, got %s", expected, actual);
  return Status();
}

// ---- swap and revert ----

Result<std::string> swapToNewBinary(AgentClient& a, const std::string& newPath) {
  PLM_ASSIGN_OR_RETURN(std::string exe, upgradeExePath(a));
  {
    std::lock_guard lock(a.upgradeMu);
    // Stored before the first rename, because afterwards /proc/self/exe names the .prev file. A
    // marker written later in this process would otherwise land at agent.prev.upgrade-marker,
    // where the next start does not look.
    a.preSwapExePath = exe;
  }
  const std::string prev = exe + std::string(kPrevSuffix);
  // Replaces a .prev file left by an earlier upgrade, so one previous program is kept. The running
  // process is unaffected, as it holds the file and not its name.
  PLM_TRY(renameFile(exe, prev, "backup current binary"));
  // A failed install step puts the kept program back, so the program path
  // never stays empty.
  if (Status st = renameFile(newPath, exe, "install new binary"); !st.ok()) {
    (void)::rename(prev.c_str(), exe.c_str());
    return st.error();
  }
  // The download was created with mode 0666 less the umask, so it has no execute bit and could not
  // be started without this. On failure the kept program is renamed over the new one.
  if (Status st = chmodFile(exe, "chmod new binary"); !st.ok()) {
    (void)::rename(prev.c_str(), exe.c_str());
    return st.error();
  }
  (void)platform::fs::fsync_dir(platform::fs::dir_of(exe));
  return prev;
}

Status revertBinary(AgentClient& a, const std::string& prevPath) {
  if (prevPath.empty()) return Error("no previous binary path for revert");
  struct stat st {};
  // Only a missing file is reported here; after other stat errors the rename below is tried and
  // gives its own reason.
  if (::stat(prevPath.c_str(), &st) != 0 && errno == ENOENT) return errorf("no previous binary at %s", prevPath);
  PLM_ASSIGN_OR_RETURN(std::string exe, upgradeExePath(a));
  // Moves the kept file instead of copying it, so a second revert finds nothing at prevPath. The
  // program path was resolved just before, since this rename unlinks the running file and changes
  // what /proc/self/exe reads.
  PLM_TRY(renameFile(prevPath, exe, "restore previous binary"));
  PLM_TRY(chmodFile(exe, "chmod reverted binary"));
  (void)platform::fs::fsync_dir(platform::fs::dir_of(exe));
  return Status();
}

// ---- marker ----

Result<std::string> upgradeMarkerPath(const AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string exe, upgradeExePath(a));
  return exe + std::string(kMarkerSuffix);
}

Status writeUpgradeMarker(AgentClient& a, const std::string& prevPath, const std::string& targetVersion, int failures) {
  std::string base;
  {
    std::lock_guard lock(a.upgradeMu);
    // Prefers the path stored by swapToNewBinary, which stays right after the running file has
    // been renamed. It is empty before the first swap in this process, and then the current path
    // is used. The lock covers just this copy, not the file write.
    base = a.preSwapExePath;
  }
  if (base.empty()) {
    PLM_ASSIGN_OR_RETURN(base, upgradeExePath(a));
  }
  return platform::fs::write_file_atomic(
      base + std::string(kMarkerSuffix),
      wire::encodeUpgradeMarker({.prev_path = prevPath, .target_version = targetVersion, .failures = failures}), 0600);
}

Result<upgradeMarker> readUpgradeMarker(const AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string path, upgradeMarkerPath(a));
  PLM_ASSIGN_OR_RETURN(std::string text, platform::fs::read_file(path, kMaxMarkerBytes));
  return wire::decodeUpgradeMarker(text);
}

void removeUpgradeMarker(const AgentClient& a) {
  auto path = upgradeMarkerPath(a);
  if (path.ok()) ::unlink(path->c_str());
}

// Tests for existence alone and does not parse the content, so even a marker that cannot be
// decoded holds back new offers.
bool upgradeMarkerActive(const AgentClient& a) {
  auto path = upgradeMarkerPath(a);
  struct stat st {};
  return path.ok() && ::lstat(path->c_str(), &st) == 0;
}

// Reads the marker back and replaces the count, keeping the .prev path and target. A failure is
// logged and not returned: the monitor's count in memory still advances, but a restart would
// resume from the older number.
void persistUpgradeFailures(AgentClient& a, int n) {
  auto m = readUpgradeMarker(a);
  if (!m.ok()) return log::printf("fleet-upgrade: could not persist failure count (marker unreadable): %v", m.error());
  if (Status st = writeUpgradeMarker(a, m->prev_path, m->target_version, n); !st.ok()) {
    log::printf("fleet-upgrade: persist failure count failed: %v", st.error());
  }
}

// ---- the rollback record ----

std::optional<rolledBackRelease> readRolledBack(const AgentClient& a) {
  auto path = rolledBackPath(a);
  if (!path.ok()) return std::nullopt;
  auto text = platform::fs::read_file(*path, kMaxMarkerBytes);
  if (!text.ok()) return std::nullopt;
  auto r = wire::decodeRolledBackRelease(*text);
  if (!r.ok()) return std::nullopt;
  return *std::move(r);
}

// Takes no lock itself. revertNow and rollbackReported hold upgradeMu around the call, and a new
// caller should do the same.
Status writeRolledBack(const AgentClient& a, const rolledBackRelease& r) {
  PLM_ASSIGN_OR_RETURN(std::string path, rolledBackPath(a));
  return platform::fs::write_file_atomic(path, wire::encodeRolledBackRelease(r), 0600);
}

std::string rollbackToReport(const AgentClient& a) {
  const std::optional<rolledBackRelease> r = readRolledBack(a);
  if (!r || r->reported) return "";
  // A record of the release this program is would be one of a revert that
  // did not happen.
  if (wire::normalizeUpgradeVersion(r->version) == wire::normalizeUpgradeVersion(ownVersion())) return "";
  // Returned exactly as stored, not normalised, because rollbackReported compares the text for
  // equality.
  return r->version;
}

void rollbackReported(AgentClient& a, const std::string& version) {
  std::lock_guard lock(a.upgradeMu);
  std::optional<rolledBackRelease> r = readRolledBack(a);
  // The record may have changed between sending the heartbeat and its acceptance. Matching the
  // version keeps an answer about one release from marking another as reported.
  if (!r || r->reported || r->version != version) return;
  r->reported = true;
  // Not written: the next heartbeat reports it again, and the console
  // records it once more; an active halt stays as it is.
  if (Status st = writeRolledBack(a, *r); !st.ok()) {
    log::printf("fleet-upgrade: could not note that the rollback from %s was reported: %v", version, st.error());
  }
}

// ---- the monitor ----

void startUpgradeMonitorFromMarker(AgentClient& a) {
  auto marker = readUpgradeMarker(a);
  // No marker is the normal case and leaves upgradeMonitor unset, which turns later verdicts into
  // no-ops. An undecodable marker ends the same way.
  if (!marker.ok()) return;
  log::printf("fleet-upgrade: upgrade marker found (target=%s, failures=%d), starting health monitor",
              marker->target_version, marker->failures);
  auto m = std::make_shared<upgradeMonitor>();
  m->prevBinaryPath = marker->prev_path;
  m->targetVersion = marker->target_version;
  // This start counts as a failure until a heartbeat succeeds, so a
  // program that never gets that far is reverted all the same.
  m->consecutiveFails = marker->failures + 1;
  a.upgradeMonitor = m;
  std::lock_guard lock(m->mu);
  // With the threshold at 3 and a stored count of 0, the first start stores 1, the second stores
  // 2, and the third reaches 3 and reverts. The count is written before any heartbeat, so a crash
  // right after this still leaves it for the next start.
  if (m->consecutiveFails < m->revertThreshold) {
    m->active = true;
    persistUpgradeFailures(a, m->consecutiveFails);
    return;
  }
  log::printf("fleet-upgrade: %d starts without a successful heartbeat after swap, reverting", m->consecutiveFails);
  // active is still false and the 3 is not stored. If the revert fails, this process ignores
  // further verdicts, and the next start reads 2, reaches 3 and tries again.
  revertNow(a, *m);
}

void checkUpgradeRevert(AgentClient& a, bool success) {
  const std::shared_ptr<upgradeMonitor> m = a.upgradeMonitor;
  if (!m) return;
  std::lock_guard lock(m->mu);
  if (!m->active) return;
  // One success ends the watch for good: with the marker gone and active false, later failures no
  // longer lead to a revert.
  if (success) {
    m->active = false;
    removeUpgradeMarker(a);
    return;
  }
  ++m->consecutiveFails;
  // Starts and heartbeats share one count: a first start gives 1, one failed heartbeat stores 2,
  // and a second reaches 3 and reverts.
  if (m->consecutiveFails < m->revertThreshold) return persistUpgradeFailures(a, m->consecutiveFails);
  log::printf("fleet-upgrade: %d consecutive heartbeat failures after swap, reverting", m->consecutiveFails);
  // Cleared first, so that after a failed revert the following heartbeats do not repeat it in this
  // process.
  m->active = false;
  revertNow(a, *m);
}

}  // namespace pellomar::agent::link
