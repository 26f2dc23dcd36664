// The decision of the orphan sweep: which artifact files below a storage
// root have no row that names them and are old enough to be removed. The
// walking and removing are the console's; this only decides.
//
// A file is known when its normalised path is the known path of some row
// (the artifact key "<tenant>/<artifact>.backup", or the path the writer
// recorded), or when its last path element is the name of some known path:
// artifact names carry the artifact's UUID, so a file moved to another
// directory or another root survives as long as a row names it.
//
// Only files laid out as the console and the agents write them are ever
// candidates: "<uuid>/<uuid>.backup" below the root, both UUIDs in their
// canonical lowercase hyphenated text, the key side file of such an
// artifact ("<uuid>/<uuid>.backup.kms.json"), which is known exactly when
// its artifact is, and the temporary files its writers fill before they
// rename them into place, which are never known. A root may be a shared directory, and nothing else in
// it is the sweep's to remove.
//
// Pure functions and a value type; a Known is safe to read from several
// threads once built.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::orphansweep {

struct Ref {
  platform::id::UUID TenantID;
  platform::id::UUID ID;
  std::string StoragePath;  // may be empty
};

struct File {
  std::string RelPath;  // relative to the root it was found under
  TimePoint ModTime{};
};

// The path as a relative slash-separated path, lexically cleaned; empty
// for "no path". Surrounding white space goes, backslashes become
// slashes, and a leading slash is dropped, so an absolute stored path and
// the relative path of the same file under "/" normalise alike.
std::string Normalize(std::string_view path);

// Whether `relPath` (normalised) is "<uuid>/<uuid>.backup" with canonical
// UUID texts.
bool IsArtifactPath(std::string_view relPath);
// Whether `relPath` (normalised) is the key side file of such an artifact.
bool IsSideFilePath(std::string_view relPath);
// Whether `relPath` (normalised) is a writer's temporary file of such an
// artifact: the console's "<artifact>.upload-" with six letters or digits,
// an agent's "<artifact>.tmp-" with 16 lowercase hex digits. A writer that
// dies leaves it behind, and no row ever names one.
bool IsTemporaryPath(std::string_view relPath);

class Known {
 public:
  explicit Known(size_t refs = 0);
  // Adds the normalised path and its last element; an empty path adds
  // nothing.
  void add(std::string_view path);
  // Whether the path, or else its last element, is known.
  bool Keeps(std::string_view path) const;

 private:
  std::unordered_set<std::string> paths_;
  std::unordered_set<std::string> names_;
};

// The known paths of `refs`: each reference's artifact key (unless one of
// its UUIDs is nil) and its stored path.
Known BuildKnown(const std::vector<Ref>& refs);

// Whether `f` is to be removed: an artifact or side file path that
// `known` does not keep, or a temporary file, that is at least `minAge`
// old at `now` (zero or less: 24 hours; a write under way keeps its file
// young). Decides one file at a time, so a walk over millions
// of files keeps only the few it removes.
bool IsExpired(const File& f, const Known& known, TimePoint now, Duration minAge);

// The files of `files` that IsExpired takes, oldest first (equal times
// keep their input order).
std::vector<File> Expired(const std::vector<File>& files, const Known& known, TimePoint now, Duration minAge);

}  // namespace pellomar::orphansweep
