#include "cmd/agent/backup/dump_stream.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/agent/backup/dump_file.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::agent::backup {

Result<std::unique_ptr<dumpStream>> dumpStream::create(const std::string& tmp) {
  PLM_ASSIGN_OR_RETURN(int fd, createDumpFile(tmp));
  return std::unique_ptr<dumpStream>(new dumpStream(fd, tmp));
}

dumpStream::dumpStream(int fd, std::string tmp)
    : tmp_(std::move(tmp)), file_(fd, tmp_, io::FdMode::kOwn), sink_(file_), pipeline_(sink_) {}

dumpStream::~dumpStream() {
  if (done_) return;
  (void)file_.close();
  (void)::unlink(tmp_.c_str());
}

void dumpStream::store(std::unique_ptr<io::Filter> compression, io::Writer* artifact) {
  plain_ = &pipeline_.add<io::CountFilter>();
  if (compression) pipeline_.add(std::move(compression));
  // The upload gets each piece before the file does; the file is the
  // pipeline's end, so a piece the file refuses fails the run as well.
  if (artifact != nullptr) pipeline_.add<io::TeeFilter>(*artifact);
}

Status dumpStream::finish(const std::string& path, std::string_view what) {
  const Status finished = pipeline_.close();
  const Status closed = file_.close();
  if (!finished.ok()) return errorf("finish compression output: %w", finished.error());
  if (!closed.ok()) return errorf("close %s output: %w", what, closed.error());
  if (plain_ != nullptr && plain_->bytes() == 0) return errorf("%s output empty", what);
  if (::rename(tmp_.c_str(), path.c_str()) != 0) {
    return errorf("finalize %s output: %w", what,
                  errorf("rename %s %s: %s", tmp_, path, platform::base::errno_text(errno)));
  }
  done_ = true;
  return Status();
}

}  // namespace pellomar::agent::backup
