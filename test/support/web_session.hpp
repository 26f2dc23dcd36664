// WebSession: a browser's view of a console served on a real socket, a
// cookie jar and the CSRF token of the last page that carried one, so that
// a test signs in and submits forms the way an operator's browser does.
//
//   test::WebSession s("http://127.0.0.1:8080");
//   s.get("/login");
//   s.post("/login", form);  // carries the token of the login page
//
// One WebSession is used by one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::test {

class WebSession {
 public:
  explicit WebSession(std::string base_url)
      : base_(std::move(base_url)), client_(std::make_unique<platform::http::Client>()) {}

  Result<platform::http::ClientResponse> get(const std::string& path,
                                             const std::map<std::string, std::string>& headers = {});
  // A form post; `with_csrf` adds the token of the last page seen.
  Result<platform::http::ClientResponse> post(const std::string& path, platform::http::Values form,
                                              const std::map<std::string, std::string>& headers = {},
                                              bool with_csrf = true);

  // A post of a body built by the caller (a multipart form, say), which
  // carries its own form token.
  Result<platform::http::ClientResponse> post_body(const std::string& path, const std::string& body,
                                                   const std::string& content_type);

  const std::string& csrf() const { return csrf_; }
  const std::string& base_url() const { return base_; }

 private:
  Result<platform::http::ClientResponse> send(const std::string& method, const std::string& path,
                                              const std::string& body,
                                              const std::map<std::string, std::string>& headers);
  std::string base_;
  std::unique_ptr<platform::http::Client> client_;  // held apart so that a session can move
  std::map<std::string, std::string> jar_;
  std::string csrf_;
};

// The value of the hidden form field `name` in `page`, "" when absent.
std::string hidden_field(const std::string& page, const std::string& name);

// Shows `page` (for its form token) and posts `fields` to `action` as its
// form does: the redirect's target, else the status and the body, or
// "error: " and the failure when nothing answered.
std::string submit_form(WebSession& s, const std::string& page, const std::string& action,
                        const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace pellomar::test
