// Throughput and memory of the agent's encrypted stream and chunker.
//
//   pellomar-bench-crypto throughput <bytes>  v3 encrypt MB/s (to a counting
//                                             sink and into memory), the
//                                             backup pipeline's MB/s (count,
//                                             encrypt, count, SHA-256 to a
//                                             counting sink) and decrypt
//                                             MB/s (into a reused buffer),
//                                             each over wall time and over
//                                             the thread's CPU time
//   pellomar-bench-crypto chunker <bytes>     chunker MB/s (read, cut and
//                                             SHA-256 of every chunk, over
//                                             wall and CPU time) and chunk
//                                             sizes
//   pellomar-bench-crypto rss <bytes>         encrypt -> decrypt -> chunk in
//                                             one stream; peak RSS (VmHWM)
//
// Encryption and decryption both read their input once from memory of the
// input's size, touched beforehand: the plaintext and the stored stream.
// (Feeding encryption from a small block that stays in the cache would make
// it look faster than decryption for a reason neither has in use.)
//
// Output lines are "name value" pairs for bench/crypto/run to read. MB is
// 10^6 bytes, as openssl speed counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_memory.hpp"
#include "bench/bench_stream.hpp"
#include "bench/bench_timer.hpp"
#include "internal/crypto/stream.hpp"
#include "internal/dedup/chunker.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/pass_through.hpp"
#include "internal/platform/io/pipeline.hpp"

namespace {

using namespace pellomar;
using bench::CountingWriter;
using bench::die;
using bench::PatternReader;
using bench::random_block;
using bench::Timer;
using bench::vm_hwm_kib;

constexpr size_t kPiece = 1 << 20;

void check(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().message());
}

// A Reader of the encrypted form of `plain`, encrypting only as far as the
// consumer has read (a bounded queue between writer and reader).
class EncryptingSource final : public Reader {
 public:
  EncryptingSource(Reader& plain, std::string_view key) : plain_(plain), queue_(*this) {
    auto w = crypto::NewEncryptWriter(queue_, key, crypto::StreamVersion::V3);
    if (!w.ok()) die(w.error().message());
    writer_ = std::move(*w);
    buf_.resize(kPiece);
  }
  Result<size_t> read(char* out, size_t n) override {
    while (pending_.size() - head_ == 0 && !closed_) {
      pending_.clear();
      head_ = 0;
      auto k = plain_.read(buf_.data(), buf_.size());
      if (!k.ok()) return k.error();
      if (*k == 0) {
        check(writer_->close(), "close");
        closed_ = true;
      } else {
        check(writer_->write(std::string_view(buf_.data(), *k)), "encrypt");
      }
    }
    const size_t k = std::min(n, pending_.size() - head_);
    std::memcpy(out, pending_.data() + head_, k);
    head_ += k;
    peak_queue = std::max(peak_queue, pending_.size());
    return k;
  }
  size_t peak_queue = 0;

 private:
  struct Queue final : Writer {
    explicit Queue(EncryptingSource& s) : s(s) {}
    Status write(std::string_view d) override {
      s.pending_.append(d);
      return Status();
    }
    EncryptingSource& s;
  };
  Reader& plain_;
  Queue queue_;
  std::unique_ptr<Writer> writer_;
  std::string buf_;
  std::string pending_;
  size_t head_ = 0;
  bool closed_ = false;
};

const std::string kKey(32, 'K');

// `total` bytes of copies of `block`, every page written.
std::string filled(const std::string& block, uint64_t total) {
  std::string s(static_cast<size_t>(total), '\0');
  for (size_t i = 0; i < s.size(); i += block.size()) {
    std::memcpy(s.data() + i, block.data(), std::min(block.size(), s.size() - i));
  }
  return s;
}

// The pieces in which the stages below are fed: 1 MiB at a time.
template <class F>
void in_pieces(std::string_view data, F&& f) {
  for (size_t i = 0; i < data.size(); i += kPiece) f(data.substr(i, kPiece));
}

int throughput(uint64_t total) {
  const std::string block = random_block(kPiece, 1);
  const std::string plain = filled(block, total);
  const int64_t stored_size = *crypto::EncryptedSizeV3(static_cast<int64_t>(total));
  // Encrypt into a counting sink: the cost of the stream alone.
  {
    CountingWriter sink;
    auto w = crypto::NewEncryptWriter(sink, kKey, crypto::StreamVersion::V3);
    if (!w.ok()) die(w.error().message());
    const Timer t;
    in_pieces(plain, [&](std::string_view p) { check((*w)->write(p), "encrypt"); });
    check((*w)->close(), "close");
    t.report("encrypt", total);
    if (static_cast<int64_t>(sink.n) != stored_size) die("size mismatch");
  }
  // Encrypt into memory, which is then decrypted.
  platform::io::StringWriter stored;
  {
    // Touch the pages first so that the timing is of the stream, not of
    // the kernel handing out fresh memory.
    stored.str().assign(static_cast<size_t>(stored_size), '\0');
    stored.str().clear();
    auto w = crypto::NewEncryptWriter(stored, kKey, crypto::StreamVersion::V3);
    if (!w.ok()) die(w.error().message());
    const Timer t;
    in_pieces(plain, [&](std::string_view p) { check((*w)->write(p), "encrypt"); });
    check((*w)->close(), "close");
    t.report("encrypt_to_memory", total);
  }
  platform::io::StringReader src(stored.str());
  auto r = crypto::NewDecryptReader(src, kKey);
  if (!r.ok()) die(r.error().message());
  std::string buf(kPiece, '\0');
  uint64_t got = 0;
  bool first = true;
  const Timer t;
  for (;;) {
    auto k = (*r)->read(buf.data(), buf.size());
    if (!k.ok()) die(k.error().message());
    if (*k == 0) break;
    if (first && *k >= 4096 && std::memcmp(buf.data(), block.data(), 4096) != 0) die("decrypted bytes differ");
    first = false;
    got += *k;
  }
  t.report("decrypt", total);
  if (got != total) die("decrypted size differs");
  // Encryption through the backup pipeline: what the counting and hashing
  // stages add to it. Last, so that the figures above are taken as before.
  {
    CountingWriter sink;
    platform::io::Pipeline p(sink);
    const auto& counted = p.add<platform::io::CountFilter>();
    auto seal = crypto::NewEncryptFilter(kKey, crypto::StreamVersion::V3);
    if (!seal.ok()) die(seal.error().message());
    p.add(std::move(*seal));
    const auto& stored_bytes = p.add<platform::io::CountFilter>();
    const auto& digest = p.add<platform::io::Sha256Filter>();
    const Timer pt;
    in_pieces(plain, [&](std::string_view piece) { check(p.write(piece), "pipeline"); });
    check(p.close(), "close");
    pt.report("pipeline", total);
    if (counted.bytes() != total || stored_bytes.bytes() != sink.n || digest.digest().size() != 32)
      die("pipeline results");
  }
  return 0;
}

int chunker(uint64_t total) {
  // Fresh random data (no repetition that would line cuts up with a period).
  const size_t block_size = static_cast<size_t>(std::min<uint64_t>(total, uint64_t{256} << 20));
  const std::string block = random_block(block_size, 2);
  PatternReader src(block, total);
  dedup::Chunker c(src, 0, 0, 0);
  std::vector<int64_t> sizes;
  sizes.reserve(static_cast<size_t>(total / dedup::kDefaultMinSize) + 1);
  const Timer t;
  for (;;) {
    auto n = c.Next();
    if (!n.ok()) die(n.error().message());
    if (!*n) break;
    sizes.push_back((*n)->Length);
  }
  t.report("chunker", total);
  // The last chunk is whatever the end of the input left; the distribution
  // is of the cuts the rule made.
  const int64_t last = sizes.back();
  if (sizes.size() > 1) sizes.pop_back();
  std::sort(sizes.begin(), sizes.end());
  auto pct = [&](double p) { return sizes[std::min(sizes.size() - 1, static_cast<size_t>(p * (sizes.size() - 1)))]; };
  std::printf("chunks %zu\nchunk_last %lld\n", sizes.size() + 1, static_cast<long long>(last));
  std::printf("chunk_min %lld\nchunk_median %lld\nchunk_p90 %lld\nchunk_max %lld\n",
              static_cast<long long>(sizes.front()), static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.9)),
              static_cast<long long>(sizes.back()));
  return 0;
}

int rss(uint64_t total) {
  const std::string block = random_block(kPiece, 3);
  PatternReader plain(block, total);
  EncryptingSource enc(plain, kKey);
  auto r = crypto::NewDecryptReader(enc, kKey);
  if (!r.ok()) die(r.error().message());
  // The decrypted stream is checked against the pattern as it goes by, then
  // chunked, as a backup file on its way to a deduplicated upload would be.
  class Checking final : public Reader {
   public:
    Checking(Reader& in, const std::string& block) : in_(in), block_(block) {}
    Result<size_t> read(char* buf, size_t n) override {
      auto k = in_.read(buf, n);
      if (!k.ok()) return k;
      for (size_t i = 0; i < *k;) {
        const size_t m = std::min(*k - i, block_.size() - pos_);
        if (std::memcmp(buf + i, block_.data() + pos_, m) != 0) die("decrypted bytes differ");
        pos_ = (pos_ + m) % block_.size();
        i += m;
      }
      seen += *k;
      return k;
    }
    uint64_t seen = 0;

   private:
    Reader& in_;
    const std::string& block_;
    size_t pos_ = 0;
  } checking(**r, block);
  dedup::Chunker c(checking, 0, 0, 0);
  uint64_t chunks = 0;
  for (;;) {
    auto n = c.Next();
    if (!n.ok()) die(n.error().message());
    if (!*n) break;
    ++chunks;
  }
  if (checking.seen != total) die("stream size differs");
  std::printf("bytes %llu\nchunks %llu\nvmhwm_kib %ld\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(chunks), vm_hwm_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s throughput|chunker|rss <bytes>\n", argv[0]);
    return 2;
  }
  const uint64_t total = std::strtoull(argv[2], nullptr, 10);
  if (total == 0) die("bytes must be > 0");
  const std::string mode = argv[1];
  if (mode == "throughput") return throughput(total);
  if (mode == "chunker") return chunker(total);
  if (mode == "rss") return rss(total);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
