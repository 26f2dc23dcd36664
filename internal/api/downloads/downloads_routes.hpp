// DownloadRoutes: the operators' download of a stored backup.
//
//   GET  /admin/backups/{id}/download
//
// It serves exactly the bytes the agent uploaded, as the agents' own
// download does (agentreports/): the console's at-rest layer, where it
// added one, is removed first (through a private temporary copy), and a
// plain file is served straight from disk with byte ranges and conditional
// requests, under the database's name.
//
// One per Server, built by NewServer; it holds nothing but its core, so it
// is safe to use from the HTTP server's threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"

namespace pellomar::api {

// The download name of a backup: the database name without leading and
// trailing ".", "_" and "-", every character outside ASCII letters,
// digits, "-", "_" and "." as one "_" (a multi-byte character or an
// invalid byte alike), "backup" when nothing is left, cut to 64 bytes;
// then "-", the canonical backup id and ".backup".
std::string backupFilename(std::string_view databaseName, const platform::id::UUID& backupID);

class DownloadRoutes {
 public:
  explicit DownloadRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  // downloads.cpp
  void handleBackupDownload(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
