/*
 * Speaks the S3 REST protocol. Operations fill a Call, and perform() turns it into a signed HTTP
 * request, sends it and maps a status of 300 or more to an Error carrying an ErrorResponse; the
 * operation then reads its result from the headers or the XML body. The region used for signing is
 * shared state behind mu_: bucket_exists() and make_bucket() replace it and later requests pick it
 * up. A multipart upload goes from create through upload_part to complete with the collected
 * ETags, or to abort. The presign methods bypass perform() and only return a URL.
 */
#include "internal/platform/s3/client.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/s3/xml.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::s3 {
namespace {

constexpr std::string_view kDefaultRegion = "us-east-1";
// 16 MiB, the default limit passed to send() for an answer held in memory. A call with a sink does
// not use it.
constexpr size_t kMaxXml = 16 << 20;

// Takes off one pair of plain quotes and then one pair of &quot; entities, so "abc" and
// &quot;abc&quot; both give abc. The length checks (2, and 12 for two entities of 6 characters)
// keep a single quote from being counted as both ends.
std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.size() >= 12 && s.substr(0, 6) == "&quot;" && s.substr(s.size() - 6) == "&quot;") {
    s = s.substr(6, s.size() - 12);
  }
  return std::string(s);
}

// Gives -1 unless the whole text is a decimal number, so an empty string, "12x" and an overflowing
// value all fail. A real -1 looks the same, which is why callers clamp the result at 0 or check
// its range.
int64_t parse_int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return -1;
  return v;
}

// Supplies an error code when the answer's body names none, as with HEAD, whose answers have no
// body. A 404 is about the key if the request named one, else about the bucket.
std::string derived_code(int status, bool has_key) {
  switch (status) {
    case 301:
      return "PermanentRedirect";
    case 307:
      return "TemporaryRedirect";
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return has_key ? "NoSuchKey" : "NoSuchBucket";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 411:
      return "MissingContentLength";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 501:
      return "NotImplemented";
    case 503:
      return "ServiceUnavailable";
    default:
      return std::string(http::status_text(status));
  }
}

std::string target_text(std::string_view bucket, std::string_view key) {
  return key.empty() ? std::string(bucket) : std::string(bucket) + "/" + std::string(key);
}

ObjectInfo info_from_headers(std::string_view key, const http::Headers& h) {
  ObjectInfo o;
  o.key = std::string(key);
  // A missing or malformed length gives -1 from parse_int and becomes 0, so a size of 0 may also
  // mean that the server did not tell.
  o.size = std::max<int64_t>(0, parse_int(h.get("Content-Length")));
  o.etag = unquote(h.get("ETag"));
  o.content_type = std::string(h.get("Content-Type"));
  if (auto t = parse_http_date(h.get("Last-Modified")); t.ok()) o.last_modified = *t;
  o.version_id = std::string(h.get("x-amz-version-id"));
  constexpr std::string_view meta = "x-amz-meta-";
  for (const auto& [name, value] : h.fields()) {
    // Header names are case-insensitive, so they are lowered before the prefix is compared:
    // "X-Amz-Meta-Owner" is stored as "owner". A bare "x-amz-meta-" with no name behind it is
    // skipped.
    std::string n = text::ascii_lower(name);
    if (n.size() > meta.size() && n.compare(0, meta.size(), meta) == 0) o.metadata[n.substr(meta.size())] = value;
  }
  return o;
}

// Options left empty send no header at all. This has to run before perform(), which copies the
// headers into the request and then signs it.
void add_put_headers(http::Headers& h, const PutOptions& o) {
  if (!o.content_type.empty()) h.set("Content-Type", o.content_type);
  if (!o.content_md5.empty()) h.set("Content-MD5", o.content_md5);
  if (!o.checksum_sha256.empty()) h.set("x-amz-checksum-sha256", o.checksum_sha256);
  if (!o.lock_mode.empty()) h.set("x-amz-object-lock-mode", o.lock_mode);
  if (o.retain_until.has_value()) h.set("x-amz-object-lock-retain-until-date", text::format_rfc3339(*o.retain_until));
  for (const auto& [name, value] : o.metadata) h.set("x-amz-meta-" + name, value);
}

}  // namespace

// Callers must expect null: the detail is attached only to errors built from a server's error
// answer, not to a failed send or to XML that cannot be parsed.
const ErrorResponse* error_response(const Error& err) { return as<ErrorResponse>(err); }

Result<TimePoint> parse_http_date(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&] { return errorf("invalid HTTP date %q", s); };
  // The length is tested first, so the substr calls here and below stay inside the text. In the
  // example above the day is at offset 5, the month at 8, the year at 12 and the time at 17, 20
  // and 23.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return bad();
  std::tm tm{};
  const int64_t day = parse_int(s.substr(5, 2));
  const std::string_view mon = s.substr(8, 3);
  const int64_t year = parse_int(s.substr(12, 4));
  const int64_t hh = parse_int(s.substr(17, 2)), mm = parse_int(s.substr(20, 2)), ss = parse_int(s.substr(23, 2));
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (mon == kMonths[i]) month = i;
  }
  // parse_int's -1 for a malformed number falls outside each of these ranges. Second 60 is let in
  // for leap seconds; timegm turns 23:59:60 into 00:00:00 of the next day.
  if (day < 1 || day > 31 || month < 0 || year < 1970 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) {
    return bad();
  }
  // struct tm counts years from 1900 and months from 0, so Nov 1994 becomes 94 and 10.
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hh);
  tm.tm_min = static_cast<int>(mm);
  tm.tm_sec = static_cast<int>(ss);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const time_t t = timegm(&tm);
  return TimePoint(std::chrono::seconds(t));
}

// One request as an operation describes it, before perform() adds the URL, the payload hash and
// the signature. The reader and the sink are borrowed and must live until perform() returns.
struct Client::Call {
  std::string op;
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::string query;  // already escaped
  http::Headers headers;
  std::string body;
  // When set, it is sent instead of `body`, and body_length must say how many bytes it gives.
  io::Reader* body_reader = nullptr;
  int64_t body_length = 0;
  // With a body_reader, empty means the unsigned-payload marker instead, since hashing the stream
  // beforehand would consume it.
  std::string payload_hash;  // empty: hash of `body`
  io::Writer* sink = nullptr;
  std::string region;  // empty: the client's
  size_t max_body = kMaxXml;
};

Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  std::string ep = options.endpoint;
  std::string scheme = options.use_ssl ? "https" : "http";
  // A scheme written in the endpoint wins over use_ssl. It is lowered, so one in capitals passes
  // the check below too.
  if (const size_t s = ep.find("://"); s != std::string::npos) {
    scheme = text::ascii_lower(ep.substr(0, s));
    ep = ep.substr(s + 3);
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  if (scheme != "http" && scheme != "https") return errorf("unsupported endpoint scheme %q", scheme);
  if (ep.empty()) return Error("endpoint is empty");
  // The authority is pasted into each URL, in host style with the bucket and a dot before it, so
  // no path, query, user name or blank may get in. Trailing slashes are gone by now; a slash still
  // found here begins a path.
  if (ep.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return errorf("endpoint %q must be a host with an optional port", options.endpoint);
  }
  // A clock passed in must outlive the client, which keeps only the pointer.
  if (options.clock == nullptr) options.clock = &base::real_clock();
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(scheme), std::move(ep)));
}

Client::Client(ClientOptions options, std::string scheme, std::string authority)
    : opt_(std::move(options)), scheme_(std::move(scheme)), authority_(std::move(authority)) {
  region_ = opt_.region.empty() ? std::string(kDefaultRegion) : opt_.region;
  http_ = std::make_unique<http::Client>(opt_.http);
}

Client::~Client() = default;

// Returns a copy made under the lock, because bucket_exists() and make_bucket() may replace the
// string from another thread.
std::string Client::region() const {
  std::lock_guard<std::mutex> lock(mu_);
  return region_;
}

// Path style puts the bucket in the path (authority/b/k), host style in front of the authority
// (b.authority/k). The bucket and key are passed raw, while the query must already be escaped.
// Host style without a key still ends in "/", and so does path style without a bucket.
std::string Client::url(std::string_view bucket, std::string_view key, std::string_view query) const {
  std::string u = scheme_ + "://";
  if (opt_.path_style || bucket.empty()) {
    u += authority_;
    if (!bucket.empty()) u += "/" + aws::aws_escape(bucket);
  } else {
    u += std::string(bucket) + "." + authority_;
  }
  if (!key.empty()) {
    u += "/" + aws::aws_escape(key, true);
  } else if (!opt_.path_style && !bucket.empty()) {
    u += "/";
  }
  if (opt_.path_style && bucket.empty()) u += "/";
  if (!query.empty()) u += "?" + std::string(query);
  return u;
}

// Sends one request without retrying it. A body_reader is used up by the attempt, so a caller that
// wants to try again needs a fresh one.
Result<http::ClientResponse> Client::perform(const Context& ctx, const Call& c) {
  http::ClientRequest req;
  req.method = c.method;
  req.url = url(c.bucket, c.key, c.query);
  req.headers = c.headers;
  std::string hash = c.payload_hash;
  if (c.body_reader != nullptr) {
    req.body_reader = c.body_reader;
    req.body_length = static_cast<uint64_t>(c.body_length);
    if (hash.empty()) hash = std::string(aws::kUnsignedPayload);
  } else {
    req.body = c.body;
    if (hash.empty()) hash = crypto::sha256_hex(c.body);
  }
  // The same hash goes into this header and into the signature; the server checks one against the
  // other, so they must not differ. All headers have to be in place before sign_request runs.
  req.headers.set("x-amz-content-sha256", hash);
  // Taken once, so that a region change by another thread cannot affect this signature halfway. A
  // region set in the Call wins.
  const std::string region = c.region.empty() ? this->region() : c.region;
  aws::sign_request(req, opt_.creds, aws::Scope{region, "s3", opt_.clock->now()}, hash);

  auto resp = c.sink != nullptr ? http_->send_to(ctx, req, *c.sink) : http_->send(ctx, req, c.max_body);
  if (!resp.ok()) return errorf("s3 %s: %w", c.op, resp.error());
  // Redirects count as errors too and are not followed here: S3 answers 301 for a wrong region,
  // and bucket_exists() reads the new region from that error.
  if (resp->status >= 300) {
    auto d = std::make_shared<ErrorResponse>();
    d->status = resp->status;
    if (!resp->body.empty()) {
      // A body that is no XML or has another root element, such as a proxy's HTML page, is
      // ignored; the fallbacks below then fill in the code and message.
      if (auto doc = parse_xml(resp->body); doc.ok() && doc->name == "Error") {
        d->code = doc->child_text("Code");
        d->message = doc->child_text("Message");
        d->request_id = doc->child_text("RequestId");
        d->host_id = doc->child_text("HostId");
        d->bucket = doc->child_text("BucketName");
        d->key = doc->child_text("Key");
        d->region = doc->child_text("Region");
      }
    }
    if (d->code.empty()) d->code = derived_code(resp->status, !c.key.empty());
    if (d->message.empty()) d->message = std::string(http::status_text(resp->status));
    if (d->request_id.empty()) d->request_id = std::string(resp->headers.get("x-amz-request-id"));
    // An answer to HEAD has no body, so this header is the only place where bucket_exists() can
    // learn the region from a refusal.
    if (d->region.empty()) d->region = std::string(resp->headers.get("x-amz-bucket-region"));
    // Built before d is moved into the error below. A HEAD for a missing key reads "s3 stat_object
    // b/k: Not Found (NoSuchKey, HTTP 404)".
    std::string text =
        strf("s3 %s %s: %s (%s, HTTP %d)", c.op, target_text(c.bucket, c.key), d->message, d->code, d->status);
    return Error(std::move(text)).with_detail(std::move(d));
  }
  return resp;
}

// A success gives true and a 404 gives false; other failures are returned as errors, including
// 403, which does not tell whether the bucket exists. As a side effect the client takes on the
// region the server names, for all its later requests.
Result<bool> Client::bucket_exists(const Context& ctx, std::string_view bucket) {
  // The second round is for a wrong region. A client set to us-east-1 asking for a bucket in
  // eu-west-1 gets a 301 naming eu-west-1, stores it and repeats the request signed for that
  // region.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Call c;
    c.op = "bucket_exists";
    c.method = "HEAD";
    c.bucket = std::string(bucket);
    auto r = perform(ctx, c);
    // The bucket's region, which AWS names on every answer to this call;
    // a signature for the wrong region is refused with 301 or 400.
    const ErrorResponse* er = r.ok() ? nullptr : error_response(r.error());
    const std::string told = r.ok() ? std::string() : (er != nullptr ? er->region : std::string());
    if (!told.empty() && told != region()) {
      {
        // The lock must end with this block: the repeated perform() calls region(), which takes
        // mu_ again, and a std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(mu_);
        region_ = told;
      }
      // Repeats only once, and only if the region just changed; a refusal on the second round is
      // returned as the error.
      if (er != nullptr && (er->status == 301 || er->status == 400) && attempt == 0) continue;
    }
    if (r.ok()) {
      std::string_view hdr = r->headers.get("x-amz-bucket-region");
      if (!hdr.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        region_ = std::string(hdr);
      }
      return true;
    }
    if (er != nullptr && er->status == 404) return false;
    return r.error();
  }
  return Error("s3 bucket_exists: the bucket's region keeps changing");
}

Status Client::make_bucket(const Context& ctx, std::string_view bucket, std::string_view region, bool object_lock) {
  Call c;
  c.op = "make_bucket";
  c.method = "PUT";
  c.bucket = std::string(bucket);
  // S3 takes a request without a location as us-east-1 and does not accept that name as a
  // LocationConstraint, so the body is sent for other regions only.
  if (!region.empty() && region != kDefaultRegion) {
    c.body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
             xml_escape(region) + "</LocationConstraint></CreateBucketConfiguration>";
    // Signs this one request for the new bucket's region. The client's own region changes only
    // after the bucket has been made.
    c.region = std::string(region);
  }
  if (object_lock) c.headers.set("x-amz-bucket-object-lock-enabled", "true");
  // Declared outside the block below, because the Call keeps a pointer to it until perform()
  // returns.
  io::StringReader empty("");
  if (c.body.empty()) {
    // A PUT must say Content-Length: 0.
    c.body_reader = &empty;
    c.body_length = 0;
    // Set here because perform() would otherwise mark a request with a reader as unsigned.
    c.payload_hash = std::string(aws::kEmptyPayloadHash);
  }
  auto r = perform(ctx, c);
  if (!r.ok()) return r.error();
  // Later requests are signed for the region of the new bucket. With an empty region the client
  // keeps the one it has.
  if (!region.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    region_ = std::string(region);
  }
  return Status();
}

// Uploads an object in a single PUT. The size must be the exact number of bytes the body gives; it
// is also what the result reports, since the server does not send it back.
Result<PutResult> Client::put_object(const Context& ctx, std::string_view bucket, std::string_view key,
                                     io::Reader& body, int64_t size, const PutOptions& opts) {
  // perform() casts the length to uint64_t, where -1 would become 18446744073709551615.
  if (size < 0) return Error("s3 put_object: negative size");
  Call c;
  c.op = "put_object";
  c.method = "PUT";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  add_put_headers(c.headers, opts);
  c.body_reader = &body;
  c.body_length = size;
  c.payload_hash = opts.payload_sha256;
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  PutResult out;
  out.etag = unquote(resp.headers.get("ETag"));
  out.version_id = std::string(resp.headers.get("x-amz-version-id"));
  out.size = size;
  return out;
}

// A missing object is an error here, not an empty result. The answer to HEAD has no body, so
// callers recognise it by the derived code NoSuchKey or by status 404.
Result<ObjectInfo> Client::stat_object(const Context& ctx, std::string_view bucket, std::string_view key) {
  Call c;
  c.op = "stat_object";
  c.method = "HEAD";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  return info_from_headers(key, resp.headers);
}

Result<ObjectInfo> Client::get_object(const Context& ctx, std::string_view bucket, std::string_view key,
                                      io::Writer& sink) {
  Call c;
  c.op = "get_object";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  c.sink = &sink;
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  ObjectInfo o = info_from_headers(key, resp.headers);
  // Counts the bytes that really arrived, because an answer sent in chunks has no Content-Length
  // and would leave the size at 0.
  o.size = static_cast<int64_t>(resp.body_bytes);
  return o;
}

// Without a version id, S3 only puts a delete marker on top in a versioned bucket and the data
// stays; with one, that version itself is removed. S3 also reports success when the key does not
// exist.
Status Client::remove_object(const Context& ctx, std::string_view bucket, std::string_view key,
                             std::string_view version_id) {
  Call c;
  c.op = "remove_object";
  c.method = "DELETE";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  if (!version_id.empty()) c.query = "versionId=" + aws::aws_escape(version_id);
  auto r = perform(ctx, c);
  if (!r.ok()) return r.error();
  return Status();
}

// Fetches one page. For the next one, the caller passes next_continuation_token back with the same
// prefix and delimiter.
Result<ListPage> Client::list_objects_v2(const Context& ctx, std::string_view bucket, const ListOptions& o) {
  Call c;
  c.op = "list_objects";
  c.bucket = std::string(bucket);
  c.query = "list-type=2";
  if (!o.prefix.empty()) c.query += "&prefix=" + aws::aws_escape(o.prefix);
  if (!o.delimiter.empty()) c.query += "&delimiter=" + aws::aws_escape(o.delimiter);
  if (!o.continuation_token.empty()) c.query += "&continuation-token=" + aws::aws_escape(o.continuation_token);
  if (!o.start_after.empty()) c.query += "&start-after=" + aws::aws_escape(o.start_after);
  // Zero or less leaves the page size to the server, which for S3 is at most 1000 keys.
  if (o.max_keys > 0) c.query += "&max-keys=" + std::to_string(o.max_keys);
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  auto doc = parse_xml(resp.body);
  if (!doc.ok()) return errorf("s3 list_objects %s: %w", bucket, doc.error());
  // A success status alone does not prove a listing: without this check, other well-formed XML
  // would pass for an empty bucket.
  if (doc->name != "ListBucketResult") return errorf("s3 list_objects %s: unexpected answer <%s>", bucket, doc->name);
  ListPage page;
  for (const XmlNode* n : doc->all("Contents")) {
    ObjectInfo info;
    info.key = n->child_text("Key");
    info.size = std::max<int64_t>(0, parse_int(n->child_text("Size")));
    info.etag = unquote(n->child_text("ETag"));
    // A date that cannot be parsed leaves last_modified at its default and does not fail the page.
    if (auto t = text::parse_rfc3339(n->child_text("LastModified")); t.ok()) info.last_modified = *t;
    page.objects.push_back(std::move(info));
  }
  for (const XmlNode* n : doc->all("CommonPrefixes")) page.common_prefixes.push_back(n->child_text("Prefix"));
  page.truncated = doc->child_text("IsTruncated") == "true";
  page.next_continuation_token = doc->child_text("NextContinuationToken");
  return page;
}

// Calls fn for each object in the order listed, holding one page in memory at a time. The first
// error from fn or from a request ends the walk; objects already handed to fn are not undone.
Status Client::list_all(const Context& ctx, std::string_view bucket, std::string_view prefix,
                        const std::function<Status(const ObjectInfo&)>& fn, int page_size) {
  ListOptions o;
  o.prefix = std::string(prefix);
  o.max_keys = page_size;
  for (;;) {
    PLM_ASSIGN_OR_RETURN(ListPage page, list_objects_v2(ctx, bucket, o));
    for (const ObjectInfo& info : page.objects) PLM_TRY(fn(info));
    if (!page.truncated) return Status();
    // A missing token would restart the listing from its beginning and a repeated one would fetch
    // the same page again, so either would loop forever.
    if (page.next_continuation_token.empty() || page.next_continuation_token == o.continuation_token) {
      return errorf("s3 list_objects %s: truncated page without a new continuation token", bucket);
    }
    o.continuation_token = page.next_continuation_token;
  }
}

Result<std::string> Client::create_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                                    const PutOptions& opts) {
  Call c;
  c.op = "create_multipart_upload";
  c.method = "POST";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  c.query = "uploads";
  // The two checksums describe an object's bytes, and this request carries none; upload_part()
  // sends them per part. Content type, lock and metadata belong to the whole object and can only
  // be given here.
  PutOptions head = opts;
  head.content_md5.clear();
  head.checksum_sha256.clear();
  add_put_headers(c.headers, head);
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  auto doc = parse_xml(resp.body);
  if (!doc.ok()) return errorf("s3 create_multipart_upload %s: %w", target_text(bucket, key), doc.error());
  std::string id = doc->child_text("UploadId");
  // Without the id, no part could be added and the upload could not be completed or aborted.
  if (id.empty()) return errorf("s3 create_multipart_upload %s: answer without UploadId", target_text(bucket, key));
  return id;
}

Result<std::string> Client::upload_part(const Context& ctx, std::string_view bucket, std::string_view key,
                                        std::string_view upload_id, int part_number, io::Reader& body, int64_t size,
                                        const PutOptions& opts) {
  // S3 numbers parts from 1 to 10000.
  if (part_number < 1 || part_number > 10000) return errorf("s3 upload_part: part number %d out of range", part_number);
  Call c;
  c.op = "upload_part";
  c.method = "PUT";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  c.query = "partNumber=" + std::to_string(part_number) + "&uploadId=" + aws::aws_escape(upload_id);
  // Of the options, only the checksums and the payload hash count for a part; the others were
  // fixed when the upload was created.
  if (!opts.content_md5.empty()) c.headers.set("Content-MD5", opts.content_md5);
  if (!opts.checksum_sha256.empty()) c.headers.set("x-amz-checksum-sha256", opts.checksum_sha256);
  c.body_reader = &body;
  c.body_length = size;
  c.payload_hash = opts.payload_sha256;
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  std::string etag = unquote(resp.headers.get("ETag"));
  // The caller must keep this ETag with its part number, as complete_multipart_upload() has to
  // list both.
  if (etag.empty()) return errorf("s3 upload_part %s: answer without ETag", target_text(bucket, key));
  return etag;
}

// Joins the uploaded parts into the object. They are listed in the order given, without sorting,
// and S3 requires ascending part numbers.
Result<PutResult> Client::complete_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                                    std::string_view upload_id,
                                                    const std::vector<CompletedPart>& parts) {
  Call c;
  c.op = "complete_multipart_upload";
  c.method = "POST";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  c.query = "uploadId=" + aws::aws_escape(upload_id);
  c.body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : parts) {
    // upload_part() returned the ETag without quotes, so they are put back here, escaped for XML:
    // abc becomes &quot;abc&quot;.
    c.body += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>&quot;" + xml_escape(p.etag) +
              "&quot;</ETag></Part>";
  }
  c.body += "</CompleteMultipartUpload>";
  c.headers.set("Content-Type", "application/xml");
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  auto doc = parse_xml(resp.body);
  if (!doc.ok()) return errorf("s3 complete_multipart_upload %s: %w", target_text(bucket, key), doc.error());
  // The server may fail the assembly after it has answered 200.
  if (doc->name == "Error") {
    // perform() judges by the status alone and let this answer through, so the detail is built
    // here. Its status stays 200; callers must look at the code instead.
    auto d = std::make_shared<ErrorResponse>();
    d->status = resp.status;
    d->code = doc->child_text("Code");
    d->message = doc->child_text("Message");
    d->request_id = doc->child_text("RequestId");
    return Error(strf("s3 complete_multipart_upload %s: %s (%s, HTTP %d)", target_text(bucket, key), d->message,
                      d->code, d->status))
        .with_detail(std::move(d));
  }
  PutResult out;
  // The ETag comes from the XML body here, not from a header as in put_object(). The size is left
  // at its default, since the parts' sizes are not known here.
  out.etag = unquote(doc->child_text("ETag"));
  out.version_id = std::string(resp.headers.get("x-amz-version-id"));
  return out;
}

// Parts of an upload that is neither completed nor aborted stay stored on the server, so a caller
// that gives up should end here.
Status Client::abort_multipart_upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                      std::string_view upload_id) {
  Call c;
  c.op = "abort_multipart_upload";
  c.method = "DELETE";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  c.query = "uploadId=" + aws::aws_escape(upload_id);
  auto r = perform(ctx, c);
  if (!r.ok()) return r.error();
  return Status();
}

// S3 answers 404 for a bucket that never had a lock configuration, which arrives as an error and
// not as an empty config.
Result<ObjectLockConfig> Client::get_object_lock_config(const Context& ctx, std::string_view bucket) {
  Call c;
  c.op = "get_object_lock_config";
  c.bucket = std::string(bucket);
  c.query = "object-lock";
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  auto doc = parse_xml(resp.body);
  if (!doc.ok()) return errorf("s3 get_object_lock_config %s: %w", bucket, doc.error());
  ObjectLockConfig cfg;
  cfg.enabled = doc->child_text("ObjectLockEnabled");
  // A bucket can have object lock enabled without a default rule; mode, days and years then keep
  // their defaults.
  if (const XmlNode* rule = doc->child("Rule")) {
    if (const XmlNode* def = rule->child("DefaultRetention")) {
      cfg.mode = def->child_text("Mode");
      // S3 gives the period either in days or in years. The absent one parses as -1 and becomes 0,
      // so a rule of 30 days gives days 30 and years 0.
      cfg.days = static_cast<int>(std::max<int64_t>(0, parse_int(def->child_text("Days"))));
      cfg.years = static_cast<int>(std::max<int64_t>(0, parse_int(def->child_text("Years"))));
    }
  }
  return cfg;
}

Result<ObjectRetention> Client::get_object_retention(const Context& ctx, std::string_view bucket,
                                                     std::string_view key) {
  Call c;
  c.op = "get_object_retention";
  c.bucket = std::string(bucket);
  c.key = std::string(key);
  c.query = "retention";
  PLM_ASSIGN_OR_RETURN(auto resp, perform(ctx, c));
  auto doc = parse_xml(resp.body);
  if (!doc.ok()) return errorf("s3 get_object_retention %s: %w", target_text(bucket, key), doc.error());
  ObjectRetention out;
  out.mode = doc->child_text("Mode");
  if (const std::string until = doc->child_text("RetainUntilDate"); !until.empty()) {
    auto t = text::parse_rfc3339(until);
    // Unlike the date in a listing, a bad one fails the call: otherwise a protected object would
    // look as if it had no end date.
    if (!t.ok()) return errorf("s3 get_object_retention %s: %w", target_text(bucket, key), t.error());
    out.retain_until = *t;
  }
  return out;
}

// Signs for the region known at this moment and counts the expiry from the client's clock. A URL
// made before bucket_exists() has learned the bucket's region keeps the old one. The uploader must
// send the same headers that are passed here.
std::string Client::presign_put(std::string_view bucket, std::string_view key, Duration expires,
                                const http::Headers& headers) const {
  return aws::presign_url_with_headers("PUT", url(bucket, key, ""), opt_.creds,
                                       aws::Scope{region(), "s3", opt_.clock->now()}, expires, headers);
}

// The form for an upload without prescribed headers; region and clock are taken in the same way.
std::string Client::presign_put(std::string_view bucket, std::string_view key, Duration expires) const {
  return aws::presign_url("PUT", url(bucket, key, ""), opt_.creds, aws::Scope{region(), "s3", opt_.clock->now()},
                          expires);
}

// Whoever holds the URL can read the object until it expires, without credentials of their own. No
// request is made, so a missing object shows only when the URL is used.
std::string Client::presign_get(std::string_view bucket, std::string_view key, Duration expires) const {
  return aws::presign_url("GET", url(bucket, key, ""), opt_.creds, aws::Scope{region(), "s3", opt_.clock->now()},
                          expires);
}

}  // namespace pellomar::platform::s3
