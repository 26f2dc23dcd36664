// pellomar-test-decrypt KEY_FILE ARTIFACT: writes the plaintext of an
// artifact that an agent encrypted with the pre-shared key in KEY_FILE (hex
// text) to standard output, through the same reader the agent restores
// with. A damaged or cut artifact ends with status 1 and the reader's
// message; what was written before it must then be thrown away.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/crypto/key_handling.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/text/utf8.hpp"

using namespace pellomar;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KEY_FILE ARTIFACT\n", argv[0]);
    return 2;
  }
  auto key = platform::fs::read_file(argv[1], 4096);
  if (!key.ok()) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 1;
  }
  const std::string hex(platform::text::trim_space(*key));
  crypto::Encryption enc(crypto::KMSSetup{}, hex, crypto::StreamVersion::V3);
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  platform::io::FdReader in(fd, argv[2], platform::io::FdMode::kOwn);
  platform::io::FdWriter out(STDOUT_FILENO, "stdout");
  auto reader = enc.newDecryptReader(in);
  if (!reader.ok()) {
    std::fprintf(stderr, "%s\n", reader.error().message().c_str());
    return 1;
  }
  auto n = platform::io::copy(**reader, out);
  if (!n.ok()) {
    std::fprintf(stderr, "%s\n", n.error().message().c_str());
    return 1;
  }
  return 0;
}
