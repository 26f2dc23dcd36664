// Local: the backend for a local or mounted directory.
//
// Every key is confined below the base directory: a key that is empty,
// absolute, or holds a ".." element is refused (ErrInvalidKey), and the
// path is walked one directory at a time without following symbolic links,
// so a link planted below the base can never redirect a write, a delete or
// a read outside it. The base directory itself may be a link.
//
// Writes go to a temporary file next to the target (created exclusively,
// mode 0600), are flushed, renamed into place and the directory flushed,
// so a crash leaves either the old content or the new, never half a file;
// a failed write leaves the key as it was and no temporary file. Files get
// mode 0640 and the base directory's group; directories that the backend
// creates get mode 02770 and that group, directories that existed are
// never changed.
//
// Listing walks in lexical order, skips directories named "*.parts" (where
// multipart parts are kept) and reports keys relative to the base.
//
// Thread safety: no mutable state; any number of operations may run at once.
#pragma once

#include <string>

#include "storage/backend.hpp"

namespace pellomar::agent::storage {

inline constexpr std::string_view kDefaultLocalBasePath = "/var/lib/pellomar-cloud/backups";

class Local final : public Backend, public ObjectLister, public ObjectModTimer {
 public:
  explicit Local(std::string base_path) : base_(std::move(base_path)) {}

  const std::string& basePath() const { return base_; }

  Status AbortMultipart(const Context& ctx, std::string_view key, std::string_view upload_id) override;
  Result<int64_t> CompleteMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                    const std::vector<Part>& parts) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::string> InitMultipart(const Context& ctx, std::string_view key) override;
  std::string Name() const override { return "local"; }
  Result<ReadStream> Read(const Context& ctx, std::string_view key) override;
  Result<int64_t> Size(const Context& ctx, std::string_view key) override;
  Result<int64_t> Write(const Context& ctx, std::string_view key, platform::io::Reader& source) override;
  Result<std::string> WritePart(const Context& ctx, std::string_view key, std::string_view upload_id, int part_number,
                                platform::io::Reader& source, int64_t part_size) override;

  Status ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                               const std::function<Status(std::string_view key)>& fn) override;
  Result<TimePoint> ModTime(const Context& ctx, std::string_view key) override;

 private:
  struct Dir;
  Result<Dir> open_parent(std::string_view key, bool create, std::string* last) const;
  Result<int64_t> write_file(int dirfd, const std::string& dir_text, const std::string& name,
                             platform::io::Reader& source, int gid, std::string* md5_hex) const;

  std::string base_;
};

// An empty base path means kDefaultLocalBasePath. Creates the directory
// with its missing parents; a base directory created here gets mode 02770.
Result<std::unique_ptr<Local>> NewLocal(std::string_view base_path);

}  // namespace pellomar::agent::storage
