// S3StandIn: the few S3 behaviours the S3 test server lacks, played on
// loopback: object lock (the bucket's lock configuration, retention
// headers on PUT, and S3's rule that such a PUT must carry Content-MD5 or an
// x-amz-checksum header; the retention query, answered
// NoSuchObjectLockConfiguration for an object without one; deletion refused
// with AccessDenied while a retention holds), a bucket without any lock
// configuration, object versions (x-amz-version-id on every PUT, HEAD and
// GET; DELETE of a named versionId), user metadata (x-amz-meta-*), a switch
// that serves altered content, injected error answers (503 SlowDown and
// the like), and the start and abort of multipart uploads (no parts, no
// completion: those are the S3 test server's).
//
// Objects live in memory in one bucket, bucket(). Every request is recorded
// with its headers and the MD5 of its body. Path-style addressing only.
// Presigned URLs are verified (credential, signed headers as the request
// carries them, signature), so a request without the headers a URL signed
// is refused with 403 SignatureDoesNotMatch; header signatures are not
// checked (the S3 client's signing is tested against published vectors). Safe to use from the test thread while
// serving.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/headers.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::test {

class S3StandIn {
 public:
  struct Options {
    std::string bucket = "locked";
    // false: the bucket has no lock configuration at all (GET ?object-lock
    // answers 404 ObjectLockConfigurationNotFoundError).
    bool lock_configured = true;
    std::string lock_state = "Enabled";
    // Presigned requests (X-Amz-Signature in the query) must verify under
    // these; header-signed ones are not checked.
    std::string access_key = "AK";
    std::string secret_key = "SK";
  };
  struct Recorded {
    std::string method;
    std::string path;
    std::string query;
    platform::http::Headers headers;
    size_t body_size = 0;
    std::string body_md5_base64;
    int status = 0;
  };

  S3StandIn();
  explicit S3StandIn(Options options);
  ~S3StandIn();

  std::string endpoint() const { return server_->address(); }
  const std::string& bucket() const { return opt_.bucket; }

  // The next `count` requests are answered with `status` and the error
  // `code` (an empty code sends no body).
  void fail_next(int count, int status, std::string code);
  std::vector<Recorded> requests() const;
  // The current version's content.
  std::optional<std::string> object(const std::string& key) const;
  // The current version's user metadata, names in lower case without the
  // x-amz-meta- prefix.
  std::map<std::string, std::string> metadata(const std::string& key) const;
  // Versions of `key` kept, oldest first.
  std::vector<std::string> versions(const std::string& key) const;
  // While on, GET answers each object with its first byte changed (the
  // stored content stays as it was written).
  void alter_content(bool on);

 private:
  struct State;
  Options opt_;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace pellomar::test
