// console.env: the environment file that the service manager loads into
// the console's environment at start.
//
// WriteEnvFile writes the file's 23 lines in one piece: to a temporary file
// beside it, fsynced, renamed into place and the directory fsynced, so a
// crash leaves the old file or the new one, never half of it. The file gets
// mode 0640; an existing file's owner and group are carried over, so a
// group that was given read access keeps it. Values are written as they
// are; one holding a line feed, carriage return or any other control
// character is refused, since it would add variables of its own.
//
// chownDirToService hands a directory to the console's service account and
// never fails its caller: problems are logged as warnings.
//
// Safe from several threads (the file system decides between two writers).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::setup {

// The account the console runs under.
inline constexpr const char* kServiceUser = "pellomar-console";
// Where the console looks for its environment file by default.
inline constexpr const char* kDefaultConfigPath = "/etc/pellomar-console/console.env";

Status WriteEnvFile(const std::string& path, std::string_view port, std::string_view listenAddr,
                    std::string_view baseURL, std::string_view databaseURL, std::string_view jwtSecret,
                    std::string_view storageType, std::string_view storagePath);

// The 23 lines themselves (the values already checked).
std::string envFileContent(std::string_view port, std::string_view listenAddr, std::string_view baseURL,
                           std::string_view databaseURL, std::string_view jwtSecret, std::string_view storageType,
                           std::string_view storagePath);

// A new secret for every write: two random UUIDs joined (72 characters).
Result<std::string> newJWTSecret();

// The values both modes write.
inline constexpr const char* kEnvPort = "8080";
inline constexpr const char* kEnvListenAddr = "127.0.0.1:8080";
inline constexpr const char* kEnvBaseURL = "http://localhost:8080";
inline constexpr const char* kEnvStorageType = "local";

void chownDirToService(const std::string& path, const std::string& userName);

// Creates `path` with its missing parents, mode 0750 (subject to the
// umask); existing directories are left as they are.
Status mkdirAll(const std::string& path);

}  // namespace pellomar::setup
