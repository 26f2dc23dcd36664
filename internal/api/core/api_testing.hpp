// Test helpers: a ResponseWriter that records the answer and a way to run a
// request through a handler without a socket.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/router.hpp"

namespace pellomar::api::testing {

namespace http = platform::http;

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    if (aborted) return Error(http::ErrAborted);
    if (status_ == 0) status_ = 200;
    body += data;
    return Status();
  }
  void abort() override { aborted = true; }
  Status flush() override {
    flushed_ = body.size();
    return Status();
  }
  int status() const override { return status_; }
  bool written() const override { return status_ != 0; }
  uint64_t bytes_written() const override { return body.size(); }

  int code() const { return status_ == 0 ? 200 : status_; }
  std::string header(std::string_view name) const { return std::string(headers_.get(name)); }
  // Whether the whole answer has gone to the client before the handler
  // returned: the body with its declared length, flushed after the last
  // write.
  bool sentInFull() const {
    return flushed_ == body.size() && headers_.get("Content-Length") == std::to_string(body.size());
  }

  std::string body;
  bool aborted = false;  // the answer was cut short (abort())

 private:
  http::Headers headers_;
  int status_ = 0;
  std::optional<size_t> flushed_;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::map<std::string, std::string> headers;
};

inline http::Request make_request(const TestRequest& t) {
  http::RequestParts p;
  p.method = t.method;
  p.target = t.target;
  const auto q = t.target.find('?');
  p.raw_path = t.target.substr(0, q);
  p.path = p.raw_path;
  if (q != std::string::npos) p.raw_query = t.target.substr(q + 1);
  p.remote_addr = "127.0.0.1:50000";
  p.remote_ip = "127.0.0.1";
  for (const auto& [k, v] : t.headers) p.headers.add(k, v);
  return http::Request(std::move(p), nullptr);
}

inline Recorder run(const http::Handler& h, const TestRequest& t) {
  Recorder rec;
  http::Request req = make_request(t);
  h(rec, req);
  return rec;
}

}  // namespace pellomar::api::testing
