// FileServer: answers GET and HEAD for the files of an embedded tree.
//
// A request path names a file of the tree relative to its root ("app.js",
// "/app.js" and "icons/a.png" alike). The answer follows HTTP's rules for a
// static representation:
//   - Content-Type from the file name's extension (content_type_for);
//     Accept-Ranges "bytes"; an ETag taken from the SHA-256 of the content,
//     computed once when the server is built, so it changes exactly when the
//     bytes do; Last-Modified only when the options give a time (embedded
//     files carry none of their own).
//   - Preconditions in the order RFC 9110 gives them: If-Match, else
//     If-Unmodified-Since (412 when they fail); If-None-Match, else
//     If-Modified-Since (304 for GET and HEAD).
//   - One byte range of a GET ("bytes=0-99", "bytes=100-", "bytes=-100") is
//     answered 206 with Content-Range; a range that lies wholly outside the
//     file 416 with "bytes */<size>". If-Range that does not match, a
//     malformed Range field or several satisfiable ranges get the whole file
//     (a server may always ignore Range).
//   - A directory asked for with its trailing slash (the root as "" or "/")
//     gets an HTML list of its entries; without the slash a redirect to it.
//   - Any other name gets 404 "404 page not found". Paths with "." or ".."
//     segments, empty inner segments, backslashes or NUL bytes are refused
//     the same way: the tree is looked up by exact name and nothing outside
//     it can be reached.
//   - Other methods get 405 with Allow "GET, HEAD".
// The server sets no Cache-Control; callers add what their route needs.
//
// A FileServer is immutable after construction and safe to use from any
// number of threads; copies share their state. The tree must outlive it
// (embedded trees live as long as the program).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"
#include "internal/platform/embed/embed.hpp"
#include "internal/platform/http/router.hpp"

namespace pellomar::platform::http {

struct FileServerOptions {
  // The modification time of every file; absent: no Last-Modified, and
  // the date preconditions are not evaluated.
  std::optional<TimePoint> modified;
};

class FileServer {
 public:
  explicit FileServer(embed::FS fs, FileServerOptions options = {});

  void serve(ResponseWriter& w, Request& r) const;
  Handler handler() const;

  // The quoted ETag the server gives `name`; empty when it is no file.
  std::string etag(std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// The media type for a file name, by its extension (case-insensitive):
// text types carry "; charset=utf-8"; unknown extensions give
// "application/octet-stream".
std::string_view content_type_for(std::string_view name);

// A handler that serves `next` with `prefix` removed from the path and the
// escaped path; a request whose path or escaped path does not start with
// `prefix` gets 404 "404 page not found".
Handler strip_prefix(std::string prefix, Handler next);

// What serve_representation answers about: the media type, the quoted
// entity tag (empty: none, and the tag preconditions are not evaluated), the
// modification time (absent: no Last-Modified, no date preconditions) and
// the size.
struct Representation {
  std::string_view content_type;
  std::string etag;
  std::optional<TimePoint> modified;
  uint64_t size = 0;
};

// Answers a GET or HEAD for `rep` by the rules FileServer follows
// (preconditions, one byte range, 304/206/412/416); `body` writes the bytes
// [first, first + length) of the content to `w`.
void serve_representation(ResponseWriter& w, Request& r, const Representation& rep,
                          const std::function<Status(uint64_t first, uint64_t length)>& body);

// serve_representation over an open file of `size` bytes, read with pread in
// bounded pieces (never whole); the caller keeps `fd` open for the call and
// closes it. A read failure part-way aborts the answer.
void serve_open_file(ResponseWriter& w, Request& r, int fd, uint64_t size, TimePoint modified,
                     std::string_view content_type);

// An HTTP date in any of the three forms a recipient must accept
// (IMF-fixdate, RFC 850, asctime); nullopt when it is none of them.
std::optional<TimePoint> parse_http_date(std::string_view s);

}  // namespace pellomar::platform::http
