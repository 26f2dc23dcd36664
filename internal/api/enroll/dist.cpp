// Distribution of the agent program: the installer, the program and its
// checksum manifest from the distribution directory, the manifest's
// Ed25519 signature made per request, and the public upgrade key. The token
// routes serve the installer (X-Enroll-Token, checked without consuming
// it); the versioned routes serve upgrading agents (agent key, version pin).
// The console never writes into the distribution directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "embedded/agent_installer.hpp"
#include "internal/api/enroll/enroll_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/upgrade_manifest.hpp"

namespace pellomar::api {

namespace {

namespace fs = std::filesystem;

// The same name is used for serving the manifest and, through readManifest(), for signing it and
// reading its version pin, so all three look at one file.
constexpr std::string_view kManifestName = "SHA256SUMS";
constexpr std::string_view kBinaryType = "application/octet-stream";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// The manifest is a few lines; anything near this is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;

// The distribution directory's manifest, read whole.
Result<std::string> readManifest(const std::string& dir) {
  auto path = agentDistPath(dir, kManifestName);
  if (!path) return Error("invalid artifact path");
  return platform::fs::read_file(*path, kMaxManifestBytes);
}

// A whole answer of `type` that no cache keeps.
void writeNoStore(http::ResponseWriter& w, std::string_view type, std::string_view body) {
  w.set("Content-Type", type);
  // The signature is made from the manifest of the moment. A cached copy could outlive that
  // manifest and no longer match the one being served.
  w.set("Cache-Control", "no-store");
  w.write_header(200);
  (void)w.write(body);
}

}  // namespace

// Joins a name to the directory by text alone and accepts it only if the path relative to the
// directory reads exactly like the name. With /srv/dist, "a/../SHA256SUMS" comes back as
// "SHA256SUMS" and is refused, and an absolute name replaces the base and differs as well.
// "../etc/passwd" does come back unchanged, which is why the leading ".." is tested separately.
std::optional<std::string> agentDistPath(std::string_view dir, std::string_view name) {
  const fs::path base = fs::path(std::string(dir)).lexically_normal();
  const fs::path joined = (base / std::string(name)).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  const std::string relText = rel.generic_string();
  if (relText != name || relText.empty() || relText == "." || relText.rfind("..", 0) == 0) return std::nullopt;
  return joined.string();
}

// Loads the signer on first use and keeps it, under the lock, so that concurrent first requests do
// not each create a key. A failure is not kept: the next call tries again, and a repaired key file
// works without a restart. Callers get a copy and sign outside the lock.
Result<auditchain::Signer> EnrollRoutes::upgradeSignerCreate() {
  std::lock_guard lock(upgradeSignerMu);
  if (upgradeSigner) return *upgradeSigner;
  PLM_ASSIGN_OR_RETURN(auditchain::Signer signer, auditchain::LoadOrCreateSigner(core_.upgradeSigningKeyPath()));
  upgradeSigner = signer;
  return signer;
}

// An Ed25519 public key is 32 bytes, so the text has 64 hex digits.
Result<std::string> EnrollRoutes::upgradePublicKeyHex() {
  PLM_ASSIGN_OR_RETURN(auditchain::Signer signer, upgradeSignerCreate());
  const auditchain::PublicKey pub = signer.Public();
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

// When this returns false the 401 has already been written, and the caller has to return without
// writing anything more. The token stays valid, because an installation fetches several files with
// it before it registers.
bool EnrollRoutes::authorizeAgentDist(http::ResponseWriter& w, http::Request& r) {
  const std::string_view token = r.header("X-Enroll-Token");
  if (token.empty()) {
    writeAgentError(w, 401, "X-Enroll-Token header required");
    return false;
  }
  if (!validateEnrollmentTokenNoConsume(r, token).ok()) {
    writeAgentError(w, 401, "invalid or expired enrollment token");
    return false;
  }
  return true;
}

// Refuses only when the manifest names a version and it differs from the one asked for. With no
// version, directory, readable manifest or tag there is nothing to compare, and the request goes
// on. Tag v1.5.0 matches both "1.5.0" and "v1.5.0", while "1.5.1" gets a 404. As with the token
// check, false means the answer is already written.
bool EnrollRoutes::authorizeAgentUpgradeVersion(http::ResponseWriter& w, http::Request& r) {
  const std::string_view version = platform::text::trim_space(r.path_param("version"));
  const std::string& dir = core_.cfg().AgentDistDir;
  if (version.empty() || dir.empty()) return true;
  auto manifest = readManifest(dir);
  if (!manifest.ok()) return true;  // serving answers with its own error
  const std::string tag = wire::manifestTagVersion(*manifest);
  if (tag.empty()) return true;
  if (wire::normalizeUpgradeVersion(tag) == wire::normalizeUpgradeVersion(version)) return true;
  writeAgentError(w, 404, "upgrade version not found");
  return false;
}

// Answers 503 without a configured directory, 400 for a name that leaves it, 404 for a missing
// file and 500 for one that cannot be read. Otherwise the open file goes to serve_open_file.
void EnrollRoutes::serveAgentDistFile(http::ResponseWriter& w, http::Request& r, std::string_view name,
                                      std::string_view contentType) {
  const std::string& dir = core_.cfg().AgentDistDir;
  if (dir.empty()) return writeAgentError(w, 503, "agent binary distribution not configured");
  auto path = agentDistPath(dir, name);
  if (!path) {
    log::printf("[agent-dist] path traversal guard rejected: dir=%s name=%s", dir, name);
    return writeAgentError(w, 400, "invalid artifact path");
  }
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is a 404. Other causes, such as denied permission, are 500, so they do
    // not look like an absent artifact.
    if (errno == ENOENT) {
      log::printf("[agent-dist] artifact missing: %s", *path);
      return writeAgentError(w, 404, "agent binary not available");
    }
    log::printf("[agent-dist] open %s: %v", *path, std::strerror(errno));
    return writeAgentError(w, 500, "artifact not readable");
  }
  struct stat st {};
  // Size and date are taken from the open descriptor, not the path, so they belong to the file
  // being sent even if the name is given to another file meanwhile. Opening a directory for
  // reading succeeds, hence the separate test for one.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return writeAgentError(w, 500, "artifact not readable");
  }
  const TimePoint modified{std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  // Has to be set before serve_open_file, which sends the headers.
  w.set("Cache-Control", "no-store");
  http::serve_open_file(w, r, fd, static_cast<uint64_t>(st.st_size), modified, contentType);
  ::close(fd);
}

// Signs exactly the bytes the file holds now. After the manifest is replaced, an agent needs both
// files again, since the new signature does not fit the old manifest.
void EnrollRoutes::serveAgentManifestSig(http::ResponseWriter& w, http::Request&) {
  const std::string& dir = core_.cfg().AgentDistDir;
  if (dir.empty()) return writeAgentError(w, 503, "agent binary distribution not configured");
  auto manifest = readManifest(dir);
  // Any read failure, including a file over the size limit, is answered as a 404, and the cause
  // goes to the log.
  if (!manifest.ok()) {
    log::printf("[agent-dist] manifest read: %v", manifest.error());
    return writeAgentError(w, 404, "SHA256SUMS not available");
  }
  auto signer = upgradeSignerCreate();
  if (!signer.ok()) {
    log::printf("[agent-dist] upgrade signing key: %v", signer.error());
    return writeAgentError(w, 503, "upgrade signing key unavailable");
  }
  writeNoStore(w, kBinaryType, signer->SignBytes(*manifest));
}

// Needs neither a token nor the distribution directory, as the script is built into the program.
void EnrollRoutes::handleAgentInstallScript(http::ResponseWriter& w, http::Request&) {
  const auto script = embedded::agent_installer().read("install-agent.sh");
  writeNoStore(w, "text/x-shellscript; charset=utf-8", script.value_or(""));
}

void EnrollRoutes::handleAgentBinaryDownload(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentDist(w, r)) return;
  serveAgentDistFile(w, r, wire::kAgentProgramName, kBinaryType);
}

void EnrollRoutes::handleAgentManifestDownload(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentDist(w, r)) return;
  serveAgentDistFile(w, r, kManifestName, kTextType);
}

void EnrollRoutes::handleAgentManifestSigDownload(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentDist(w, r)) return;
  serveAgentManifestSig(w, r);
}

// Works without a distribution directory, because the key comes from the signing key file. The
// body is 64 hex digits and a newline.
void EnrollRoutes::handleAgentUpgradeKeyDownload(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentDist(w, r)) return;
  auto key = upgradePublicKeyHex();
  if (!key.ok()) {
    log::printf("[agent-upgrade] signing key: %v", key.error());
    return writeAgentError(w, 503, "upgrade signing key unavailable");
  }
  writeNoStore(w, kTextType, *key + "\n");
}

// The version in the path only decides whether to answer. The file sent is the one in the
// directory.
void EnrollRoutes::handleAgentUpgradeBinary(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentUpgradeVersion(w, r)) return;
  serveAgentDistFile(w, r, wire::kAgentProgramName, kBinaryType);
}

void EnrollRoutes::handleAgentUpgradeManifest(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentUpgradeVersion(w, r)) return;
  serveAgentDistFile(w, r, kManifestName, kTextType);
}

void EnrollRoutes::handleAgentUpgradeManifestSig(http::ResponseWriter& w, http::Request& r) {
  if (!authorizeAgentUpgradeVersion(w, r)) return;
  serveAgentManifestSig(w, r);
}

}  // namespace pellomar::api
