// Files that must survive a crash, and bounded reads of small files.
//
// write_file_atomic() puts a whole file in place or leaves the old one: the
// data go to a temporary name in the same directory, are fsynced, renamed
// over the target, and the directory is fsynced, so after a crash a reader
// finds either the old or the new content, never a mix or a truncated file.
// create_file_atomic() does the same but never replaces: when the target
// exists (also when another process created it a moment earlier) it fails
// with ErrExist and the existing file is left as it is. That is how a key
// file is made once by whichever process gets there first.
//
// read_file() refuses files larger than the caller's limit instead of
// reading them whole.
//
// Error texts name the operation and the path ("write /etc/x/key: ...").
// The functions keep no state; they are safe to call from several threads,
// with the file system's own rules for concurrent writers of one path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::fs {

inline constexpr Sentinel ErrExist{"file already exists"};
inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrFileTooLarge{"file larger than allowed"};

// The directory part of `path`, lexically: everything before the last "/";
// "." for a bare name, "/" for a name right below the root.
std::string dir_of(const std::string& path);

// The path cleaned lexically by slash rules: repeated slashes collapse,
// "." elements go, ".." removes the element before it (above a leading
// slash nothing), and the empty result is "." ("a//b/../c" -> "a/c").
std::string clean_path(std::string_view p);

// Writes `data` to `path` with permission bits `mode` (not reduced by the
// umask), replacing an existing file atomically.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// As write_file_atomic(), but fails with ErrExist when `path` exists.
Status create_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that writes of `path` by the two functions
// above left when their process died before the rename (".NAME.tmp-" and
// 16 hex digits, beside it); how many went. Only for a path no write is
// under way to: the caller holds whatever lock its writers take.
size_t remove_left_temporaries(const std::string& path);

// Makes the entries of directory `dir` durable (after a rename, a link or
// an unlink in it).
Status fsync_dir(const std::string& dir);

// As fsync_dir(), for a directory the caller holds open (reached below a
// checked parent without following links); `shown` names it in the error.
Status fsync_dir(int dirfd, const std::string& shown);

// Creates `path` and any missing parents, each with permission bits
// `mode` (less the umask). An existing directory is fine, also one that
// another process made a moment earlier; anything else in the way is an
// error ("mkdir /a/b: Not a directory").
Status make_dirs(const std::string& path, mode_t mode);

// The whole content of `path`; ErrNotExist when it is missing,
// ErrFileTooLarge when it holds more than `limit` bytes.
Result<std::string> read_file(const std::string& path, size_t limit);

// A new empty file in `dir` (mode 0600) that has no name: never visible
// where the file system supports O_TMPFILE, otherwise unlinked right after
// it is made; it vanishes when the descriptor is closed. The error text is
// the system's reason alone; the caller names what the file was for.
Result<int> open_anonymous_file(const std::string& dir);

}  // namespace pellomar::platform::fs
