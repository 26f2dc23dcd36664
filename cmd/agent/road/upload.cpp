/*
 * Encrypts a dump file and sends it as the body of one PUT request without holding the whole
 * artifact in memory. A feeder thread copies the file through the encrypting writer, a byte
 * counter and a SHA-256 filter into a bounded pipe, while the calling thread runs the request that
 * reads the pipe's other end. The two meet again at the join, after which the feeder's error, the
 * answer and the byte count are judged together. The size and digest returned are those of the
 * encrypted bytes, not of the dump.
 */
#include "cmd/agent/road/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "cmd/agent/link/client.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/wire/backup.hpp"

namespace pellomar::agent::road {

namespace io = platform::io;

namespace {

// Room for a few sealed chunks in flight between the two tasks.
constexpr size_t kPipeCapacity = size_t{1} << 20;
constexpr size_t kReadPiece = size_t{256} << 10;
// Kept of an error answer for the message.
constexpr size_t kErrorBodyKept = size_t{64} << 10;

Duration uploadTimeout(const link::Config& cfg) {
  return cfg.UploadTimeout > Duration::zero() ? cfg.UploadTimeout : base::kHour * 4;
}

}  // namespace

Result<uploadResult> uploadBackup(link::AgentClient& a, const std::string& backupID, const std::string& path) {
  return uploadBackupSinglePart(a, backupID, path);
}

Result<uploadResult> uploadBackupSinglePart(link::AgentClient& a, const std::string& backupID,
                                            const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open backup file: %w", Error(strf("open %s: %s", path, base::errno_text(errno))));
  io::FdReader file(fd, path, io::FdMode::kOwn);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errorf("stat backup file: %w", Error(strf("stat %s: %s", path, base::errno_text(errno))));
  }
  if (!a.encryption) return Error("agent has no encryption configured");
  // The artifact's size is fixed here from the file's size; a file that grows or shrinks while it
  // is read is caught by the count at the end.
  PLM_ASSIGN_OR_RETURN(const crypto::PreparedEncryption prepared, a.encryption->prepareEncryption(st.st_size));

  io::Pipe pipe(kPipeCapacity);
  io::Pipeline stored(pipe.writer());
  const auto& count = stored.add<io::CountFilter>();
  const auto& digest = stored.add<io::Sha256Filter>();
  // Written by the feeder alone and read here only after the join, so it needs no lock.
  std::optional<Error> feedErr;
  std::jthread feeder([&] {
    auto fail = [&](Error e) {
      feedErr = e;
      // Closing with the error, not plainly, keeps a cut body from looking like a complete one.
      pipe.close_write(std::move(e));
    };
    auto enc = prepared.writer(stored);
    if (!enc.ok()) return fail(enc.error());
    auto copied = io::copy(file, **enc, kReadPiece);
    if (!copied.ok()) return fail(copied.error());
    // The encryptor closes before the pipeline, so that what it still writes on closing is
    // counted, hashed and sent.
    if (auto c = (*enc)->close(); !c.ok()) return fail(c.error());
    // The pipeline's close closes the pipe's write side: the body ends.
    if (auto c = stored.close(); !c.ok()) return fail(c.error());
  });

  auto req = link::newRequest(a, uploadTimeout(a.cfg), "PUT", a.cfg.ServerURL + wire::agentBackupUploadPath(backupID));
  if (!req.ok()) {
    // No request will read the pipe, so without this a feeder waiting on a full pipe would never
    // end and the join would hang.
    pipe.close_read();
    feeder.join();
    return errorf("create upload request: %w", req.error());
  }
  link::setAgentHeaders(a, req->http);
  req->http.headers.set("Content-Type", "application/octet-stream");
  req->http.body_reader = &pipe.reader();
  req->http.body_chunked = true;
  auto resp = link::doBufferedCancelKeeping(a, *req, kErrorBodyKept);
  // An answer before the whole body was read (or none) leaves the
  // encrypting task blocked on the pipe; this lets it end.
  pipe.close_read();
  feeder.join();
  // A feeder error of its own comes first, as it is what broke the request. ErrPipeClosed only
  // echoes the close above, so the transport error or HTTP status is reported before it.
  if (feedErr && !is(*feedErr, io::ErrPipeClosed)) return errorf("upload: %w", *feedErr);
  if (!resp.ok()) return errorf("upload: %w", resp.error());
  if (resp->status >= 400) return errorf("upload: HTTP %d: %s", resp->status, resp->body);
  // A status below 400 does not count as success when the body was not taken to its end.
  if (feedErr) return errorf("upload: %w", *feedErr);
  if (static_cast<int64_t>(count.bytes()) != prepared.storedSize) {
    return errorf("upload: sent %d bytes, the encrypted artifact has %d", count.bytes(), prepared.storedSize);
  }
  return uploadResult{prepared.storedSize, platform::text::hex_encode(digest.digest())};
}

}  // namespace pellomar::agent::road
