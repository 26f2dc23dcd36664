/*
 * Plays the browser's part against a console: every request goes through send, which attaches the
 * stored cookies and afterwards takes new cookies and any CSRF token from the response. post then
 * puts that token into the next form, so a page with a form has to be fetched before it is posted
 * to. submit_form wraps this get-then-post order and reduces the outcome to one string that a test
 * can compare.
 */
#include "test/support/web_session.hpp"

#include <regex>

namespace pellomar::test {

namespace http = platform::http;

std::string hidden_field(const std::string& page, const std::string& name) {
  std::smatch m;
  // Matches only when the value attribute follows the name directly after one space, both in
  // double quotes. The value comes back as written in the page, with HTML entities not decoded.
  const std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(page, m, re) ? m[1].str() : std::string();
}

Result<http::ClientResponse> WebSession::get(const std::string& path,
                                             const std::map<std::string, std::string>& headers) {
  return send("GET", path, "", headers);
}

Result<http::ClientResponse> WebSession::post(const std::string& path, http::Values form,
                                              const std::map<std::string, std::string>& headers, bool with_csrf) {
  // form is taken by value, so adding the token leaves the caller's form unchanged.
  if (with_csrf) form.set("csrf", csrf_);
  return send("POST", path, form.encode(), headers);
}

Result<http::ClientResponse> WebSession::post_body(const std::string& path, const std::string& body,
                                                   const std::string& content_type) {
  return send("POST", path, body, {{"Content-Type", content_type}});
}

Result<http::ClientResponse> WebSession::send(const std::string& method, const std::string& path,
                                              const std::string& body,
                                              const std::map<std::string, std::string>& headers) {
  http::ClientRequest req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  if (method == "POST") req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  // Caller headers are set after the form default, which is how post_body puts its own
  // Content-Type in place.
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  std::string cookies;
  for (const auto& [k, v] : jar_) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
  if (!cookies.empty()) req.headers.set("Cookie", cookies);
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
  auto res = client_->send(ctx, req);
  // Without a response, the jar and the token stay as they were.
  if (!res.ok()) return res;
  for (auto v : res->headers.values("Set-Cookie")) {
    const std::string c(v);
    const auto eq = c.find('=');
    if (eq == std::string::npos) continue;
    const auto semi = c.find(';');
    const std::string name = c.substr(0, eq);
    // For "sid=abc; Path=/" eq is 3 and semi is 7, so the value is the 3 characters "abc"; without
    // a semicolon it runs to the end.
    const std::string value = c.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    // A server deletes a cookie by sending it with an empty value or with Max-Age=0, so the name
    // leaves the jar.
    if (value.empty() || c.find("Max-Age=0") != std::string::npos) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }
  const std::string token = hidden_field(res->body, "csrf");
  // A response without a token, such as a redirect, keeps the previous one for the next post.
  if (!token.empty()) csrf_ = token;
  return res;
}

std::string submit_form(WebSession& s, const std::string& page, const std::string& action,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  auto shown = s.get(page);
  if (!shown.ok()) return "error: " + shown.error().message();
  platform::http::Values form;
  for (const auto& [k, v] : fields) form.add(k, v);
  auto r = s.post(action, form);
  if (!r.ok()) return "error: " + r.error().message();
  // Comparing with 303 relies on the client handing back the redirect itself. Other statuses come
  // back as text, such as "200 " and the page, so a form shown again with an error is visible to
  // the test.
  if (r->status != 303) return std::to_string(r->status) + " " + r->body;
  return std::string(r->headers.get("Location"));
}

}  // namespace pellomar::test
