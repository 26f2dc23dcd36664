// ResponseWriter: how a handler answers, and the small answers every handler
// shares (plain-text errors, redirects).
//
// The status line and header go out with the first body bytes that leave
// the buffer: at flush(), when the buffered body passes 32 KiB, or when the
// handler returns. An answer that is complete when the handler returns gets
// a Content-Length; a longer one without a declared Content-Length is sent
// chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
// Header changes after the header went out have no effect. For HEAD the
// writer sends the header alone and discards the body, declaring the length
// a GET would have had when the body fitted into the buffer.
//
// write_header() takes effect once; later calls are ignored. write() fails
// once the connection failed or timed out, past a declared Content-Length,
// for a status without a body (1xx, 204, 304), and after abort().
//
// A ResponseWriter belongs to the thread that runs its handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/http/headers.hpp"

namespace pellomar::platform::http {

class Request;

inline constexpr Sentinel ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
inline constexpr Sentinel ErrContentLength{"http: wrote more than the declared Content-Length"};
inline constexpr Sentinel ErrConnectionClosed{"http: connection closed"};
inline constexpr Sentinel ErrTimeout{"http: i/o timeout"};
inline constexpr Sentinel ErrAborted{"http: answer aborted"};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& headers() = 0;
  void set(std::string_view name, std::string_view value) { headers().set(name, value); }
  void add(std::string_view name, std::string_view value) { headers().add(name, value); }
  void del(std::string_view name) { headers().del(name); }
  std::string_view get(std::string_view name) { return headers().get(name); }

  virtual void write_header(int status) = 0;
  virtual Status write(std::string_view data) = 0;
  // Sends what is buffered (and the header) now.
  virtual Status flush() = 0;
  // Ends the answer as cut short, for a failure after part of the body was
  // written: what is still buffered is dropped, later writes fail with
  // ErrAborted, and the connection is closed without the end of a chunked
  // body (or before anything, when nothing went out yet), so the client can
  // tell that the answer is incomplete.
  virtual void abort() = 0;

  // The status written, or 0 before write_header()/write().
  virtual int status() const = 0;
  // True once the status is fixed (write_header() or write() was called).
  virtual bool written() const = 0;
  // Body bytes the handler has written (also for HEAD, where they are
  // discarded).
  virtual uint64_t bytes_written() const = 0;
};

// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view status_text(int status);

// A plain-text answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", `text` and a line feed.
void write_text(ResponseWriter& w, int status, std::string_view text);

// Text made safe for HTML text and quoted attributes (& < > " '), for the
// few answers this layer writes as markup itself.
std::string html_escape(std::string_view s);
// The same appended to `out`, for markup built in one buffer.
void append_html_escaped(std::string& out, std::string_view s);

// Redirects to `location` with `status` (301, 302, 303, 307, 308). A
// relative location is resolved against the request path. GET and HEAD get
// a short HTML body naming the target unless a Content-Type was already set.
void redirect(ResponseWriter& w, const Request& req, std::string_view location, int status);

}  // namespace pellomar::platform::http
