// The sessions a parallel restore of a plain dump runs: pieces of the dump
// file (units, each a list of byte ranges) fed to several clients at
// once, each unit to one client whole and in order, each client beginning
// with the same opening text. Shared by the PostgreSQL and MySQL/MariaDB
// restores of the native engine's dumps.
//
// The functions keep no shared state; a run starts its sessions on tasks
// of its own and returns when they have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/io/framed_zstd_file.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::verify {

// [start, end) of the dump file.
using dumpRange = std::pair<int64_t, int64_t>;
using dumpUnit = std::vector<dumpRange>;

// The text of a dump where sessions read it at their own places: a plain
// file (borrowed), or a zstd file in the agent's frames, each decoded
// where a reader comes to it, so that no plain copy as large as the data
// is written first.
class dumpText {
 public:
  explicit dumpText(int fd) : fd_(fd) {}
  explicit dumpText(const platform::io::FramedZstdFile& framed) : framed_(&framed) {}

  // One reader's place in the text; one for each thread.
  class reader {
   public:
    explicit reader(const dumpText& text);
    // Up to `n` bytes from `pos`, fewer where the text or a frame ends (0
    // at the end): "read dump: ...".
    Result<size_t> readAt(char* buf, size_t n, int64_t pos);
    // Up to `n` bytes from `pos` for telling what is there: what could be
    // read (short at the end, empty on a failure the sessions then report).
    std::string headAt(int64_t pos, size_t n);

   private:
    int fd_;
    std::optional<platform::io::FramedZstdFile::Cursor> frames_;
  };

 private:
  int fd_ = -1;
  const platform::io::FramedZstdFile* framed_ = nullptr;
};

// The text of `units` of a dump after a fixed opening text; units are
// taken one at a time from a cursor that several feeds share, so that
// each unit goes to one of them, or from a list of this feed's own.
class dumpUnitFeed final : public Reader {
 public:
  dumpUnitFeed(const dumpText& text, std::string_view opening, const std::vector<dumpUnit>& units,
               std::atomic<size_t>& next)
      : text_(text), opening_(opening), units_(units), next_(&next) {}
  // The units at the positions `own`, in that order.
  dumpUnitFeed(const dumpText& text, std::string_view opening, const std::vector<dumpUnit>& units,
               std::vector<size_t> own)
      : text_(text), opening_(opening), units_(units), own_(std::move(own)) {}

  Result<size_t> read(char* buf, size_t n) override;

 private:
  size_t takeUnit();

  dumpText::reader text_;
  std::string_view opening_;
  const std::vector<dumpUnit>& units_;
  std::atomic<size_t>* next_ = nullptr;
  std::vector<size_t> own_;
  size_t ownAt_ = 0;
  const dumpUnit* unit_ = nullptr;
  size_t part_ = 0;
  int64_t pos_ = 0, end_ = 0;
};

// One client over `feed` until it ends; its outcome.
using dumpSession = std::function<Status(const Context& ctx, Reader& feed)>;

// `units` of `text` on up to `sessions` sessions at once, each beginning
// with `opening`; the first failure cancels the others and is
// returned.
//
// A client reads its input ahead of what the server has run: a pipe and
// the client's own buffers hold a great many short statements, so short
// units taken from a shared cursor would all go to the session that asks
// first, one after another. Given `weights` (one for each unit, e.g. the
// bytes of the table an index is built on), the units are dealt out before
// any session starts instead, each to the session with the least weight
// so far, heaviest first.
Status runDumpUnits(const Context& ctx, const dumpText& text, std::string_view opening,
                    const std::vector<dumpUnit>& units, int sessions, const dumpSession& session,
                    std::span<const int64_t> weights = {});

// The positions of `weights` dealt out to `sessions` lists: heaviest
// first, each to the list with the least weight so far (the first of
// equals; each unit also counts one for itself), each list in the order
// it was dealt.
std::vector<std::vector<size_t>> dealUnits(std::span<const int64_t> weights, size_t sessions);

// Files a restore leaves for its caller to remove after the restore's time
// was taken (the unpacked copy of a compressed dump, as large as the data):
// removed with this object.
class restoreLeftovers {
 public:
  restoreLeftovers() = default;
  restoreLeftovers(const restoreLeftovers&) = delete;
  restoreLeftovers& operator=(const restoreLeftovers&) = delete;
  ~restoreLeftovers();
  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// The plain text of a dump that sessions read at their own places: the
// file itself, or an unpacked copy beside a compressed one (written while
// it is read in order), removed with this object or given to `leftovers`.
class plainDumpFile {
 public:
  plainDumpFile() = default;
  plainDumpFile(const plainDumpFile&) = delete;
  plainDumpFile& operator=(const plainDumpFile&) = delete;
  ~plainDumpFile();

  // `dumpPath` itself when `compressed` is false; else a new file
  // "<dumpPath>.plain" (mode 0600), to be written through writer().
  Status open(const std::string& dumpPath, bool compressed, restoreLeftovers* leftovers = nullptr);
  // The copy's writer; null for a plain dump.
  Writer* writer() { return copy_.get(); }
  // Ends the copy and opens the text for reading: "unpack dump: ...",
  // "read dump: ...".
  Status finish();
  int fd() const { return fd_; }

 private:
  std::string path_;
  std::string removeAtEnd_;
  restoreLeftovers* leftovers_ = nullptr;
  std::unique_ptr<platform::io::FdWriter> copy_;
  int fd_ = -1;
};

// Four decoders outrun any disk or download the agent sees; each more
// would only hold two more frames in memory.
inline constexpr int kUnpackWorkersLimit = 4;

// The zstd file `src` decoded into the empty file `outPath`, open as
// `outFD` (for reading and writing: the workers write through mappings of
// it; a file open for writing only is written one piece at a time), on
// `workers` threads, when its frames state their
// size (true); false, with nothing written, when they do not (an older
// artifact, another compression): the caller then reads it in order.
Result<bool> unpackSpreadZstd(const std::string& src, int outFD, const std::string& outPath, int workers);

}  // namespace pellomar::agent::verify
