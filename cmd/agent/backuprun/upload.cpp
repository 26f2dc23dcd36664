#include "cmd/agent/backuprun/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/agent/backuprun/limits.hpp"
#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/wire/backup.hpp"

namespace pellomar::agent::road {

namespace io = platform::io;

namespace {

// Room for a few sealed chunks in flight between the two tasks.
constexpr size_t kPipeCapacity = size_t{1} << 20;
// Kept of an error answer for the message.
constexpr size_t kErrorBodyKept = size_t{64} << 10;

}  // namespace

Duration uploadTimeout(const link::Config& cfg) {
  return cfg.UploadTimeout > Duration::zero() ? cfg.UploadTimeout : base::kHour * 4;
}

Result<uploadResult> uploadBackup(link::AgentClient& a, const std::string& backupID, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errorf("stat backup file: %w", Error(strf("stat %s: %s", path, base::errno_text(errno))));
  }
  if (a.cfg.MultipartThreshold > 0 && st.st_size > a.cfg.MultipartThreshold) {
    auto r = uploadBackupMultipart(a, backupID, path);
    if (r.ok() || !is(r.error(), ErrMultipartNotServed)) return r;
    // Every dump above the threshold would fail against such a console;
    // one line says so for the life of the process.
    static std::once_flag told;
    std::call_once(told, [] { log::line("multipart upload not served by the console; using a single upload"); });
  }
  return uploadBackupSinglePart(a, backupID, path);
}

// A writer whose first failure is kept and whose later bytes are dropped.
class artifactFeed::keptFailure final : public io::Writer {
 public:
  explicit keptFailure(io::Writer& w) : w_(w) {}
  Status write(std::string_view data) override {
    if (err_) return Status();
    if (Status st = w_.write(data); !st.ok()) err_ = st.error();
    return Status();
  }
  Status close() override { return Status(); }
  const std::optional<Error>& failure() const { return err_; }

 private:
  io::Writer& w_;
  std::optional<Error> err_;
};

artifactFeed::artifactFeed(sizedTag, readerEnd end)
    : pipe_(kPipeCapacity), body_(std::make_unique<link::nopWriteCloser>(pipe_.writer())) {
  if (end == readerEnd::feedGoesOn) kept_ = std::make_unique<keptFailure>(*body_);
}

artifactFeed::artifactFeed(const crypto::Encryption* enc, feedFn feed, readerEnd end) : artifactFeed(sizedTag{}, end) {
  start(enc, std::move(feed));
}

Result<std::unique_ptr<artifactFeed>> artifactFeed::sized(const crypto::Encryption* enc, int64_t plainSize,
                                                          feedFn feed) {
  std::unique_ptr<artifactFeed> f(new artifactFeed(sizedTag{}, readerEnd::stopsFeed));
  PLM_ASSIGN_OR_RETURN(f->sealed_, backup::artifactPipeline::open(enc, *f->body_, plainSize));
  f->start(enc, std::move(feed));
  return f;
}

void artifactFeed::start(const crypto::Encryption* enc, feedFn feed) {
  feeder_ = std::jthread([this, enc, feed = std::move(feed)] {
    try {
      Status st;
      if (!sealed_) {
        io::Writer& sink = kept_ ? static_cast<io::Writer&>(*kept_) : *body_;
        auto opened = backup::artifactPipeline::open(enc, sink);
        if (opened.ok()) {
          sealed_ = std::move(*opened);
        } else {
          st = opened.error();
        }
      }
      if (st.ok()) st = feed(*sealed_);
      if (st.ok()) st = sealed_->close();
      if (st.ok() && kept_ && kept_->failure()) st = *kept_->failure();
      if (!st.ok()) {
        feedErr_ = st.error();
        pipe_.close_write(st.error());
        return;
      }
      pipe_.close_write();
    } catch (...) {
      fault_ = std::current_exception();
      pipe_.close_write(Error("artifact stream broke off"));
    }
  });
}

artifactFeed::~artifactFeed() {
  pipe_.close_read();
  if (feeder_.joinable()) feeder_.join();
}

io::Reader& artifactFeed::body() { return pipe_.reader(); }

std::optional<Error> artifactFeed::finish() {
  // A reader that ended before the body did leaves the feeding task
  // blocked on the pipe; this lets it end.
  pipe_.close_read();
  if (feeder_.joinable()) feeder_.join();
  if (fault_) std::rethrow_exception(fault_);
  return feedErr_;
}

int64_t artifactFeed::expectedStoredSize() const { return sealed_ ? sealed_->expectedStoredSize().value_or(0) : 0; }

int64_t artifactFeed::bytes() const { return sealed_ ? sealed_->sums().storedBytes : 0; }

std::string artifactFeed::digest() const { return sealed_ ? sealed_->sums().sha256 : std::string(); }

namespace {

// One PUT whose body `fed` writes on a task of its own. The body ends
// only when the feed succeeded; its failure breaks the body off, so the
// console discards what it got.
Result<uploadResult> sendArtifact(link::AgentClient& a, const std::string& backupID, Duration limit,
                                  artifactFeed& fed) {
  auto req = link::newRequest(a, limit, "PUT", a.cfg.ServerURL + wire::agentBackupUploadPath(backupID));
  if (!req.ok()) {
    (void)fed.finish();
    return errorf("create upload request: %w", req.error());
  }
  link::setAgentHeaders(a, req->http);
  req->http.headers.set("Content-Type", "application/octet-stream");
  req->http.body_reader = &fed.body();
  req->http.body_chunked = true;
  auto resp = link::doBufferedCancelKeeping(a, *req, kErrorBodyKept);
  const std::optional<Error> feedErr = fed.finish();
  if (feedErr && !is(*feedErr, io::ErrPipeClosed)) return errorf("upload: %w", *feedErr);
  if (!resp.ok()) return errorf("upload: %w", resp.error());
  if (resp->status >= 400) return errorf("upload: HTTP %d: %s", resp->status, resp->body);
  if (feedErr) return errorf("upload: %w", *feedErr);
  return uploadResult{fed.bytes(), fed.digest()};
}

}  // namespace

Result<uploadResult> uploadBackupSinglePart(link::AgentClient& a, const std::string& backupID,
                                            const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open backup file: %w", Error(strf("open %s: %s", path, base::errno_text(errno))));
  io::FdReader file(fd, path, io::FdMode::kOwn);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return errorf("stat backup file: %w", Error(strf("stat %s: %s", path, base::errno_text(errno))));
  }
  PLM_ASSIGN_OR_RETURN(auto fed, artifactFeed::sized(a.encryption.get(), st.st_size, [&](io::Writer& plain) -> Status {
                         PLM_TRY(io::copy(file, plain, kReadPiece));
                         return Status();
                       }));
  PLM_ASSIGN_OR_RETURN(uploadResult sent, sendArtifact(a, backupID, uploadTimeout(a.cfg), *fed));
  if (sent.storedSize != fed->expectedStoredSize()) {
    return errorf("upload: sent %d bytes, the encrypted artifact has %d", sent.storedSize, fed->expectedStoredSize());
  }
  return sent;
}

namespace {

// Answers of the retried routes are small JSON objects or error texts.
constexpr size_t kRetriedAnswerLimit = size_t{1} << 20;

}  // namespace

// One route through the upload retry; `build` fills the request of each
// attempt. A status from 400 on that the retry hands back is "HTTP %d: %s".
Result<platform::http::ClientResponse> retriedConsoleCall(
    link::AgentClient& a, const std::string& operation, Duration timeout, std::string_view method,
    const std::string& path, const std::function<Status(platform::http::ClientRequest&)>& build, int* status) {
  auto resp = link::doAgentRequestWith429Retry(
      a, operation, link::uploadRetryDelays, [&]() -> Result<platform::http::ClientResponse> {
        PLM_ASSIGN_OR_RETURN(link::agentRequest req, link::newRequest(a, timeout, method, a.cfg.ServerURL + path));
        link::setAgentHeaders(a, req.http);
        PLM_TRY(build(req.http));
        return link::doBufferedCancel(a, req, kRetriedAnswerLimit);
      });
  if (!resp.ok()) {
    // A 5xx answer is retried; the last one's status still tells.
    if (const auto* last = as<link::agentHTTPStatusError>(resp.error()); last != nullptr && status != nullptr) {
      *status = last->status;
    }
    return resp.error();
  }
  if (status != nullptr) *status = resp->status;
  if (resp->status >= 400) return errorf("HTTP %d: %s", resp->status, resp->body);
  return resp;
}

Result<uploadResult> uploadBackupStreamed(link::AgentClient& a, const std::string& backupID, Duration produceLimit,
                                          const artifactProducer& produce) {
  if (!a.encryption) return Error("agent has no encryption configured");
  artifactFeed fed(a.encryption.get(), produce);
  return sendArtifact(a, backupID, produceLimit + uploadTimeout(a.cfg), fed);
}

}  // namespace pellomar::agent::road
