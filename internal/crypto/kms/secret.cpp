/*
 * Allocates, copies, wipes and shortens key buffers; size_ sets how many bytes each wipe covers.
 */
#include "internal/crypto/kms/secret.hpp"

#include <cstring>

namespace pellomar::crypto::kms {

SecretBytes::SecretBytes(size_t n) : data_(n ? std::make_unique<unsigned char[]>(n) : nullptr), size_(n) {}

SecretBytes SecretBytes::copy_of(std::string_view bytes) {
  SecretBytes s(bytes.size());
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

SecretBytes::~SecretBytes() {
  if (data_) wipe(data_.get(), size_);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // Must precede the move, which frees the old buffer without clearing it.
    if (data_) wipe(data_.get(), size_);
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void SecretBytes::truncate(size_t n) {
  if (n >= size_) return;
  // The tail is wiped now because later wipes stop at the reduced size_.
  wipe(data_.get() + n, size_ - n);
  size_ = n;
}

}  // namespace pellomar::crypto::kms
