// pellomar-test-decrypt [--raw] KEY_FILE ARTIFACT: writes the dump inside an
// artifact that an agent encrypted with the pre-shared key in KEY_FILE (hex
// text) to standard output, through the same reader the agent restores
// with; a dump the agent compressed (zstd or gzip, told by its first bytes)
// comes out uncompressed, as pg_restore and psql take it, or as stored with
// --raw (to look at the compression itself). A damaged or cut
// artifact ends with status 1 and the reader's message; what was written
// before it must then be thrown away. Options are read as the other tools
// read theirs: an unknown one, or a missing operand, ends with status 2, the
// parser's message and the usage.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/key_handling.hpp"
#include "internal/platform/flag/flag.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/buffered_source.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/text/utf8.hpp"

using namespace pellomar;

int main(int argc, char** argv) {
  platform::flag::FlagSet flags("pellomar-test-decrypt");
  bool raw = false;
  flags.bool_var("raw", &raw, false, "write the dump as stored, compressed as the agent stored it");
  const std::string usage = "usage: pellomar-test-decrypt [--raw] KEY_FILE ARTIFACT\n";
  const auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == platform::flag::FlagSet::Outcome::Help) {
    std::fprintf(stderr, "%s%s", usage.c_str(), flags.usage().c_str());
    return 0;
  }
  if (parsed.outcome != platform::flag::FlagSet::Outcome::Ok || parsed.rest.size() != 2) {
    const std::string why =
        parsed.outcome == platform::flag::FlagSet::Outcome::Ok ? "expected KEY_FILE and ARTIFACT" : parsed.error;
    std::fprintf(stderr, "%s\n%s%s", why.c_str(), usage.c_str(), flags.usage().c_str());
    return 2;
  }
  const std::string& keyFile = parsed.rest[0];
  const std::string& artifact = parsed.rest[1];
  auto key = platform::fs::read_file(keyFile, 4096);
  if (!key.ok()) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  const std::string hex(platform::text::trim_space(*key));
  crypto::Encryption enc(crypto::KMSSetup{}, hex, crypto::StreamVersion::V3);
  const int fd = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(artifact.c_str());
    return 1;
  }
  platform::io::FdReader in(fd, artifact, platform::io::FdMode::kOwn);
  platform::io::FdWriter out(STDOUT_FILENO, "stdout");
  auto reader = enc.newDecryptReader(in);
  if (!reader.ok()) {
    std::fprintf(stderr, "%s\n", reader.error().message().c_str());
    return 1;
  }
  platform::io::BufferedSource plain(**reader);
  auto head = plain.peek(4);
  if (!head.ok()) {
    std::fprintf(stderr, "%s\n", head.error().message().c_str());
    return 1;
  }
  std::unique_ptr<platform::io::Reader> inflate;
  if (!raw && head->starts_with("\x28\xb5\x2f\xfd")) {
    auto z = platform::io::ZstdReader::create(plain);
    if (z.ok()) inflate = std::move(*z);
  } else if (!raw && head->starts_with("\x1f\x8b")) {
    auto z = platform::io::GzipReader::create(plain);
    if (z.ok()) inflate = std::move(*z);
  }
  auto n = platform::io::copy(inflate ? *inflate : static_cast<platform::io::Reader&>(plain), out);
  if (!n.ok()) {
    std::fprintf(stderr, "%s\n", n.error().message().c_str());
    return 1;
  }
  return 0;
}
