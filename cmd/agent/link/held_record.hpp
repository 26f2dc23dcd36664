// A small file that names unfinished work of this instance (a claimed job,
// a claim's token not yet settled, a database it created and has not
// finished), written durably (a
// temporary name, flushed, renamed, the directory flushed) and held under
// an exclusive lock for as long as the work runs. The kernel releases the
// lock when the process dies, so a later instance takes up only the
// records no living instance holds: a one-shot run beside a daemon never
// takes the daemon's live work. Locks are per open file, so a record is
// also held against the instance that wrote it.
//
// A heldRecord is used by one thread at a time; takeUnheldRecords is safe
// from several threads (a record is taken by one of them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

class heldRecord {
 public:
  // <dir>/<name> with `text`, locked before it has its name; `dir` is
  // made (0700) when missing.
  static Result<std::unique_ptr<heldRecord>> write(const std::string& dir, const std::string& name,
                                                   std::string_view text);
  // <dir>/<name> as a dead instance left it, now held by this one, with
  // its text in `text`; null when a living instance holds it or it is gone.
  static Result<std::unique_ptr<heldRecord>> takeOver(const std::string& dir, const std::string& name,
                                                      std::string& text);
  // Removes the record, then releases it.
  ~heldRecord();
  heldRecord(const heldRecord&) = delete;
  heldRecord& operator=(const heldRecord&) = delete;

  // The record's text replaced as one step: the new file is locked before
  // it takes the name, so the record is never unheld in between.
  Status replace(std::string_view text);
  // Releases the record and leaves it for a later taker (the work could
  // not be finished here).
  void leave();

 private:
  heldRecord(std::string dir, std::string path, int fd) : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
  std::string dir_, path_;
  int fd_;
};

// The "*.json" file names of `dir` in name order; a missing directory
// holds none.
Result<std::vector<std::string>> recordFiles(const std::string& dir);

// For every "*.json" record of `dir` that no living instance holds, in
// name order: `take(name, text)` with the record locked; a record it
// returns true for is removed. A missing directory holds none. Logs,
// never fails.
void takeUnheldRecords(const std::string& dir,
                       const std::function<bool(const std::string& name, const std::string& text)>& take);

}  // namespace pellomar::agent::link
