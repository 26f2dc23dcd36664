#include "internal/platform/aws/kms.hpp"

#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::aws {
namespace {

constexpr size_t kMaxAnswer = 1 << 20;

using crypto::wipe;

// The string member `key` of an object, or "" when absent or not a string.
std::string member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string kms_endpoint(std::string_view region) { return "https://kms." + std::string(region) + ".amazonaws.com/"; }

KmsClient::KmsClient(KmsOptions options) : opt_(std::move(options)) {
  if (opt_.endpoint.empty()) opt_.endpoint = kms_endpoint(opt_.region);
  if (opt_.clock == nullptr) opt_.clock = &base::real_clock();
  http::ClientOptions h;
  h.timeout = opt_.timeout;
  h.ca_file = opt_.ca_file;
  http_ = std::make_unique<http::Client>(std::move(h));
}

KmsClient::~KmsClient() = default;

void KmsClient::set_endpoint(std::string url) { opt_.endpoint = std::move(url); }

Result<std::string> KmsClient::call(const Context& ctx, std::string_view target, std::string_view body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = opt_.endpoint;
  const UrlParts url = split_url(req.url);
  if (url.scheme != "http" && url.scheme != "https") {
    return errorf("kms/aws: build request: %w", Error(strf("unsupported endpoint %q", http::redact_url(req.url))));
  }
  if (url.authority.empty()) {
    return errorf("kms/aws: build request: %w", Error(strf("endpoint %q has no host", http::redact_url(req.url))));
  }
  req.body = std::string(body);
  req.headers.set("Content-Type", "application/x-amz-json-1.1");
  req.headers.set("X-Amz-Target", target);
  sign_request(req, opt_.creds, Scope{opt_.region, "kms", opt_.clock->now()}, sha256_hex(body));
  auto resp = http_->send(ctx, req, kMaxAnswer);
  if (!resp.ok()) {
    if (is(resp.error(), http::ErrResponseTooLarge)) return errorf("kms/aws: read response: %w", resp.error());
    return errorf("kms/aws: %s: %w", target, resp.error());
  }
  if (resp->status >= 300) return errorf("kms/aws: %s HTTP %d: %s", target, resp->status, resp->body);
  return std::move(resp->body);
}

Result<GeneratedDataKey> KmsClient::generate_data_key(const Context& ctx, std::string_view key_id,
                                                      std::string_view key_spec) {
  json::Writer w;
  w.begin_object();
  w.field("KeyId", key_id);
  w.field("KeySpec", key_spec);
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string body, w.finish());
  PLM_ASSIGN_OR_RETURN(std::string answer, call(ctx, "TrentService.GenerateDataKey", body));
  auto doc = json::parse(answer, kMaxAnswer);
  wipe(answer);
  if (!doc.ok()) return errorf("kms/aws: decode GenerateDataKey response: %w", doc.error());
  std::string plain_b64 = member(*doc, "Plaintext");
  const std::string blob_b64 = member(*doc, "CiphertextBlob");
  GeneratedDataKey out;
  out.key_id = member(*doc, "KeyId");
  if (doc->is_object() && doc->contains("Plaintext")) {
    std::string& p = (*doc)["Plaintext"].get_ref<std::string&>();
    if (doc->at("Plaintext").is_string()) wipe(p);
  }
  if (plain_b64.empty() || blob_b64.empty()) {
    wipe(plain_b64);
    return Error("kms/aws: GenerateDataKey returned empty plaintext/ciphertext");
  }
  auto plain = text::base64_decode(plain_b64);
  wipe(plain_b64);
  if (!plain.ok()) return errorf("kms/aws: decode plaintext DEK: %w", plain.error());
  auto blob = text::base64_decode(blob_b64);
  if (!blob.ok()) {
    wipe(*plain);
    return errorf("kms/aws: decode ciphertext blob: %w", blob.error());
  }
  out.plaintext = std::move(*plain);
  out.ciphertext_blob = std::move(*blob);
  return out;
}

Result<std::string> KmsClient::decrypt(const Context& ctx, std::string_view key_id, std::string_view ciphertext_blob) {
  json::Writer w;
  w.begin_object();
  w.field("CiphertextBlob", text::base64_encode(ciphertext_blob));
  w.field("KeyId", key_id);
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string body, w.finish());
  PLM_ASSIGN_OR_RETURN(std::string answer, call(ctx, "TrentService.Decrypt", body));
  auto doc = json::parse(answer, kMaxAnswer);
  wipe(answer);
  if (!doc.ok()) return errorf("kms/aws: decode Decrypt response: %w", doc.error());
  std::string plain_b64 = member(*doc, "Plaintext");
  if (doc->is_object() && doc->contains("Plaintext") && doc->at("Plaintext").is_string()) {
    wipe((*doc)["Plaintext"].get_ref<std::string&>());
  }
  if (plain_b64.empty()) return Error("kms/aws: Decrypt returned empty plaintext");
  auto plain = text::base64_decode(plain_b64);
  wipe(plain_b64);
  if (!plain.ok()) return plain.error();
  return std::move(*plain);
}

}  // namespace pellomar::platform::aws
