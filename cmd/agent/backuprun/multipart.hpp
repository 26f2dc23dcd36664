// The resumable upload of a large artifact to the console: the dump is
// encrypted once into a scratch file of the work directory, then sent as
// numbered parts read by offset from that file, with a resume file beside
// it that records the parts the console accepted.
//
// A resume file is used only when its scratch file is still there with the
// recorded size: the upload then goes on with the recorded parts and that
// same encryption. Otherwise it is dropped and the upload starts over from
// a fresh encryption, so no upload ever joins parts of two encryptions.
// Both files are removed on every way out; they outlive an upload only
// when the process ends abruptly during it.
//
// Every route is retried with the upload delays; none follows the backup's
// cancellation (each has its own limit). Several uploads may run at once:
// their scratch names differ by backup id and dump path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/backuprun/upload.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/multipart.hpp"

namespace pellomar::agent::road {

using completedPart = wire::multipartCompletedPart;

struct resumeState {
  std::string backup_id;
  std::string upload_id;
  std::string server_url;
  int64_t total_size = 0;
  int64_t part_size = 0;
  std::vector<completedPart> parts;
  TimePoint started_at{};
};

// "pellomar-multipart-encrypted-<16 hex>.backup" in `dir`, named by the
// SHA-256 of the backup id, a zero byte and the dump path; the instance's
// tag and "-" come after "pellomar-multipart-encrypted-" when
// `instanceTag` is not empty.
std::string multipartScratchPath(const std::string& dir, const std::string& backupID, const std::string& dumpPath,
                                 std::string_view instanceTag = {});

// The plain file encrypted into `encryptedPath` (created or truncated,
// 0666 before the umask) and flushed to disk; its size. Errors come as
// they came; a partial file is left for the caller to remove.
Result<int64_t> encryptToTemp(const link::AgentClient& a, const std::string& plainPath,
                              const std::string& encryptedPath);
// The same, with the SHA-256 of the encrypted bytes taken on the way and
// without the flush: for a scratch file that goes with the call that made
// it, so that a crash leaves nothing a later run reads back.
Result<uploadResult> encryptToScratch(const link::AgentClient& a, const std::string& plainPath,
                                      const std::string& encryptedPath);
// The same from a stream.
Result<uploadResult> encryptToScratch(const link::AgentClient& a, platform::io::Reader& plain,
                                      const std::string& encryptedPath);

// The state in the file when it is well formed and names `backupID` and
// `totalSize`; none otherwise.
std::optional<resumeState> loadResumeState(const std::string& path, const std::string& backupID, int64_t totalSize);
// Written whole to path + ".tmp" (0600), then renamed over `path`.
Status saveResumeState(const std::string& path, const resumeState& state);

// The parts of `total` bytes at `partSize` (> 0): {offset, length} for
// part numbers 1 … n, the last one shorter unless it divides evenly.
struct partSpan {
  int64_t offset = 0;
  int64_t length = 0;
};
std::vector<partSpan> multipartSpans(int64_t total, int64_t partSize);

// Bytes [offset, offset + length) of an open file, read by position, so a
// retried part reads them again; the file stays the caller's.
class sectionReader final : public platform::io::Reader {
 public:
  sectionReader(int fd, int64_t offset, int64_t length) : fd_(fd), pos_(offset), end_(offset + length) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
  int64_t pos_;
  int64_t end_;
};

// The three routes, each through the upload retry. The initiation's status
// of its last answer is stored in `status` when given.
Result<std::string> multipartInit(link::AgentClient& a, const std::string& backupID, int64_t encryptedSize,
                                  int* status = nullptr);
Result<std::string> multipartUploadPart(link::AgentClient& a, const std::string& backupID, const std::string& uploadID,
                                        int64_t partNumber, int fd, int64_t offset, int64_t length);
// The completion's JSON: {"parts": [{"etag", "part_number"}…], "upload_id"}.
Result<std::string> multipartCompleteBody(const std::string& uploadID, const std::vector<completedPart>& parts);
Status multipartComplete(link::AgentClient& a, const std::string& backupID, const std::string& uploadID,
                         const std::vector<completedPart>& parts);

// The initiation answered 404, 405 or 501: the console serves no multipart
// upload, and the caller sends the single PUT instead.
inline constexpr Sentinel ErrMultipartNotServed{"multipart upload not served by the console"};

// The multipart upload: the encrypted size and the digest of the stored
// bytes, or "encrypt to temp: %w", "multipart init: %w" (carrying
// ErrMultipartNotServed when that is the reason), "open encrypted temp:
// %w", "upload part %d/%d: %w", "multipart complete: %w".
Result<uploadResult> uploadBackupMultipart(link::AgentClient& a, const std::string& backupID, const std::string& path);

}  // namespace pellomar::agent::road
