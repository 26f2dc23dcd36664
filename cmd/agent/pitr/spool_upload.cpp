/*
 * Sends one spooled file to the console as an encrypted copy, and clears copies that an
 * interrupted upload left behind. putSpooledFile seals the file into a sibling ".enc" file,
 * streams that as the request body and unlinks it on return. removeLeftEncryptedCopies walks the
 * same directory for such siblings, so the two must agree on the suffix.
 */
#include "cmd/agent/pitr/spool_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::agent::pitr {

namespace io = platform::io;

Result<platform::http::ClientResponse> putSpooledFile(link::AgentClient& a, const Context& ctx,
                                                      const std::string& spool, const std::string& name,
                                                      const std::string& url, const std::string& databaseID,
                                                      const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string path = spool + "/" + name;
  const std::string enc = path + ".enc";
  // Declared before the encryption runs, so a half-written copy from a failed seal is unlinked
  // too.
  struct removeOnExit {
    std::string path;
    ~removeOnExit() { (void)::unlink(path.c_str()); }
  } cleanup{enc};
  // The spooled file stays until the console has it; its encrypted copy
  // is made afresh for every attempt and needs no flush.
  auto sealed = road::encryptToScratch(a, path, enc);
  if (!sealed.ok()) return errorf("encrypt: %w", sealed.error());
  // The body length has to be the size of the sealed copy, since those are the bytes sent, not the
  // size of the plain file.
  const int64_t size = sealed->storedSize;
  const int fd = ::open(enc.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", enc, base::errno_text(errno));
  io::FdReader file(fd, enc, io::FdMode::kOwn);
  const Duration timeout = a.cfg.UploadTimeout > Duration::zero() ? a.cfg.UploadTimeout : base::kHour * 4;
  PLM_ASSIGN_OR_RETURN(auto req, link::newRequestWithParent(a, ctx, timeout, "PUT", url));
  req.http.headers.set("Content-Type", "application/octet-stream");
  req.http.headers.set("X-Database-ID", databaseID);
  for (const auto& [key, value] : headers) req.http.headers.set(key, value);
  // The request holds only a pointer to the reader, so `file` has to live until doBoundedAnswer
  // returns.
  req.http.body_reader = &file;
  req.http.body_length = static_cast<uint64_t>(size);
  link::setAgentHeaders(a, req.http);
  return doBoundedAnswer(a, req);
}

void removeLeftEncryptedCopies(const std::string& spool, const std::function<bool(std::string_view)>& uploadable,
                               std::string_view tag) {
  constexpr std::string_view kSuffix = ".enc";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(spool, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code tec;
    // A separate error code keeps one entry that cannot be examined from ending the walk through
    // `ec`.
    if (!it->is_regular_file(tec)) continue;
    const std::string name = it->path().filename().string();
    // For a 28-character "<24 hex digits>.enc", `uploadable` is asked about the first 24
    // characters.
    if (!name.ends_with(kSuffix) || !uploadable(std::string_view(name).substr(0, name.size() - kSuffix.size()))) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) {
      log::printf("%s: removed %s, left by an upload that did not end", tag, name);
    } else if (errno != ENOENT) {
      log::printf("%s: remove %s (will retry): %s", tag, name, base::errno_text(errno));
    }
  }
}

}  // namespace pellomar::agent::pitr
