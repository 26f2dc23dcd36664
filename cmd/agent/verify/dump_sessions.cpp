/*
 * Splits the text of a dump among sessions that run at once, and readies the file that text is
 * read from. runDumpUnits starts one task per session and gives each its own dumpUnitFeed, whose
 * read() hands out the opening and then the byte ranges of the units that takeUnit() picks. The
 * feeds share the unit list and, unless the units were dealt out by weight, an atomic cursor. A
 * plainDumpFile must be opened, filled if it is a copy, and finished before its fd() can be read.
 */
#include "cmd/agent/verify/dump_sessions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/parallel_zstd_decoder.hpp"

namespace pellomar::agent::verify {

// The shared cursor goes on counting after the units have run out, so a result at or past
// units_.size() means there are no more; a used-up own list returns units_.size() to say the same.
size_t dumpUnitFeed::takeUnit() {
  if (next_ != nullptr) return next_->fetch_add(1);
  return ownAt_ < own_.size() ? own_[ownAt_++] : units_.size();
}

dumpText::reader::reader(const dumpText& text) : fd_(text.fd_) {
  if (text.framed_ != nullptr) frames_.emplace(*text.framed_);
}

Result<size_t> dumpText::reader::readAt(char* buf, size_t n, int64_t pos) {
  if (frames_) {
    auto got = frames_->read_at(buf, n, pos);
    if (!got.ok()) return errorf("read dump: %w", got.error());
    return got;
  }
  for (;;) {
    // pread takes its own offset, so readers on several threads share one descriptor without
    // moving each other's place.
    const ssize_t r = ::pread(fd_, buf, n, pos);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errorf("read dump: %s", base::errno_text(errno));
    return static_cast<size_t>(r);
  }
}

std::string dumpText::reader::headAt(int64_t pos, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto m = readAt(head.data() + got, n - got, pos + static_cast<int64_t>(got));
    if (!m.ok() || *m == 0) break;
    got += *m;
  }
  head.resize(got);
  return head;
}

Result<size_t> dumpUnitFeed::read(char* buf, size_t n) {
  if (!opening_.empty()) {
    const size_t m = std::min(n, opening_.size());
    std::copy_n(opening_.data(), m, buf);
    opening_.remove_prefix(m);
    return m;
  }
  // An empty range or empty unit leaves pos_ >= end_ and has to be stepped over, since returning 0
  // for it would tell the client that its input has ended.
  while (pos_ >= end_) {
    if (unit_ == nullptr || ++part_ >= unit_->size()) {
      const size_t i = takeUnit();
      if (i >= units_.size()) return size_t{0};
      unit_ = &units_[i];
      part_ = 0;
      if (unit_->empty()) continue;
    }
    pos_ = (*unit_)[part_].first;
    end_ = (*unit_)[part_].second;
  }
  const size_t m = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - pos_));
  PLM_ASSIGN_OR_RETURN(size_t got, text_.readAt(buf, m, pos_));
  // The range promised bytes here, so passing the 0 on would make a cut-off dump look like a
  // complete feed.
  if (got == 0) return Error("read dump: ends early");
  pos_ += static_cast<int64_t>(got);
  return got;
}

// Weights {10, 300, 20, 200, 140, 30} on two lists: 300 goes to list 0 (load 301), 200 and 140 to
// list 1 (201, then 342), 30 and 20 to list 0 (332, then 353) and 10 to list 1, which gives {1, 5,
// 2} and {3, 4, 0}.
std::vector<std::vector<size_t>> dealUnits(std::span<const int64_t> weights, size_t sessions) {
  std::vector<std::vector<size_t>> lists(std::max<size_t>(sessions, 1));
  std::vector<size_t> order(weights.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return weights[x] > weights[y]; });
  std::vector<int64_t> load(lists.size(), 0);
  for (size_t i : order) {
    const size_t k = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    lists[k].push_back(i);
    // Each unit counts for itself too, so that units of unknown weight (0)
    // still go round the sessions.
    load[k] += std::max<int64_t>(weights[i], 0) + 1;
  }
  return lists;
}

Status runDumpUnits(const Context& ctx, const dumpText& text, std::string_view opening,
                    const std::vector<dumpUnit>& units, int sessions, const dumpSession& session,
                    std::span<const int64_t> weights) {
  auto [runCtx, stopAll] = ctx.with_cancel();
  std::atomic<size_t> next{0};
  std::mutex mu;
  Status first;
  // There are no more sessions than units; with no units none starts, the opening is not run and
  // the result is ok.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(sessions, 1)), units.size());
  const bool dealt = !weights.empty() && weights.size() == units.size();
  // Outlives the tasks, which take their lists from it.
  std::vector<std::vector<size_t>> lists = dealt ? dealUnits(weights, n) : std::vector<std::vector<size_t>>(n);
  {
    // The end of this block joins the tasks, so `first` can be returned without the lock and the
    // locals they use by reference outlive them.
    std::vector<std::jthread> tasks;
    for (size_t k = 0; k < n; ++k) {
      tasks.emplace_back([&, k, runCtx = runCtx, stopAll = stopAll]() mutable {
        dumpUnitFeed feed =
            dealt ? dumpUnitFeed(text, opening, units, std::move(lists[k])) : dumpUnitFeed(text, opening, units, next);
        Status st = session(runCtx, feed);
        if (st.ok()) return;
        std::lock_guard<std::mutex> lock(mu);
        // The first failure is the cause; the others are its cancel.
        if (first.ok()) first = st;
        stopAll.cancel();
      });
    }
  }
  return first;
}

restoreLeftovers::~restoreLeftovers() {
  for (const auto& path : paths_) (void)::unlink(path.c_str());
}

plainDumpFile::~plainDumpFile() {
  copy_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (removeAtEnd_.empty()) return;
  if (leftovers_ != nullptr) {
    leftovers_->add(std::move(removeAtEnd_));
    return;
  }
  std::error_code ec;
  std::filesystem::remove(removeAtEnd_, ec);
}

Status plainDumpFile::open(const std::string& dumpPath, bool compressed, restoreLeftovers* leftovers) {
  path_ = dumpPath;
  leftovers_ = leftovers;
  if (!compressed) return Status();
  path_ = dumpPath + ".plain";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("unpack dump: %s", base::errno_text(errno));
  // Set only once O_EXCL has created the file: one that was there before makes open() fail and is
  // not removed.
  removeAtEnd_ = path_;
  copy_ = std::make_unique<platform::io::FdWriter>(fd, path_, platform::io::FdMode::kOwn);
  return Status();
}

Result<bool> unpackSpreadZstd(const std::string& src, int outFD, const std::string& outPath, int workers) {
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::base::errno_error(strf("open %s", src), errno);
  platform::io::FdReader in(fd, src, platform::io::FdMode::kOwn);
  std::string head(platform::io::kZstdHeadBytes, '\0');
  PLM_ASSIGN_OR_RETURN(size_t got, platform::io::read_full(in, head.data(), head.size()));
  head.resize(got);
  if (!platform::io::ParallelZstdDecoder::spreads(head)) return false;
  // The head has already been taken from `in`, so it is put in front again for the decoder to
  // start at the first byte.
  platform::io::HeadThenReader whole(std::move(head), in);
  platform::io::ParallelZstdDecoder decoder(workers);
  platform::io::FdOffsetWriter at(outFD, outPath);
  PLM_TRY(decoder.run(whole, at));
  PLM_TRY(at.finish());
  return true;
}

Status plainDumpFile::finish() {
  if (copy_) {
    // Closed before the text is opened for reading, so that an error reported only at close fails
    // the unpacking.
    Status st = copy_->close();
    copy_.reset();
    if (!st.ok()) return errorf("unpack dump: %w", st.error());
  }
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return errorf("read dump: %s", base::errno_text(errno));
  return Status();
}

}  // namespace pellomar::agent::verify
