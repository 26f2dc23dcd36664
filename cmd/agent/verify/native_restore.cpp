#include "cmd/agent/verify/native_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/verify/psql_script_filter.hpp"
#include "cmd/agent/verify/restore_child.hpp"
#include "cmd/agent/verify/restore_verify.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::agent::verify {

namespace {

// The opening settings are a few lines; a longer run of them is no dump
// of the engine's.
constexpr size_t kPreambleLimit = 64 * 1024;

using range = std::pair<int64_t, int64_t>;

class discard final : public Writer {
 public:
  Status write(std::string_view) override { return Status(); }
};

// The leading comments, blank lines and one-line "SET ...;" statements of
// `head`; none when they run to its end (the head is too short to tell).
std::optional<std::string> preambleOf(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    const size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(pos, lf - pos);
    const bool setting = line.starts_with("SET ") && line.ends_with(";") && line.find(';') == line.size() - 1;
    if (!line.empty() && !line.starts_with("--") && !setting) return std::string(head.substr(0, pos));
    pos = lf + 1;
  }
  return std::nullopt;
}

// The text of `ranges` of the file, each read with pread, after a fixed
// opening text; ranges are taken one at a time from a cursor that several
// readers share, so each range goes to one of them.
class rangeFeed final : public Reader {
 public:
  rangeFeed(int fd, std::string_view opening, const std::vector<range>& ranges, std::atomic<size_t>& next)
      : fd_(fd), opening_(opening), ranges_(ranges), next_(next) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (!opening_.empty()) {
      const size_t m = std::min(n, opening_.size());
      std::copy_n(opening_.data(), m, buf);
      opening_.remove_prefix(m);
      return m;
    }
    while (pos_ >= end_) {
      const size_t i = next_.fetch_add(1);
      if (i >= ranges_.size()) return size_t{0};
      pos_ = ranges_[i].first;
      end_ = ranges_[i].second;
    }
    const size_t m = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - pos_));
    for (;;) {
      const ssize_t r = ::pread(fd_, buf, m, pos_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errorf("read dump: %s", base::errno_text(errno));
      if (r == 0) return Error("read dump: ends early");
      pos_ += r;
      return static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  std::string_view opening_;
  const std::vector<range>& ranges_;
  std::atomic<size_t>& next_;
  int64_t pos_ = 0, end_ = 0;
};

// Removes the unpacked copy when the restore returns.
struct removeFile {
  std::string path;
  ~removeFile() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

struct closeFd {
  int fd;
  ~closeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::optional<nativeDumpLayout>> scanNativePostgresDump(Reader& sql, Writer* copy) {
  nativeDumpLayout layout;
  std::string head(kPreambleLimit, '\0');
  size_t got = 0;
  while (got < head.size()) {
    PLM_ASSIGN_OR_RETURN(size_t n, sql.read(head.data() + got, head.size() - got));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  if (!head.starts_with(kNativePostgresDumpHead)) return std::optional<nativeDumpLayout>();
  auto preamble = preambleOf(head);
  if (!preamble) return std::optional<nativeDumpLayout>();
  layout.preamble = std::move(*preamble);

  psqlScriptFilter filter;
  bool sideBySide = true;
  filter.observeCopyBlocks([&](int64_t start, int64_t end) {
    if (!layout.blocks.empty() && layout.blocks.back().second != start) sideBySide = false;
    layout.blocks.emplace_back(start, end);
  });
  discard none;
  Writer& out = copy != nullptr ? *copy : none;
  PLM_TRY(filter.process(head, out));
  layout.size = static_cast<int64_t>(head.size());
  std::string buf(256 * 1024, '\0');
  for (;;) {
    PLM_ASSIGN_OR_RETURN(size_t n, sql.read(buf.data(), buf.size()));
    if (n == 0) break;
    PLM_TRY(filter.process(std::string_view(buf.data(), n), out));
    layout.size += static_cast<int64_t>(n);
  }
  PLM_TRY(filter.finish(out));
  if (layout.blocks.empty() || !sideBySide) return std::optional<nativeDumpLayout>();
  return std::optional<nativeDumpLayout>(std::move(layout));
}

Result<bool> restoreNativePostgresDump(const link::AgentClient& a, const Context& ctx, const std::string& target,
                                       const std::string& dumpPath, int major, int jobs) {
  if (jobs < 2) return false;
  PLM_ASSIGN_OR_RETURN(rowcount::postgresDumpFormat format, rowcount::detectPostgresDumpFormat(dumpPath));
  if (format >= rowcount::postgresDumpCustom) return false;
  PLM_ASSIGN_OR_RETURN(auto sql, rowcount::openPostgresSQLDumpReader(dumpPath, format));

  // Sessions read the text at their own places: a compressed dump is
  // unpacked beside itself (the download's private directory) first.
  std::string plainPath = dumpPath;
  removeFile unpacked;
  std::unique_ptr<platform::io::FdWriter> copy;
  if (format != rowcount::postgresDumpPlain) {
    plainPath = dumpPath + ".plain";
    const int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errorf("psql restore: unpack dump: %s", base::errno_text(errno));
    unpacked.path = plainPath;
    copy = std::make_unique<platform::io::FdWriter>(fd, plainPath, platform::io::FdMode::kOwn);
  }
  auto scanned = scanNativePostgresDump(*sql, copy.get());
  (void)sql->close();
  if (!scanned.ok()) {
    if (is(scanned.error(), ErrPsqlMetaCommand)) return scanned.error();
    return errorf("psql restore: read dump: %w", scanned.error());
  }
  if (copy) {
    if (Status st = copy->close(); !st.ok()) return errorf("psql restore: unpack dump: %w", st.error());
  }
  if (!*scanned) return false;
  const nativeDumpLayout& layout = **scanned;

  const int fd = ::open(plainPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("psql restore: read dump: %s", base::errno_text(errno));
  closeFd closer{fd};
  // One session from the dump's start (its settings included) to the
  // rows, one after them with the settings again.
  const auto session = [&](const Context& c, std::string_view opening, const std::vector<range>& ranges,
                           std::atomic<size_t>& next) -> Status {
    PLM_ASSIGN_OR_RETURN(platform::proc::Command cmd, psqlRestoreCommand(a, c, target, major));
    rangeFeed feed(fd, opening, ranges, next);
    return psqlRestoreOutcome(runRestoreClient(c, std::move(cmd), "", &feed, std::make_unique<psqlScriptFilter>()));
  };

  std::atomic<size_t> headNext{0};
  PLM_TRY(session(ctx, "", {{0, layout.blocks.front().first}}, headNext));

  // Largest first, so that the last table to end is a small one.
  std::vector<range> order = layout.blocks;
  std::stable_sort(order.begin(), order.end(),
                   [](const range& x, const range& y) { return x.second - x.first > y.second - y.first; });
  const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), order.size()));
  log::printf("restore: %s: %d table block(s) on %d session(s)", target, static_cast<int64_t>(order.size()), workers);
  {
    auto [dataCtx, stopAll] = ctx.with_cancel();
    std::atomic<size_t> next{0};
    std::mutex mu;
    Status first;
    {
      std::vector<std::jthread> sessions;
      for (int k = 0; k < workers; ++k) {
        sessions.emplace_back([&, dataCtx = dataCtx, stopAll = stopAll]() mutable {
          Status st = session(dataCtx, layout.preamble, order, next);
          if (st.ok()) return;
          std::lock_guard<std::mutex> lock(mu);
          // The first failure is the cause; the others are its cancel.
          if (first.ok()) first = st;
          stopAll.cancel();
        });
      }
    }
    PLM_TRY(first);
  }

  std::atomic<size_t> tailNext{0};
  PLM_TRY(session(ctx, layout.preamble, {{layout.blocks.back().second, layout.size}}, tailNext));
  return true;
}

}  // namespace pellomar::agent::verify
