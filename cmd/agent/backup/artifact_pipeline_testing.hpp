// Helpers of the pipeline tests: plain text whose every piece names its
// place, the codecs as the agent configures them, their streams read back,
// and a stage that fails after a while.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/agent/link/console_config.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::backup::testing {

// `n` bytes of lines that carry their own number, so that a piece out of
// place or lost shows; compressible, but not trivially.
inline std::string numberedText(size_t n) {
  std::string s;
  s.reserve(n + 64);
  char line[64];
  for (unsigned k = 0; s.size() < n; ++k) {
    const int len = std::snprintf(line, sizeof line, "line %010u %08x\n", k, k * 2654435761u);
    s.append(line, static_cast<size_t>(len));
  }
  s.resize(n);
  return s;
}

// The compression stage of the console's setting `compression` at level
// 3, on `threads` workers (null for "none").
inline Result<std::unique_ptr<platform::io::Filter>> configuredCodec(const std::string& compression, int threads) {
  link::consoleConfigStore store;
  link::consoleConfig cfg;
  cfg.compression = compression;
  cfg.compression_level = 3;
  store.apply(cfg);
  return store.compressionFilter(threads);
}

// The plain text of a stream of `compression`.
inline Result<std::string> unpacked(const std::string& compression, const std::string& stream) {
  if (compression == "none") return stream;
  platform::io::StringReader src(stream);
  std::unique_ptr<platform::io::Reader> r;
  if (compression == "gzip") {
    PLM_ASSIGN_OR_RETURN(r, platform::io::GzipReader::create(src));
  } else {
    PLM_ASSIGN_OR_RETURN(r, platform::io::ZstdReader::create(src));
  }
  return platform::io::read_all(*r, size_t{1} << 30);
}

// Passes `room` bytes on, then fails with `err`.
class failingAfter final : public platform::io::Filter {
 public:
  failingAfter(size_t room, Error err) : room_(room), err_(std::move(err)) {}
  Status process(std::string_view in, platform::io::Writer& out) override {
    if (in.size() > room_) return err_;
    room_ -= in.size();
    return out.write(in);
  }
  Status finish(platform::io::Writer&) override { return Status(); }

 private:
  size_t room_;
  Error err_;
};

}  // namespace pellomar::agent::backup::testing
