/*
 * Answers GET and HEAD for static content with validators, preconditions and single byte ranges.
 * FileServer::serve turns the request path into a tree name, then refuses, redirects, lists a
 * directory or hands the file to serve_representation, which settles the status and headers before
 * it calls back for the bytes. serve_open_file goes through the same function with a descriptor as
 * its source, so both kinds of content follow one set of rules. Tags are computed once in the
 * constructor, and the shared state is const after that, so requests need no lock on it.
 */
#include "internal/platform/http/file_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::http {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

using crypto::sha256_hex;
using text::ascii_lower;

// ---- entity tags ----

struct ETag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity tag from the front of `s`; false when there is none.
bool scan_etag(std::string_view& s, ETag& out) {
  // On success `s` is left just behind the tag: `"a", W/"b"` yields the opaque part `"a"` and
  // leaves `, W/"b"`. On failure `s` may already have lost its blanks or its `W/`, so a caller has
  // to stop there.
  s = trim_ows(s);
  out = ETag{};
  if (s.substr(0, 2) == "W/") {
    out.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() != '"') return false;
  // The scan runs to the closing quote, so a comma inside a tag, as in `"a,b"`, does not split it.
  for (size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out.opaque = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return true;
    }
    // etagc: %x21 / %x23-7E / obs-text
    if (c != 0x21 && (c < 0x23 || c > 0x7e) && c < 0x80) return false;
  }
  return false;
}

// Whether the list in an If-Match or If-None-Match field names `current`.
// An unreadable list matches nothing.
bool etag_list_matches(std::string_view field, std::string_view current, bool strong) {
  field = trim_ows(field);
  if (field == "*") return true;
  while (!field.empty()) {
    field = trim_ows(field);
    if (!field.empty() && field.front() == ',') {
      field.remove_prefix(1);
      continue;
    }
    ETag t;
    if (!scan_etag(field, t)) return false;
    // `current` has to be the quoted form without `W/`, as it is compared with the opaque part.
    // With `strong` set a weak tag does not count: `W/"x"` matches `"x"` for If-None-Match but not
    // for If-Match.
    if (t.opaque == current && !(strong && t.weak)) return true;
  }
  return false;
}

// ---- dates ----

int month_index(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// The callers pass at most four characters, which keeps the sum far inside an int; longer input
// would need an overflow check.
bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool is_day_name(std::string_view d, bool long_form) {
  static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
  for (int i = 0; i < 7; ++i) {
    if (d == (long_form ? kLong[i] : kShort[i])) return true;
  }
  return false;
}

// "08:49:37"
bool parse_clock(std::string_view s, std::tm& tm) {
  // The size check comes first, as the fixed positions need all eight characters. Second 60 allows
  // for a leap second, and timegm carries it into the next minute.
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), tm.tm_hour) &&
         digits(s.substr(3, 2), tm.tm_min) && digits(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 &&
         tm.tm_sec <= 60;
}

// `tm` is taken by value because timegm normalizes what it is given. It reads the fields as UTC,
// so the server's time zone has no effect. From 1970 on a real time is not negative, which leaves
// -1 to mean failure.
std::optional<TimePoint> to_time(std::tm tm, int year) {
  if (year < 1970 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  tm.tm_year = year - 1900;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return TimePoint(std::chrono::seconds(t));
}

// ---- ranges ----

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

// Nineteen digits at most: 9999999999999999999 still fits in 64 bits, while some twenty-digit
// numbers do not, so the sum cannot wrap.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Ignore and Several both end in the whole file with 200, Unsatisfiable in 416 and Single in 206;
// parse_range sets its `out` for Single only.
enum class RangeResult { Ignore, Unsatisfiable, Single, Several };

// Reads a Range field against a file of `size` bytes.
RangeResult parse_range(std::string_view field, uint64_t size, ByteRange& out) {
  field = trim_ows(field);
  const auto eq = field.find('=');
  if (eq == std::string_view::npos || ascii_lower(trim_ows(field.substr(0, eq))) != "bytes") return RangeResult::Ignore;
  std::string_view specs = field.substr(eq + 1);
  std::vector<ByteRange> satisfiable;
  // Tells a field with no range in it, like "bytes=,", which is ignored, from one whose ranges all
  // miss the file, which is unsatisfiable.
  bool any = false;
  while (!specs.empty()) {
    const auto comma = specs.find(',');
    std::string_view spec = trim_ows(specs.substr(0, comma));
    specs = comma == std::string_view::npos ? std::string_view() : specs.substr(comma + 1);
    if (spec.empty()) continue;  // list syntax allows empty elements
    any = true;
    const auto dash = spec.find('-');
    // One malformed range voids the whole field, whatever good ones came before it.
    if (dash == std::string_view::npos) return RangeResult::Ignore;
    const std::string_view a = trim_ows(spec.substr(0, dash)), b = trim_ows(spec.substr(dash + 1));
    if (a.empty()) {
      // The last b bytes.
      uint64_t n = 0;
      if (!parse_u64(b, n)) return RangeResult::Ignore;
      // Well-formed but naming no bytes: "-0", or a suffix of an empty file, still counts in `any`
      // and so can lead to 416.
      if (n == 0 || size == 0) continue;
      // Without the clamp `size - n` would wrap for a suffix longer than the file. For 20 bytes
      // "-50" gives {0, 20} and "-3" gives {17, 3}.
      if (n > size) n = size;
      satisfiable.push_back({size - n, n});
      continue;
    }
    uint64_t first = 0, last = 0;
    if (!parse_u64(a, first)) return RangeResult::Ignore;
    if (b.empty()) {
      // An empty file has no last byte and size - 1 would wrap; the check on `first` below then
      // drops the range.
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(b, last) || last < first) return RangeResult::Ignore;
      if (size > 0 && last >= size) last = size - 1;
    }
    // This has to come before the subtraction: "25-" on 20 bytes has last = 19, and 19 - 25 + 1
    // would wrap.
    if (first >= size) continue;
    satisfiable.push_back({first, last - first + 1});
  }
  if (!any) return RangeResult::Ignore;
  if (satisfiable.empty()) return RangeResult::Unsatisfiable;
  // Counted after the misses are dropped, so "40-50, 1-1" on 20 bytes is a single range.
  if (satisfiable.size() > 1) return RangeResult::Several;
  out = satisfiable.front();
  return RangeResult::Single;
}

// ---- paths ----

// The tree-relative name for a request path; nullopt for a path that
// names nothing inside the tree. `dir` tells whether it ended in "/".
std::optional<std::string> tree_name(std::string_view path, bool& dir) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The flag is taken before the slash goes. An empty path is the root and counts as a directory,
  // which keeps serve from redirecting it.
  dir = path.empty() || path.back() == '/';
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::string();
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // `<=` lets the loop see the empty segment behind a slash that is still at the end, where start
  // equals the size: "a//" arrives here as "a/" and is refused, not taken as "a".
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

}  // namespace

// Each form is recognized by its length, separators and day name before the fixed positions are
// read. A text with a form's outline but a bad field is rejected at once, not tried as the next
// form.
std::optional<TimePoint> parse_http_date(std::string_view s) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s.substr(3, 2) == ", " && is_day_name(s.substr(0, 3), false) && s[7] == ' ' && s[11] == ' ' &&
      s[16] == ' ' && s.substr(25) == " GMT") {
    tm.tm_mon = month_index(s.substr(8, 3));
    if (tm.tm_mon < 0 || !digits(s.substr(5, 2), tm.tm_mday) || !digits(s.substr(12, 4), year) ||
        !parse_clock(s.substr(17, 8), tm)) {
      return std::nullopt;
    }
    return to_time(tm, year);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (const auto comma = s.find(", "); comma != std::string_view::npos && is_day_name(s.substr(0, comma), true)) {
    const std::string_view rest = s.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT") {
      return std::nullopt;
    }
    tm.tm_mon = month_index(rest.substr(3, 3));
    if (tm.tm_mon < 0 || !digits(rest.substr(0, 2), tm.tm_mday) || !digits(rest.substr(7, 2), year) ||
        !parse_clock(rest.substr(10, 8), tm)) {
      return std::nullopt;
    }
    // Two-digit years: 70-99 are the twentieth century, the rest ours.
    year += year >= 70 ? 1900 : 2000;
    return to_time(tm, year);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && is_day_name(s.substr(0, 3), false) && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' &&
      s[19] == ' ') {
    tm.tm_mon = month_index(s.substr(4, 3));
    std::string_view day = s.substr(8, 2);
    // asctime pads a one-digit day with a blank, which digits() would refuse.
    if (day.front() == ' ') day.remove_prefix(1);
    if (tm.tm_mon < 0 || !digits(day, tm.tm_mday) || !parse_clock(s.substr(11, 8), tm) ||
        !digits(s.substr(20, 4), year)) {
      return std::nullopt;
    }
    return to_time(tm, year);
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii_lower(base.substr(dot + 1));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

struct FileServer::State {
  embed::FS fs;
  FileServerOptions options;
  std::map<std::string, std::string, std::less<>> etags;  // name -> quoted tag
};

FileServer::FileServer(embed::FS fs, FileServerOptions options) {
  auto st = std::make_shared<State>();
  st->fs = std::move(fs);
  st->options = options;
  for (const auto& f : st->fs.files()) {
    // 128 bits of the content hash are plenty to tell versions apart.
    st->etags.emplace(std::string(f.name), "\"" + sha256_hex(f.data).substr(0, 32) + "\"");
  }
  state_ = std::move(st);
}

std::string FileServer::etag(std::string_view name) const {
  auto it = state_->etags.find(name);
  return it == state_->etags.end() ? std::string() : it->second;
}

Handler FileServer::handler() const {
  // The handler holds a copy, and with it a share of the state, so it may outlive the FileServer
  // it came from.
  return [self = *this](ResponseWriter& w, Request& r) { self.serve(w, r); };
}

void FileServer::serve(ResponseWriter& w, Request& r) const {
  const State& st = *state_;
  const bool get = r.method() == "GET";
  if (!get && r.method() != "HEAD") {
    w.set("Allow", "GET, HEAD");
    return write_text(w, 405, "405 method not allowed");
  }
  bool dir = false;
  const auto name = tree_name(r.path(), dir);
  if (!name) return write_text(w, 404, kNotFound);

  const auto data = name->empty() ? std::nullopt : st.fs.read(*name);
  if (!data) {
    if (!st.fs.is_dir(*name)) return write_text(w, 404, kNotFound);
    if (!dir) {
      // Relative, so the redirect is right whatever prefix was stripped.
      const auto slash = name->rfind('/');
      // Only the last segment is sent: for /static/a/b the client resolves "b/" against /static/a/
      // and arrives at /static/a/b/.
      w.set("Location", path_escape(slash == std::string::npos ? *name : name->substr(slash + 1)) + "/");
      return write_text(w, 301, "301 moved permanently");
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : st.fs.list(*name)) {
      // The name is escaped for the URL first and for HTML second, since it passes through both
      // inside the attribute; "a b.png" links as "a%20b.png". A directory's link ends in a slash
      // and so avoids the redirect.
      const std::string shown = e.name + (e.is_dir ? "/" : "");
      body += "<a href=\"" + html_escape(path_escape(e.name) + (e.is_dir ? "/" : "")) + "\">" + html_escape(shown) +
              "</a>\n";
    }
    body += "</pre>\n";
    w.set("Content-Type", "text/html; charset=utf-8");
    (void)w.write(body);
    return;
  }
  if (dir) return write_text(w, 404, kNotFound);  // "app.js/" names no directory

  const std::string_view body = *data;
  serve_representation(w, r,
                       {.content_type = content_type_for(*name),
                        .etag = st.etags.at(*name),
                        .modified = st.options.modified,
                        .size = body.size()},
                       [&](uint64_t first, uint64_t length) { return w.write(body.substr(first, length)); });
}

// Settles the preconditions, then the range, then the full answer. `body` is called at most once,
// after the status, and not at all for HEAD or for 304, 412 and 416.
void serve_representation(ResponseWriter& w, Request& r, const Representation& rep,
                          const std::function<Status(uint64_t first, uint64_t length)>& body) {
  const bool get = r.method() == "GET";
  const std::string& tag = rep.etag;
  // HTTP dates hold whole seconds. Left with its fraction, a file changed at 22:13:20.5 would be
  // later than the 22:13:20 sent as its Last-Modified, and If-Modified-Since with that very date
  // would not give 304.
  const std::optional<TimePoint> modified =
      rep.modified ? std::optional(std::chrono::floor<std::chrono::seconds>(*rep.modified)) : std::nullopt;
  auto not_after = [&](std::string_view field) {
    // True when the file has not changed after the date in `field`.
    const auto t = parse_http_date(trim_ows(field));
    return t && modified && *modified <= *t;
  };
  auto validators = [&] {
    if (!tag.empty()) w.set("ETag", tag);
    if (modified) w.set("Last-Modified", http_date(*modified));
  };

  // Preconditions (RFC 9110 section 13.2.2).
  if (r.headers().has("If-Match") && !tag.empty()) {
    if (!etag_list_matches(r.header("If-Match"), tag, true)) return write_text(w, 412, "412 precondition failed");
  } else if (r.headers().has("If-Unmodified-Since") && modified &&
             parse_http_date(trim_ows(r.header("If-Unmodified-Since")))) {
    // The condition above has already parsed the date, since not_after is false for an unreadable
    // one too and would turn a bad date into a 412.
    if (!not_after(r.header("If-Unmodified-Since"))) return write_text(w, 412, "412 precondition failed");
  }
  if (r.headers().has("If-None-Match") && !tag.empty()) {
    if (etag_list_matches(r.header("If-None-Match"), tag, false)) {
      validators();
      w.write_header(304);
      return;
    }
  } else if (r.headers().has("If-Modified-Since") && not_after(r.header("If-Modified-Since"))) {
    validators();
    w.write_header(304);
    return;
  }

  const uint64_t size = rep.size;
  w.set("Content-Type", rep.content_type);
  w.set("Accept-Ranges", "bytes");
  validators();

  bool use_range = get && r.headers().has("Range");
  if (use_range && r.headers().has("If-Range")) {
    // Only an exact validator keeps the range: a strong tag, or the exact
    // modification date.
    const std::string_view cond = trim_ows(r.header("If-Range"));
    // A weak tag starts with W, so it goes to the date branch, fails to parse there and loses the
    // range.
    if (cond.substr(0, 1) == "\"") {
      use_range = !tag.empty() && cond == tag;
    } else {
      const auto t = parse_http_date(cond);
      // Equal, not merely no later: the client's partial copy has to come from this very version.
      use_range = t && modified && *t == *modified;
    }
  }
  if (use_range) {
    ByteRange range;
    switch (parse_range(r.header("Range"), size, range)) {
      case RangeResult::Unsatisfiable:
        w.set("Content-Range", strf("bytes */%d", size));
        return write_text(w, 416, "416 requested range not satisfiable");
      case RangeResult::Single:
        // Content-Range names the last byte, not one past it: {0, 4} of 20 is "bytes 0-3/20". A
        // Single range holds at least one byte, so the end cannot fall below the start.
        w.set("Content-Range", strf("bytes %d-%d/%d", range.first, range.first + range.length - 1, size));
        w.set("Content-Length", std::to_string(range.length));
        w.write_header(206);
        (void)body(range.first, range.length);
        return;
      case RangeResult::Ignore:
      case RangeResult::Several:
        break;
    }
  }
  w.set("Content-Length", std::to_string(size));
  w.write_header(200);
  // HEAD: the header says it all; a program file is not read for nothing.
  if (!get) return;
  (void)body(0, size);
}

void serve_open_file(ResponseWriter& w, Request& r, int fd, uint64_t size, TimePoint modified,
                     std::string_view content_type) {
  serve_representation(
      w, r, {.content_type = content_type, .modified = modified, .size = size},
      [&](uint64_t first, uint64_t length) -> Status {
        // A bounded buffer: the file is never held whole.
        std::string buf(std::min<uint64_t>(length, 64 << 10), '\0');
        // pread may return less than asked, so the position moves by what came; a length of 0
        // writes nothing. The descriptor's own file position is not moved.
        while (length > 0) {
          const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(length, buf.size()), static_cast<off_t>(first));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            // The file shrank or failed under us: the client must see a cut answer.
            w.abort();
            return Error(n < 0 ? std::string("read: ") + std::strerror(errno) : std::string("read: file shrank"));
          }
          PLM_TRY(w.write(std::string_view(buf.data(), static_cast<size_t>(n))));
          first += static_cast<uint64_t>(n);
          length -= static_cast<uint64_t>(n);
        }
        return Status();
      });
}

Handler strip_prefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    // Both spellings are checked because the same count of characters is cut from both.
    // "/static%2Fapp.js" decodes to a path that starts with "/static/", but its raw form does not,
    // and it gets 404.
    if (r.path().compare(0, prefix.size(), prefix) != 0 || r.raw_path().compare(0, prefix.size(), prefix) != 0) {
      return write_text(w, 404, kNotFound);
    }
    Request sub = r.with_path(r.path().substr(prefix.size()), r.raw_path().substr(prefix.size()));
    next(w, sub);
  };
}

}  // namespace pellomar::platform::http
