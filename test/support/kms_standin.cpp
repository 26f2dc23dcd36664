/*
 * Serves a loopback endpoint that answers the three KMS operations and checks each caller's SigV4
 * signature by signing the received request again. A request passes fixed stages: scripted
 * failure, method and content type, signature, JSON shape, then the operation named in
 * X-Amz-Target; the first stage that objects answers and ends it. Encrypt and GenerateDataKey
 * store plaintext under a random blob in a shared map, and Decrypt looks it up there, so a blob
 * must come from the same instance. Every exit goes through one closure that sends the answer and
 * records the request.
 */
#include "test/support/kms_standin.hpp"

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/platform/aws/sigv4.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
namespace aws = platform::aws;

// Accepts only the 16-character form YYYYMMDDTHHMMSSZ: 8 digits, T at index 8, 6 digits, Z at
// index 15. check_signature cuts the scope's day from the same text, so the shape has to hold
// before that. timegm reads the fields as UTC; mktime would shift them by the local zone.
std::optional<TimePoint> parse_amz_date(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  std::tm tm{};
  std::istringstream in{std::string(s)};
  in >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
  if (in.fail()) return std::nullopt;
  return TimePoint(std::chrono::seconds(timegm(&tm)));
}

// Why the request's signature does not verify; empty when it does.
std::string check_signature(const Request& req, const std::string& body, const FakeKms::Options& o) {
  const std::string_view auth = req.header("Authorization");
  const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
  if (auth.substr(0, prefix.size()) != prefix) return "no SigV4 authorization";
  std::map<std::string, std::string> parts;
  // Steps back over "Credential=" so that the first pair is parsed like the others: the prefix has
  // 28 characters, the name 11, and parsing starts at index 17.
  std::string_view rest = auth.substr(prefix.size() - std::string("Credential=").size());
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const size_t end = std::min(rest.find(','), rest.size());
    parts[std::string(rest.substr(0, eq))] = std::string(rest.substr(eq + 1, end - eq - 1));
    rest.remove_prefix(end);
  }
  // A part the header lacks comes out of the map as an empty string and fails the comparisons
  // below, so absence needs no check of its own.
  const std::string& cred = parts["Credential"];
  const std::string date_text(req.header("X-Amz-Date"));
  auto when = parse_amz_date(date_text);
  if (!when) return "bad X-Amz-Date";
  const std::string scope = date_text.substr(0, 8) + "/" + o.region + "/kms/aws4_request";
  if (cred != o.access_key + "/" + scope) return "credential scope " + cred + " is not " + o.access_key + "/" + scope;

  // The request is rebuilt from what arrived and signed with the configured secret; equal
  // signatures then prove that path, query, headers and body are those the client signed. Path and
  // query are taken raw, because decoding them would change the signed text.
  platform::http::ClientRequest re;
  re.method = req.method();
  re.url = "http://" + std::string(req.header("Host")) + req.raw_path() +
           (req.raw_query().empty() ? "" : "?" + req.raw_query());
  std::string_view list = parts["SignedHeaders"];
  while (!list.empty()) {
    // The last name has no semicolon, so both positions are capped at the list's length:
    // "content-type;host" yields 12 characters, then 4, and then an empty list ends the loop.
    const size_t semi = std::min(list.find(';'), list.size());
    const std::string name(list.substr(0, semi));
    list.remove_prefix(std::min(semi + 1, list.size()));
    // These three reach the signer through the URL, the scope's time and the credentials, so they
    // are not copied as headers.
    if (name == "host" || name == "x-amz-date" || name == "x-amz-security-token") continue;
    for (std::string_view v : req.header_values(name)) re.headers.add(name, v);
    if (!req.headers().has(name)) return "signed header " + name + " is missing";
  }
  // The token must match exactly, so a request that carries one when none is configured is refused
  // too.
  aws::Credentials creds{o.access_key, o.secret_key, std::string(req.header("X-Amz-Security-Token"))};
  if (creds.session_token != o.session_token) return "security token differs";
  const aws::Signature sig = aws::sign_request(re, creds, aws::Scope{o.region, "kms", *when}, aws::sha256_hex(body));
  // Compared before the signature so that a test sees which header list differs, not just a
  // mismatch.
  if (sig.signed_headers != parts["SignedHeaders"])
    return "signed headers " + parts["SignedHeaders"] + ", want " + sig.signed_headers;
  // Equal lists prove only that both sides agree: the rebuilt request copies the client's own
  // choice of headers. A client that left x-amz-target unsigned would pass without this check.
  for (const char* must : {"content-type", "host", "x-amz-date", "x-amz-target"}) {
    if (sig.signed_headers.find(must) == std::string::npos) return std::string(must) + " is not signed";
  }
  if (sig.signature != parts["Signature"]) return "signature mismatch";
  return "";
}

}  // namespace

// Owned jointly by FakeKms and the server's handler. The mutex guards the blobs only; the record
// is used without it.
struct FakeKms::State {
  RequestRecord<Seen> record;
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> blobs;  // blob -> (key id, plaintext)
};

FakeKms::FakeKms() : FakeKms(Options{}) {}

FakeKms::FakeKms(Options options) : opt_(std::move(options)), state_(std::make_shared<State>()) {
  // The handler captures the shared state and a copy of the options instead of the object itself.
  auto st = state_;
  const Options o = opt_;
  server_ = std::make_unique<LoopbackServer>([st, o](ResponseWriter& w, Request& req) {
    Seen seen;
    seen.target = std::string(req.header("X-Amz-Target"));
    seen.headers = req.headers();
    auto body = req.read_body(1 << 20);
    seen.body = body.ok() ? *body : "";
    auto answer = [&](int status, const std::string& text) {
      w.set("Content-Type", "application/x-amz-json-1.1");
      w.write_header(status);
      (void)w.write(text);
      seen.status = status;
      st->record.add(seen);
    };
    // Comes before every check, so a scripted failure also answers a request that is badly signed
    // or malformed.
    if (auto fail = st->record.take_failure()) {
      answer(fail->first, fail->second);
      return;
    }
    if (req.method() != "POST" || req.header("Content-Type") != "application/x-amz-json-1.1") {
      answer(400, R"({"__type":"UnsupportedOperationException"})");
      return;
    }
    seen.refusal = check_signature(req, seen.body, o);
    if (!seen.refusal.empty()) {
      answer(400, R"({"__type":"InvalidSignatureException","message":")" + seen.refusal + "\"}");
      return;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object; arrays
    // and plain values are refused by the same test.
    nlohmann::json in = nlohmann::json::parse(seen.body, nullptr, false);
    if (!in.is_object()) {
      answer(400, R"({"__type":"SerializationException"})");
      return;
    }
    const std::string key_id = in.value("KeyId", "");
    nlohmann::json out;
    if (seen.target == "TrentService.GenerateDataKey") {
      if (key_id != o.key_id || in.value("KeySpec", "") != "AES_256") {
        answer(400, R"({"__type":"NotFoundException","message":"unknown key or spec"})");
        return;
      }
      // 32 bytes are the 256 bits AES_256 asks for. The blob is drawn independently and says
      // nothing about the key; only the map connects the two.
      auto plain = platform::crypto::random_bytes(32);
      auto blob = platform::crypto::random_bytes(48);
      if (!plain.ok() || !blob.ok()) {
        answer(500, R"({"__type":"KMSInternalException"})");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->blobs[*blob] = {key_id, *plain};
      }
      if (!o.omit_key_id) out["KeyId"] = o.key_id;
      out["Plaintext"] = platform::text::base64_encode(*plain);
      out["CiphertextBlob"] = platform::text::base64_encode(*blob);
    } else if (seen.target == "TrentService.Encrypt") {
      auto plain = platform::text::base64_decode(in.value("Plaintext", ""));
      auto blob = platform::crypto::random_bytes(48);
      if (key_id != o.key_id || !plain.ok() || plain->empty()) {
        answer(400, R"({"__type":"ValidationException","message":"unknown key or no plaintext"})");
        return;
      }
      if (!blob.ok()) {
        answer(500, R"({"__type":"KMSInternalException"})");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->blobs[*blob] = {key_id, *plain};
      }
      out["CiphertextBlob"] = platform::text::base64_encode(*blob);
      // omit_key_id does not apply here; it affects GenerateDataKey alone.
      out["KeyId"] = o.key_id;
    } else if (seen.target == "TrentService.Decrypt") {
      auto blob = platform::text::base64_decode(in.value("CiphertextBlob", ""));
      std::optional<std::string> plain;
      if (blob.ok()) {
        std::lock_guard<std::mutex> lock(st->mu);
        auto it = st->blobs.find(*blob);
        // A request without KeyId matches whatever key the blob was stored under; a given one must
        // be equal. Bad base64, an unknown blob and the wrong key all leave plain unset and get
        // the same answer. The plaintext is copied out while the lock is held.
        if (it != st->blobs.end() && (key_id.empty() || key_id == it->second.first)) plain = it->second.second;
      }
      if (!plain) {
        answer(400, R"({"__type":"InvalidCiphertextException"})");
        return;
      }
      // Equals the stored key id, since both storing operations refuse other keys.
      out["KeyId"] = o.key_id;
      out["Plaintext"] = platform::text::base64_encode(*plain);
    } else {
      answer(400, R"({"__type":"UnknownOperationException"})");
      return;
    }
    answer(200, out.dump());
  });
}

FakeKms::~FakeKms() = default;

void FakeKms::fail_next(int status, std::string body) { state_->record.fail_next(status, std::move(body)); }

std::vector<FakeKms::Seen> FakeKms::seen() const { return state_->record.seen(); }

}  // namespace pellomar::test
