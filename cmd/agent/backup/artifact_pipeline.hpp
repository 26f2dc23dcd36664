// The one pass an artifact's bytes make, built in one place: the plain
// text a producer writes passes the stages that read it (the row counts,
// checks that may change it), is counted, compressed by the configured
// codec (on worker threads where the codec has them), copied into the
// dump file where there is one, and, sealed, encrypted under the agent's
// key, counted again and hashed with SHA-256 on its way into the sink.
// Every artifact the agent stores or seals (a backup on any of its
// destinations, a base backup, the stored form a restore test makes
// again) is encrypted here, so that one setting of the key applies to all
// of them alike.
//
// open() makes the sealed form. With the plain size known in advance (a
// finished dump file, which is stored as it is), the key is prepared for
// exactly that size and the stored size is known before the first byte,
// for the destination to check against what it took. Without it (a dump
// that streams), the size is only counted. unsealed() makes the dump
// file's own pass for a dump that no destination takes as it is made:
// the compressed bytes end in the sink as they are.
//
// The text stages and the compression are added before the first write;
// a pipeline written to without store() keeps the bytes as they come.
// The sink and the copy are never closed: their owners end them once they
// know whether the artifact is whole. close() ends the compression, the
// copy's share and the encryption together; a second close() does
// nothing. After a failure the pipeline keeps it (every later write and
// close returns it) and adds nothing to the sink. Results are read by
// type after close(). Not safe for concurrent use; several pipelines may
// run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::crypto {
class Encryption;
}

namespace pellomar::platform::io {
class CountFilter;
class Filter;
class Pipeline;
class Sha256Filter;
}  // namespace pellomar::platform::io

namespace pellomar::agent::backup {

namespace io = platform::io;

// What passed through a closed pipeline.
struct artifactSums {
  int64_t plainBytes = 0;   // what entered the compression
  int64_t storedBytes = 0;  // what the sink received
  std::string sha256;       // lowercase hex of those bytes (sealed only)
};

class artifactPipeline final : public io::Writer {
 public:
  // "agent has no encryption configured" without `enc`; the key's own
  // errors ("decode encryption key: %w", the key provider's).
  static Result<std::unique_ptr<artifactPipeline>> open(const crypto::Encryption* enc, io::Writer& sink,
                                                        std::optional<int64_t> plainSize = std::nullopt);
  // Nothing encrypted: the compressed bytes go into `sink`, or nowhere
  // without one (the copy is then their only end).
  static std::unique_ptr<artifactPipeline> unsealed(io::Writer* sink);
  ~artifactPipeline() override;
  artifactPipeline(const artifactPipeline&) = delete;
  artifactPipeline& operator=(const artifactPipeline&) = delete;

  // The stages before the compression, in order, each added before
  // store() and the first write.
  io::Pipeline& text();
  // Ends the chain ahead of the encryption: `compression` (none: stored as
  // it is), then a copy of its output into `copy` when given (not closed;
  // its failure fails the pipeline). Called at most once, after the text
  // stages and before the first write; not with a plain size given in
  // advance, which holds for the bytes as they are.
  void store(std::unique_ptr<io::Filter> compression, io::Writer* copy = nullptr);

  Status write(std::string_view plain) override;
  // Ends the compression, the copy's share and the encrypted stream.
  Status close() override;

  // The producer broke off: every later write and close fails with `why`
  // and touches no stage again (a stage may read from an object its
  // producer owned). Does nothing after a close.
  void breakOff(Error why);

  bool sealed() const { return seal_ != nullptr; }
  // The first failure of the sink itself (the destination's), apart from
  // a failure of the stages or the copy.
  const std::optional<Error>& sinkFailure() const;
  // With a plain size given in advance: the exact size the stored form has.
  std::optional<int64_t> expectedStoredSize() const { return expected_; }
  // Valid after close().
  artifactSums sums() const;

 private:
  class keptSink;
  artifactPipeline() = default;
  void settle();

  std::unique_ptr<keptSink> sink_;
  std::unique_ptr<io::Pipeline> stored_;
  const io::CountFilter* storedCount_ = nullptr;
  const io::Sha256Filter* digest_ = nullptr;
  std::unique_ptr<io::Writer> seal_;
  std::unique_ptr<io::Pipeline> plain_;
  const io::CountFilter* plainCount_ = nullptr;
  bool settled_ = false;
  bool closed_ = false;
  std::optional<Error> broken_;
  std::optional<int64_t> expected_;
};

// Where a dump's bytes go besides its file as they are made: into a sealed
// pipeline that a destination takes (the dump's own stages and
// compression join it), into a plain writer that gets what the file gets,
// or nowhere.
class dumpArtifact {
 public:
  dumpArtifact() = default;
  dumpArtifact(std::nullptr_t) {}                              // NOLINT: no artifact reads as nullptr
  dumpArtifact(artifactPipeline* sealed) : sealed_(sealed) {}  // NOLINT
  dumpArtifact(io::Writer* copy) : copy_(copy) {}              // NOLINT

  explicit operator bool() const { return sealed_ != nullptr || copy_ != nullptr; }
  artifactPipeline* sealed() const { return sealed_; }
  io::Writer* copy() const { return copy_; }

 private:
  artifactPipeline* sealed_ = nullptr;
  io::Writer* copy_ = nullptr;
};

}  // namespace pellomar::agent::backup
