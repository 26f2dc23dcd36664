#include "test/support/s3_standin.hpp"

#include <openssl/evp.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

void answer_error(ResponseWriter& w, const Request& req, int status, std::string_view code, std::string_view msg) {
  w.set("x-amz-request-id", "STANDIN-REQ");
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

}  // namespace

struct S3StandIn::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<Recorded> requests;
  int fail_count = 0;
  int fail_status = 0;
  std::string fail_code;
};

S3StandIn::S3StandIn() : S3StandIn(Options{}) {}

S3StandIn::S3StandIn(Options options) : opt_(std::move(options)), state_(std::make_shared<State>()) {
  auto st = state_;
  const Options opt = opt_;
  server_ = std::make_unique<LoopbackServer>([st, opt](ResponseWriter& w, Request& req) {
    req.set_body_limit(256 << 20);
    auto body = req.read_body(256 << 20);
    Recorded rec;
    rec.method = req.method();
    rec.path = req.path();
    rec.query = req.raw_query();
    rec.headers = req.headers();
    rec.body_size = body.ok() ? body->size() : 0;
    rec.body_md5_base64 = body.ok() ? platform::text::base64_encode(md5(*body)) : "";

    auto finish = [&](int status) {
      std::lock_guard<std::mutex> lock(st->mu);
      rec.status = status;
      st->requests.push_back(rec);
    };
    {
      std::unique_lock<std::mutex> lock(st->mu);
      if (st->fail_count > 0) {
        --st->fail_count;
        const int status = st->fail_status;
        const std::string code = st->fail_code;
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

    // "/bucket" or "/bucket/key".
    std::string path = req.path();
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
          for (const auto& [k, v] : st->objects) {
            if (k.compare(0, prefix.size(), prefix) != 0) continue;
            xml += "<Contents><Key>" + k + "</Key><Size>" + std::to_string(v.size()) +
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

    if (m == "PUT") {
      const std::string_view mode = req.header("x-amz-object-lock-mode");
      const std::string_view until = req.header("x-amz-object-lock-retain-until-date");
      const std::string_view given_md5 = req.header("Content-MD5");
      bool checksum = false;
      for (const auto& [name, value] : req.headers().fields()) {
        if (platform::http::iequals(name.substr(0, std::min<size_t>(name.size(), 15)), "x-amz-checksum-"))
          checksum = true;
      }
      if (!given_md5.empty() && given_md5 != rec.body_md5_base64) {
        answer_error(w, req, 400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        finish(400);
        return;
      }
      if (!mode.empty() || !until.empty()) {
        if (!opt.lock_configured || opt.lock_state != "Enabled") {
          answer_error(w, req, 400, "InvalidRequest", "Bucket is missing Object Lock Configuration");
          finish(400);
          return;
        }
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
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->objects[key] = *body;
      }
      w.set("ETag", "\"" + platform::text::hex_encode(md5(*body)) + "\"");
      w.write_header(200);
      finish(200);
      return;
    }
    std::optional<std::string> obj;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      auto it = st->objects.find(key);
      if (it != st->objects.end()) obj = it->second;
    }
    if (m == "DELETE") {
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->objects.erase(key);
      }
      w.write_header(204);
      finish(204);
      return;
    }
    if (!obj.has_value()) {
      answer_error(w, req, 404, "NoSuchKey", "The specified key does not exist.");
      finish(404);
      return;
    }
    w.set("ETag", "\"" + platform::text::hex_encode(md5(*obj)) + "\"");
    w.set("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    w.set("Content-Length", std::to_string(obj->size()));
    if (m == "HEAD") {
      w.write_header(200);
    } else {
      (void)w.write(*obj);
    }
    finish(200);
  });
}

S3StandIn::~S3StandIn() = default;

void S3StandIn::fail_next(int count, int status, std::string code) {
  std::lock_guard<std::mutex> lock(state_->mu);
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
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

}  // namespace pellomar::test
