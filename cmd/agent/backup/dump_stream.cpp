#include "cmd/agent/backup/dump_stream.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/agent/backup/dump_file.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::agent::backup {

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
  own_ = artifactPipeline::unsealed(artifact.copy());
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
  // The file takes each piece before the artifact's encryption or its
  // plain writer does, so a piece the file refuses fails the run as well.
  pipeline_->store(std::move(compression), &sink_);
}

std::optional<Error> dumpStream::artifactFailure() const { return pipeline_->sinkFailure(); }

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
