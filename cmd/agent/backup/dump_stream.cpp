#include "cmd/agent/backup/dump_stream.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/agent/backup/dump_file.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::agent::backup {

// A plain artifact writer, its first failure kept: a producer reports a
// failed write in its own words, the dump's owner needs the writer's.
class dumpStream::keptCopy final : public io::Writer {
 public:
  explicit keptCopy(io::Writer& w) : w_(w) {}
  Status write(std::string_view data) override {
    Status st = w_.write(data);
    if (!st.ok() && !err_) err_ = st.error();
    return st;
  }
  Status close() override { return Status(); }
  const std::optional<Error>& failure() const { return err_; }

 private:
  io::Writer& w_;
  std::optional<Error> err_;
};

Result<std::unique_ptr<dumpStream>> dumpStream::create(const std::string& tmp, dumpArtifact artifact) {
  PLM_ASSIGN_OR_RETURN(int fd, createDumpFile(tmp));
  return std::unique_ptr<dumpStream>(new dumpStream(fd, tmp, artifact));
}

dumpStream::dumpStream(int fd, std::string tmp, dumpArtifact artifact)
    : tmp_(std::move(tmp)), file_(fd, tmp_, io::FdMode::kOwn), sink_(file_) {
  if (artifact.sealed() != nullptr) {
    pipeline_ = artifact.sealed();
    return;
  }
  if (artifact.copy() != nullptr) copy_ = std::make_unique<keptCopy>(*artifact.copy());
  own_ = artifactPipeline::unsealed(&sink_);
  pipeline_ = own_.get();
}

dumpStream::~dumpStream() {
  if (done_) return;
  // The stages of a sealed artifact read from objects of this dump; its
  // owner must never end it now.
  if (!own_) pipeline_->breakOff(Error("dump broke off before its end"));
  (void)file_.close();
  (void)::unlink(tmp_.c_str());
}

void dumpStream::store(std::unique_ptr<io::Filter> compression) {
  // With a plain artifact writer it gets each piece before the file does;
  // the file is the pipeline's end, so a piece the file refuses fails the
  // run as well. A sealed artifact takes the file's copy ahead of its
  // encryption.
  if (own_) {
    own_->store(std::move(compression), copy_.get());
  } else {
    pipeline_->store(std::move(compression), &sink_);
  }
}

std::optional<Error> dumpStream::artifactFailure() const {
  if (copy_) return copy_->failure();
  if (own_) return std::nullopt;
  return pipeline_->sinkFailure();
}

Status dumpStream::finish(const std::string& path, std::string_view what) {
  const Status finished = pipeline_->close();
  const Status closed = file_.close();
  if (!finished.ok()) return errorf("finish compression output: %w", finished.error());
  if (!closed.ok()) return errorf("close %s output: %w", what, closed.error());
  if (pipeline_->sums().plainBytes == 0) return errorf("%s output empty", what);
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    return errorf("finalize %s output: %w", what,
                  errorf("rename %s %s: %s", tmp_, path, platform::base::errno_text(errno)));
  }
  done_ = true;
  return Status();
}

}  // namespace pellomar::agent::backup
