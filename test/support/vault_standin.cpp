/*
 * Serves a small imitation of Vault's Transit API from a lambda running on a LoopbackServer, doing
 * real AES-GCM so that ciphertexts round-trip and fail as genuine ones do. Each request is copied
 * into a Seen, checked step by step (planned failure, token, path, key, JSON, operation), and
 * answered through one helper that also records it. The handler and the FakeVault share one State:
 * the keys are filled in before the server starts, and the record carries planned failures in and
 * seen requests out.
 */
#include "test/support/vault_standin.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "internal/platform/crypto/aead.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::test {

namespace crypto = platform::crypto;
namespace text = platform::text;
using platform::http::Request;
using platform::http::ResponseWriter;

struct FakeVault::State {
  RequestRecord<Seen> record;
  std::map<std::string, std::string> keys;  // name -> 32-byte key; fixed before serving
};

namespace {

constexpr std::string_view kPrefix = "vault:v1:";

// "vault:v1:" + base64(nonce, seal) under `key`, the key name as AAD.
std::string seal(const std::string& key, const std::string& name, const std::string& plain) {
  // One buffer holds nonce, ciphertext and tag in that order. GCM ciphertext is as long as its
  // plaintext, so 5 bytes of plaintext need the nonce size + 5 + the tag size; open splits the
  // buffer by the same arithmetic.
  std::string out(crypto::kGcmNonceSize + plain.size() + crypto::kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  (void)crypto::system_random().fill(o, crypto::kGcmNonceSize);
  auto g = crypto::Gcm::New(key);
  (void)g->seal(o, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), o + crypto::kGcmNonceSize, name);
  return std::string(kPrefix) + text::base64_encode(out);
}

std::optional<std::string> open(const std::string& key, const std::string& name, std::string_view sealed) {
  // substr(0, n) of a shorter text yields what is there, so short input compares unequal instead
  // of throwing, and the later substr past the prefix stays in range.
  if (sealed.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto raw = text::base64_decode(sealed.substr(kPrefix.size()));
  // This length check must come before the subtraction below: ct is unsigned and would wrap to a
  // huge length on short input.
  if (!raw.ok() || raw->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
  auto* r = reinterpret_cast<unsigned char*>(raw->data());
  const size_t ct = raw->size() - crypto::kGcmNonceSize - crypto::kGcmTagSize;
  auto g = crypto::Gcm::New(key);
  // Decrypts in place, so the plaintext replaces the ciphertext inside raw. The tag check fails
  // for another key and also for another key name, because the name was sealed in as AAD.
  if (!g->open(r, r + crypto::kGcmNonceSize, ct, r + crypto::kGcmNonceSize + ct, crypto::kGcmTagSize, name).ok()) {
    return std::nullopt;
  }
  return raw->substr(crypto::kGcmNonceSize, ct);
}

}  // namespace

FakeVault::FakeVault() : FakeVault(Options{}) {}

FakeVault::FakeVault(Options options) : opt_(std::move(options)), state_(std::make_shared<State>()) {
  // Keys are drawn anew for each instance, so a ciphertext from one FakeVault does not open in
  // another, even under the same key name.
  for (const auto& k : opt_.keys) state_->keys[k] = *crypto::random_bytes(32);
  // The handler holds its own reference to the State and a copy of the token, not `this`, so it
  // does not depend on the FakeVault object itself.
  auto st = state_;
  const std::string token = opt_.token;
  server_ = std::make_unique<LoopbackServer>([st, token](ResponseWriter& w, Request& req) {
    Seen seen;
    seen.method = req.method();
    seen.raw_path = req.raw_path();
    seen.headers = req.headers();
    // A body that cannot be read within 1 MiB is recorded as empty; the request still runs through
    // the checks below.
    auto body = req.read_body(1 << 20);
    seen.body = body.ok() ? *body : "";
    // Every path through the handler calls this exactly once, so each request is recorded once,
    // with the status it was given.
    auto answer = [&](int status, const std::string& text) {
      w.set("Content-Type", "application/json");
      w.write_header(status);
      (void)w.write(text);
      seen.status = status;
      st->record.add(seen);
    };
    // A planned failure is taken before the token check, so it also answers a request that would
    // otherwise get 403.
    if (auto fail = st->record.take_failure()) {
      answer(fail->first, fail->second);
      return;
    }
    const auto& keys = st->keys;
    if (req.header("X-Vault-Token") != token) {
      answer(403, R"({"errors":["permission denied"]})");
      return;
    }
    // /v1/transit/<op>/<key>, the key one escaped segment.
    const std::string_view path = seen.raw_path;
    constexpr std::string_view base = "/v1/transit/";
    // For "/v1/transit/encrypt/pellomar" the base is 12 characters and slash is 19, so op is the 7
    // characters "encrypt" and the key name starts at 20.
    const size_t slash = path.find('/', base.size());
    if (req.method() != "POST" || path.substr(0, base.size()) != base || slash == std::string_view::npos) {
      answer(404, R"({"errors":[]})");
      return;
    }
    const std::string op(path.substr(base.size(), slash - base.size()));
    // The raw path is split first and unescaped afterwards, so an escaped slash (%2F) in a key
    // name does not end the segment early.
    auto name = platform::http::path_unescape(path.substr(slash + 1));
    auto key = name.ok() ? keys.find(*name) : keys.end();
    if (key == keys.end()) {
      answer(400, R"({"errors":["encryption key not found"]})");
      return;
    }
    // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
    // and so gets the 400 below.
    nlohmann::json in = nlohmann::json::parse(seen.body, nullptr, false);
    if (!in.is_object() || req.header("Content-Type") != "application/json") {
      answer(400, R"({"errors":["failed to parse JSON input"]})");
      return;
    }
    nlohmann::json out;
    if (op == "encrypt") {
      auto plain = text::base64_decode(in.value("plaintext", ""));
      if (!plain.ok()) {
        answer(400, R"({"errors":["failed to base64-decode plaintext"]})");
        return;
      }
      out["data"]["ciphertext"] = seal(key->second, key->first, *plain);
    } else if (op == "decrypt") {
      auto plain = open(key->second, key->first, in.value("ciphertext", ""));
      if (!plain) {
        answer(400, R"({"errors":["invalid ciphertext: unable to decrypt"]})");
        return;
      }
      out["data"]["plaintext"] = text::base64_encode(*plain);
    } else {
      // The operation is judged last: an unknown one gets 405 only when the key exists and the
      // body is a JSON object; otherwise an earlier check has answered.
      answer(405, R"({"errors":[]})");
      return;
    }
    answer(200, out.dump());
  });
}

// Members are destroyed in reverse order of declaration, so server_ goes before the State its
// handler uses.
FakeVault::~FakeVault() = default;

void FakeVault::fail_next(int status, std::string body) { state_->record.fail_next(status, std::move(body)); }

std::vector<FakeVault::Seen> FakeVault::seen() const { return state_->record.seen(); }

}  // namespace pellomar::test
