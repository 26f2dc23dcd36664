// The one pass a dump's bytes make from the program or engine that writes
// them to the dump file, through the artifact's pipeline
// (artifact_pipeline.hpp): stages that read the plain text on the way (row
// counts, checks) and may change it, then the agent's compression, then
// the file, and, when a destination takes the dump as it is made, the
// encryption and the destination in the same pass. Nothing is read back
// from the finished file.
//
// textScan is a reading of the plain text beside the dump: `read` runs on
// a task of its own over a bounded pipe that write() fills, so the reading
// costs no second pass. A reading never fails the dump by giving up early:
// once it has stopped reading, its side takes the bytes and drops them.
// Destroyed without finish(), it tells the reading that the text broke off
// and waits for it.
//
// dumpStream owns the file "<path>.tmp"-like temporary it is given
// (created 0600); finish() ends every stage, closes the file and moves it
// to its final name only when all of that succeeded; every other way out
// removes the temporary. Each object is used by one thread (the scans'
// tasks are their own).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/io/pipeline.hpp"

namespace pellomar::agent::backup {

namespace io = platform::io;

template <class T>
class textScan final : public io::Writer {
 public:
  explicit textScan(std::function<Result<T>(io::Reader&)> read) : read_(std::move(read)), task_([this] { scan(); }) {}
  ~textScan() override {
    if (task_.joinable()) {
      pipe_.close_write(Error("dump ended early"));
      task_.join();
    }
  }
  textScan(const textScan&) = delete;
  textScan& operator=(const textScan&) = delete;

  Status write(std::string_view data) override {
    if (!stopped_ && !pipe_.write(data).ok()) stopped_ = true;
    return Status();
  }
  Status close() override { return Status(); }

  // Ends the text and waits for the reading's result.
  Result<T> finish() {
    pipe_.close_write();
    task_.join();
    return std::move(*result_);
  }

 private:
  void scan() {
    result_ = read_(pipe_.reader());
    pipe_.close_read();
  }

  std::function<Result<T>(io::Reader&)> read_;
  io::Pipe pipe_;
  bool stopped_ = false;             // used by the writing task only
  std::optional<Result<T>> result_;  // the reading's, read after join
  std::jthread task_;                // last: it starts once the rest is built
};

class dumpStream final : public io::Writer {
 public:
  // The temporary file at `tmp`, created or emptied with mode 0600; the
  // dump's bytes go on into `artifact` as well.
  static Result<std::unique_ptr<dumpStream>> create(const std::string& tmp, dumpArtifact artifact = nullptr);
  ~dumpStream() override;
  dumpStream(const dumpStream&) = delete;
  dumpStream& operator=(const dumpStream&) = delete;

  // The stages before compression, in order, each added before the first
  // write.
  io::Pipeline& text() { return pipeline_->text(); }
  // Ends the chain: `compression` (none: stored as it is), then the file,
  // then a sealed artifact's encryption or a plain artifact writer. Called
  // once, after the text stages and before the first write.
  void store(std::unique_ptr<io::Filter> compression);

  Status write(std::string_view data) override { return pipeline_->write(data); }
  // The dump's producer failed: finish() is not called; same as the
  // destructor.
  Status close() override { return Status(); }

  // Ends the stages and the file and renames it to `path`: "finish
  // compression output: %w", "close <what> output: %w", "<what> output
  // empty" when no plain byte reached the compression (a compressed
  // stream of nothing is not empty), "finalize <what> output: rename ...".
  // A sealed artifact is whole once this succeeded; its owner still
  // decides whether it is kept.
  Status finish(const std::string& path, std::string_view what);

  // The first failure of the artifact's own writer or destination.
  std::optional<Error> artifactFailure() const;

 private:
  dumpStream(int fd, std::string tmp, dumpArtifact artifact);

  std::string tmp_;
  io::FdWriter file_;
  // The pipeline leaves the file open, so that the end of the compressed
  // stream and the file's close report their failures apart.
  link::nopWriteCloser sink_;
  std::unique_ptr<artifactPipeline> own_;  // without a sealed artifact
  artifactPipeline* pipeline_ = nullptr;   // own_ or the sealed artifact
  bool done_ = false;
};

}  // namespace pellomar::agent::backup
