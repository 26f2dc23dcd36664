// The stored form of one artifact, made in one place: the plain bytes an
// artifact's producer writes are counted, encrypted under the agent's
// key, counted again and hashed with SHA-256 on their way into the sink,
// in one pass. Every artifact the agent stores or seals (a backup on any
// of its destinations, a base backup, the stored form a restore test
// makes again) is encrypted here, so that one setting of the key applies
// to all of them alike.
//
// With the plain size known in advance (a finished dump file), the key is
// prepared for exactly that size and the stored size is known before the
// first byte, for the destination to check against what it took.
// Without it (a dump that streams), the size is only counted.
//
// The sink is never closed: its owner ends it once it knows whether the
// artifact is whole. After a failure the pipeline keeps it (every later
// write and close returns it) and adds nothing to the sink. Results are
// read by type after close(). Not safe for concurrent use; several
// pipelines may run at once.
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
class Pipeline;
class Sha256Filter;
}  // namespace pellomar::platform::io

namespace pellomar::agent::backup {

namespace io = platform::io;

// What passed through a closed pipeline.
struct artifactSums {
  int64_t plainBytes = 0;
  int64_t storedBytes = 0;  // what the sink received
  std::string sha256;       // lowercase hex of those bytes
};

class artifactPipeline final : public io::Writer {
 public:
  // "agent has no encryption configured" without `enc`; the key's own
  // errors ("decode encryption key: %w", the key provider's).
  static Result<std::unique_ptr<artifactPipeline>> open(const crypto::Encryption* enc, io::Writer& sink,
                                                        std::optional<int64_t> plainSize = std::nullopt);
  ~artifactPipeline() override;
  artifactPipeline(const artifactPipeline&) = delete;
  artifactPipeline& operator=(const artifactPipeline&) = delete;

  // Plain bytes in.
  Status write(std::string_view plain) override;
  // Ends the encrypted stream.
  Status close() override;

  // With a plain size given in advance: the exact size the stored form has.
  std::optional<int64_t> expectedStoredSize() const { return expected_; }
  // Valid after close().
  artifactSums sums() const;

 private:
  artifactPipeline() = default;

  std::unique_ptr<io::Writer> keepOpen_;
  std::unique_ptr<io::Pipeline> stored_;
  const io::CountFilter* storedCount_ = nullptr;
  const io::Sha256Filter* digest_ = nullptr;
  std::unique_ptr<io::Writer> seal_;
  std::unique_ptr<io::Pipeline> plain_;
  const io::CountFilter* plainCount_ = nullptr;
  std::optional<int64_t> expected_;
};

}  // namespace pellomar::agent::backup
