/*
 * Carries out the storage operations on S3: the settings check, object writes, removal, presigned
 * uploads, lock queries, multipart steps and digests. Each operation that takes an S3Config builds
 * its own client through NewS3Client and returns that function's error unchanged, while failures
 * of the requests get a prefix naming the step. Nothing is kept between calls, so a multipart
 * upload continues only through the id and tags its caller holds. S3Write decides by the length of
 * the content between a single request and a multipart upload of its own, which it aborts on
 * failure.
 */
#include "internal/storage/s3ops.hpp"

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/io/head_writer.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/multipart.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::storage {

namespace s3 = platform::s3;
namespace text = platform::text;

namespace {

// One budget for all requests of a preflight together, not for each of them.
constexpr auto kPreflightDeadline = platform::base::seconds(20);
// Clean-ups after a failure must not depend on the context that failed.
constexpr auto kCleanupTimeout = platform::base::seconds(30);
constexpr std::string_view kContentType = "application/octet-stream";

// Encodes the raw digest and not its hex form, as the Content-MD5 header requires.
std::string md5_base64(std::string_view data) { return text::base64_encode(platform::crypto::md5(data)); }

// Null options, or options that are not in effect, leave the lock fields unset, so a mode without
// a date sends no lock at all.
s3::PutOptions put_options(const S3WriteOptions* options, const ObjectMetadata& metadata) {
  s3::PutOptions o;
  o.content_type = std::string(kContentType);
  if (options != nullptr && options->inEffect()) {
    o.lock_mode = options->RetentionMode;
    o.retain_until = options->RetainUntilDate;
  }
  o.metadata = metadata;
  return o;
}

// Fills `buf` from `r` until it holds `cap` bytes or `r` ends.
Result<bool> fill(Reader& r, std::string& buf, size_t cap) {
  // Sized up front so that reads go straight into the buffer; each way out that has fewer bytes
  // cuts it back to what was read.
  buf.resize(cap);
  size_t n = 0;
  // A read may give fewer bytes than asked for; only 0 means the end.
  while (n < cap) {
    auto k = r.read(buf.data() + n, cap - n);
    if (!k.ok()) {
      buf.resize(n);
      return k.error();
    }
    if (*k == 0) {
      buf.resize(n);
      return true;  // ended
    }
    n += *k;
  }
  // Full, but the end has not been seen: content of exactly `cap` bytes answers false here, and
  // the next call answers true with an empty buffer.
  return false;
}

// Uses a context of its own and ignores the result, because the caller already has an error to
// report.
void remove_quietly(s3::Client& c, const S3Config& cfg, std::string_view key) {
  auto [ctx, cancel] = Context::background().with_timeout(kCleanupTimeout);
  (void)c.remove_object(ctx, cfg.Bucket, key);
  cancel();
}

// A part being sent. Its future is destroyed first, and waits for the send
// that reads `data`.
struct partInFlight {
  std::string data;
  int number = 0;
  std::future<Result<std::string>> etag;
};

// Parts are sent while the next one is read and hashed, and two at a time:
// an S3 server takes one part per connection, so a single part in flight
// leaves both the reader and the server waiting on each other. Memory is
// three parts at the most.
constexpr size_t kPartsInFlight = 2;

// The write itself; errors come back without the "s3 upload" prefix.
Result<int64_t> write_object(const Context& ctx, s3::Client& c, const S3Config& cfg, std::string_view key,
                             Reader& content, int64_t size, const s3::PutOptions& base) {
  auto wrong_size = [&](int64_t got) { return errorf("stream gave %d bytes, %d declared", got, size); };
  std::string part;
  // The first fill picks the way: content that ends within it goes out as one request, anything
  // else as a multipart upload.
  PLM_ASSIGN_OR_RETURN(bool ended, fill(content, part, kS3PartSize));
  if (ended) {
    // A negative size means that none was declared. The check comes before the request, so content
    // of the wrong length is not stored.
    if (size >= 0 && static_cast<int64_t>(part.size()) != size) return wrong_size(static_cast<int64_t>(part.size()));
    s3::PutOptions o = base;
    o.content_md5 = md5_base64(part);
    o.payload_sha256 = platform::crypto::sha256_hex(part);
    platform::io::StringReader body(part);
    PLM_ASSIGN_OR_RETURN(s3::PutResult r, c.put_object(ctx, cfg.Bucket, key, body, part.size(), o));
    return static_cast<int64_t>(part.size());
  }

  // Content type, lock and metadata belong to the whole object and are given here; the parts below
  // carry only their checksums.
  PLM_ASSIGN_OR_RETURN(std::string upload, c.create_multipart_upload(ctx, cfg.Bucket, key, base));
  std::vector<s3::CompletedPart> parts;
  int64_t total = 0;
  // Returns only once no part is in flight any more, so that an abort
  // after a failure cannot race a part still being sent.
  auto run = [&]() -> Status {
    // Oldest part first. An early return destroys the queue, and with it the futures, which waits
    // for the sends still running.
    std::deque<std::unique_ptr<partInFlight>> inflight;
    std::vector<std::string> spare;
    // Waits for the oldest part. Taking them from the front keeps `parts` in ascending number
    // order, as the completion needs it.
    auto collect = [&]() -> Status {
      std::unique_ptr<partInFlight> p = std::move(inflight.front());
      inflight.pop_front();
      PLM_ASSIGN_OR_RETURN(std::string etag, p->etag.get());
      parts.push_back({p->number, std::move(etag)});
      total += static_cast<int64_t>(p->data.size());
      // The send is over, so the buffer can serve a later part without a new allocation.
      spare.push_back(std::move(p->data));
      return Status();
    };
    for (;;) {
      // Part numbers start at 1: with 3 parts collected and 1 in flight the next one is 5.
      const size_t number = parts.size() + inflight.size() + 1;
      // S3 allows no part number above 10000; stopping here leads to the abort below.
      if (number > 10000) return Error("more than 10000 parts");
      auto p = std::make_unique<partInFlight>();
      p->number = static_cast<int>(number);
      // Both checksums have to be taken before `part` is moved into the part's own record, which
      // leaves it empty.
      s3::PutOptions o;
      o.content_md5 = md5_base64(part);
      o.payload_sha256 = platform::crypto::sha256_hex(part);
      p->data = std::move(part);
      // The task works on the record through `raw`, whose address stays the same when the owning
      // pointer moves into the queue. The captured references stay valid because `run` does not
      // return while a send is active.
      p->etag = std::async(std::launch::async, [&c, &ctx, &cfg, &upload, key, o = std::move(o), raw = p.get()] {
        platform::io::StringReader body(raw->data);
        return c.upload_part(ctx, cfg.Bucket, key, upload, raw->number, body, raw->data.size(), o);
      });
      inflight.push_back(std::move(p));
      if (ended) break;
      part.clear();
      if (!spare.empty()) {
        part = std::move(spare.back());
        spare.pop_back();
      }
      // The next part is read before any waiting, so reading overlaps with the sends; only
      // afterwards is the queue brought below its limit.
      PLM_ASSIGN_OR_RETURN(ended, fill(content, part, kS3PartSize));
      // Content that is an exact multiple of the part size ends with an empty read. Two full
      // parts, for example, take a third fill that returns nothing, and no empty third part is
      // sent.
      if (ended && part.empty()) break;
      while (inflight.size() >= kPartsInFlight) PLM_TRY(collect());
    }
    while (!inflight.empty()) PLM_TRY(collect());
    // Checked before completion, so an upload of the wrong length is aborted and does not become
    // an object.
    if (size >= 0 && total != size) return wrong_size(total);
    PLM_ASSIGN_OR_RETURN(s3::PutResult r, c.complete_multipart_upload(ctx, cfg.Bucket, key, upload, parts));
    return Status();
  };
  // The abort does not use `ctx`, which may be the very thing that expired. Its own result is
  // dropped and the first error is the one returned.
  if (Status s = run(); !s.ok()) {
    auto [actx, cancel] = Context::background().with_timeout(kCleanupTimeout);
    (void)c.abort_multipart_upload(actx, cfg.Bucket, key, upload);
    cancel();
    return s.error();
  }
  return total;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Capitalises the first letter and each one after a hyphen and lowers the rest:
// "x-amz-object-lock-mode" becomes "X-Amz-Object-Lock-Mode".
std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& ch : out) {
    // The cast matters because toupper and tolower are undefined for negative char values.
    ch = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
            : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    up = ch == '-';
  }
  return out;
}

}  // namespace

bool isImmutabilityKind(std::string_view kind) {
  for (std::string_view k : immutabilityKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Gives the varying end of a probe's key. If the random source fails, the wall clock in
// nanoseconds takes its place, so a preflight does not fail for lack of a name.
std::string randomProbeSuffix(platform::base::RandomSource& random) {
  auto hex = platform::crypto::random_hex(8, random);
  if (hex.ok()) return *hex;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Checks the settings and creates a client; no operation here goes to the service without passing
// through this or being handed a client.
Result<std::unique_ptr<s3::Client>> NewS3Client(const S3Config& cfg) {
  if (cfg.Endpoint.empty() || cfg.Bucket.empty()) return Error("s3 endpoint und bucket sind Pflichtfelder");
  // The endpoint is a host; a scheme would silently override UseSSL.
  if (contains(cfg.Endpoint, "://")) {
    return errorf("s3 client init: %w", Error(strf("endpoint %q must be a host with an optional port", cfg.Endpoint)));
  }
  s3::ClientOptions o;
  o.endpoint = cfg.Endpoint;
  o.use_ssl = cfg.UseSSL;
  // Puts the bucket into the path and not into the host name, so the endpoint needs no DNS name
  // per bucket.
  o.path_style = true;
  o.region = cfg.Region;
  o.creds = {cfg.AccessKey, cfg.SecretKey, ""};
  o.http.guard = cfg.Transport;
  auto c = s3::Client::create(std::move(o));
  if (!c.ok()) return errorf("s3 client init: %w", c.error());
  return c;
}

// Proves the settings by use: the bucket must exist, and a small object is written, read back,
// compared and removed. Any of these failing is an error, whereas the object lock query only fills
// in the result.
Result<S3PreflightResult> S3Preflight(const Context& parent, const S3Config& cfg) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  auto [ctx, cancel] = parent.with_timeout(kPreflightDeadline);
  // Cancels the context on every return below.
  struct Cancel {
    Canceler& c;
    ~Cancel() { c(); }
  } cancel_at_end{cancel};

  auto exists = c->bucket_exists(ctx, cfg.Bucket);
  if (!exists.ok()) return errorf("bucket nicht erreichbar: %w", exists.error());
  if (!*exists) return errorf("bucket existiert nicht: %s", cfg.Bucket);

  // A varying suffix keeps preflights running at the same time from overwriting or removing each
  // other's probe.
  const std::string key = std::string(kProbePrefix) + randomProbeSuffix(platform::crypto::system_random());
  s3::PutOptions put;
  put.content_type = std::string(kContentType);
  put.content_md5 = md5_base64(kProbeBody);
  put.payload_sha256 = platform::crypto::sha256_hex(kProbeBody);
  platform::io::StringReader body(kProbeBody);
  if (auto w = c->put_object(ctx, cfg.Bucket, key, body, kProbeBody.size(), put); !w.ok()) {
    return errorf("probe schreiben fehlgeschlagen: %w", w.error());
  }

  // Room for one byte more than was written, so a longer answer compares as unequal instead of
  // being cut to a match.
  platform::io::HeadWriter back(kProbeBody.size() + 1);
  if (auto r = c->get_object(ctx, cfg.Bucket, key, back); !r.ok()) {
    // The probe was written, so it is removed on this way out too, without the context that may
    // have run out.
    remove_quietly(*c, cfg, key);
    return errorf("probe lesen fehlgeschlagen: %w", r.error());
  }
  if (back.str() != kProbeBody) {
    remove_quietly(*c, cfg, key);
    return Error("probe inhalt weicht vom geschriebenen ab");
  }
  // Removal is part of the check and not just tidying up: settings that cannot delete fail the
  // preflight.
  if (Status s = c->remove_object(ctx, cfg.Bucket, key); !s.ok()) {
    return errorf("probe löschen fehlgeschlagen: %w", s.error());
  }

  S3PreflightResult out;
  out.OK = true;
  auto lock = c->get_object_lock_config(ctx, cfg.Bucket);
  if (!lock.ok()) {
    // A service that refuses or lacks this query still passes; the reason is handed to the caller
    // in the result.
    out.ObjectLockError = lock.error().message();
  } else {
    out.ObjectLockEnabled = text::ascii_lower(lock->enabled) == "enabled";
  }
  return out;
}

Result<int64_t> S3Write(const Context& ctx, const S3Config& cfg, std::string_view key, Reader& content, int64_t size,
                        const S3WriteOptions* options, const ObjectMetadata& metadata) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  auto n = write_object(ctx, *c, cfg, key, content, size, put_options(options, metadata));
  if (!n.ok()) return errorf("s3 upload: %w", n.error());
  return n;
}

// Looks at the service's error code first and then at the message text, for errors that carry no
// matching code. AccessDenied counts whatever its cause.
bool isObjectLockError(const Error& err) {
  if (const s3::ErrorResponse* r = s3::error_response(err)) {
    for (std::string_view code :
         {"AccessDenied", "ObjectLocked", "InvalidRequest", "ObjectLockConfigurationNotFoundError"}) {
      if (r->code == code) return true;
    }
  }
  const std::string& m = err.message();
  for (std::string_view part : {"AccessDenied", "InvalidRequest", "Object is WORM", "x-amz-object-lock"}) {
    if (contains(m, part)) return true;
  }
  return false;
}

// Success when the object does not exist, so a removal can be repeated.
Status S3Remove(const Context& ctx, const S3Config& cfg, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  auto info = c->stat_object(ctx, cfg.Bucket, key);
  if (!info.ok()) {
    const s3::ErrorResponse* r = s3::error_response(info.error());
    if (r != nullptr && r->code == "NoSuchKey") return Status();
    return errorf("s3 stat: %w", info.error());
  }
  // Names the version just examined. In a versioned bucket a delete without a version would only
  // add a delete marker and keep the data.
  Status s = c->remove_object(ctx, cfg.Bucket, key, info->version_id);
  if (s.ok()) return s;
  if (isObjectLockError(s.error())) {
    // Attaches ErrObjectLocked beside the service's text, so callers can recognise a lock without
    // reading the message.
    return Error(strf("%s: %s", ErrObjectLocked.text, s.error().message()), ErrObjectLocked);
  }
  return errorf("s3 remove: %w", s.error());
}

// Signs a URL for a later upload by someone else; the context is not used.
Result<PresignedPut> S3PresignPutURL(const Context&, const S3Config& cfg, std::string_view key, Duration lifetime,
                                     const S3WriteOptions* options) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  PresignedPut out;
  platform::http::Headers signed_headers;
  if (options != nullptr && options->inEffect()) {
    const std::pair<std::string, std::string> lock[] = {
        {"x-amz-object-lock-mode", options->RetentionMode},
        {"x-amz-object-lock-retain-until-date", text::format_rfc3339(options->RetainUntilDate)},
    };
    // Each lock header goes both into the signature and into the result: whoever uploads must send
    // these values unchanged, or the service rejects the signature.
    for (const auto& [name, value] : lock) {
      out.Headers[canonical_header_name(name)] = {value};
      signed_headers.set(name, value);
    }
  }
  out.URL = c->presign_put(cfg.Bucket, key, lifetime, signed_headers);
  return out;
}

Result<ObjectLockState> GetObjectLockState(const Context& ctx, const S3Config& cfg, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  return GetObjectLockState(ctx, *c, cfg.Bucket, key);
}

Result<ObjectLockState> GetObjectLockState(const Context& ctx, s3::Client& client, std::string_view bucket,
                                           std::string_view key) {
  auto r = client.get_object_retention(ctx, bucket, key);
  if (!r.ok()) {
    const s3::ErrorResponse* e = s3::error_response(r.error());
    // An object without retention is an ordinary answer, returned as the default state and not as
    // an error.
    if (e != nullptr && e->code == "NoSuchObjectLockConfiguration") return ObjectLockState{};
    return errorf("get object retention: %w", r.error());
  }
  ObjectLockState out;
  // Decided by the mode alone; the date is passed on without being compared with the present.
  out.Locked = !r->mode.empty();
  out.Mode = r->mode;
  if (r->retain_until) out.RetainUntil = *r->retain_until;
  return out;
}

// --- Multipart uploads (declared in multipart.hpp) ---

Result<std::string> S3MultipartInit(const Context& ctx, const S3Config& cfg, std::string_view key,
                                    const S3WriteOptions* options) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  // Lock settings are sent now because S3 takes them at the start of an upload and not with its
  // parts.
  auto id = c->create_multipart_upload(ctx, cfg.Bucket, key, put_options(options, {}));
  if (!id.ok()) return errorf("s3 multipart init: %w", id.error());
  return id;
}

Result<std::string> S3MultipartWritePart(const Context& ctx, const S3Config& cfg, std::string_view key,
                                         std::string_view uploadID, int partNumber, Reader& content, int64_t size) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  // The content is passed on as a stream without checksums computed first. The caller has to keep
  // the returned tag for the completion.
  auto etag = c->upload_part(ctx, cfg.Bucket, key, uploadID, partNumber, content, size);
  if (!etag.ok()) return errorf("s3 multipart part %d: %w", partNumber, etag.error());
  return etag;
}

Result<int64_t> S3MultipartComplete(const Context& ctx, const S3Config& cfg, std::string_view key,
                                    std::string_view uploadID, const std::vector<Part>& parts) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  std::vector<s3::CompletedPart> list;
  list.reserve(parts.size());
  // The caller's order is kept, and S3 accepts only ascending part numbers.
  for (const Part& p : parts) list.push_back({p.PartNumber, p.ETag});
  auto done = c->complete_multipart_upload(ctx, cfg.Bucket, key, uploadID, list);
  if (!done.ok()) return errorf("s3 multipart complete: %w", done.error());
  // A size of 0 is taken as not reported, and the object itself is asked instead.
  if (done->size > 0) return done->size;
  auto info = c->stat_object(ctx, cfg.Bucket, key);
  if (!info.ok()) return errorf("s3 stat after complete: %w", info.error());
  return info->size;
}

// An id the service does not know is an error here, unlike the filesystem abort, which takes it as
// done.
Status S3MultipartAbort(const Context& ctx, const S3Config& cfg, std::string_view key, std::string_view uploadID) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  if (Status st = c->abort_multipart_upload(ctx, cfg.Bucket, key, uploadID); !st.ok()) {
    return errorf("s3 multipart abort: %w", st.error());
  }
  return Status();
}

Result<ObjectDigest> S3ObjectSHA256(const Context& ctx, const S3Config& cfg, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<s3::Client> c, NewS3Client(cfg));
  // Receives the body while it is downloaded, so count and digest come from the same single pass.
  countingHashWriter sink;
  if (auto got = c->get_object(ctx, cfg.Bucket, key, sink); !got.ok()) return errorf("s3 get: %w", got.error());
  return ObjectDigest{sink.n, platform::crypto::digest_hex(sink.h.finish())};
}

// The bare status counts too, because an answer to a HEAD request has no body that could carry a
// code.
bool isS3NotFound(const Error& err) {
  const auto* r = platform::s3::error_response(err);
  return r != nullptr && (r->code == "NoSuchKey" || r->code == "NotFound" || r->status == 404);
}

}  // namespace pellomar::storage
