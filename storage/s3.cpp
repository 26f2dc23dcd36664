/*
 * Keeps objects in an S3 bucket and turns the client's single requests into operations that
 * survive throttling and timeouts. Uploads first copy their source to a spool file, so that each
 * attempt can send the same bytes under the same digests. Changes to objects go through retryS3,
 * with growing waits, while metadata lookups go through retryS3Probe, with a short fixed budget.
 * Downloads run on a background thread that feeds a pipe, and presigned uploads bypass the bucket
 * client and are sent once. Keys are checked before an object request is built.
 */
#include "storage/s3.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <thread>

#include "internal/platform/aws/sigv4.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::storage {
namespace {

namespace s3c = platform::s3;

// Counts the first try too, so there are at most four retries. attempt_context relies on this
// value through its constant 6.
constexpr int kMaxAttempts = 5;

// A spooled upload body: a nameless file read from its start on every
// attempt, with the digests S3 wants in the headers.
class ReplayableBody {
 public:
  static Result<std::unique_ptr<ReplayableBody>> create(const std::string& dir, platform::io::Reader& source) {
    // The file has no name, so it disappears when the descriptor is closed, even after a crash.
    // O_EXCL also keeps it from being linked into the directory later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // No O_TMPFILE on this file system: a named file, removed at once.
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      // Only a name that is already taken leads to another try. Any other error ends the loop, and
      // its errno is what the check below reports.
      for (int i = 0; i < 10 && fd < 0; ++i) {
        const std::string name = dir + "/pellomar-s3-upload-" + strf("%016x", rng());
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
          ::unlink(name.c_str());
        } else if (errno != EEXIST) {
          break;
        }
      }
    }
    if (fd < 0) return path_error("create spool file in", dir, errno);
    // The object owns the descriptor before fill() runs, so a source that fails halfway still gets
    // it closed by the destructor.
    auto body = std::unique_ptr<ReplayableBody>(new ReplayableBody(fd));
    PLM_TRY(body->fill(source));
    return body;
  }
  ~ReplayableBody() { ::close(fd_); }

  int64_t size() const { return size_; }
  const std::string& md5_base64() const { return md5_; }
  const std::string& sha256_hex() const { return sha256_; }

  // A reader from the first byte.
  class Reader final : public platform::io::Reader {
   public:
    explicit Reader(const ReplayableBody& b) : b_(b) {}
    // pread uses this reader's own offset and leaves the descriptor's alone. That offset stands at
    // the end after fill(), so a plain read would find nothing, and a new Reader starts at byte 0
    // without a seek.
    Result<size_t> read(char* buf, size_t n) override {
      for (;;) {
        const ssize_t k = ::pread(b_.fd_, buf, n, off_);
        if (k >= 0) {
          off_ += k;
          return static_cast<size_t>(k);
        }
        if (errno != EINTR) return path_error("read", "spool file", errno);
      }
    }

   private:
    // The body must outlive its readers: they hold a reference and use its descriptor.
    const ReplayableBody& b_;
    off_t off_ = 0;
  };

 private:
  explicit ReplayableBody(int fd) : fd_(fd) {}

  // Hashes and stores in one pass, because the source can be read only once. The size counted here
  // is the one later sent with the upload, and a read of 0 bytes ends the source.
  Status fill(platform::io::Reader& source) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      PLM_ASSIGN_OR_RETURN(size_t n, source.read(buf.data(), buf.size()));
      if (n == 0) break;
      EVP_DigestUpdate(md5.get(), buf.data(), n);
      EVP_DigestUpdate(sha.get(), buf.data(), n);
      size_t off = 0;
      // write() may take fewer bytes than offered: if 200000 of 262144 are accepted, the next
      // round sends the remaining 62144 from offset 200000. An interrupted call is repeated from
      // the same offset.
      while (off < n) {
        const ssize_t k = ::write(fd_, buf.data() + off, n - off);
        if (k < 0) {
          if (errno == EINTR) continue;
          return path_error("write", "spool file", errno);
        }
        off += static_cast<size_t>(k);
      }
      size_ += static_cast<int64_t>(n);
    }
    // One buffer serves both digests, since the first is encoded before the second overwrites it.
    // MD5 is encoded as base64 of the 16 raw bytes, the form of a Content-MD5 header, and SHA-256
    // as 64 hex digits.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5.get(), out, &len);
    md5_ = platform::text::base64_encode(std::string_view(reinterpret_cast<const char*>(out), len));
    EVP_DigestFinal_ex(sha.get(), out, &len);
    sha256_ = platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
    return Status();
  }

  int fd_;
  int64_t size_ = 0;
  std::string md5_, sha256_;
};

// The HTTP client resolves "." and ".." segments of a URL path before it
// sends a request, so such a key would name another object or the bucket
// itself ("../b" is the bucket b), and so would an empty key.
Status check_key(std::string_view key) {
  if (key.empty()) return errorf("%w: empty key", Error(ErrInvalidKey));
  // Compares whole segments, so "a..b" passes. For "a/.." the first round sees "a", the second
  // starts at 2, finds no further slash and refuses "..". The bound includes key.size() so that a
  // trailing slash yields one last empty segment, which is allowed.
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    const std::string_view e = key.substr(i, j - i);
    if (e == "." || e == "..") return errorf("%w: %q holds a dot segment", Error(ErrInvalidKey), key);
    i = j + 1;
  }
  return Status();
}

// Shares the time left among the attempts still possible, so one hanging request can't use up the
// whole deadline. With 50 s left the first attempt gets 50/5 = 10 s; if it uses them and 2.5 s of
// waiting follow, the second gets 37.5/4 = 9.375 s, and the fifth gets whatever remains. The 6 is
// kMaxAttempts + 1: change both together, since an n of 6 would divide by zero.
std::pair<Context, Canceler> attempt_context(const Context& ctx, bool has_deadline, TimePoint deadline,
                                             const base::Clock& clock, int n) {
  if (has_deadline) {
    const Duration left = deadline - clock.now();
    if (left > Duration::zero()) return ctx.with_timeout(left / (6 - n));
  }
  return ctx.with_cancel();
}

}  // namespace

// Retries are kept to timeouts and throttling. Other answers, such as 403 or a 500 without the
// SlowDown code, are returned to the caller at once.
bool isRetryableS3Error(const Error& err) {
  if (is(err, base::ErrDeadlineExceeded) || is(err, platform::http::ErrTimeout)) return true;
  if (const auto* r = s3c::error_response(err)) {
    return r->status == 429 || r->status == 503 || r->code == "SlowDown";
  }
  return false;
}

// An empty result means give up now, as under 2 s remain. Otherwise the wait takes at most half of
// the time left, to keep room for the next attempt: a proposed 5 s with 6 s remaining becomes 3 s.
std::optional<Duration> boundedRetryDelay(Duration proposed, bool has_deadline, Duration remaining) {
  if (!has_deadline) return proposed;
  if (remaining < base::seconds(2)) return std::nullopt;
  return std::min(proposed, remaining / 2);
}

S3::S3(std::unique_ptr<s3c::Client> client, std::string bucket, S3Options options)
    : client_(std::move(client)), bucket_(std::move(bucket)), opt_(std::move(options)) {
  // The other methods dereference the clock without a check, so it must be set here.
  if (opt_.clock == nullptr) opt_.clock = &base::real_clock();
}

S3::~S3() = default;

// A percentage from 20 to 30, both included, that callers add to 100. An injected source is
// clamped to that range; otherwise the clock's reading is the seed, so equal readings give equal
// jitter.
int S3::jitter() const {
  if (opt_.jitter) return std::clamp(opt_.jitter(), 20, 30);
  std::mt19937 rng(static_cast<uint32_t>(opt_.clock->now().time_since_epoch().count()));
  return std::uniform_int_distribution<int>(20, 30)(rng);
}

// Returns the last attempt's error without a prefix, so callers can add their own. If the wait is
// cut short, the context's error is returned instead. The attempt function may run several times
// and must set up its input afresh on each call.
Status S3::retryS3(const Context& ctx, std::string_view op, std::string_view key,
                   const std::function<Status(const Context&)>& attempt) const {
  const base::Clock& clock = *opt_.clock;
  // The deadline as the injected clock sees it.
  const bool has_deadline = ctx.has_deadline();
  const TimePoint deadline = has_deadline ? clock.now() + ctx.remaining() : TimePoint{};
  Duration total_wait = Duration::zero();
  for (int n = 1;; ++n) {
    auto [actx, cancel] = attempt_context(ctx, has_deadline, deadline, clock, n);
    Status st = attempt(actx);
    // Releases the attempt's context before any wait, so contexts don't pile up across retries.
    cancel();
    if (st.ok()) return st;
    const Error err = st.error();
    if (n == kMaxAttempts || !isRetryableS3Error(err)) return err;
    // The base doubles from 2 s to 16 s and is stretched by the jitter: 2.4 to 2.6 s after the
    // first attempt, 19.2 to 20.8 s after the fourth. Without a deadline the waits add up to 39 s
    // at most.
    const Duration proposed = base::seconds(int64_t{1} << n) * (100 + jitter()) / 100;
    auto wait = boundedRetryDelay(proposed, has_deadline, has_deadline ? deadline - clock.now() : Duration::max());
    if (!wait) return err;
    total_wait += *wait;
    const s3c::ErrorResponse r = errorResponse(err);
    // The attempt number logged is that of the try about to come, so the first retry shows 2/5.
    log::printf(
        "s3 retry scheduled op=%s path=%s attempt=%d/%d status=%d code=%s request_id=%s wait=%s total_wait=%s "
        "err=%v",
        op, key, n + 1, kMaxAttempts, r.status, r.code, r.request_id, base::duration_string(*wait),
        base::duration_string(total_wait), err);
    if (!clock.sleep_for(ctx, *wait)) return ctx.err().error();
  }
}

// Meant for quick lookups: two attempts and the wait between them share one budget of 2 s, taken
// from ctx. If the first attempt has used up the budget, its own error is returned and no second
// one starts.
Status S3::retryS3Probe(const Context& ctx, std::string_view op, std::string_view key,
                        const std::function<Status(const Context&)>& attempt) const {
  auto [budget, cancel] = ctx.with_timeout(base::seconds(2));
  Status st = attempt(budget);
  if (st.ok() || !isRetryableS3Error(st.error()) || budget.done()) {
    cancel();
    return st;
  }
  // 2 ms times 120 to 130 gives 240 to 260 ms, short enough to leave most of the budget to the
  // requests.
  const Duration wait = base::milliseconds(2) * (100 + jitter());
  const s3c::ErrorResponse r = errorResponse(st.error());
  log::printf("s3 probe retry scheduled op=%s path=%s attempt=%d/%d status=%d code=%s request_id=%s wait=%s err=%v", op,
              key, 2, 2, r.status, r.code, r.request_id, base::duration_string(wait), st.error());
  // Sleeps on the budget rather than on ctx, so the wait ends with the 2 s.
  if (!opt_.clock->sleep_for(budget, wait)) {
    Status e = budget.err();
    cancel();
    return e;
  }
  st = attempt(budget);
  cancel();
  return st;
}

Result<std::unique_ptr<S3>> NewS3(const Config& cfg, S3Options options) {
  // Missing settings are refused before the first network call. The spool directory is mandatory
  // because put() and WritePart() can't retry without it.
  if (cfg.S3Endpoint.empty() || cfg.S3Bucket.empty()) return Error("s3 endpoint and bucket are required");
  if (options.spool_dir.empty()) return Error("s3: no spool directory for upload retries");
  s3c::ClientOptions co;
  co.endpoint = cfg.S3Endpoint;
  co.use_ssl = cfg.S3UseSSL;
  // Path style puts the bucket in the URL path before the key, which is why check_key refuses dot
  // segments.
  co.path_style = true;
  co.creds = {cfg.S3AccessKey, cfg.S3SecretKey, ""};
  co.clock = options.clock;
  co.http = options.http;
  auto client = s3c::Client::create(co);
  if (!client.ok()) return errorf("create S3 client: %w", client.error());
  auto exists = (*client)->bucket_exists(Context::background(), cfg.S3Bucket);
  if (!exists.ok()) return errorf("check bucket: %w", exists.error());
  // A missing bucket is created only when the configuration asks for it, so a mistyped name
  // normally ends in an error rather than a new bucket.
  if (!*exists) {
    if (!cfg.S3AutoCreateBucket) {
      return errorf("S3 bucket %q does not exist (set S3_AUTO_CREATE_BUCKET=true to auto-create)", cfg.S3Bucket);
    }
    if (Status st = (*client)->make_bucket(Context::background(), cfg.S3Bucket, cfg.S3Region, false); !st.ok()) {
      return errorf("create bucket: %w", st.error());
    }
  }
  return std::make_unique<S3>(std::move(*client), cfg.S3Bucket, std::move(options));
}

// Shared by Write and WriteWithRetention; a null retention means a plain upload. The source is
// read to its end before the first request, so the spool directory needs room for the whole
// object, and a source that fails leaves the bucket untouched.
Result<int64_t> S3::put(const Context& ctx, std::string_view key, platform::io::Reader& source,
                        const Retention* retention) {
  PLM_TRY(check_key(key));
  const char* fail = retention == nullptr ? "S3 put: %w" : "S3 put with retention: %w";
  auto body = ReplayableBody::create(opt_.spool_dir, source);
  if (!body.ok()) return errorf("prepare replayable upload body: %w", body.error());
  s3c::PutOptions po;
  po.content_type = "application/octet-stream";
  po.content_md5 = (*body)->md5_base64();
  po.payload_sha256 = (*body)->sha256_hex();
  if (retention != nullptr) {
    // The comparison ignores letter case, so "compliance" gives COMPLIANCE; any other mode is sent
    // as GOVERNANCE.
    po.lock_mode = platform::text::ascii_upper(retention->Mode) == "COMPLIANCE" ? "COMPLIANCE" : "GOVERNANCE";
    po.retain_until = retention->Until;
  }
  int64_t stored = 0;
  Status st = retryS3(ctx, "put_object", key, [&](const Context& actx) -> Status {
    ReplayableBody::Reader r(**body);  // from the first byte again
    PLM_ASSIGN_OR_RETURN(s3c::PutResult res, client_->put_object(actx, bucket_, key, r, (*body)->size(), po));
    stored = res.size;
    return Status();
  });
  if (!st.ok()) return errorf(fail, st.error());
  return stored;
}

Result<int64_t> S3::Write(const Context& ctx, std::string_view key, platform::io::Reader& source) {
  return put(ctx, key, source, nullptr);
}

Result<int64_t> S3::WriteWithRetention(const Context& ctx, std::string_view key, platform::io::Reader& source,
                                       const Retention& retention) {
  // Checked before the source is consumed, and against the injected clock rather than the system
  // time.
  PLM_TRY(retention.Validate(opt_.clock->now()));
  return put(ctx, key, source, &retention);
}

// A bucket without a lock configuration answers with an error code, which counts as a plain "no"
// here. Other errors are passed on, so a failed request isn't mistaken for a disabled lock.
Result<bool> S3::ObjectLockEnabled(const Context& ctx) {
  auto cfg = client_->get_object_lock_config(ctx, bucket_);
  if (!cfg.ok()) {
    if (errorResponse(cfg.error()).code == "ObjectLockConfigurationNotFoundError") return false;
    return errorf("get object lock config: %w", cfg.error());
  }
  return cfg->enabled == "Enabled";
}

Status S3::Delete(const Context& ctx, std::string_view key) {
  PLM_TRY(check_key(key));
  return retryS3(ctx, "remove_object", key,
                 [&](const Context& actx) { return client_->remove_object(actx, bucket_, key); });
}

Result<TimePoint> S3::ModTime(const Context& ctx, std::string_view key) {
  PLM_TRY(check_key(key));
  TimePoint t{};
  Status st = retryS3Probe(ctx, "stat_object", key, [&](const Context& actx) -> Status {
    PLM_ASSIGN_OR_RETURN(s3c::ObjectInfo info, client_->stat_object(actx, bucket_, key));
    t = info.last_modified;
    return Status();
  });
  if (!st.ok()) return st.error();
  return t;
}

Status S3::ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                                 const std::function<Status(std::string_view key)>& fn) {
  // list_all returns one status for its own failures and for the callback's. Remembering the
  // callback's error lets it go back to the caller unchanged, while a failure of the listing gets
  // the "S3 list" prefix.
  std::optional<Error> from_callback;
  Status st = client_->list_all(ctx, bucket_, prefix, [&](const s3c::ObjectInfo& info) -> Status {
    // Keys that end in a slash are folder placeholders, not stored files, so the callback doesn't
    // see them.
    if (info.key.empty() || info.key.back() == '/') return Status();
    Status r = fn(info.key);
    if (!r.ok()) from_callback = r.error();
    return r;
  });
  if (st.ok()) return st;
  if (from_callback.has_value()) return *from_callback;
  return errorf("S3 list %s: %w", prefix, st.error());
}

Result<int64_t> S3::Size(const Context& ctx, std::string_view key) {
  PLM_TRY(check_key(key));
  int64_t size = 0;
  Status st = retryS3Probe(ctx, "stat_object", key, [&](const Context& actx) -> Status {
    PLM_ASSIGN_OR_RETURN(s3c::ObjectInfo info, client_->stat_object(actx, bucket_, key));
    size = info.size;
    return Status();
  });
  if (!st.ok()) return st.error();
  return size;
}

// Only a not-found error means false. A timeout, a denied request or an invalid key comes back as
// an error, so a caller can't take an unreachable object for an absent one.
Result<bool> S3::Exists(const Context& ctx, std::string_view key) {
  auto sz = Size(ctx, key);
  if (sz.ok()) return true;
  if (IsNotExist(sz.error())) return false;
  return sz.error();
}

namespace {

// Pulls an object that a background download pushes into a pipe.
class DownloadReader final : public platform::io::Reader {
 public:
  // Starts the transfer at once, before the first read. The client is held by reference and must
  // outlive this reader, while bucket and key are moved into the thread, so they don't depend on
  // the caller's strings.
  DownloadReader(const Context& ctx, s3c::Client& client, std::string bucket, std::string key) {
    auto [c, cancel] = ctx.with_cancel();
    cancel_ = cancel;
    thread_ = std::thread([this, c = c, &client, bucket = std::move(bucket), key = std::move(key)] {
      struct Sink final : platform::io::Writer {
        platform::io::Pipe& p;
        explicit Sink(platform::io::Pipe& pipe) : p(pipe) {}
        Status write(std::string_view d) override { return p.write(d); }
      } sink(pipe_);
      auto r = client.get_object(c, bucket, key, sink);
      // Hands the outcome of the transfer to the reading side: no error for a clean end, otherwise
      // the client's error.
      pipe_.close_write(r.ok() ? std::nullopt : std::optional<Error>(r.error()));
    });
  }
  // The order matters: join() waits for the download to return, so the pipe is closed and the
  // context cancelled first, which lets a reader be dropped halfway through an object. Without the
  // join, destroying a running std::thread would terminate the process.
  ~DownloadReader() override {
    pipe_.close_read();
    cancel_();
    thread_.join();
  }
  Result<size_t> read(char* buf, size_t n) override { return pipe_.read(buf, n); }

 private:
  platform::io::Pipe pipe_;
  Canceler cancel_;
  std::thread thread_;
};

}  // namespace

// Success only means that the key is well formed and the download was started. A missing object or
// a refused request shows up later, as an error from reading the stream.
Result<ReadStream> S3::Read(const Context& ctx, std::string_view key) {
  PLM_TRY(check_key(key));
  return ReadStream(std::make_unique<DownloadReader>(ctx, *client_, bucket_, std::string(key)));
}

Result<std::string> S3::InitMultipart(const Context& ctx, std::string_view key) {
  PLM_TRY(check_key(key));
  std::string id;
  s3c::PutOptions po;
  // The content type belongs to the upload as a whole and is set here; WritePart sends none.
  po.content_type = "application/octet-stream";
  Status st = retryS3(ctx, "create_multipart_upload", key, [&](const Context& actx) -> Status {
    PLM_ASSIGN_OR_RETURN(id, client_->create_multipart_upload(actx, bucket_, key, po));
    return Status();
  });
  if (!st.ok()) return st.error();
  return id;
}

Result<std::string> S3::WritePart(const Context& ctx, std::string_view key, std::string_view upload_id, int part_number,
                                  platform::io::Reader& source, int64_t part_size) {
  PLM_TRY(check_key(key));
  auto body = ReplayableBody::create(opt_.spool_dir, source);
  if (!body.ok()) return errorf("prepare replayable upload body: %w", body.error());
  // A negative part_size means the length is unknown and skips the check. Otherwise a source that
  // ends early or runs long is refused before a request is sent: 900 bytes spooled for an
  // announced 1000 is an error.
  if (part_size >= 0 && (*body)->size() != part_size) {
    return errorf("S3 upload part %d: got %d bytes, announced %d", part_number, (*body)->size(), part_size);
  }
  s3c::PutOptions po;
  po.content_md5 = (*body)->md5_base64();
  po.payload_sha256 = (*body)->sha256_hex();
  std::string etag;
  Status st = retryS3(ctx, "upload_part", key, [&](const Context& actx) -> Status {
    ReplayableBody::Reader r(**body);
    PLM_ASSIGN_OR_RETURN(etag,
                         client_->upload_part(actx, bucket_, key, upload_id, part_number, r, (*body)->size(), po));
    return Status();
  });
  if (!st.ok()) return errorf("S3 upload part: %w", st.error());
  return etag;
}

Result<int64_t> S3::CompleteMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                      const std::vector<Part>& parts) {
  PLM_TRY(check_key(key));
  std::vector<s3c::CompletedPart> done;
  // The parts are passed on in the caller's order, each with the ETag that WritePart returned for
  // it.
  for (const Part& p : parts) done.push_back({p.PartNumber, p.ETag});
  Status st = retryS3(ctx, "complete_multipart_upload", key, [&](const Context& actx) -> Status {
    auto r = client_->complete_multipart_upload(actx, bucket_, key, upload_id, done);
    if (!r.ok()) return r.error();
    return Status();
  });
  if (!st.ok()) return errorf("S3 complete multipart: %w", st.error());
  // The total comes from a separate lookup, so an error at this point can follow an upload that
  // has already been completed.
  return Size(ctx, key);
}

Status S3::AbortMultipart(const Context& ctx, std::string_view key, std::string_view upload_id) {
  PLM_TRY(check_key(key));
  return retryS3(ctx, "abort_multipart_upload", key,
                 [&](const Context& actx) { return client_->abort_multipart_upload(actx, bucket_, key, upload_id); });
}

// Streams the source straight into a single request, without spooling or retries. After a failure
// the source may be partly consumed, so a caller who wants to try again needs a fresh one.
Status PutPresigned(const Context& ctx, platform::http::Client* client, const PresignedTarget* target,
                    platform::io::Reader& source, int64_t length) {
  if (target == nullptr || target->URL.empty()) return Error("presigned put: empty target");
  if (client == nullptr) {
    // Built on the first call without a client and then shared by later ones; C++ makes this
    // initialization thread-safe.
    static platform::http::Client default_client;
    client = &default_client;
  }
  const platform::aws::UrlParts url = platform::aws::split_url(target->URL);
  // A negative length has to be refused before the cast below, which would turn -1 into
  // 18446744073709551615.
  if ((url.scheme != "http" && url.scheme != "https") || url.authority.empty() || length < 0) {
    return Error("presigned put: invalid url");
  }
  platform::http::ClientRequest req;
  req.method = "PUT";
  req.url = target->URL;
  // Headers that were part of the signature must be sent as given, or the server rejects the
  // request, so repeated values are added one by one.
  for (const auto& [name, values] : target->Header) {
    for (const std::string& v : values) req.headers.add(name, v);
  }
  req.body_reader = &source;
  req.body_length = static_cast<uint64_t>(length);
  struct Discard final : platform::io::Writer {
    Status write(std::string_view) override { return Status(); }
  } discard;
  auto resp = client->send_to(ctx, req, discard);
  if (!resp.ok()) return errorf("presigned put: %s: %w", "Put", resp.error());
  if (resp->status >= 200 && resp->status <= 299) return Status();
  // At most 512 bytes of the server's answer go into the error message, cut before trimming, so a
  // long error page can't flood the logs.
  const std::string_view body = platform::text::trim_ascii_space(std::string_view(resp->body).substr(0, 512));
  return errorf("presigned put: HTTP %d: %s", resp->status, body);
}

}  // namespace pellomar::agent::storage
