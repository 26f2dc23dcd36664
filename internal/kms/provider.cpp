/*
 * Wraps and unwraps data keys under a master key that lives in a local file, in Vault Transit or
 * in AWS KMS, and looks after the local key file itself. NewProvider turns a provider name into
 * one of three implementations, and callers then use only Wrap and Unwrap. For local keys,
 * KeyPathBelow first reduces an ID to a path relative to the key directory, and the file helpers
 * then open that path segment by segment. The network providers build a JSON request, send it
 * through their own client and take one string out of the answer. Rotation copies the old key to a
 * name carrying its version before replacing it, which is how Unwrap later finds the key for an
 * older version.
 */
#include "internal/kms/provider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/platform/aws/kms.hpp"
#include "internal/platform/aws/sigv4.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/aead.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/io/head_writer.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/net/ip.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::kms {

namespace pcrypto = platform::crypto;
namespace text = platform::text;
namespace aws = platform::aws;

namespace {

// Bounds both the buffered answer and the size handed to the JSON parser: 1 << 20 is 1,048,576
// bytes.
constexpr size_t kMaxAnswer = 1 << 20;
// Counted in bytes of file content: a file of exactly 4096 is still read, one of 4097 is refused.
constexpr size_t kMaxKeyFile = 4096;
constexpr auto kCallTimeout = platform::base::seconds(15);

// ---------------------------------------------------------------------------
// Key files below the key directory

std::vector<std::string> segments(std::string_view path) {
  // Empty and "." segments vanish, so "a//b/./c" gives a, b, c, and an empty path gives an empty
  // list. A ".." is kept as a segment; KeyPathBelow depends on seeing it there to refuse it.
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is inclusive so that the pass after a trailing slash still runs; it finds an empty
  // segment and drops it.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view s = path.substr(i, j - i);
    if (!s.empty() && s != ".") out.emplace_back(s);
    i = j + 1;
  }
  return out;
}

// The result has no leading slash. With parts etc, keys, a, b and from = 2 it is "a/b".
std::string join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Takes the error number as an argument instead of reading errno, since cleanup such as unlinkat
// may overwrite errno before the message is built.
Error sys_error(std::string_view op, std::string_view path, int err) {
  return Error(strf("%s %s: %s", op, path, std::strerror(err)));
}

// A descriptor closed by the destructor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Leaves -1 in the source, so that one descriptor is not closed by two destructors.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Swapping hands the old descriptor to the source object, whose destructor then closes it.
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string full_path(std::string_view keyDir, std::string_view rel) {
  // Trailing slashes go, but a lone "/" stays. The result is used for messages and to name the
  // directory in them; files are opened relative to a directory descriptor.
  std::string p(keyDir);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p + "/" + std::string(rel);
}

// The directory that holds `rel`, reached from the key directory without
// following a symbolic link; `name` receives the last segment.
Result<Fd> open_parent(std::string_view keyDir, std::string_view rel, std::string& name) {
  const std::vector<std::string> parts = segments(rel);
  if (parts.empty()) return Error(strf("leerer pfad unter %s", keyDir));
  // Opened without O_NOFOLLOW, unlike the segments below it: the key directory itself may be a
  // symbolic link.
  Fd dir(::open(std::string(keyDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return sys_error("open", keyDir, errno);
  // Stops one short of the end, because the last segment is the file and is left to the caller.
  // For "a/b/key" it opens a, then b inside a; for "key" it opens nothing and the key directory
  // itself is returned.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return sys_error("open", full_path(keyDir, rel), errno);
    // After the swap, next holds the previous directory and closes it at the end of this pass.
    dir = std::move(next);
  }
  name = parts.back();
  return dir;
}

Result<std::string> read_below(std::string_view keyDir, std::string_view rel) {
  std::string name;
  PLM_ASSIGN_OR_RETURN(Fd dir, open_parent(keyDir, rel, name));
  // Built before the system calls, so that no allocation comes between a failing call and the
  // reading of errno.
  const std::string shown = full_path(keyDir, rel);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
  // below then refuses it. O_NOFOLLOW makes the open fail when the last segment is a symbolic
  // link.
  Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return sys_error("open", shown, errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that will be
  // read.
  if (::fstat(f.fd, &st) != 0) return sys_error("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Error(strf("open %s: not a regular file", shown));
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("read", shown, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The stack buffer holds key text after each read, so it is cleansed on each pass before the
    // size check can return.
    pcrypto::wipe(buf, sizeof buf);
    if (out.size() > kMaxKeyFile) {
      pcrypto::wipe(out);
      return Error(strf("read %s: %v", shown, Error(platform::fs::ErrFileTooLarge)));
    }
  }
  return out;
}

// Writes `data` to a fresh temporary file in `dir` (mode 0600), fsynced;
// returns its name.
Result<std::string> write_temp(int dir, std::string_view shownDir, std::string_view name, std::string_view data) {
  // The random suffix gives each writer its own name, and O_EXCL turns a clash into an error
  // instead of a shared file. The caller must rename, link or remove the returned name.
  PLM_ASSIGN_OR_RETURN(std::string suffix, pcrypto::random_hex(6));
  std::string tmp = "." + std::string(name) + ".tmp-" + suffix;
  Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return sys_error("create", full_path(shownDir, tmp), errno);
  auto fail = [&](std::string_view op) {
    // Saved first because unlinkat may change errno, and the message must name the original
    // failure.
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return sys_error(op, full_path(shownDir, tmp), e);
  };
  // The mode given to openat is filtered by the umask; fchmod sets exactly 0600 whatever the umask
  // is.
  if (::fchmod(f.fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than asked, so off advances by what was written and the loop
    // sends the rest.
    const ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // The content must be on disk before the caller gives the file its final name; otherwise a crash
  // could leave that name on an empty or partial key.
  if (::fsync(f.fd) != 0) return fail("fsync");
  return tmp;
}

// `data` at `rel`: replacing it (temporary file, fsync, rename), or with
// `exclusive` only when nothing is there yet.
Status put_below(std::string_view keyDir, std::string_view rel, std::string_view data, bool exclusive) {
  // The temporary file is created in the target's own directory, so the link or rename stays
  // within one file system and readers see either the old content or the complete new one.
  std::string name;
  PLM_ASSIGN_OR_RETURN(Fd dir, open_parent(keyDir, rel, name));
  const std::string shown = full_path(keyDir, rel);
  const std::string shownDir = platform::fs::dir_of(shown);
  PLM_ASSIGN_OR_RETURN(std::string tmp, write_temp(dir.fd, shownDir, name, data));
  if (exclusive) {
    // A link never replaces: an archive that exists stays as it is.
    const int rc = ::linkat(dir.fd, tmp.c_str(), dir.fd, name.c_str(), 0);
    // Kept before the temporary name is removed, which happens on success too: after a link the
    // file has two names and only the final one should stay.
    const int e = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    if (rc != 0) {
      if (e == EEXIST)
        return Error(strf("create %s: %v", shown, Error(platform::fs::ErrExist)), platform::fs::ErrExist);
      // ErrExist is reported separately above, so callers can tell an existing file from a failing
      // file system.
      return sys_error("link", shown, e);
    }
  } else if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return sys_error("rename", shown, e);
  }
  // Makes the new directory entry durable. An error here is returned although the new name is
  // already in place.
  return platform::fs::fsync_dir(dir.fd, shownDir);
}

// Accepts 64 hex digits, base64 of 32 bytes, or 32 raw bytes, tried in that order after trimming.
// The lengths keep the forms apart: 64 hex digits read as base64 would give 48 bytes, and 32
// characters of base64 give only 24, so such text falls through to the raw case.
Result<SecretBytes> parse_master_key(std::string_view content, std::string_view shown) {
  const std::string_view t = text::trim_ascii_space(content);
  if (t.size() == 64) {
    if (auto h = text::hex_decode(t); h.ok() && h->size() == 32) {
      SecretBytes k = SecretBytes::copy_of(*h);
      pcrypto::wipe(*h);
      return k;
    }
  }
  if (auto b = text::base64_decode(t); b.ok()) {
    if (b->size() == 32) {
      SecretBytes k = SecretBytes::copy_of(*b);
      pcrypto::wipe(*b);
      return k;
    }
    // Text that decodes to some other length may still be key material, so it is cleansed before
    // the raw form is tried.
    pcrypto::wipe(*b);
  }
  if (t.size() == 32) return SecretBytes::copy_of(t);
  return Error(strf("kms: master-key-datei %s: kein gültiger 256-Bit-Schlüssel", shown));
}

// For "master" and 3 this is "master.v3", in the same directory as the key. Rotation, undo and
// LocalFileProvider::keyFile must agree on this form, or archived keys are no longer found.
std::string key_file_of(std::string_view path, int64_t version) { return strf("%s.v%d", path, version); }

// ---------------------------------------------------------------------------
// Network providers

std::unique_ptr<http::Client> make_client(const NetOptions& o) {
  // Both network providers call this with opts_ from their initializer lists, so opts_ has to be
  // declared ahead of client_ in those classes: members are initialized in declaration order.
  http::ClientOptions h;
  h.timeout = kCallTimeout;
  h.guard = o.Transport;
  h.ca_file = o.CAFile;
  return std::make_unique<http::Client>(std::move(h));
}

std::string env(const NetOptions& o, const char* name) {
  // Without an Env function each variable reads as empty, just like one that is not set.
  if (!o.Env) return {};
  return o.Env(name).value_or("");
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Whether the host of an http(s) URL is a loopback address.
bool loopback_host(std::string_view url) {
  std::string host = aws::split_url(url).authority;
  if (!host.empty() && host.front() == '[') {
    // Takes what stands between the brackets: for "[::1]:8200" the closing bracket is at index 4,
    // so three characters from index 1 give "::1".
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  if (host == "localhost") return true;
  auto ip = platform::net::parseIP(host);
  if (!ip) return false;
  if (ip->v4) return ip->b[12] == 127;
  static const auto v6 = *platform::net::parseIP("::1");
  return *ip == v6;
}

Status require_https(std::string_view endpoint) {
  if (starts_with(endpoint, "https://")) return Status();
  if (starts_with(endpoint, "http://") && loopback_host(endpoint)) return Status();
  return Error(strf("kms: endpoint %s muss https verwenden", http::redact_url(endpoint)));
}

bool region_name(std::string_view r) {
  if (r.empty()) return false;
  for (char c : r) {
    // Excluding '.', '/', ':' and '@' keeps the value within a single label of the host name it is
    // inserted into.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The string member `field` of object `obj` (none or null: empty).
Result<std::string> string_member(const nlohmann::json& obj, const char* field) {
  // An answer that is valid JSON but an array or a scalar becomes a type error here, before the
  // member is looked up.
  if (!obj.is_object()) {
    return errorf("%w: antwort ist %s", Error(platform::json::ErrWrongType), platform::json::type_word(obj));
  }
  PLM_ASSIGN_OR_RETURN(auto v, platform::json::get_optional_string(obj, field));
  return v.value_or("");
}

// Cleanses the key material a parsed answer still holds.
void wipe_member(nlohmann::json& obj, const char* field) {
  // get_ref reaches the string inside the tree; get<std::string>() would cleanse only a copy. An
  // absent member or one that is not a string is left alone.
  if (auto it = obj.find(field); it != obj.end() && it->is_string()) pcrypto::wipe(it->get_ref<std::string&>());
}

}  // namespace

// Returns the key's path relative to keyDir, judged by text alone; symbolic links are dealt with
// later, when open_parent walks the path. With keyDir "/etc/keys", both "a/k" and "/etc/keys/a/k"
// give "a/k".
Result<std::string> KeyPathBelow(std::string_view keyDir, std::string_view keyID) {
  const Error outside(strf("key_id muss unterhalb von %s liegen", keyDir));
  if (keyDir.empty() || keyID.empty()) return outside;
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(std::string(keyDir), ec).lexically_normal().string();
  if (ec) return outside;
  const std::vector<std::string> base = segments(dir);
  std::vector<std::string> parts = segments(keyID);
  for (const auto& p : parts) {
    // Refused anywhere in the ID, even in "a/../k", which would stay below the directory.
    if (p == "..") return outside;
  }
  if (keyID.front() == '/') {
    // Comparing whole segments keeps "/etc/keys2/k" from passing as below "/etc/keys". The size
    // test refuses the directory itself, and it also guarantees std::equal enough elements to
    // read.
    if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return outside;
    return join(parts, base.size());
  }
  if (parts.empty()) return outside;
  return join(parts);
}

// Gives the ID under which a key created in newDir can later be found from keyDir. If both are one
// directory the ID is returned as written; otherwise it becomes absolute. With "/etc/keys" and
// "/etc/keys/new", "k1" becomes "/etc/keys/new/k1".
Result<std::string> NewKeyIDBelow(std::string_view keyDir, std::string_view newDir, std::string_view keyID) {
  // Absolute and clean, without a trailing separator, so that two
  // spellings of one directory compare equal.
  const auto clean = [](std::string_view dir) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::string(dir), ec).lexically_normal();
    if (ec || dir.empty()) return std::nullopt;
    // "/etc/keys/" normalizes to a path with an empty file name, and its parent is "/etc/keys".
    // The root also has no file name but must stay as it is.
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
  };
  const auto read = clean(keyDir), fresh = clean(newDir);
  if (!read || !fresh) return Error(strf("key_id muss unterhalb von %s liegen", newDir));
  if (*read == *fresh) {
    // Only the check matters here; the relative path it yields is dropped, so the caller's
    // spelling is kept.
    PLM_TRY(KeyPathBelow(keyDir, keyID));
    return std::string(keyID);
  }
  PLM_ASSIGN_OR_RETURN(std::string rel, KeyPathBelow(newDir, keyID));
  const std::string full = (*fresh / rel).lexically_normal().string();
  // A directory for new keys outside the one keys are read below could
  // never be read.
  PLM_TRY(KeyPathBelow(keyDir, full));
  return full;
}

namespace {

// `path` absolute, with every symbolic link, "." and ".." of its existing
// part resolved; lexically cleaned where it cannot be resolved.
std::filesystem::path resolvedPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  // weakly_canonical also works when the last parts do not exist yet, which lets a planned key
  // file be compared.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : resolved;
}

}  // namespace

// Returns ErrConsoleKeyFile when the key ID leads to one of consoleKeys. Two tests are needed:
// resolved paths also match when the file does not exist yet, while device and inode numbers also
// match a hard link under another name.
Status RefuseConsoleKeyFile(std::string_view keyDir, std::string_view keyID,
                            const std::vector<std::string>& consoleKeys) {
  PLM_ASSIGN_OR_RETURN(std::string rel, KeyPathBelow(keyDir, keyID));
  const std::filesystem::path full = std::filesystem::path(std::string(keyDir)) / rel;
  const std::filesystem::path key = resolvedPath(full);
  struct stat keyStat {};
  const bool keyExists = ::stat(full.c_str(), &keyStat) == 0;
  for (const std::string& console : consoleKeys) {
    if (console.empty()) continue;
    if (resolvedPath(console) == key) return ErrConsoleKeyFile;
    struct stat consoleStat {};
    if (keyExists && ::stat(console.c_str(), &consoleStat) == 0 && consoleStat.st_dev == keyStat.st_dev &&
        consoleStat.st_ino == keyStat.st_ino) {
      return ErrConsoleKeyFile;
    }
  }
  return Status();
}

// ---------------------------------------------------------------------------
// Local provider

std::string LocalFileProvider::keyFile(int64_t version) const {
  // Zero and negative versions mean the current key. With current version 3, versions 0 and 3 read
  // path_, and 2 reads the archive ending in ".v2".
  if (version <= 0 || version == currentVersion()) return path_;
  return key_file_of(path_, version);
}

Result<SecretBytes> LocalFileProvider::loadKeyVersion(int64_t version) const {
  return readMasterKeyFile(keyDir_, keyFile(version));
}

Result<std::string> LocalFileProvider::Wrap(const Context&, std::string_view dataKey) {
  // The key file is read again on each call, and the SecretBytes copy lives only as long as the
  // call.
  PLM_ASSIGN_OR_RETURN(SecretBytes key, loadKeyVersion(currentVersion()));
  auto gcm = pcrypto::Gcm::New(key.view());
  if (!gcm.ok()) return errorf("kms: gcm init: %w", gcm.error());
  // Layout is nonce, ciphertext, tag, and Unwrap cuts at the same places. With GCM's usual 12-byte
  // nonce and 16-byte tag, a 32-byte data key becomes 60 bytes.
  std::string out(pcrypto::kGcmNonceSize + dataKey.size() + pcrypto::kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for each call is essential: GCM loses its protection when a nonce repeats under
  // the same key. Without random bytes nothing is sealed.
  if (Status s = pcrypto::system_random().fill(o, pcrypto::kGcmNonceSize); !s.ok()) {
    return errorf("kms: nonce: %w", s.error());
  }
  PLM_TRY(
      gcm->seal(o, reinterpret_cast<const unsigned char*>(dataKey.data()), dataKey.size(), o + pcrypto::kGcmNonceSize));
  return out;
}

Result<SecretBytes> LocalFileProvider::Unwrap(const Context&, int64_t keyVersion, std::string_view wrapped) {
  PLM_ASSIGN_OR_RETURN(SecretBytes key, loadKeyVersion(keyVersion));
  // Has to come before the subtraction below, which is unsigned and would wrap around for shorter
  // input.
  if (wrapped.size() < pcrypto::kGcmNonceSize) return Error("kms: ciphertext zu kurz");
  auto gcm = pcrypto::Gcm::New(key.view());
  if (!gcm.ok()) return errorf("kms: gcm init: %w", gcm.error());
  const auto* w = reinterpret_cast<const unsigned char*>(wrapped.data());
  const size_t rest = wrapped.size() - pcrypto::kGcmNonceSize;
  // When less than a tag is left, ct is 0 and open receives the short remainder as the tag, with
  // its real length. For 60 bytes, rest is 48 and ct is 32.
  const size_t ct = rest >= pcrypto::kGcmTagSize ? rest - pcrypto::kGcmTagSize : 0;
  // The ciphertext is copied into SecretBytes and decrypted in place, so this function puts the
  // plaintext in no ordinary string.
  SecretBytes plain = SecretBytes::copy_of(wrapped.substr(pcrypto::kGcmNonceSize, ct));
  PLM_TRY(gcm->open(w, plain.data(), ct, w + pcrypto::kGcmNonceSize + ct, rest - ct));
  return plain;
}

Result<SecretBytes> readMasterKeyFile(std::string_view keyDir, std::string_view path) {
  auto content = read_below(keyDir, path);
  if (!content.ok()) return errorf("kms: master-key-datei lesen: %w", content.error());
  auto key = parse_master_key(*content, full_path(keyDir, path));
  pcrypto::wipe(*content);
  return key;
}

Status writeMasterKeyFile(std::string_view keyDir, std::string_view path, std::string_view key) {
  // Stored as 64 hex digits and a newline; parse_master_key trims the newline and takes its hex
  // branch.
  std::string hex = text::hex_encode(key) + "\n";
  Status s = put_below(keyDir, path, hex, false);
  pcrypto::wipe(hex);
  return s;
}

// Replaces the key and returns the new version number. With version 3, "master" is copied to
// "master.v3", a fresh key goes into "master" and 4 is returned; a version of 0 or less counts as
// 1. Providers must then be built with the returned number, because keyFile picks the file by
// comparing against it.
Result<int64_t> RotateLocalMasterKey(std::string_view keyDir, std::string_view path, int64_t currentVersion) {
  PLM_ASSIGN_OR_RETURN(std::string rel, KeyPathBelow(keyDir, path));
  PLM_ASSIGN_OR_RETURN(SecretBytes current, readMasterKeyFile(keyDir, rel));
  const int64_t v = currentVersion > 0 ? currentVersion : 1;
  std::string hex = text::hex_encode(current.view()) + "\n";
  // The archive comes first, so the old key is on disk under its versioned name before its file is
  // replaced. Being exclusive, it stops a second rotation from the same version with ErrExist
  // instead of overwriting the archived key.
  Status archived = put_below(keyDir, key_file_of(rel, v), hex, true);
  pcrypto::wipe(hex);
  if (!archived.ok()) return errorf("kms: master-key-datei schreiben: %w", archived.error());
  SecretBytes fresh(32);
  // On failure here the key file still holds the old key and the archive stays beside it;
  // UndoLocalRotation moves the archive back.
  if (Status s = pcrypto::system_random().fill(fresh.data(), fresh.size()); !s.ok()) {
    return errorf("kms: neuer master-key: %w", s.error());
  }
  if (Status s = writeMasterKeyFile(keyDir, rel, fresh.view()); !s.ok()) {
    return errorf("kms: master-key-datei schreiben: %w", s.error());
  }
  return v + 1;
}

// Takes the version that was archived, not the one rotation returned: 3 in the example where
// rotation returned 4. The fresh key is overwritten, so data keys already wrapped under it can no
// longer be opened.
Status UndoLocalRotation(std::string_view keyDir, std::string_view path, int64_t archivedVersion) {
  PLM_ASSIGN_OR_RETURN(std::string rel, KeyPathBelow(keyDir, path));
  const std::string archive = key_file_of(rel, archivedVersion > 0 ? archivedVersion : 1);
  std::string name;
  PLM_ASSIGN_OR_RETURN(Fd dir, open_parent(keyDir, rel, name));
  // Only the last segment is needed, because the archive lies in the directory already open:
  // "a/master.v3" gives "master.v3".
  const std::string archiveName = segments(archive).back();
  // One rename both restores the old key and removes the archive name, so there is no moment
  // without a key file.
  if (::renameat(dir.fd, archiveName.c_str(), dir.fd, name.c_str()) != 0) {
    return sys_error("rename", full_path(keyDir, archive), errno);
  }
  return platform::fs::fsync_dir(dir.fd, platform::fs::dir_of(full_path(keyDir, rel)));
}

// ---------------------------------------------------------------------------
// Vault Transit

VaultTransitProvider::VaultTransitProvider(std::string endpoint, std::string keyName, NetOptions opts)
    : endpoint_(std::move(endpoint)),
      keyName_(std::move(keyName)),
      opts_(std::move(opts)),
      client_(make_client(opts_)) {}
VaultTransitProvider::~VaultTransitProvider() = default;

std::string VaultTransitProvider::url(std::string_view op) const {
  return trim_slashes(endpoint_) + "/v1/transit/" + std::string(op) + "/" + http::path_escape(keyName_);
}

Result<std::string> VaultTransitProvider::transit(const Context& ctx, std::string_view op, std::string_view field,
                                                  std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url(op);
  req.body = std::move(body);
  req.headers.set("Content-Type", "application/json");
  // Read from the environment for each request, so a renewed token is picked up without a new
  // provider. When it is empty, the header is left out.
  if (const std::string token = env(opts_, "VAULT_TOKEN"); !token.empty()) req.headers.set("X-Vault-Token", token);
  platform::io::HeadWriter answer(kMaxAnswer);
  auto resp = client_->send_to(ctx, req, answer);
  pcrypto::wipe(req.body);
  // ErrUnreachable marks a call that got no HTTP answer; an answer with a status other than 200 is
  // a plain error, so callers can tell the two apart.
  if (!resp.ok()) return errorf("%w: vault transit %s: %v", Error(ErrUnreachable), op, resp.error());
  if (resp->status != 200) {
    pcrypto::wipe(answer.str());
    return errorf("kms: vault transit %s: status %d", op, resp->status);
  }
  auto doc = platform::json::parse(answer.str(), kMaxAnswer);
  pcrypto::wipe(answer.str());
  if (!doc.ok()) return errorf("kms: vault transit %s: antwort parsen: %w", op, doc.error());
  // Stays an empty string when "data" is missing or null; Wrap and Unwrap turn that into their own
  // errors.
  Result<std::string> value = std::string();
  if (!doc->is_object()) {
    value = string_member(*doc, "data");
  } else if (auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
    value = string_member(*data, std::string(field).c_str());
    // Must follow the line above, which copies the value out; cleansing first would destroy the
    // result. For encrypt the member is normally absent and nothing happens.
    if (data->is_object()) wipe_member(*data, "plaintext");
  }
  if (!value.ok()) return errorf("kms: vault transit %s: antwort parsen: %w", op, value.error());
  return value;
}

Result<std::string> VaultTransitProvider::Wrap(const Context& ctx, std::string_view dataKey) {
  platform::json::Writer w;
  w.begin_object();
  std::string b64 = text::base64_encode(dataKey);
  w.field("plaintext", b64);
  pcrypto::wipe(b64);
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string ciphertext, transit(ctx, "encrypt", "ciphertext", w.take()));
  if (ciphertext.empty()) return Error("kms: vault transit: leerer ciphertext");
  // Vault's ciphertext is text and is returned as it came, without decoding; Unwrap sends the same
  // text back.
  return ciphertext;
}

// The version argument is unused: Vault's ciphertext names its key version itself, in a prefix
// such as "vault:v1:".
Result<SecretBytes> VaultTransitProvider::Unwrap(const Context& ctx, int64_t, std::string_view wrapped) {
  platform::json::Writer w;
  w.begin_object();
  w.field("ciphertext", wrapped);
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string plain, transit(ctx, "decrypt", "plaintext", w.take()));
  if (plain.empty()) return Error("kms: vault transit: leerer plaintext");
  auto key = text::base64_decode(plain);
  pcrypto::wipe(plain);
  if (!key.ok()) return key.error();
  SecretBytes out = SecretBytes::copy_of(*key);
  pcrypto::wipe(*key);
  return out;
}

// ---------------------------------------------------------------------------
// AWS KMS

AWSKMSProvider::AWSKMSProvider(std::string endpoint, std::string keyID, NetOptions opts)
    : endpoint_(std::move(endpoint)), keyID_(std::move(keyID)), opts_(std::move(opts)), client_(make_client(opts_)) {}
AWSKMSProvider::~AWSKMSProvider() = default;

Result<std::string> AWSKMSProvider::baseURL() const {
  // The endpoint setting holds either a full URL or just a region name. An empty one stands for
  // us-east-1.
  if (starts_with(endpoint_, "http://") || starts_with(endpoint_, "https://")) {
    std::string u = trim_slashes(endpoint_);
    if (aws::split_url(endpoint_).authority.empty()) {
      return errorf("kms: aws endpoint: %w", Error(strf("%q hat keinen host", http::redact_url(u))));
    }
    return u;
  }
  const std::string r = endpoint_.empty() ? "us-east-1" : endpoint_;
  // The name becomes part of a host name: nothing but a region's letters
  // may reach it.
  if (!region_name(r)) return errorf("kms: aws endpoint: %w", Error(strf("ungueltige region %q", r)));
  return trim_slashes(aws::kms_endpoint(r));
}

std::string AWSKMSProvider::region() const {
  if (std::string r = aws::region_from_env(opts_.Env); !r.empty()) return r;
  if (!endpoint_.empty() && !starts_with(endpoint_, "http")) return endpoint_;
  return "us-east-1";
}

Result<http::ClientRequest> AWSKMSProvider::request(std::string_view target, std::string body) const {
  PLM_ASSIGN_OR_RETURN(std::string url, baseURL());
  const aws::Credentials creds = aws::credentials_from_env(opts_.Env);
  if (creds.access_key.empty() || creds.secret_key.empty()) {
    return Error("kms: aws credentials fehlen (AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY)");
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  // Hashed from req.body, since body has been moved from. The signature covers this hash, so the
  // body must not change afterwards.
  const std::string payload = pcrypto::sha256_hex(req.body);
  req.headers.set("Content-Type", "application/x-amz-json-1.1");
  req.headers.set("X-Amz-Target", target);
  req.headers.set("X-Amz-Content-Sha256", payload);
  // The signing time is part of the signature; an injected clock makes it repeatable.
  const platform::base::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : platform::base::real_clock();
  aws::sign_request(req, creds, aws::Scope{region(), "kms", clock.now()}, payload);
  return req;
}

// Sends one signed operation and returns the named member already decoded from base64. Wrap
// therefore yields raw ciphertext bytes, and Unwrap has to encode them again.
Result<std::string> AWSKMSProvider::call(const Context& ctx, std::string_view target, std::string body,
                                         const char* field) {
  auto req = request(target, std::move(body));
  pcrypto::wipe(body);
  if (!req.ok()) return req.error();
  platform::io::HeadWriter answer(kMaxAnswer);
  auto resp = client_->send_to(ctx, *req, answer);
  pcrypto::wipe(req->body);
  if (!resp.ok()) return errorf("%w: aws kms %s: %v", Error(ErrUnreachable), target, resp.error());
  if (resp->status != 200) {
    pcrypto::wipe(answer.str());
    return errorf("kms: aws %s: status %d", target, resp->status);
  }
  auto doc = platform::json::parse(answer.str(), kMaxAnswer);
  pcrypto::wipe(answer.str());
  if (!doc.ok()) return errorf("kms: aws %s: antwort parsen: %w", target, doc.error());
  auto value = string_member(*doc, field);
  // Runs for both operations, after value has taken its copy. An Encrypt answer has no such
  // member.
  if (doc->is_object()) wipe_member(*doc, "Plaintext");
  if (!value.ok()) return errorf("kms: aws %s: antwort parsen: %w", target, value.error());
  if (value->empty()) return errorf("kms: aws %s: leeres ergebnis", target);
  auto decoded = text::base64_decode(*value);
  pcrypto::wipe(*value);
  if (!decoded.ok()) return decoded.error();
  return decoded;
}

Result<std::string> AWSKMSProvider::Wrap(const Context& ctx, std::string_view dataKey) {
  platform::json::Writer w;
  w.begin_object();
  w.field("KeyId", keyID_);
  std::string b64 = text::base64_encode(dataKey);
  w.field("Plaintext", b64);
  pcrypto::wipe(b64);
  w.end_object();
  return call(ctx, "TrentService.Encrypt", w.take(), "CiphertextBlob");
}

Result<SecretBytes> AWSKMSProvider::Unwrap(const Context& ctx, int64_t, std::string_view wrapped) {
  platform::json::Writer w;
  // No KeyId is sent and the version is ignored: a ciphertext made with a symmetric KMS key
  // identifies that key itself.
  w.begin_object();
  w.field("CiphertextBlob", text::base64_encode(wrapped));
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string plain, call(ctx, "TrentService.Decrypt", w.take(), "Plaintext"));
  SecretBytes out = SecretBytes::copy_of(plain);
  pcrypto::wipe(plain);
  return out;
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<KeyProvider>> NewProvider(std::string_view provider, std::string_view endpoint,
                                                 std::string_view keyID, int64_t keyVersion, NetOptions opts,
                                                 std::string_view keyDir) {
  // Switched-off encryption is a success holding a null pointer, so callers must test the pointer
  // as well as the result.
  if (provider.empty() || provider == "off") return std::unique_ptr<KeyProvider>();
  if (provider == "local") {
    if (keyID.empty()) return Error("kms: local provider braucht key_id (Master-Key-Dateipfad)");
    // The provider is given the relative path, as open_parent expects, even when the ID was
    // absolute.
    auto rel = KeyPathBelow(keyDir, keyID);
    if (!rel.ok()) return errorf("kms: %w", rel.error());
    return std::unique_ptr<KeyProvider>(
        std::make_unique<LocalFileProvider>(std::string(keyDir), std::move(*rel), keyVersion));
  }
  if (provider == "vault") {
    if (endpoint.empty() || keyID.empty()) return Error("kms: vault provider braucht endpoint und key_id");
    PLM_TRY(require_https(endpoint));
    return std::unique_ptr<KeyProvider>(
        std::make_unique<VaultTransitProvider>(std::string(endpoint), std::string(keyID), std::move(opts)));
  }
  if (provider == "aws") {
    if (keyID.empty()) return Error("kms: aws provider braucht key_id");
    // Only URLs are checked here. A region name passes and is tested by baseURL on each request.
    if (starts_with(endpoint, "http")) PLM_TRY(require_https(endpoint));
    return std::unique_ptr<KeyProvider>(
        std::make_unique<AWSKMSProvider>(std::string(endpoint), std::string(keyID), std::move(opts)));
  }
  return errorf("kms: unbekannter provider %q", provider);
}

namespace {

// Tries several providers in order on Unwrap but wraps with the first alone, so the provider meant
// for new keys has to lead the list.
class firstThatOpens final : public KeyProvider {
 public:
  explicit firstThatOpens(std::vector<std::unique_ptr<KeyProvider>> c) : candidates_(std::move(c)) {}

  Result<SecretBytes> Unwrap(const Context& ctx, int64_t keyVersion, std::string_view wrapped) override {
    std::optional<Error> first;
    for (const auto& p : candidates_) {
      auto key = p->Unwrap(ctx, keyVersion, wrapped);
      if (key.ok()) return key;
      // Checked after a failure only: a key already opened is still returned, while a cancelled or
      // expired context ends the search instead of running through the remaining candidates.
      if (ctx.done()) return ctx.err().error();
      // The first candidate's error is the one reported. If the first fails with A and the second
      // with B, the caller sees A.
      if (!first) first = std::move(key).error();
    }
    if (first) return *std::move(first);
    return Error("kms: no provider");
  }
  Result<std::string> Wrap(const Context& ctx, std::string_view dataKey) override {
    if (candidates_.empty()) return Error("kms: no provider");
    return candidates_.front()->Wrap(ctx, dataKey);
  }

 private:
  std::vector<std::unique_ptr<KeyProvider>> candidates_;
};

}  // namespace

std::unique_ptr<KeyProvider> FirstThatOpens(std::vector<std::unique_ptr<KeyProvider>> candidates) {
  // NewProvider returns null for "off", and the loops above dereference each entry unchecked. The
  // order of the rest is kept; if none remain, both operations answer "kms: no provider".
  std::erase_if(candidates, [](const std::unique_ptr<KeyProvider>& p) { return p == nullptr; });
  return std::make_unique<firstThatOpens>(std::move(candidates));
}

}  // namespace pellomar::kms
