// The upload of one base-backup archive: encrypted once into "<archive>.enc"
// beside it, hashed (the checksum the completion reports), then sent by one
// PUT or, above the multipart threshold, as parts read by offset from that
// file with a resume file beside it. Every request is bound to the job's
// context, so a cancelled job ends a transfer in progress; the multipart
// requests are retried on transport errors, 429 and 5xx (0.2, 1, 5 s).
// The encrypted file and the resume file are removed when the upload
// returns. Safe to run for different jobs at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::pitr {

struct uploadedArchive {
  int64_t size = 0;
  std::string checksum;
};

// The archive encrypted into archivePath + ".enc" and uploaded; the
// encrypted size and checksum.
Result<uploadedArchive> uploadBasebackupArchive(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                                const std::string& archivePath, const link::retryWaits& waits = {});
// The same from a stream, encrypted into `enc` (removed at the end) with
// its checksum taken on the way.
Result<uploadedArchive> uploadBasebackupStream(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                               platform::io::Reader& plain, const std::string& enc,
                                               const link::retryWaits& waits = {});
Status uploadBasebackupSinglePut(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                 const std::string& encPath, int64_t size);
Status uploadBasebackupMultipart(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                 const std::string& encPath, int64_t size, const link::retryWaits& waits = {});

Result<std::string> basebackupMultipartInit(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                            int64_t size, const link::retryWaits& waits);
Result<std::string> basebackupMultipartUploadPart(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                                  const std::string& uploadID, int64_t partNumber, int fd,
                                                  int64_t offset, int64_t length, const link::retryWaits& waits);
Status basebackupMultipartComplete(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                   const std::string& uploadID, const std::vector<road::completedPart>& parts,
                                   const link::retryWaits& waits);

// Sends the request and keeps at most 1 MiB of the answer ("read response
// body: answer exceeds 1 MiB" beyond); the request's deadline is released
// on every way out.
Result<platform::http::ClientResponse> doBoundedAnswer(const link::AgentClient& a, link::agentRequest& req);

// The claim route `path` of a queued base-backup job (verify::claimJob):
// "request <path>: …" when the exchange fails or answers an HTTP error.
verify::claimRoute basebackupClaimRoute(std::string_view path);

}  // namespace pellomar::agent::pitr
