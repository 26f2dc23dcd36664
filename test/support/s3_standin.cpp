/*
 * Plays a small S3 server with one bucket, kept in memory behind a loopback HTTP server. One
 * handler takes a request through fixed stages: read the body, apply an injected fault, verify a
 * presigned signature, match the bucket, then serve bucket, multipart or object operations. Each
 * path ends by recording the request with its status, refused ones included. The handler and the
 * test's accessors share one State, guarded by its mutex. Objects keep a list of versions, and
 * object lock is enforced when a version is deleted.
 */
#include "test/support/s3_standin.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/platform/aws/sigv4.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Returns the 16 raw bytes of the digest; callers encode them as base64 to compare with
// Content-MD5, or as hex for an ETag.
std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

void answer_error(ResponseWriter& w, const Request& req, int status, std::string_view code, std::string_view msg) {
  w.set("x-amz-request-id", "STANDIN-REQ");
  // An answer to HEAD must have no body, and an empty code asks for a bare status, as from a proxy
  // that knows nothing of S3 errors.
  if (req.method() == "HEAD" || code.empty()) {
    w.write_header(status);
    return;
  }
  w.set("Content-Type", "application/xml");
  w.write_header(status);
  (void)w.write(
      strf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
           "<RequestId>STANDIN-REQ</RequestId></Error>",
           code, msg));
}

// Why a presigned request does not verify; empty when it does.
std::string check_presigned(const Request& req, const S3StandIn::Options& o) {
  namespace aws = platform::aws;
  const auto& q = req.query();
  const std::string_view date = q.get("X-Amz-Date");
  const std::string_view cred = q.get("X-Amz-Credential");
  // A date such as 20240101T000000Z has 16 characters. Comparing the access key together with its
  // slash keeps a longer key that merely starts the same from matching.
  if (date.size() != 16 || cred.substr(0, o.access_key.size() + 1) != o.access_key + "/") return "credential";
  // access/date/region/s3/aws4_request
  std::vector<std::string> scope;
  // Splits at the slashes: "KEY/20240101/us-east-1/s3/aws4_request" gives five parts. Without a
  // further slash, find returns npos and min turns that into the end of the text, so the last part
  // is taken and the loop stops.
  for (std::string_view rest = cred; !rest.empty();) {
    const size_t slash = std::min(rest.find('/'), rest.size());
    scope.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  if (scope.size() != 5 || scope[1] != date.substr(0, 8) || scope[3] != "s3") return "scope";
  std::string raw = req.raw_query();
  // The client signs the query before it appends the signature, so the raw text is cut there to
  // get back what was signed. This expects the signature to be the last parameter.
  const size_t sig_at = raw.find("&X-Amz-Signature=");
  if (sig_at == std::string::npos) return "signature parameter";
  raw.resize(sig_at);
  std::string canon_headers;
  const std::string list(q.get("X-Amz-SignedHeaders"));
  for (std::string_view rest = list; !rest.empty();) {
    const size_t semi = std::min(rest.find(';'), rest.size());
    const std::string name(rest.substr(0, semi));
    rest.remove_prefix(std::min(semi + 1, rest.size()));
    canon_headers += name + ":" + std::string(platform::text::trim_ascii_space(req.header(name))) + "\n";
  }
  // canon_headers already ends in a newline, so the one added here makes the blank line that the
  // canonical form requires. A presigned URL is made before the body is known, hence the
  // unsigned-payload marker in place of a body hash.
  const std::string canonical = req.method() + "\n" + req.raw_path() + "\n" + aws::canonical_query(raw) + "\n" +
                                canon_headers + "\n" + list + "\n" + std::string(aws::kUnsignedPayload);
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + scope[1] + "/" + scope[2] +
                              "/s3/aws4_request\n" + aws::sha256_hex(canonical);
  // Date and region come from the request's own scope, so a client may sign for any region.
  const std::string key = aws::derive_signing_key(o.secret_key, scope[1], scope[2], "s3");
  if (platform::text::hex_encode(aws::hmac_sha256(key, to_sign)) != q.get("X-Amz-Signature")) return "signature";
  return "";
}

}  // namespace

struct S3StandIn::State {
  struct Version {
    std::string id;
    std::string data;
    std::map<std::string, std::string> metadata;
    // Empty when the version carries no lock. A version with a mode also has an until date,
    // because PUT refuses one without the other.
    std::string mode;
    std::optional<TimePoint> until;
  };
  mutable std::mutex mu;
  std::map<std::string, std::vector<Version>> objects;  // current version last
  // Counts over all keys together, so a version id is never used twice, even after a deletion.
  int next_version = 1;
  std::set<std::string> uploads;  // multipart uploads started, not aborted
  int next_upload = 1;
  bool alter = false;
  std::vector<Recorded> requests;
  // While above zero, each request uses up one and is answered with fail_status and fail_code.
  int fail_count = 0;
  int fail_status = 0;
  std::string fail_code;
};

S3StandIn::S3StandIn() : S3StandIn(Options{}) {}

S3StandIn::S3StandIn(Options options) : opt_(std::move(options)), state_(std::make_shared<State>()) {
  // The handler captures the state and a copy of the options by value, so it does not depend on
  // this object's address.
  auto st = state_;
  const Options opt = opt_;
  server_ = std::make_unique<LoopbackServer>([st, opt](ResponseWriter& w, Request& req) {
    req.set_body_limit(256 << 20);
    auto body = req.read_body(256 << 20);
    // Filled in before anything can refuse the request, so that tests also see the headers and
    // body digest of requests that fail.
    Recorded rec;
    rec.method = req.method();
    rec.path = req.path();
    rec.query = req.raw_query();
    rec.headers = req.headers();
    rec.body_size = body.ok() ? body->size() : 0;
    rec.body_md5_base64 = body.ok() ? platform::text::base64_encode(md5(*body)) : "";

    // Takes the mutex itself, so it must not be called with the lock held: std::mutex is not
    // recursive.
    auto finish = [&](int status) {
      std::lock_guard<std::mutex> lock(st->mu);
      rec.status = status;
      st->requests.push_back(rec);
    };
    {
      std::unique_lock<std::mutex> lock(st->mu);
      // Faults come ahead of the other checks, so fail_next hits whatever request arrives next,
      // whether or not it is valid.
      if (st->fail_count > 0) {
        --st->fail_count;
        const int status = st->fail_status;
        const std::string code = st->fail_code;
        // Released before answering, because finish() locks the same mutex.
        lock.unlock();
        answer_error(w, req, status, code, "injected fault");
        finish(status);
        return;
      }
    }
    if (!body.ok()) {
      answer_error(w, req, 400, "IncompleteBody", "body unreadable");
      finish(400);
      return;
    }

    // Only a signature carried in the query is verified; an Authorization header is recorded with
    // the other headers but not checked.
    if (req.query().has("X-Amz-Signature")) {
      if (const std::string why = check_presigned(req, opt); !why.empty()) {
        answer_error(w, req, 403, "SignatureDoesNotMatch", "presigned request does not verify: " + why);
        finish(403);
        return;
      }
    }

    // "/bucket" or "/bucket/key".
    std::string path = req.path();
    // "/backups/a/b.bin" gives bucket "backups" and key "a/b.bin". Both "/backups" and "/backups/"
    // leave the key empty and are treated as requests to the bucket.
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    const size_t slash = path.find('/');
    const std::string bucket = path.substr(0, slash);
    const std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
    if (bucket != opt.bucket) {
      answer_error(w, req, 404, "NoSuchBucket", "The specified bucket does not exist");
      finish(404);
      return;
    }
    const auto& q = req.query();
    const std::string m = req.method();

    if (key.empty()) {
      if (m == "HEAD") {
        w.write_header(200);
        finish(200);
      } else if (m == "GET" && q.has("object-lock")) {
        // Two cases for a client to tell apart: no lock configuration at all is a 404, while a
        // configured bucket reports lock_state word for word, whatever the test has set.
        if (!opt.lock_configured) {
          answer_error(w, req, 404, "ObjectLockConfigurationNotFoundError",
                       "Object Lock configuration does not exist for this bucket");
          finish(404);
          return;
        }
        w.set("Content-Type", "application/xml");
        (void)w.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ObjectLockConfiguration "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><ObjectLockEnabled>" +
            opt.lock_state + "</ObjectLockEnabled></ObjectLockConfiguration>");
        finish(200);
      } else if (m == "GET" && q.get("list-type") == "2") {
        std::string prefix(q.get("prefix"));
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult>";
        {
          std::lock_guard<std::mutex> lock(st->mu);
          // The map is sorted, so keys come out in byte order as S3 lists them. The whole list
          // goes into one page, which is why IsTruncated is false below, and each size is that of
          // the current version.
          for (const auto& [k, vs] : st->objects) {
            if (k.compare(0, prefix.size(), prefix) != 0 || vs.empty()) continue;
            xml += "<Contents><Key>" + k + "</Key><Size>" + std::to_string(vs.back().data.size()) +
                   "</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>";
          }
        }
        xml += "<IsTruncated>false</IsTruncated></ListBucketResult>";
        w.set("Content-Type", "application/xml");
        (void)w.write(xml);
        finish(200);
      } else {
        answer_error(w, req, 501, "NotImplemented", "not played by the stand-in");
        finish(501);
      }
      return;
    }

    // Multipart uploads are only started and aborted here: the request that
    // starts one is recorded with its lock headers like any other.
    if (m == "POST" && q.has("uploads")) {
      std::string id;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        // The counter only grows, so the id of an aborted upload never becomes valid again.
        id = "upload-" + std::to_string(st->next_upload++);
        st->uploads.insert(id);
      }
      w.set("Content-Type", "application/xml");
      (void)w.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>" + opt.bucket +
                    "</Bucket><Key>" + key + "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
      finish(200);
      return;
    }
    if (m == "DELETE" && q.has("uploadId")) {
      bool known = false;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        // erase reports how many entries it removed, so aborting the same upload a second time
        // gets the 404.
        known = st->uploads.erase(std::string(q.get("uploadId"))) > 0;
      }
      if (!known) {
        answer_error(w, req, 404, "NoSuchUpload", "The specified upload does not exist.");
        finish(404);
        return;
      }
      w.write_header(204);
      finish(204);
      return;
    }

    if (m == "PUT") {
      const std::string_view mode = req.header("x-amz-object-lock-mode");
      const std::string_view until = req.header("x-amz-object-lock-retain-until-date");
      const std::string_view given_md5 = req.header("Content-MD5");
      bool checksum = false;
      for (const auto& [name, value] : req.headers().fields()) {
        // 15 is the length of "x-amz-checksum-". It is enough that some such header is present;
        // its value is not compared with the body.
        if (platform::http::iequals(name.substr(0, std::min<size_t>(name.size(), 15)), "x-amz-checksum-"))
          checksum = true;
      }
      // Checked for each PUT that sends the header, locked or not, and before anything is stored.
      if (!given_md5.empty() && given_md5 != rec.body_md5_base64) {
        answer_error(w, req, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        finish(400);
        return;
      }
      // Either lock header alone brings in all the checks below, so a mode without a date, or a
      // date without a mode, ends in InvalidArgument.
      if (!mode.empty() || !until.empty()) {
        if (!opt.lock_configured || opt.lock_state != "Enabled") {
          answer_error(w, req, 400, "InvalidRequest", "Bucket is missing Object Lock Configuration");
          finish(400);
          return;
        }
        // S3 demands a body digest for a PUT with lock parameters, so a client that leaves it out
        // fails here as it would against the real service.
        if (given_md5.empty() && !checksum) {
          answer_error(w, req, 400, "InvalidRequest",
                       "Content-MD5 OR x-amz-checksum- HTTP header is required for Put Object requests with "
                       "Object Lock parameters");
          finish(400);
          return;
        }
        if ((mode != "GOVERNANCE" && mode != "COMPLIANCE") || !platform::text::parse_rfc3339(until).ok()) {
          answer_error(w, req, 400, "InvalidArgument", "Unknown wormMode directive or invalid date.");
          finish(400);
          return;
        }
      }
      State::Version v;
      v.data = *body;
      v.mode = std::string(mode);
      // Without lock headers the date does not parse and until stays unset.
      if (auto t = platform::text::parse_rfc3339(until); t.ok()) v.until = *t;
      for (const auto& [name, value] : req.headers().fields()) {
        const std::string n = platform::text::ascii_lower(name);
        // Names are stored in lower case without the 11-character prefix: "X-Amz-Meta-Sha256"
        // becomes "sha256". A header that is only the prefix is ignored.
        if (n.size() > 11 && n.compare(0, 11, "x-amz-meta-") == 0) v.metadata[n.substr(11)] = value;
      }
      {
        std::lock_guard<std::mutex> lock(st->mu);
        v.id = "v" + std::to_string(st->next_version++);
        // Has to come before the push below, which moves v away.
        w.set("x-amz-version-id", v.id);
        // A PUT adds a version and never replaces one, so it succeeds even on a key whose current
        // version is locked, and the locked data stays.
        st->objects[key].push_back(std::move(v));
      }
      w.set("ETag", "\"" + platform::text::hex_encode(md5(*body)) + "\"");
      w.write_header(200);
      finish(200);
      return;
    }
    // The current version is copied out, so that the reads below can answer without holding the
    // lock.
    std::optional<State::Version> obj;
    bool alter = false;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      auto it = st->objects.find(key);
      if (it != st->objects.end() && !it->second.empty()) obj = it->second.back();
      alter = st->alter;
    }
    // Governance and compliance modes protect alike here; no header bypasses either. Once the date
    // has passed, the version can be deleted.
    const auto holds = [](const State::Version& v) {
      return !v.mode.empty() && v.until && *v.until > std::chrono::system_clock::now();
    };
    if (m == "DELETE") {
      const std::string version(q.get("versionId"));
      // Held until the return, so that finding, checking and erasing are one step. That is why
      // this branch appends to requests directly: finish() would lock the mutex again and
      // deadlock.
      std::lock_guard<std::mutex> lock(st->mu);
      auto it = st->objects.find(key);
      if (it != st->objects.end()) {
        auto& vs = it->second;
        // Without a versionId the newest version itself is removed, and no delete marker is
        // written. With v1 and v2 stored, a plain DELETE erases v2 and v1 becomes current again.
        // An unknown id gives end().
        auto v = version.empty() ? (vs.empty() ? vs.end() : vs.end() - 1)
                                 : std::find_if(vs.begin(), vs.end(), [&](const auto& x) { return x.id == version; });
        if (v != vs.end()) {
          if (holds(*v)) {
            answer_error(w, req, 403, "AccessDenied", "Access Denied because object protected by object lock.");
            st->requests.push_back(rec);
            st->requests.back().status = 403;
            return;
          }
          vs.erase(v);
          // Dropping the emptied key makes later reads answer NoSuchKey.
          if (vs.empty()) st->objects.erase(it);
        }
      }
      // Deleting a key or version that does not exist is also a 204, as S3 treats deletion as
      // idempotent.
      w.write_header(204);
      rec.status = 204;
      st->requests.push_back(rec);
      return;
    }
    if (!obj.has_value()) {
      answer_error(w, req, 404, "NoSuchKey", "The specified key does not exist.");
      finish(404);
      return;
    }
    if (m == "GET" && q.has("retention")) {
      // A version with a mode has a date as well, which is what allows the unchecked use of until
      // in the answer below.
      if (obj->mode.empty()) {
        answer_error(w, req, 404, "NoSuchObjectLockConfiguration",
                     "The specified object does not have a ObjectLock configuration");
        finish(404);
        return;
      }
      w.set("Content-Type", "application/xml");
      (void)w.write(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Retention "
          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>" +
          obj->mode + "</Mode><RetainUntilDate>" + platform::text::format_rfc3339(*obj->until) +
          "</RetainUntilDate></Retention>");
      finish(200);
      return;
    }
    std::string data = obj->data;
    // Flips one bit of the first byte, so "abc" is sent as "Abc". The length stays the same and
    // the ETag still describes the stored data, so a client notices only if it checks the content.
    if (alter && !data.empty()) data[0] = static_cast<char>(data[0] ^ 0x20);
    w.set("ETag", "\"" + platform::text::hex_encode(md5(obj->data)) + "\"");
    w.set("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    // Set explicitly so that HEAD reports the object's size although it sends no body.
    w.set("Content-Length", std::to_string(data.size()));
    w.set("x-amz-version-id", obj->id);
    for (const auto& [name, value] : obj->metadata) w.set("x-amz-meta-" + name, value);
    if (m == "HEAD") {
      w.write_header(200);
    } else {
      (void)w.write(data);
    }
    finish(200);
  });
}

S3StandIn::~S3StandIn() = default;

void S3StandIn::fail_next(int count, int status, std::string code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A new call replaces what is left of the previous one, and a count of 0 cancels it.
  state_->fail_count = count;
  state_->fail_status = status;
  state_->fail_code = std::move(code);
}

std::vector<S3StandIn::Recorded> S3StandIn::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::optional<std::string> S3StandIn::object(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->objects.find(key);
  // Distinguishes a missing object, nullopt, from one stored with no content, which is an empty
  // string. alter_content does not show here: the stored data is returned.
  if (it == state_->objects.end() || it->second.empty()) return std::nullopt;
  return it->second.back().data;
}

std::map<std::string, std::string> S3StandIn::metadata(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->objects.find(key);
  // An empty map can mean either no such object or one without metadata.
  if (it == state_->objects.end() || it->second.empty()) return {};
  return it->second.back().metadata;
}

std::vector<std::string> S3StandIn::versions(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  if (auto it = state_->objects.find(key); it != state_->objects.end()) {
    // Ids come oldest first, so the last one is the current version.
    for (const auto& v : it->second) out.push_back(v.id);
  }
  return out;
}

void S3StandIn::alter_content(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Affects only what later downloads send; the stored versions stay as they are, so switching it
  // off restores the true content.
  state_->alter = on;
}

}  // namespace pellomar::test
