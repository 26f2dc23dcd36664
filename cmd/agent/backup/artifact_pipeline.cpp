/*
 * Passes an artifact's bytes through two chained pipelines with the encryption between them:
 * writes enter the plain side, whose output goes into the encrypting writer, whose output goes
 * through the counter and the SHA-256 stage to the sink. Without encryption the plain side ends in
 * the sink directly. The chain is built from the sink backwards, because each part is made over
 * the one after it. Text stages come first, then store(), the writes, close() and at last sums().
 */
#include "cmd/agent/backup/artifact_pipeline.hpp"

#include "internal/crypto/key_handling.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipeline.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::backup {

// The end of the chain: the sink (or nothing), left open, its first
// failure kept apart from the stages' own.
class artifactPipeline::keptSink final : public io::Writer {
 public:
  explicit keptSink(io::Writer* w) : w_(w) {}
  Status write(std::string_view data) override {
    if (w_ == nullptr) return Status();
    Status st = w_->write(data);
    if (!st.ok() && !err_) err_ = st.error();
    return st;
  }
  Status close() override { return Status(); }
  const std::optional<Error>& failure() const { return err_; }

 private:
  io::Writer* w_;
  std::optional<Error> err_;
};

Result<std::unique_ptr<artifactPipeline>> artifactPipeline::open(const crypto::Encryption* enc, io::Writer& sink,
                                                                 std::optional<int64_t> plainSize) {
  if (enc == nullptr) return Error("agent has no encryption configured");
  std::unique_ptr<artifactPipeline> p(new artifactPipeline());
  p->sink_ = std::make_unique<keptSink>(&sink);
  p->stored_ = std::make_unique<io::Pipeline>(*p->sink_);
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
  return p;
}

std::unique_ptr<artifactPipeline> artifactPipeline::unsealed(io::Writer* sink) {
  std::unique_ptr<artifactPipeline> p(new artifactPipeline());
  p->sink_ = std::make_unique<keptSink>(sink);
  p->plain_ = std::make_unique<io::Pipeline>(*p->sink_);
  return p;
}

// Defined here, where keptSink and the stages are complete types: the header only declares them,
// and the unique_ptr members need them to delete.
artifactPipeline::~artifactPipeline() = default;

io::Pipeline& artifactPipeline::text() { return *plain_; }

void artifactPipeline::store(std::unique_ptr<io::Filter> compression, io::Writer* copy) {
  if (settled_) return;
  settled_ = true;
  // Counted after the text stages and ahead of the compression, so plainBytes is the text as those
  // stages leave it.
  plainCount_ = &plain_->add<io::CountFilter>();
  if (compression) plain_->add(std::move(compression));
  if (copy != nullptr) plain_->add<io::TeeFilter>(*copy);
}

void artifactPipeline::settle() {
  if (!settled_) store(nullptr);
}

void artifactPipeline::breakOff(Error why) {
  if (!closed_ && !broken_) broken_ = std::move(why);
}

Status artifactPipeline::write(std::string_view plain) {
  // Tested before settle(), so a pipeline that was broken off neither adds a stage nor reaches
  // one.
  if (broken_) return *broken_;
  settle();
  return plain_->write(plain);
}

Status artifactPipeline::close() {
  if (broken_) return *broken_;
  // Set before the stages are closed, so a later breakOff() changes nothing even when this close
  // fails.
  closed_ = true;
  settle();
  // The plain side's close ends the compression and the encryption, whose
  // last chunk still passes the stored side's stages.
  PLM_TRY(plain_->close());
  // Not reached when the plain side fails; an unsealed pipeline has no stored side to close.
  if (stored_) return stored_->close();
  return Status();
}

const std::optional<Error>& artifactPipeline::sinkFailure() const { return sink_->failure(); }

// Unsealed, storedCount_ and digest_ are null, so storedBytes stays 0 and sha256 empty.
artifactSums artifactPipeline::sums() const {
  artifactSums s;
  if (plainCount_ != nullptr) s.plainBytes = static_cast<int64_t>(plainCount_->bytes());
  if (storedCount_ != nullptr) s.storedBytes = static_cast<int64_t>(storedCount_->bytes());
  if (digest_ != nullptr) s.sha256 = platform::text::hex_encode(digest_->digest());
  return s;
}

}  // namespace pellomar::agent::backup
