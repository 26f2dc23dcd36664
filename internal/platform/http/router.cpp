/*
 * Parses patterns into segments, refuses those that clash with registered ones, and stores the
 * rest in one segment trie per method plus one for patterns without a method. A request has its
 * path cleaned and split into segments, then is looked up in its method's trie, for HEAD also in
 * GET's, and last in the methodless one. Taking the first trie that matches gives the most
 * specific route only because registration refuses overlapping patterns, so the comparison and the
 * lookup must change together. Trie nodes point to routes owned by the table, which the functions
 * from handler() share.
 */
#include "internal/platform/http/router.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::platform::http {

namespace {

struct Segment {
  enum Kind { Literal, Param, Subtree };
  Kind kind = Literal;
  std::string text;  // literal (unescaped) or parameter name
};

// parse_pattern() puts a Subtree segment nowhere but at the end, so subtree() needs to look at the
// last segment alone.
struct Route {
  std::string text;
  std::string method;  // empty: every method
  std::vector<Segment> segs;
  Handler handler;
  RouteOptions options;
  bool subtree() const { return !segs.empty() && segs.back().kind == Segment::Subtree; }
};

// One position in a path. A single parameter child is enough because the names stay in the Route:
// "/a/{x}" and "/a/{y}/b" share the node below "a", and each route supplies its own name later.
// leaf and subtree can both be set, as by "/a" and "/a/".
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  const Route* leaf = nullptr;     // a pattern that ends here
  const Route* subtree = nullptr;  // a pattern whose subtree starts here

  Node* literal(std::string_view s) const {
    for (const auto& [k, n] : literals) {
      if (k == s) return n.get();
    }
    return nullptr;
  }
};

// params holds the parameter values in path order as views into the segments that were matched, so
// those segments must outlive the Match.
struct Match {
  const Route* route = nullptr;
  std::vector<std::string_view> params;
  size_t subtree_at = 0;  // index of the first segment the subtree took
};

// Walks depth first and backtracks: when the literal branch fails further down, the parameter
// child is tried, then the subtree at this node. A subtree is therefore taken on the way back up,
// and the deepest one on the branch wins. With "/a/b/c" and "/a/{x}/d", the path "/a/b/d" first
// enters "b", fails, and then matches with x = "b".
bool match_node(const Node* n, const std::vector<std::string>& segs, size_t i, Match& m) {
  if (n == nullptr) return false;
  if (i == segs.size()) {
    if (n->leaf == nullptr) return false;
    m.route = n->leaf;
    return true;
  }
  const std::string& seg = segs[i];
  if (match_node(n->literal(seg), segs, i + 1, m)) return true;
  // An empty segment stands for a trailing slash and must not fill a parameter, so "/jobs/" does
  // not match "/jobs/{id}".
  if (!seg.empty() && n->param != nullptr) {
    m.params.push_back(seg);
    if (match_node(n->param.get(), segs, i + 1, m)) return true;
    // Undo the capture, or a subtree or parent branch that matches afterwards would carry a value
    // its route has no name for.
    m.params.pop_back();
  }
  if (n->subtree != nullptr) {
    m.route = n->subtree;
    m.subtree_at = i;
    return true;
  }
  return false;
}

// A match is exact unless a subtree pattern took more than the root of its
// subtree ("/static/" is exact for "/static/", not for "/static/app.css").
bool exact(const Match& m, const std::vector<std::string>& segs) {
  if (m.route == nullptr) return false;
  if (!m.route->subtree()) return true;
  // "/static/" is the segments "static" and "", taken at index 1, and 1 + 1 equals 2. For
  // "/static/css/" the index is still 1 but there are 3 segments, so the match is not exact.
  return m.subtree_at + 1 == segs.size() && segs.back().empty();
}

// How the requests matched by a first pattern relate to those of a second: MoreGeneral means the
// first matches all of the second's and more, Overlaps that they share some and each has others of
// its own.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Folds the relations of two independent parts, such as two segments or method and path, into one.
// Disjoint in one part makes the whole disjoint, and opposite directions make an overlap: "/a/{x}"
// against "/{y}/b" is MoreSpecific, then MoreGeneral, hence Overlaps.
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent:
      return b;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (b == Rel::Equivalent) return a;
      if (b == inverse(a)) return Rel::Overlaps;
      return b;
  }
  return Rel::Disjoint;
}

Rel compare_segments(const Segment& a, const Segment& b) {
  if (a.kind == Segment::Subtree && b.kind == Segment::Subtree) return Rel::Equivalent;
  if (a.kind == Segment::Subtree) return Rel::MoreGeneral;
  if (b.kind == Segment::Subtree) return Rel::MoreSpecific;
  if (a.kind == Segment::Param && b.kind == Segment::Param) return Rel::Equivalent;
  if (a.kind == Segment::Param) return Rel::MoreGeneral;
  if (b.kind == Segment::Param) return Rel::MoreSpecific;
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

Rel compare_paths(const Route& a, const Route& b) {
  // Without a subtree a pattern matches just one number of segments, so different lengths cannot
  // share a path.
  if (a.segs.size() != b.segs.size() && !a.subtree() && !b.subtree()) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < a.segs.size() && i < b.segs.size(); ++i) {
    rel = combine(rel, compare_segments(a.segs[i], b.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == a.segs.size() && i == b.segs.size()) return rel;
  // The shorter pattern can reach the longer one's extra segments only through its subtree. "/a/"
  // against "/a/b/c" is MoreGeneral, while "/a" against "/a/" ends up Disjoint, since "/a/" needs
  // the slash.
  if (a.segs.size() < b.segs.size() && a.subtree()) return combine(rel, Rel::MoreGeneral);
  if (b.segs.size() < a.segs.size() && b.subtree()) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel compare_methods(const Route& a, const Route& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  // GET routes also answer HEAD, so a HEAD pattern counts as the special case and may stand beside
  // a GET pattern for the same path.
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compare(const Route& a, const Route& b) {
  const Rel m = compare_methods(a, b);
  if (m == Rel::Disjoint) return Rel::Disjoint;
  return combine(m, compare_paths(a, b));
}

bool valid_param_name(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Turns the text of a pattern into a Route without handler or options. Literals are stored
// unescaped because split_path() unescapes the request's segments before they are compared.
Result<Route> parse_pattern(std::string_view text) {
  auto bad = [&](std::string_view why) { return errorf("http: pattern %q: %s", text, why); };
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  Route r;
  r.text = std::string(s);
  if (!s.empty() && s.front() != '/') {
    const size_t ws = s.find_first_of(" \t");
    if (ws == std::string_view::npos) return bad("no path (a pattern is \"METHOD /path\")");
    std::string_view method = s.substr(0, ws);
    if (!valid_header_name(method)) return bad("invalid method");
    r.method = std::string(method);
    s.remove_prefix(ws);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  }
  if (s.empty() || s.front() != '/') return bad("the path must begin with \"/\"");
  if (s.find_first_of(" \t") != std::string_view::npos) return bad("blank in the path");
  s.remove_prefix(1);
  std::vector<std::string> names;
  while (true) {
    // Nothing is left after a slash, so the pattern ended in "/": "/static/" becomes the literal
    // "static" and a Subtree, and "/" a Subtree alone.
    if (s.empty()) {
      r.segs.push_back({Segment::Subtree, ""});
      break;
    }
    const size_t slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    if (seg.empty()) return bad("empty segment");
    if (seg.front() == '{') {
      if (seg.back() != '}') return bad("a parameter must be a whole segment");
      std::string name(seg.substr(1, seg.size() - 2));
      if (!valid_param_name(name)) return bad("invalid parameter name");
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return bad("duplicate parameter name");
      }
      names.push_back(name);
      r.segs.push_back({Segment::Param, std::move(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return bad("a parameter must be a whole segment");
      }
      auto lit = path_unescape(seg);
      if (!lit.ok()) return bad(lit.error().message());
      // Checked after unescaping, so "%2e%2e" is refused like "..".
      if (*lit == "." || *lit == "..") return bad("dot segment");
      r.segs.push_back({Segment::Literal, std::move(*lit)});
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return r;
}

// Splits a clean escaped path into unescaped segments; a trailing slash
// gives a last empty segment ("/" is one empty segment).
Result<std::vector<std::string>> split_path(std::string_view raw) {
  // raw must begin with a slash, which is dropped here. Splitting comes before unescaping so that
  // an escaped slash stays inside its segment: "/a%2Fb" gives the one segment "a/b".
  std::vector<std::string> segs;
  std::string_view s = raw.substr(1);
  while (true) {
    const size_t slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    if (seg.find('%') != std::string_view::npos) {
      PLM_ASSIGN_OR_RETURN(std::string dec, path_unescape(seg));
      segs.push_back(std::move(dec));
    } else {
      segs.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return segs;
}

// The Location of a redirect to `path` (already clean and escaped) with the
// request's query. Browsers read a backslash as a slash, so "/\host" or
// "//host" would send them to another host: backslashes are percent-encoded
// and leading slashes collapse to one.
std::string redirect_location(std::string_view clean, const Request& req) {
  std::string path;
  path.reserve(clean.size() + 8);
  for (char c : clean) {
    if (c == '\\') {
      path += "%5C";
    } else if (c == '/' && path == "/") {
      continue;
    } else {
      path.push_back(c);
    }
  }
  if (path.empty()) path = "/";
  if (!req.raw_query().empty()) {
    path.push_back('?');
    path += req.raw_query();
  }
  return path;
}

}  // namespace

struct Router::Impl {
  // Held by pointer so that the addresses stored in the trie nodes stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> methods;  // sorted by method
  Node any;

  Node* tree(std::string_view method) const {
    if (method.empty()) return const_cast<Node*>(&any);
    for (const auto& [m, n] : methods) {
      if (m == method) return n.get();
    }
    return nullptr;
  }

  // Resets m first, as callers may pass one that was used before.
  bool lookup(std::string_view method, const std::vector<std::string>& segs, Match& m) const {
    m = Match{};
    if (const Node* t = tree(method); t != nullptr && match_node(t, segs, 0, m)) return true;
    m = Match{};
    if (method == "HEAD") {
      if (const Node* t = tree("GET"); t != nullptr && match_node(t, segs, 0, m)) return true;
      m = Match{};
    }
    return match_node(&any, segs, 0, m);
  }

  // Meant for a path that lookup() has rejected: the methodless trie did not match then, so only
  // the method tries are asked. An empty result means that no method has the path.
  std::string allowed(const std::vector<std::string>& segs) const {
    std::vector<std::string> found;
    for (const auto& [method, node] : methods) {
      Match m;
      if (match_node(node.get(), segs, 0, m)) found.push_back(method);
    }
    const bool get = std::find(found.begin(), found.end(), "GET") != found.end();
    const bool head = std::find(found.begin(), found.end(), "HEAD") != found.end();
    if (get && !head) found.emplace_back("HEAD");
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& m : found) {
      if (!out.empty()) out += ", ";
      out += m;
    }
    return out;
  }

  // True for a path that matches no pattern exactly but whose slashed form
  // is the root of a subtree pattern.
  bool wants_slash(std::string_view method, std::vector<std::string> segs) const {
    if (segs.back().empty()) return false;
    Match m;
    if (lookup(method, segs, m) && exact(m, segs)) return false;
    segs.emplace_back();
    return lookup(method, segs, m) && exact(m, segs);
  }

  // Call only after the conflict check in handle(): the final leaf or subtree slot is overwritten
  // without a look at what it holds.
  void insert(const Route* r) {
    Node* n = nullptr;
    if (r->method.empty()) {
      n = &any;
    } else {
      n = tree(r->method);
      if (n == nullptr) {
        auto it = std::lower_bound(methods.begin(), methods.end(), r->method,
                                   [](const auto& e, const std::string& m) { return e.first < m; });
        n = methods.insert(it, {r->method, std::make_unique<Node>()})->second.get();
      }
    }
    for (const Segment& seg : r->segs) {
      switch (seg.kind) {
        case Segment::Literal: {
          Node* next = n->literal(seg.text);
          if (next == nullptr) {
            n->literals.emplace_back(seg.text, std::make_unique<Node>());
            next = n->literals.back().second.get();
          }
          n = next;
          break;
        }
        case Segment::Param:
          if (n->param == nullptr) n->param = std::make_unique<Node>();
          n = n->param.get();
          break;
        case Segment::Subtree:
          n->subtree = r;
          return;
      }
    }
    n->leaf = r;
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::handle(std::string_view pattern, Handler handler, RouteOptions options) {
  PLM_ASSIGN_OR_RETURN(Route r, parse_pattern(pattern));
  if (!handler) return errorf("http: pattern %q: no handler", r.text);
  // The route is compared with the whole table before anything is stored, so a refused pattern
  // leaves the table unchanged.
  for (const auto& other : impl_->routes) {
    const Rel rel = compare(r, *other);
    if (rel == Rel::Equivalent) {
      return errorf("http: pattern %q conflicts with pattern %q: both match the same requests", r.text, other->text);
    }
    if (rel == Rel::Overlaps) {
      return errorf(
          "http: pattern %q conflicts with pattern %q: they share requests and neither is more "
          "specific",
          r.text, other->text);
    }
  }
  r.handler = std::move(handler);
  r.options = options;
  impl_->routes.push_back(std::make_unique<Route>(std::move(r)));
  // The trie gets the address of the stored route, not of the local r, which has been moved from.
  impl_->insert(impl_->routes.back().get());
  return Status();
}

void Router::must_handle(std::string_view pattern, Handler handler, RouteOptions options) {
  Status st = handle(pattern, std::move(handler), options);
  // The message is passed as an argument, since a pattern quoted in it may contain percent signs.
  if (!st.ok()) log::fatalf("%s", st.error().message());
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->routes.size());
  for (const auto& r : impl_->routes) out.push_back({r->text, r->options});
  return out;
}

void Router::serve(ResponseWriter& w, Request& req) const { dispatch(*impl_, w, req); }

void Router::dispatch(const Impl& impl, ResponseWriter& w, Request& req) {
  const std::string raw = req.raw_path().empty() ? std::string("/") : req.raw_path();

  // Unclean paths go to their clean form first, in one hop even when the
  // clean form is a subtree root without its slash.
  std::string clean_raw = clean_path(raw);
  bool unclean = clean_raw != raw;
  if (!unclean) {
    // Dot segments can hide behind escapes, as in "/admin/jobs/%2e%2e", so the decoded path is
    // checked too and, if unclean, its clean form is escaped again for the redirect.
    const std::string decoded = req.path().empty() ? std::string("/") : req.path();
    if (clean_path(decoded) != decoded) {
      clean_raw = escape_path(clean_path(decoded));
      unclean = true;
    }
  }

  auto segs = split_path(clean_raw);
  // A segment whose percent escapes cannot be decoded ends here.
  if (!segs.ok()) {
    write_text(w, 400, "Bad Request");
    return;
  }
  // Must precede the plain clean-up redirect: "//static" is cleaned to "/static" and goes straight
  // to "/static/" in one hop.
  if (impl.wants_slash(req.method(), *segs)) {
    redirect(w, req, redirect_location(clean_raw + "/", req), 301);
    return;
  }
  if (unclean) {
    redirect(w, req, redirect_location(clean_raw, req), 301);
    return;
  }

  Match m;
  if (!impl.lookup(req.method(), *segs, m)) {
    std::string allow = impl.allowed(*segs);
    if (!allow.empty()) {
      w.set("Allow", allow);
      write_text(w, 405, status_text(405));
    } else {
      write_text(w, 404, "404 page not found");
    }
    return;
  }

  const Route& r = *m.route;
  size_t pi = 0;
  // Captures were pushed in path order, which is the order of the Param segments, so the two lists
  // pair up: "/a/{x}/b/{y}" on "/a/1/b/2" sets x to "1" and y to "2".
  for (const Segment& seg : r.segs) {
    if (seg.kind == Segment::Param && pi < m.params.size()) req.set_path_param(seg.text, m.params[pi++]);
  }
  req.set_body_limit(r.options.body_limit);
  if (r.options.inactivity_timeout > Duration::zero()) req.lift_deadlines(r.options.inactivity_timeout);
  // Only a declared length can be judged before the handler runs, and one equal to the limit
  // passes. A body without a declared length has just the limit set on the request above.
  if (auto cl = req.content_length(); cl.has_value() && *cl > r.options.body_limit) {
    write_text(w, 413, status_text(413));
    return;
  }
  r.handler(w, req);
}

Handler Router::handler() const {
  // The closure holds its own reference to the table, so it works after the Router is gone, and it
  // sees the same table, not a copy.
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](ResponseWriter& w, Request& req) { dispatch(*impl, w, req); };
}

}  // namespace pellomar::platform::http
