// SecretBytes: key material that is wiped from memory when it goes away.
//
// A fixed-size byte buffer allocated once and never grown, so no stale copy is
// left behind by a reallocation; the bytes are overwritten (in a way the
// compiler may not optimise out) on destruction and on move-assignment.
// Copies are explicit (clone()) so that a key is never duplicated by accident.
// Not safe for concurrent mutation; concurrent reads of a const object are fine.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/crypto/hash.hpp"

namespace pellomar::crypto::kms {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `n` zero bytes.
  explicit SecretBytes(size_t n);
  // A copy of `bytes`.
  static SecretBytes copy_of(std::string_view bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return copy_of(view()); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::string_view view() const {
    return size_ == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data_.get()), size_);
  }
  // Shortens the buffer (the dropped tail is wiped); never grows it.
  void truncate(size_t n);

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t size_ = 0;
};

// Wiping is the platform's (it overwrites so that the compiler cannot drop
// the stores); the name stays here for the key code that reads it so.
using platform::crypto::wipe;

}  // namespace pellomar::crypto::kms
