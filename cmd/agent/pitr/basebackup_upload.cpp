/*
 * Sends one base backup to the console, as a single encrypted body or as numbered parts. Plain
 * bytes from an archive file or a stream are encrypted into a scratch file, whose size then picks
 * the route: one PUT, or an init request, a PUT per part and a complete request. The init's upload
 * id ties the later requests together, and the etags returned for the parts go into the
 * completion. Multipart requests share a retry helper that builds a new request per attempt, so
 * whatever fills them must be repeatable. Local guards remove the scratch files on every return.
 */
#include "cmd/agent/pitr/basebackup_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/multipart.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace http = platform::http;
namespace io = platform::io;

namespace {

// 1 << 20 is 1,048,576 bytes; it bounds the claim's answer as well as those of the uploads. The
// error text in doBoundedAnswer spells the figure out, so the two change together.
constexpr size_t kAnswerLimit = size_t{1} << 20;
constexpr std::array<Duration, 3> kMultipartDelays{base::milliseconds(200), base::seconds(1), base::seconds(5)};

std::string basebackupURL(const link::AgentClient& a, const std::string& jobID, std::string_view pattern) {
  return a.cfg.ServerURL + wire::agentPath(pattern, {jobID});
}

// Zero or a negative setting means four hours. The limit is given to a single request, so in a
// multipart upload each part, and each retry of it, starts with the full time.
Duration uploadTimeout(const link::Config& cfg) {
  return cfg.UploadTimeout > Duration::zero() ? cfg.UploadTimeout : base::kHour * 4;
}

// The result is dropped on purpose: often there is no such file, and a failed removal must not
// hide the upload's outcome.
void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

Error httpError(const http::ClientResponse& r) { return errorf("HTTP %d: %s", r.status, r.body); }

// One retried route: a fresh request per attempt, built by `fill`.
Result<http::ClientResponse> retried(link::AgentClient& a, const Context& ctx, const link::retryWaits& waits,
                                     const std::string& operation, Duration timeout, std::string_view method,
                                     const std::string& url, const std::function<void(http::ClientRequest&)>& fill) {
  // `fill` runs once per attempt and must produce the same request each time, body reader
  // included. The timeout also starts anew with each request. An HTTP error can still come back as
  // an ok() result, so callers check the status themselves.
  return link::doAgentRequestWith429Retry(
      ctx, waits, operation, kMultipartDelays, [&]() -> Result<http::ClientResponse> {
        PLM_ASSIGN_OR_RETURN(auto req, link::newRequestWithParent(a, ctx, timeout, method, url));
        fill(req.http);
        link::setAgentHeaders(a, req.http);
        return doBoundedAnswer(a, req);
      });
}

}  // namespace

Result<http::ClientResponse> doBoundedAnswer(const link::AgentClient& a, link::agentRequest& req) {
  auto r = link::doBufferedCancel(a, req, kAnswerLimit);
  // Just the oversized answer gets its own text; other errors go back unchanged for the caller to
  // wrap.
  if (!r.ok() && is(r.error(), http::ErrResponseTooLarge)) {
    return Error("read response body: answer exceeds 1 MiB");
  }
  return r;
}

verify::claimRoute basebackupClaimRoute(std::string_view path) {
  return {.path = std::string(path),
          .what = "request " + std::string(path),
          .answerLimit = kAnswerLimit,
          .errorBodyKept = std::string::npos};
}

Result<uploadedArchive> uploadBasebackupArchive(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                                const std::string& archivePath, const link::retryWaits& waits) {
  const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("encrypt basebackup: open %s: %s", archivePath, base::errno_text(errno));
  // The reader takes the descriptor over, which is why there is no close here.
  io::FdReader plain(fd, archivePath, io::FdMode::kOwn);
  return uploadBasebackupStream(a, ctx, jobID, plain, archivePath + ".enc", waits);
}

Result<uploadedArchive> uploadBasebackupStream(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                               io::Reader& plain, const std::string& enc,
                                               const link::retryWaits& waits) {
  // Set up before the encryption starts, so that a half-written file is removed too when
  // encrypting fails.
  struct removeOnExit {
    std::string path;
    ~removeOnExit() { removeQuietly(path); }
  } cleanup{enc};
  // A resume file left beside an earlier encryption describes parts of other
  // bytes: the fresh encryption below must not be joined to them.
  removeQuietly(enc + ".resume");
  // Encrypted afresh on every call and removed at its end: the scratch
  // file is never read after a restart, so it needs no flush.
  auto sealed = road::encryptToScratch(a, plain, enc);
  if (!sealed.ok()) return errorf("encrypt basebackup: %w", sealed.error());
  const int64_t size = sealed->storedSize;
  // The encrypted size decides, not the archive's. A file of exactly the threshold still goes as
  // one PUT, and a threshold of zero or less turns multipart off.
  if (a.cfg.MultipartThreshold > 0 && size > a.cfg.MultipartThreshold) {
    log::printf("pitr-basebackup: uploading %s via resumable multipart (job %s)", link::formatBytes(size), jobID);
    PLM_TRY(uploadBasebackupMultipart(a, ctx, jobID, enc, size, waits));
  } else {
    PLM_TRY(uploadBasebackupSinglePut(a, ctx, jobID, enc, size));
  }
  // Reached after a successful upload alone, as both branches return early on failure.
  return uploadedArchive{size, sealed->artifactSHA256};
}

Status uploadBasebackupSinglePut(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                 const std::string& encPath, int64_t size) {
  const int fd = ::open(encPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("upload basebackup: open %s: %s", encPath, base::errno_text(errno));
  io::FdReader file(fd, encPath, io::FdMode::kOwn);
  auto req = link::newRequestWithParent(a, ctx, uploadTimeout(a.cfg), "PUT",
                                        basebackupURL(a, jobID, wire::kAgentBasebackupUploadPattern));
  if (!req.ok()) return errorf("upload basebackup: %w", req.error());
  req->http.headers.set("Content-Type", "application/octet-stream");
  // The request holds a bare pointer, so `file` must outlive the exchange; it is declared before
  // `req` for that. This route makes a single attempt, since the reader has moved on once a body
  // was sent.
  req->http.body_reader = &file;
  req->http.body_length = static_cast<uint64_t>(size);
  link::setAgentHeaders(a, req->http);
  auto resp = doBoundedAnswer(a, *req);
  if (!resp.ok()) return errorf("upload basebackup: %w", resp.error());
  // A refusal by the console arrives as an ordinary answer, so the status needs a check of its own
  // beside the transport error above.
  if (resp->status >= 400) return errorf("upload basebackup: HTTP %d: %s", resp->status, resp->body);
  return Status();
}

Result<std::string> basebackupMultipartInit(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                            int64_t size, const link::retryWaits& waits) {
  const std::string body = link::mustJSON(wire::multipartInitRequest{.expected_total_size = size});
  PLM_ASSIGN_OR_RETURN(
      auto resp, retried(a, ctx, waits, "basebackup multipart init", link::apiRequestTimeout(a.cfg), "POST",
                         basebackupURL(a, jobID, wire::kAgentBasebackupUploadInitPattern), [&](http::ClientRequest& r) {
                           r.body = body;
                           r.headers.set("Content-Type", "application/json");
                         }));
  if (resp.status >= 400) return httpError(resp);
  PLM_ASSIGN_OR_RETURN(wire::multipartInitAnswer init, wire::parseMultipartInitAnswer(resp.body));
  std::string id = std::move(init.upload_id);
  // The parts and the completion are tied to the upload by this id, so an empty one fails here,
  // before any data is sent.
  if (id.empty()) return Error("server returned empty upload_id");
  return id;
}

Result<std::string> basebackupMultipartUploadPart(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                                  const std::string& uploadID, int64_t partNumber, int fd,
                                                  int64_t offset, int64_t length, const link::retryWaits& waits) {
  // Kept outside the lambda because the request still reads from it after `fill` has returned.
  // Every attempt replaces it with a reader set back to `offset`, so a retry after a broken
  // transfer sends the whole part again and not just its remainder.
  std::unique_ptr<road::sectionReader> section;
  PLM_ASSIGN_OR_RETURN(
      auto resp, retried(a, ctx, waits, strf("basebackup multipart part %d", partNumber), uploadTimeout(a.cfg), "PUT",
                         a.cfg.ServerURL + wire::agentPath(wire::kAgentBasebackupUploadPartPattern,
                                                           {jobID, std::to_string(partNumber)}),
                         [&](http::ClientRequest& r) {
                           section = std::make_unique<road::sectionReader>(fd, offset, length);
                           r.headers.set("X-Upload-ID", uploadID);
                           r.headers.set("Content-Type", "application/octet-stream");
                           r.body_reader = section.get();
                           r.body_length = static_cast<uint64_t>(length);
                         }));
  if (resp.status >= 400) return httpError(resp);
  PLM_ASSIGN_OR_RETURN(wire::multipartPartAnswer part, wire::parseMultipartPartAnswer(resp.body));
  return std::move(part.etag);
}

Status basebackupMultipartComplete(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                   const std::string& uploadID, const std::vector<road::completedPart>& parts,
                                   const link::retryWaits& waits) {
  // The list has to hold the etag of each part, those from an earlier run included; the body is
  // built once and reused by the retries.
  PLM_ASSIGN_OR_RETURN(std::string body, road::multipartCompleteBody(uploadID, parts));
  PLM_ASSIGN_OR_RETURN(auto resp, retried(a, ctx, waits, "basebackup multipart complete", uploadTimeout(a.cfg), "POST",
                                          basebackupURL(a, jobID, wire::kAgentBasebackupUploadCompletePattern),
                                          [&](http::ClientRequest& r) {
                                            r.body = body;
                                            r.headers.set("Content-Type", "application/json");
                                          }));
  if (resp.status >= 400) return httpError(resp);
  return Status();
}

Status uploadBasebackupMultipart(link::AgentClient& a, const Context& ctx, const std::string& jobID,
                                 const std::string& encPath, int64_t size, const link::retryWaits& waits) {
  const std::string resume = encPath + ".resume";
  struct removeOnExit {
    std::string path;
    ~removeOnExit() {
      removeQuietly(path);
      removeQuietly(path + ".tmp");
    }
  } cleanup{resume};

  std::optional<road::resumeState> state = road::loadResumeState(resume, jobID, size);
  // Without a positive part size the file cannot be divided, so such a state is dropped and a new
  // upload begun.
  if (state && state->part_size <= 0) state.reset();
  if (state) {
    log::printf("resuming basebackup multipart upload %s (%d parts already uploaded)", state->upload_id,
                state->parts.size());
  } else {
    // Checked before the init request, so a bad setting does not open an upload on the console
    // that could get no parts.
    if (a.cfg.PartSize <= 0) return errorf("basebackup multipart: part size %d is not positive", a.cfg.PartSize);
    auto id = basebackupMultipartInit(a, ctx, jobID, size, waits);
    if (!id.ok()) return errorf("basebackup multipart init: %w", id.error());
    // The part size is stored with the upload id. Saving is best effort: a failed save does not
    // stop the upload.
    state = road::resumeState{jobID, *id, a.cfg.ServerURL, size, a.cfg.PartSize, {}, real_clock().now()};
    (void)road::saveResumeState(resume, *state);
  }

  // The boundaries come from the state and not from the current configuration. Otherwise a changed
  // PartSize would shift the offsets, and new parts would not fit those already sent.
  const std::vector<road::partSpan> spans = road::multipartSpans(state->total_size, state->part_size);
  const int64_t n = static_cast<int64_t>(spans.size());
  const int fd = ::open(encPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", encPath, base::errno_text(errno));
  // Exists to own the descriptor: the parts read through `fd` by offset, so it has to stay open
  // until the loop is done.
  io::FdReader keepOpen(fd, encPath, io::FdMode::kOwn);
  std::set<int64_t> done;
  for (const auto& p : state->parts) done.insert(p.part_number);
  // Part numbers start at 1 and the spans at 0: part 1 is spans[0].
  for (int64_t j = 1; j <= n; ++j) {
    if (done.count(j) != 0) continue;
    const road::partSpan& s = spans[static_cast<size_t>(j - 1)];
    auto etag = basebackupMultipartUploadPart(a, ctx, jobID, state->upload_id, j, fd, s.offset, s.length, waits);
    if (!etag.ok()) {
      (void)road::saveResumeState(resume, *state);
      return errorf("upload basebackup part %d/%d: %w", j, n, etag.error());
    }
    // The saved state and the completion use this same list, so an etag is recorded once for both.
    state->parts.push_back({j, *etag});
    (void)road::saveResumeState(resume, *state);
    log::printf("  basebackup part %d/%d uploaded (%s)", j, n, link::formatBytes(s.length));
  }
  // The loop returns at the first failed part, so the completion is sent only when none is
  // missing.
  if (Status st = basebackupMultipartComplete(a, ctx, jobID, state->upload_id, state->parts, waits); !st.ok()) {
    return errorf("basebackup multipart complete: %w", st.error());
  }
  return Status();
}

}  // namespace pellomar::agent::pitr
