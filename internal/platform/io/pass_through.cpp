/*
 * Forwards its input unchanged to the next writer while counting it, hashing it or copying it
 * aside. That work comes before the write to the output, so the count, hash or side copy can
 * include bytes the output then refused. finish() writes nothing; it sets finished_, after which
 * process() fails.
 */
#include "internal/platform/io/pass_through.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace pellomar::platform::io {

Status CountFilter::process(std::string_view in, Writer& out) {
  if (finished_) return Error(ErrFilterFinished);
  bytes_ += in.size();
  return out.write(in);
}

Status CountFilter::finish(Writer&) {
  finished_ = true;
  return Status();
}

Status TeeFilter::process(std::string_view in, Writer& out) {
  if (finished_) return Error(ErrFilterFinished);
  if (in.empty()) return Status();
  PLM_TRY(side_.write(in));
  return out.write(in);
}

Status TeeFilter::finish(Writer&) {
  finished_ = true;
  return Status();
}

namespace {

Error digest_error(const char* what) {
  ERR_clear_error();
  return Error(std::string("sha256: ") + what);
}

}  // namespace

Sha256Filter::Sha256Filter() : ctx_(EVP_MD_CTX_new()) {
  // A context that cannot be set up is reported by the first call.
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // With ctx_ null, process() and finish() need one test for both setup failures, and the free
    // in the destructor does nothing.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256Filter::~Sha256Filter() { EVP_MD_CTX_free(ctx_); }

Status Sha256Filter::process(std::string_view in, Writer& out) {
  if (finished_) return Error(ErrFilterFinished);
  if (ctx_ == nullptr) return digest_error("cannot create digest context");
  if (!in.empty() && EVP_DigestUpdate(ctx_, in.data(), in.size()) != 1) return digest_error("update failed");
  return out.write(in);
}

Status Sha256Filter::finish(Writer&) {
  // EVP_DigestFinal_ex ends the context, so a repeated finish() must return before reaching it.
  if (finished_) return Status();
  finished_ = true;
  if (ctx_ == nullptr) return digest_error("cannot create digest context");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, d, &n) != 1) return digest_error("final failed");
  digest_.assign(reinterpret_cast<const char*>(d), n);
  return Status();
}

}  // namespace pellomar::platform::io
