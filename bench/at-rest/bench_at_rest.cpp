// pellomar-bench-at-rest throughput <bytes>
//   PMCE1 encrypt MB/s of <bytes> of plaintext (fed from one reused 1 MiB
//   block) to a counting sink, and decrypt MB/s of the stored stream (held
//   in memory) to a counting sink, each as "name value" lines over CPU and
//   wall time. The data key comes from an in-memory provider, so what is
//   measured is the stream alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/bench_timer.hpp"
#include "internal/kms/envelope.hpp"
#include "internal/platform/io/io.hpp"

namespace {

using namespace pellomar;

class MemoryProvider final : public kms::KeyProvider {
 public:
  Result<kms::SecretBytes> Unwrap(const Context&, int64_t, std::string_view wrapped) override {
    return kms::SecretBytes::copy_of(wrapped);
  }
  Result<std::string> Wrap(const Context&, std::string_view key) override { return std::string(key); }
};

// `total` bytes made of one random block read again and again.
class BlockReader final : public Reader {
 public:
  BlockReader(const std::string& block, uint64_t total) : block_(block), left_(total) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = static_cast<size_t>(std::min<uint64_t>({n, left_, block_.size() - pos_}));
    std::memcpy(buf, block_.data() + pos_, k);
    pos_ = (pos_ + k) % block_.size();
    left_ -= k;
    return k;
  }

 private:
  const std::string& block_;
  uint64_t left_;
  size_t pos_ = 0;
};

class CountingSink final : public Writer {
 public:
  Status write(std::string_view data) override {
    bytes += data.size();
    return Status();
  }
  uint64_t bytes = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

int throughput(uint64_t total) {
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  MemoryProvider provider;
  Context ctx = Context::background();
  auto env = kms::NewEnvelope(ctx, &provider, "bench", 1);
  if (!env.ok()) die(env.error().message());
  {
    BlockReader in(block, total);
    CountingSink sink;
    const bench::Timer t;
    if (Status s = env->Encrypt(ctx, in, sink); !s.ok()) die(s.error().message());
    t.report("encrypt", total);
  }
  platform::io::StringWriter stored;
  {
    BlockReader in(block, total);
    if (Status s = env->Encrypt(ctx, in, stored); !s.ok()) die(s.error().message());
  }
  {
    platform::io::StringReader in(stored.str());
    CountingSink sink;
    const bench::Timer t;
    if (Status s = kms::DecryptStream(ctx, &provider, env->Meta, in, sink); !s.ok()) die(s.error().message());
    if (sink.bytes != total) die("decrypted size differs");
    t.report("decrypt", total);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "throughput") {
    std::fprintf(stderr, "usage: %s throughput <bytes>\n", argv[0]);
    return 2;
  }
  return throughput(std::strtoull(argv[2], nullptr, 10));
}
