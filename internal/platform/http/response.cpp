/*
 * Helpers for small answers: reason phrases, plain-text messages, HTML escaping and redirects.
 * write_text() and redirect() both set headers, then send the status, then write the body, and
 * ignore a failed body write. redirect() resolves a relative location against the request's
 * escaped path, then builds a link from html_escape() and status_text(). No state is kept between
 * calls.
 */
#include "internal/platform/http/response.hpp"

#include "internal/platform/http/request.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::platform::http {

std::string_view status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An unlisted code such as 299 gives an empty text, so callers must cope with a missing
    // phrase.
    default:
      return "";
  }
}

void write_text(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for another body would not match this one: "not found" goes out as 10
  // bytes with its newline.
  w.del("Content-Length");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_html_escaped(out, s);
  return out;
}

// Copies unescaped runs in one piece; `plain` marks where the current run starts. For "a<b", the
// "<" at index 1 appends "a" and "&lt;" and moves plain to 2, and the last append adds "b". `s`
// must not point into `out`, whose buffer may move as it grows.
void append_html_escaped(std::string& out, std::string_view s) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    switch (s[i]) {
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        // Continues the for loop, so an ordinary character just lengthens the run.
        continue;
    }
    out.append(s.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

namespace {

// True when a colon ends a run of scheme characters that starts with a letter: "mailto:x" passes,
// while "a/b:c" stops at the slash and ":x" has nothing before the colon.
bool has_scheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

void redirect(ResponseWriter& w, const Request& req, std::string_view location, int status) {
  std::string url(location);
  // A location with a scheme, or one starting with "//" that names a host, is not resolved against
  // the request path.
  if (!has_scheme(url) && !(url.size() >= 2 && url[0] == '/' && url[1] == '/')) {
    // A path: make it absolute against the request path, keeping query
    // and fragment as they are.
    const size_t cut = url.find_first_of("?#");
    std::string path = url.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : url.substr(cut);
    if (path.empty()) {
      path = req.raw_path().empty() ? "/" : req.raw_path();
    } else if (path.front() != '/') {
      std::string dir = req.raw_path().empty() ? "/" : req.raw_path();
      // Keeps everything up to the last slash: a request for "/a/b" sent to "c/?x=1" gets dir
      // "/a/" and path "/a/c/", and the query is put back at the end.
      dir.erase(dir.rfind('/') + 1);
      path = dir + path;
    }
    // Remembered before cleaning so that a final slash survives even if clean_path() drops it.
    // path is not empty here, as each branch above leaves at least one character, so back() is
    // valid.
    const bool trailing = path.back() == '/';
    path = clean_path(path);
    if (trailing && path.back() != '/') path.push_back('/');
    url = path + rest;
  }
  // The header must stay one line whatever the location held.
  for (char& c : url) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // Must be read before Content-Type is set below, or the second test would take that header for
  // the caller's. A caller that chose its own type gets no link text and can write its own body.
  const bool had_type = w.headers().has("Content-Type");
  w.set("Location", url);
  if (!had_type && (req.method() == "GET" || req.method() == "HEAD")) {
    w.set("Content-Type", "text/html; charset=utf-8");
  }
  w.write_header(status);
  // Escaping covers quotes too, so the URL cannot end the href attribute early.
  if (!had_type && (req.method() == "GET" || req.method() == "HEAD")) {
    (void)w.write("<a href=\"" + html_escape(url) + "\">" + std::string(status_text(status)) + "</a>.\n\n");
  }
}

}  // namespace pellomar::platform::http
