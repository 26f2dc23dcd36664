/*
 * Backs a request's accessors, its size-limited body stream and its lazily parsed query and form
 * values. Body bytes go from the Exchange through Body::read(), which counts them, to body() and
 * read_body(), and from there into parse_form(). The stream can be consumed once, so parse_form()
 * stores its outcome for the form getters; set_post_form() fills the same store. Copies of a
 * request share one Body, count and limit included.
 */
#include "internal/platform/http/request.hpp"

#include <algorithm>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/headers.hpp"

namespace pellomar::platform::http {

namespace {

// "text/html; charset=utf-8" gives "text/html"; without a semicolon, npos makes substr keep the
// whole text.
std::string_view media_type(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  return trim_ows(content_type.substr(0, semi));
}

}  // namespace

// The body stream: counts what the handler consumed against the limit and
// remembers an overrun, so every later read fails the same way.
struct Request::Body final : io::Reader {
  detail::Exchange* exchange = nullptr;
  uint64_t limit = kDefaultBodyLimit;
  uint64_t consumed = 0;
  bool too_large = false;
  bool ended = false;

  Result<size_t> read(char* buf, size_t n) override {
    if (too_large) return Error(ErrBodyTooLarge);
    // An n of 0 must stop here: the exchange's answer of 0 bytes would be taken for the end of the
    // body.
    if (ended || exchange == nullptr || n == 0) return size_t{0};
    // Ask for one byte more than the limit allows, so an overrun is seen
    // on the read that crosses it and not one read later.
    const uint64_t room = limit - std::min(limit, consumed);
    // With limit 10, consumed 8 and n 4096, room is 2 and want is 3; a third byte makes consumed
    // 11 and fails below. The addition runs only when room < n, so it cannot wrap even with
    // kNoBodyLimit.
    const size_t want = room >= n ? n : static_cast<size_t>(room + 1);
    auto k = exchange->read_body(buf, want);
    if (!k.ok()) return std::move(k).error();
    if (*k == 0) {
      ended = true;
      return size_t{0};
    }
    consumed += *k;
    if (consumed > limit) {
      too_large = true;
      exchange->abandon_body();
      return Error(ErrBodyTooLarge);
    }
    return *k;
  }
};

Request::Request(RequestParts parts, detail::Exchange* exchange)
    : p_(std::move(parts)), ctx_(p_.context), base_ctx_(p_.context), body_(std::make_shared<Body>()) {
  // base_ctx_ stays without this deadline, so lift_deadlines() has a context to return to.
  if (p_.deadline.has_value()) ctx_ = base_ctx_.with_deadline(*p_.deadline).first;
  body_->exchange = p_.has_body ? exchange : nullptr;
  body_->ended = !p_.has_body;
  exchange_ = exchange;
}

std::string Request::proto() const { return strf("HTTP/%d.%d", p_.proto_major, p_.proto_minor); }

const Values& Request::query() const {
  if (!query_.has_value()) query_ = parse_query(p_.raw_query);
  return *query_;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& [k, v] : parse_cookies(p_.headers.values("Cookie"))) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string_view Request::path_param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Replacing an existing entry keeps names unique, so the first match in path_param() is the latest
// value.
void Request::set_path_param(std::string_view name, std::string_view value) {
  for (auto& [k, v] : params_) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  params_.emplace_back(std::string(name), std::string(value));
}

io::Reader& Request::body() { return *body_; }

Result<std::string> Request::read_body(size_t limit) {
  auto r = io::read_all(*body_, limit);
  // Two caps apply, `limit` in read_all and the stream's own in Body::read(); callers see the same
  // error for both.
  if (!r.ok() && is(r.error(), io::ErrTooLarge)) return Error(ErrBodyTooLarge);
  return r;
}

uint64_t Request::body_limit() const { return body_->limit; }
void Request::set_body_limit(uint64_t limit) { body_->limit = limit; }

Status Request::parse_form(size_t limit) {
  // A failed parse fills form_ too, so later calls repeat the stored error and do not read the
  // spent body again. The limit of the first call is the one that counts.
  if (form_.has_value()) {
    if (form_error_.has_value()) return *form_error_;
    return Status();
  }
  Values post;
  std::optional<Error> err;
  const bool body_method = p_.method == "POST" || p_.method == "PUT" || p_.method == "PATCH";
  if (body_method && iequals(media_type(header("Content-Type")), "application/x-www-form-urlencoded")) {
    auto text = read_body(limit);
    if (!text.ok()) {
      err = text.error();
    } else {
      post = parse_query(*text, &err);
    }
  }
  // Body values go in first: a=1 in the body and a=2 in the query merge to a=1, a=2, while
  // post_form_ holds a=1 alone.
  Values merged = post;
  std::optional<Error> query_err;
  Values q = parse_query(p_.raw_query, &query_err);
  if (!err.has_value() && query_err.has_value()) err = query_err;
  for (const auto& [k, vs] : q.map()) {
    for (const auto& v : vs) merged.add(k, v);
  }
  form_ = std::move(merged);
  post_form_ = std::move(post);
  if (err.has_value()) {
    form_error_ = errorf("http: parse form: %w", *err);
    return *form_error_;
  }
  return Status();
}

Result<Values> Request::form(size_t limit) {
  PLM_TRY(parse_form(limit));
  return *form_;
}

Result<Values> Request::post_form(size_t limit) {
  PLM_TRY(parse_form(limit));
  return *post_form_;
}

std::string Request::form_value(std::string_view name) {
  (void)parse_form(kDefaultBodyLimit);
  return form_.has_value() ? std::string(form_->get(name)) : std::string();
}

std::string Request::post_form_value(std::string_view name) {
  (void)parse_form(kDefaultBodyLimit);
  return post_form_.has_value() ? std::string(post_form_->get(name)) : std::string();
}

void Request::set_post_form(Values body_fields) {
  Values merged = body_fields;
  for (const auto& [k, vs] : query().map()) {
    for (const auto& v : vs) merged.add(k, v);
  }
  form_ = std::move(merged);
  post_form_ = std::move(body_fields);
  // An error left by an earlier parse would otherwise still fail form() and post_form().
  form_error_.reset();
}

void Request::set_any(std::type_index t, std::shared_ptr<const void> v) {
  for (auto& [k, p] : values_) {
    if (k == t) {
      // Dropping the old pointer may free its object, so a result of value<T>() should not be kept
      // across a new set_value<T>().
      p = std::move(v);
      return;
    }
  }
  values_.emplace_back(t, std::move(v));
}

const void* Request::get_any(std::type_index t) const {
  for (const auto& [k, p] : values_) {
    if (k == t) return p.get();
  }
  return nullptr;
}

Request Request::with_path(std::string path, std::string raw_path) const {
  Request r(*this);
  r.p_.path = std::move(path);
  r.p_.raw_path = std::move(raw_path);
  return r;
}

void Request::lift_deadlines(Duration inactivity) {
  if (exchange_ != nullptr) exchange_->lift_deadlines(inactivity);
  ctx_ = base_ctx_;
}

}  // namespace pellomar::platform::http
