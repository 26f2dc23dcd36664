// SFTP: the backend for an SFTP server, over libssh.
//
// One SSH connection with one SFTP session serves every operation of the
// backend. libssh sessions must not be used by two threads at once, so each
// connection has one worker thread that alone touches it; operations hand
// their remote calls to it and are served one call at a time.
//
// The server must present exactly the configured host key (only that key's
// algorithm is offered). Authentication tries the private key first, then
// the password. A transport failure marks the connection dead and the next
// operation dials again (one dial at a time, 15 s connect timeout); a stale
// report never tears down a newer connection.
//
// Guarded calls: when the caller's context ends before a remote call
// returns, the caller gets the context's error at once; a watcher then
// gives the call a grace period and, if it is still stuck, breaks it by
// shutting down the connection's socket. A file the abandoned call opened
// late is closed.
//
// Writes go to a temporary name beside the target, are flushed on the server
// (fsync@openssh.com when offered), closed and renamed into place; a failed
// write removes the temporary file. Keys holding ".." or starting with "/"
// are refused, like the local backend does.
//
// Thread safety: all operations may be called from several threads at once.
// A stream returned by Read must be destroyed before the backend.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/backend.hpp"

namespace pellomar::agent::storage {

// The connection broke (end of file, a socket error, SFTP status 7).
inline constexpr Sentinel ErrSFTPTransport{"sftp: connection lost"};

struct SFTPOptions {
  Duration stall_grace = base::seconds(5);
  Duration connect_timeout = base::seconds(15);
};

class SFTP final : public Backend, public ObjectLister, public ObjectModTimer {
 public:
  ~SFTP() override;
  SFTP(const SFTP&) = delete;
  SFTP& operator=(const SFTP&) = delete;

  Status AbortMultipart(const Context& ctx, std::string_view key, std::string_view upload_id) override;
  Result<int64_t> CompleteMultipart(const Context& ctx, std::string_view key, std::string_view upload_id,
                                    const std::vector<Part>& parts) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::string> InitMultipart(const Context& ctx, std::string_view key) override;
  std::string Name() const override { return "sftp"; }
  Result<ReadStream> Read(const Context& ctx, std::string_view key) override;
  Result<int64_t> Size(const Context& ctx, std::string_view key) override;
  Result<int64_t> Write(const Context& ctx, std::string_view key, platform::io::Reader& source) override;
  Result<std::string> WritePart(const Context& ctx, std::string_view key, std::string_view upload_id, int part_number,
                                platform::io::Reader& source, int64_t part_size) override;

  Status ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                               const std::function<Status(std::string_view key)>& fn) override;
  Result<TimePoint> ModTime(const Context& ctx, std::string_view key) override;

  // Drops the connection; the next operation dials a new one.
  Status Close();

  const std::string& addr() const { return addr_; }
  const std::string& basePath() const { return base_; }
  // Connections established so far.
  int64_t dials() const { return dials_.load(); }
  // The local TCP port of the current connection (0 without one), for
  // diagnostics and for tests that need to find their server session.
  int local_port();

  struct Conn;
  struct Job;
  struct Settings;

 private:
  friend Result<std::unique_ptr<SFTP>> NewSFTP(const Config& cfg, SFTPOptions options);
  SFTP(std::unique_ptr<Settings> settings, SFTPOptions options);

  Result<std::shared_ptr<Conn>> dial(const Context& ctx);
  Result<std::shared_ptr<Conn>> connect(const Context& ctx);
  Result<std::shared_ptr<Conn>> getClient(const Context& ctx);
  void markDead(const std::shared_ptr<Conn>& conn);
  Status guarded(const Context& ctx, const std::shared_ptr<Conn>& conn, std::function<Status(Conn&)> call,
                 std::function<void(Conn&)> cleanup = nullptr);
  Result<std::string> remote_path(std::string_view key) const;
  void reaper_loop(std::stop_token stop);
  void retire(std::shared_ptr<Conn> conn);

  std::unique_ptr<Settings> settings_;
  SFTPOptions opt_;
  std::string addr_;
  std::string base_;

  std::mutex mu_;  // guards current_, retired_, dialing_
  std::condition_variable dial_cv_;
  std::shared_ptr<Conn> current_;
  std::vector<std::shared_ptr<Conn>> retired_;
  bool dialing_ = false;
  std::atomic<int64_t> dials_{0};

  struct Watch {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Job> job;
    base::MonoTime deadline;
  };
  std::mutex watch_mu_;
  std::condition_variable_any watch_cv_;
  std::vector<Watch> watches_;
  std::jthread reaper_;
};

Result<std::unique_ptr<SFTP>> NewSFTP(const Config& cfg, SFTPOptions options = {});

}  // namespace pellomar::agent::storage
