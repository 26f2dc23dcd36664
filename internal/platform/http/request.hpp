// Request: one HTTP request as a handler sees it.
//
// The server builds it after reading the request header; the router fills
// in the path parameters and the route's limits. The body is not read in
// advance: body() streams it from the connection, so an upload of gigabytes
// passes through in bounded buffers. Every body read is capped by the
// request's body limit (the route's, 1 MiB unless the route says otherwise);
// more than that fails with ErrBodyTooLarge.
//
// context() is cancelled when the client goes away, when the server is
// forced down and once the handler has returned; it carries the deadline of
// the answer (the write timeout) unless the deadlines were lifted.
//
// A Request belongs to the thread that runs its handler. Copies made with
// with_path() share the body stream and the connection with the original
// and are valid as long as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::http {

inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large", Code::InvalidArgument};

// The body limit of a route that sets none.
inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;
// No limit at all (streaming uploads that bound themselves).
inline constexpr uint64_t kNoBodyLimit = UINT64_MAX;

namespace detail {

// What a request needs from the connection it arrived on. Implemented by the
// server; a request without one has an empty body.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Raw body bytes (de-chunked); 0 at the end of the body.
  virtual Result<size_t> read_body(char* buf, size_t n) = 0;
  // Replaces the whole-request read and write deadlines by an inactivity
  // timeout (no progress for that long ends the transfer).
  virtual void lift_deadlines(Duration inactivity) = 0;
  // The handler will not read the rest of the body (it was too large):
  // the connection ends after the answer instead of draining it.
  virtual void abandon_body() = 0;
};

}  // namespace detail

// The parts of a request as the server parsed them.
struct RequestParts {
  std::string method;
  std::string target;    // the request-target as sent
  std::string raw_path;  // escaped path
  std::string path;      // decoded path
  std::string raw_query;
  std::string host;
  std::string remote_addr;  // "ip:port", "[v6]:port"
  std::string remote_ip;
  int proto_major = 1;
  int proto_minor = 1;
  Headers headers;
  std::optional<uint64_t> content_length;  // absent: chunked or no length
  bool has_body = false;
  // Cancelled when the client goes away or the server is forced down.
  Context context = Context::background();
  // The deadline of the answer, carried by Request::context().
  std::optional<base::MonoTime> deadline;
};

class Request {
 public:
  Request(RequestParts parts, detail::Exchange* exchange);

  const std::string& method() const { return p_.method; }
  const std::string& target() const { return p_.target; }
  const std::string& path() const { return p_.path; }
  const std::string& raw_path() const { return p_.raw_path; }
  const std::string& raw_query() const { return p_.raw_query; }
  const Values& query() const;
  const std::string& host() const { return p_.host; }
  const std::string& remote_addr() const { return p_.remote_addr; }
  const std::string& remote_ip() const { return p_.remote_ip; }
  // This server speaks plain HTTP; TLS ends at a proxy in front of it.
  bool tls() const { return false; }
  int proto_major() const { return p_.proto_major; }
  int proto_minor() const { return p_.proto_minor; }
  std::string proto() const;  // "HTTP/1.1"

  const Headers& headers() const { return p_.headers; }
  std::string_view header(std::string_view name) const { return p_.headers.get(name); }
  std::vector<std::string_view> header_values(std::string_view name) const { return p_.headers.values(name); }
  std::optional<std::string> cookie(std::string_view name) const;

  std::optional<uint64_t> content_length() const { return p_.content_length; }

  const Context& context() const { return ctx_; }

  // A parameter of the matched route ("{id}"), unescaped; empty when the
  // route has none of that name.
  std::string_view path_param(std::string_view name) const;
  void set_path_param(std::string_view name, std::string_view value);

  // The request body as a stream, capped at body_limit().
  io::Reader& body();
  // The whole body; ErrBodyTooLarge beyond `limit` (or the body limit, if
  // smaller).
  Result<std::string> read_body(size_t limit);
  uint64_t body_limit() const;
  void set_body_limit(uint64_t limit);

  // URL-encoded form values: for POST, PUT and PATCH with the content type
  // application/x-www-form-urlencoded, the body's values (read up to
  // `limit`) come first, then the query's. Parsed once; later calls return
  // the same values. Fails on a body that is too large, cannot be read or
  // does not decode.
  Result<Values> form(size_t limit = kDefaultBodyLimit);
  // The body's values alone (after the same parsing).
  Result<Values> post_form(size_t limit = kDefaultBodyLimit);
  // First merged form value, empty when absent or when the form fails.
  std::string form_value(std::string_view name);
  std::string post_form_value(std::string_view name);
  // Installs the body's form fields as another reader parsed them (a
  // multipart body, multipart.hpp): from now on form() and post_form()
  // answer with them (form() followed by the query's values) and no longer
  // read the body.
  void set_post_form(Values body_fields);

  // Values that guards and middleware attach for the handler, one per type.
  template <class T>
  void set_value(std::shared_ptr<const T> v) {
    set_any(std::type_index(typeid(T)), std::static_pointer_cast<const void>(std::move(v)));
  }
  template <class T>
  const T* value() const {
    return static_cast<const T*>(get_any(std::type_index(typeid(T))));
  }

  // A copy for a handler that serves a subtree under another path (a
  // prefix stripped); it shares the body and the connection.
  Request with_path(std::string path, std::string raw_path) const;

  // Lifts the whole-request read and write deadlines for a long transfer:
  // from now on a read or write fails only when no progress was made for
  // `inactivity`. The context loses its deadline too (contexts taken
  // before keep theirs).
  void lift_deadlines(Duration inactivity);

 private:
  struct Body;
  void set_any(std::type_index t, std::shared_ptr<const void> v);
  const void* get_any(std::type_index t) const;
  Status parse_form(size_t limit);

  RequestParts p_;
  detail::Exchange* exchange_ = nullptr;
  Context ctx_;
  Context base_ctx_;
  std::shared_ptr<Body> body_;
  mutable std::optional<Values> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> values_;
  std::optional<Values> form_;
  std::optional<Values> post_form_;
  std::optional<Error> form_error_;
};

}  // namespace pellomar::platform::http
