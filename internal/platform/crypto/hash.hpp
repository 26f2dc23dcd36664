// SHA-256 and HMAC-SHA256 (and SHA-1 where a format demands it), and the comparison and wiping that secrets need.
//
// sha256() and sha256_hex() hash memory in one call on a digest context
// kept per thread, so hashing many small texts (a chain of entries) costs
// no allocation per call. Sha256 hashes a stream of pieces. Hashing memory
// cannot fail short of the process running out of memory, and a wrong
// digest would be worse than none, so a failure inside OpenSSL ends the
// process instead of returning an error.
//
// constant_time_equal() takes a time that depends only on the lengths,
// never on where two equal-length texts differ: use it for every check of
// a secret, a token or a MAC. wipe() overwrites memory in a way the
// compiler may not drop.
//
// The functions are safe from any thread; one Sha256 is used by one thread
// at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace pellomar::platform::crypto {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of `data` followed by `more`.
Digest sha256(std::string_view data, std::string_view more = {});
// 64 lowercase hex digits of sha256(data).
std::string sha256_hex(std::string_view data);
// 64 lowercase hex digits of a digest.
std::string digest_hex(const Digest& d);
// The digest's bytes as a text (valid while `d` lives).
inline std::string_view digest_bytes(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// SHA-1 of `data` followed by `more`: only for formats that are defined
// over it (name-based UUIDs); never for anything an attacker may choose to
// collide.
std::array<uint8_t, 20> sha1(std::string_view data, std::string_view more = {});

// SHA-256 over pieces handed in one after another.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view data);
  // The digest of everything since construction or the last finish(); the
  // hasher then starts over.
  Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The raw 16-byte MD5 of `data`: for integrity headers that peers demand
// (Content-MD5), never for anything that must resist an adversary.
std::string md5(std::string_view data);

// The raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// True when a and b are equal; the time depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Overwrites n bytes at p.
void wipe(void* p, size_t n);
// Overwrites the characters of `s` and empties it.
void wipe(std::string& s);

}  // namespace pellomar::platform::crypto
