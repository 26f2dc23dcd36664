// Pass-through stages: they forward their input unchanged and keep a result
// about the bytes that went by, read once the stage is finished.
//
//   CountFilter   the number of bytes
//   Sha256Filter  their SHA-256, computed as they pass (no second read of
//                 an artifact to checksum it)
//   TeeFilter     a copy of them written to a side writer first (a local
//                 file beside an upload, a scanner beside a dump); a
//                 failure of the side fails the stream. The side is never
//                 closed here: its owner ends it once the stream's verdict
//                 is known.
//
// Both follow the Filter contract (filter.hpp): input after finish() fails
// with ErrFilterFinished.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"

struct evp_md_ctx_st;

namespace pellomar::platform::io {

inline constexpr Sentinel ErrFilterFinished{"input after the end of the stream"};

class CountFilter final : public Filter {
 public:
  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

  // Bytes taken so far (all of them once finished).
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
  bool finished_ = false;
};

class Sha256Filter final : public Filter {
 public:
  Sha256Filter();
  ~Sha256Filter() override;
  Sha256Filter(const Sha256Filter&) = delete;
  Sha256Filter& operator=(const Sha256Filter&) = delete;

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

  // The 32-byte digest of everything that passed, once finish() has
  // succeeded; empty before.
  const std::string& digest() const { return digest_; }

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  std::string digest_;
  bool finished_ = false;
};

class TeeFilter final : public Filter {
 public:
  explicit TeeFilter(Writer& side) : side_(side) {}

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

 private:
  Writer& side_;
  bool finished_ = false;
};

}  // namespace pellomar::platform::io
