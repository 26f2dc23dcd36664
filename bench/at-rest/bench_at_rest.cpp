// pellomar-bench-at-rest throughput <bytes>
//   PMCE1 encrypt MB/s of <bytes> of plaintext (fed from one reused 1 MiB
//   block) to a counting sink, and decrypt MB/s of the stored stream (held
//   in memory) to a counting sink, each as "name value" lines over CPU and
//   wall time. The data key comes from an in-memory provider, so what is
//   measured is the stream alone.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_stream.hpp"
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

int throughput(uint64_t total) {
  const std::string block = bench::random_block(1 << 20, 42);
  MemoryProvider provider;
  Context ctx = Context::background();
  auto env = kms::NewEnvelope(ctx, &provider, "bench", 1);
  if (!env.ok()) bench::die(env.error().message());
  {
    bench::PatternReader in(block, total);
    bench::CountingWriter sink;
    const bench::Timer t;
    if (Status s = env->Encrypt(ctx, in, sink); !s.ok()) bench::die(s.error().message());
    t.report("encrypt", total);
  }
  platform::io::StringWriter stored;
  {
    bench::PatternReader in(block, total);
    if (Status s = env->Encrypt(ctx, in, stored); !s.ok()) bench::die(s.error().message());
  }
  {
    platform::io::StringReader in(stored.str());
    bench::CountingWriter sink;
    const bench::Timer t;
    if (Status s = kms::DecryptStream(ctx, &provider, env->Meta, in, sink); !s.ok()) bench::die(s.error().message());
    if (sink.n != total) bench::die("decrypted size differs");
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
