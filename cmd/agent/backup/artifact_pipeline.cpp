#include "cmd/agent/backup/artifact_pipeline.hpp"

#include "cmd/agent/link/console_config.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::backup {

Result<std::unique_ptr<artifactPipeline>> artifactPipeline::open(const crypto::Encryption* enc, io::Writer& sink,
                                                                 std::optional<int64_t> plainSize) {
  if (enc == nullptr) return Error("agent has no encryption configured");
  std::unique_ptr<artifactPipeline> p(new artifactPipeline());
  p->keepOpen_ = std::make_unique<link::nopWriteCloser>(sink);
  p->stored_ = std::make_unique<io::Pipeline>(*p->keepOpen_);
  p->storedCount_ = &p->stored_->add<io::CountFilter>();
  p->digest_ = &p->stored_->add<io::Sha256Filter>();
  if (plainSize) {
    PLM_ASSIGN_OR_RETURN(const crypto::PreparedEncryption prepared, enc->prepareEncryption(*plainSize));
    p->expected_ = prepared.storedSize;
    PLM_ASSIGN_OR_RETURN(p->seal_, prepared.writer(*p->stored_));
  } else {
    PLM_ASSIGN_OR_RETURN(p->seal_, enc->newEncryptWriter(*p->stored_));
  }
  p->plain_ = std::make_unique<io::Pipeline>(*p->seal_);
  p->plainCount_ = &p->plain_->add<io::CountFilter>();
  return p;
}

artifactPipeline::~artifactPipeline() = default;

Status artifactPipeline::write(std::string_view plain) { return plain_->write(plain); }

Status artifactPipeline::close() {
  // The plain side's close ends the encryption, whose last chunk still
  // passes the stored side's stages.
  PLM_TRY(plain_->close());
  return stored_->close();
}

artifactSums artifactPipeline::sums() const {
  return {static_cast<int64_t>(plainCount_->bytes()), static_cast<int64_t>(storedCount_->bytes()),
          platform::text::hex_encode(digest_->digest())};
}

}  // namespace pellomar::agent::backup
