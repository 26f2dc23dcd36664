// The upload of one backup's dump to the console: one streamed PUT whose
// body is the dump encrypted with the agent's key on the way.
//
// The dump file is read once, through one chain: file -> the artifact
// pipeline (encryption, byte count, SHA-256) -> a bounded pipe -> the
// request body, sent with chunked transfer coding. The stored size is known before the first
// byte (prepareEncryption) and checked against the count at the end, and
// the digest of the stored bytes comes out of the same pass; neither the
// plain nor the encrypted artifact is ever held in memory or written to
// disk again.
//
// A dump that can stream (the MySQL family) does not wait for its file:
// uploadBackupStreamed sends the bytes as the dump makes them, encrypted
// without a size known in advance, and the body ends only once the dump
// has said it is whole; a dump that fails, or breaks off, breaks the body
// off with it, so the console never keeps a partial artifact under the
// backup's name. Size and digest are counted on the way either way.
//
// The request has its own limit of upload-timeout (4 h when not positive)
// on a fresh context, so a backup's cancellation does not cut an upload
// that is under way. Two tasks take part: the caller's, which sends the
// request, and the encrypting task that feeds the pipe; the pipe is all
// they share, and when the request ends before its body was read the pipe
// is closed so the encrypting task stops. Several uploads may run at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/pipe.hpp"

namespace pellomar::crypto {
class Encryption;
}

namespace pellomar::platform::http {
struct ClientRequest;
struct ClientResponse;
}  // namespace pellomar::platform::http

namespace pellomar::agent::road {

// upload-timeout, or 4 h when it is not positive.
Duration uploadTimeout(const link::Config& cfg);

struct uploadResult {
  int64_t storedSize = 0;      // bytes the console received and stores
  std::string artifactSHA256;  // lowercase hex of those bytes
};

// A dump file larger than a positive multipart-threshold goes multipart
// (cmd/agent/backuprun/multipart.hpp); when the console answers that it serves
// no multipart upload, and for every smaller file, the single PUT.
// "stat backup file: %w" first.
Result<uploadResult> uploadBackup(link::AgentClient& a, const std::string& backupID, const std::string& path);

// "open backup file: %w", "stat backup file: %w", prepareEncryption's own
// error, "create upload request: %w", "upload: %w" (the transport, or the
// encrypting task's failure), "upload: HTTP %d: %s" with the answer's body.
Result<uploadResult> uploadBackupSinglePart(link::AgentClient& a, const std::string& backupID, const std::string& path);

// One request to the console's `path` through the retry with the upload
// delays (operation names its messages); `build` fills the request of
// each attempt, which gets `timeout` of its own. A status from 400 on that
// the retry hands back is "HTTP %d: %s" with the whole body. The status
// of the last answer goes to `status` when given, also after the retries
// of a 5xx answer ran out.
Result<platform::http::ClientResponse> retriedConsoleCall(
    link::AgentClient& a, const std::string& operation, Duration timeout, std::string_view method,
    const std::string& path, const std::function<Status(platform::http::ClientRequest&)>& build, int* status = nullptr);

// The stored bytes of an artifact as a stream: `feed` writes its plain
// bytes on a task of its own into backup::artifactPipeline (the feed's
// own stages and compression when it adds them, the encryption, the byte
// count and the SHA-256) into a bounded pipe whose
// read side is the body of a request or a storage write. The body ends
// only when `feed` succeeded; its failure breaks the body off with it. A
// fault raised while feeding is raised again by finish(), on the caller's
// task, where the backup run's guard is.
class artifactFeed {
 public:
  // Writes plain bytes into the pipeline it is given (after adding its
  // own text stages and compression there, when it has any); never
  // closes it.
  using feedFn = std::function<Status(backup::artifactPipeline& plain)>;
  // What a body whose reader ended first does to the feed: stop it, or
  // let it go on (its bytes dropped; the reader's end is the feed's
  // failure at the end), for a producer that has more than this body to
  // write.
  enum class readerEnd { stopsFeed, feedGoesOn };

  // Without a size in advance: the encryption is set up on the feeding
  // task, and its failure is the feed's.
  artifactFeed(const crypto::Encryption* enc, feedFn feed, readerEnd end = readerEnd::stopsFeed);
  // For `plainSize` plain bytes: the encryption is prepared here, first,
  // and the stored size is known before the first byte.
  static Result<std::unique_ptr<artifactFeed>> sized(const crypto::Encryption* enc, int64_t plainSize, feedFn feed);
  ~artifactFeed();
  artifactFeed(const artifactFeed&) = delete;
  artifactFeed& operator=(const artifactFeed&) = delete;

  platform::io::Reader& body();
  // Stops the feeding side if the reader ended first, waits for it and
  // gives its failure (ErrPipeClosed when it was stopped so).
  std::optional<Error> finish();
  // Sized feeds only: the stored size prepared for.
  int64_t expectedStoredSize() const;
  // What passed, valid after finish().
  int64_t bytes() const;
  std::string digest() const;

 private:
  struct sizedTag {};
  artifactFeed(sizedTag, readerEnd end);
  void start(const crypto::Encryption* enc, feedFn feed);

  platform::io::Pipe pipe_;
  std::unique_ptr<platform::io::Writer> body_;
  class keptFailure;
  std::unique_ptr<keptFailure> kept_;  // feedGoesOn only
  std::unique_ptr<backup::artifactPipeline> sealed_;
  std::optional<Error> feedErr_;
  std::exception_ptr fault_;
  std::jthread feeder_;
};

// Writes the artifact's plain bytes into the pipeline it is given (not
// closing it) and says whether they are whole.
using artifactProducer = std::function<Status(backup::artifactPipeline& plain)>;

// The streamed PUT: `produce` runs on the encrypting task while the
// request sends. The request's limit is `produceLimit` (the producer's own
// bound, the backup's timeout for a dump) plus upload-timeout, so a long
// dump has the upload's whole time after it as it had before streaming.
// The producer's failure is returned as "upload: %w" after the body was
// broken off; "upload: %w" and "upload: HTTP %d: %s" as for the single
// PUT otherwise.
Result<uploadResult> uploadBackupStreamed(link::AgentClient& a, const std::string& backupID, Duration produceLimit,
                                          const artifactProducer& produce);

}  // namespace pellomar::agent::road
