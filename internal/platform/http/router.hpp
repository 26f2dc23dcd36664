// Router: the route table. Maps "METHOD /path" patterns to handlers.
//
// Pattern rules:
//   - "GET /admin/jobs/{id}": a method, a blank, a path; without a method
//     the pattern answers every method.
//   - "{name}" is a whole segment and matches one non-empty segment; the
//     handler reads it with Request::path_param("name").
//   - A pattern ending in "/" matches its whole subtree ("/static/" matches
//     "/static/" and everything below it).
//   - The most specific pattern wins: a literal segment beats a parameter,
//     a longer pattern beats its subtree prefix, a method beats no method.
//   - A GET pattern also answers HEAD.
//   - A path that matches patterns only under other methods gets 405 with
//     an Allow header listing those methods (sorted; HEAD with GET); a path
//     nothing matches gets 404 "404 page not found".
//   - A path that is not clean (empty, "." or ".." segments) is redirected
//     (301) to its clean form, and a subtree root asked for without its
//     slash ("/static") to the slashed form; the query is kept.
// routes() lists the table, so a caller can check what it registered.
// Two patterns that match the same requests, or overlap without one being
// more specific ("/a/{x}" and "/{y}/b"), are refused at registration.
//
// Matching walks a segment trie (literal children before the parameter
// child before the subtree), so its cost grows with the depth of the path,
// not with the number of routes.
//
// Registration is not safe concurrently with serving: build the table, then
// hand handler() to the server. Serving is safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::platform::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct RouteOptions {
  // Most bytes of body a handler of the route may read; a declared
  // Content-Length above it is answered 413 before the handler runs.
  uint64_t body_limit = kDefaultBodyLimit;
  // Nonzero: the route moves large bodies (uploads, downloads). Its
  // requests have no whole-request read and write deadlines; a transfer
  // ends only when it makes no progress for this long.
  Duration inactivity_timeout = Duration::zero();
};

// One registered route as the table lists it.
struct RouteInfo {
  std::string pattern;  // as registered, without surrounding blanks
  RouteOptions options;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `pattern`; fails on a malformed pattern and on one that is
  // already registered or conflicts with a registered one.
  Status handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // As handle(), ending the process with the message on failure (the route
  // table is code; a bad entry is a programming error).
  void must_handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // What is registered, in the order it was.
  std::vector<RouteInfo> routes() const;

  // Dispatches one request.
  void serve(ResponseWriter& w, Request& req) const;
  // A handler that dispatches through this table (it keeps the table alive).
  Handler handler() const;

 private:
  struct Impl;
  static void dispatch(const Impl& impl, ResponseWriter& w, Request& req);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellomar::platform::http
