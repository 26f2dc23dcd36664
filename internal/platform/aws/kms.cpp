/*
 * Asks AWS KMS over HTTP for new data keys and for the decryption of wrapped ones. Each operation
 * writes a small JSON body, has call() sign and post it, then parses the answer and turns its
 * base64 members into raw bytes. Key material passes through several buffers on the way (the
 * answer's text, the parsed document, the base64 string), and each is wiped once the next one
 * holds it. Failures come back as errors prefixed with the step that failed.
 */
#include "internal/platform/aws/kms.hpp"

#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::aws {
namespace {

// 1 MiB, the limit for both the HTTP read and the JSON parse of an answer.
constexpr size_t kMaxAnswer = 1 << 20;

using crypto::wipe;

// The string member `key` of the answer: "" when absent or null, an error
// when it holds anything but a string (an answer of the wrong shape must
// fail, never be taken for an empty one). With `wipe_copy` the copy left in the
// document is cleansed, for members that carry key material.
Result<std::string> member(nlohmann::json& doc, const char* key, bool wipe_copy = false) {
  // Without this check an answer such as [] would pass as one with the member absent, since find()
  // on a non-object yields end().
  if (!doc.is_object()) return errorf("%w: the answer is not an object", Error(json::ErrWrongType));
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errorf("%w: %s is not a string", Error(json::ErrWrongType), key);
  // A reference into the document, so the wipe below cleanses the document's own bytes; the copy
  // must be taken first, and wiping that is left to the caller.
  std::string& in_doc = it->get_ref<std::string&>();
  std::string out = in_doc;
  if (wipe_copy) wipe(in_doc);
  return out;
}

}  // namespace

std::string kms_endpoint(std::string_view region) { return "https://kms." + std::string(region) + ".amazonaws.com/"; }

KmsClient::KmsClient(KmsOptions options) : opt_(std::move(options)) {
  if (opt_.endpoint.empty()) opt_.endpoint = kms_endpoint(opt_.region);
  if (opt_.clock == nullptr) opt_.clock = &base::real_clock();
  http::ClientOptions h;
  h.timeout = opt_.timeout;
  h.ca_file = opt_.ca_file;
  h.guard = opt_.guard;
  http_ = std::make_unique<http::Client>(std::move(h));
}

KmsClient::~KmsClient() = default;

// Takes effect with the next call(), which reads the endpoint anew; the region in the signature
// stays the configured one.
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
  // Signing comes last because the signature covers the hash of the body: changing the body
  // afterwards would make KMS reject the request.
  sign_request(req, opt_.creds, Scope{opt_.region, "kms", opt_.clock->now()}, sha256_hex(body));
  auto resp = http_->send(ctx, req, kMaxAnswer);
  if (!resp.ok()) {
    if (is(resp.error(), http::ErrResponseTooLarge)) return errorf("kms/aws: read response: %w", resp.error());
    return errorf("kms/aws: %s: %w", target, resp.error());
  }
  // A redirect status such as 301 counts as a failure too; the answer's body goes into the error,
  // as KMS explains its refusals there.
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
  // Wiped before the parse result is looked at, so a malformed answer does not leave the plaintext
  // key behind either.
  wipe(answer);
  if (!doc.ok()) return errorf("kms/aws: decode GenerateDataKey response: %w", doc.error());
  auto plain_member = member(*doc, "Plaintext", true);
  auto blob_member = member(*doc, "CiphertextBlob");
  auto key_member = member(*doc, "KeyId");
  // The plaintext may have been read well while another member is malformed, hence its wipe before
  // returning. A missing KeyId is no error and leaves key_id empty.
  for (const auto* m : {&blob_member, &key_member, &plain_member}) {
    if (!m->ok()) {
      if (plain_member.ok()) wipe(*plain_member);
      return errorf("kms/aws: decode GenerateDataKey response: %w", m->error());
    }
  }
  std::string plain_b64 = std::move(*plain_member);
  const std::string blob_b64 = std::move(*blob_member);
  GeneratedDataKey out;
  out.key_id = std::move(*key_member);
  // member() turns absent and null into "", so those cases end here as well; the plaintext is
  // wiped because the blob alone may be the empty one.
  if (plain_b64.empty() || blob_b64.empty()) {
    wipe(plain_b64);
    return Error("kms/aws: GenerateDataKey returned empty plaintext/ciphertext");
  }
  auto plain = text::base64_decode(plain_b64);
  wipe(plain_b64);
  if (!plain.ok()) return errorf("kms/aws: decode plaintext DEK: %w", plain.error());
  auto blob = text::base64_decode(blob_b64);
  if (!blob.ok()) {
    // By now the key exists in decoded form, so this exit has to wipe that instead of the base64
    // text.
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
  // The blob comes in as raw bytes, which JSON cannot carry, hence the base64.
  w.field("CiphertextBlob", text::base64_encode(ciphertext_blob));
  w.field("KeyId", key_id);
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string body, w.finish());
  PLM_ASSIGN_OR_RETURN(std::string answer, call(ctx, "TrentService.Decrypt", body));
  auto doc = json::parse(answer, kMaxAnswer);
  wipe(answer);
  if (!doc.ok()) return errorf("kms/aws: decode Decrypt response: %w", doc.error());
  auto plain_member = member(*doc, "Plaintext", true);
  if (!plain_member.ok()) return errorf("kms/aws: decode Decrypt response: %w", plain_member.error());
  std::string plain_b64 = std::move(*plain_member);
  if (plain_b64.empty()) return Error("kms/aws: Decrypt returned empty plaintext");
  auto plain = text::base64_decode(plain_b64);
  wipe(plain_b64);
  if (!plain.ok()) return plain.error();
  return std::move(*plain);
}

}  // namespace pellomar::platform::aws
