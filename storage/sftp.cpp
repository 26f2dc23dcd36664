/*
 * Stores, reads, stats, lists and deletes files below a base directory on an SFTP server through
 * libssh. Public methods take the shared connection from getClient(), which dials if needed, and
 * pass closures to guarded(), which queues them for that connection's worker thread. guarded()
 * waits until the job is done or the context ends; in the second case the caller leaves, and the
 * reaper thread closes the connection if the job outlasts the grace period. Closures must
 * therefore hold their data by value or shared_ptr. A transport error marks the connection dead,
 * so a later call dials again.
 */
#include "storage/sftp.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::storage {

namespace {

constexpr size_t kChunk = 32 * 1024;  // fits every server's packet limit

void ssh_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The text before the last slash: "/b/a" gives "/b", "/a" gives "/", and a name without a slash
// gives ".".
std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

struct SFTP::Settings {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  ssh_key private_key = nullptr;
  ssh_key host_key = nullptr;
  std::string host_key_algorithms;
  // Settings owns both parsed keys. dial() only borrows them, so they must live as long as the
  // backend can reconnect.
  ~Settings() {
    if (private_key != nullptr) ssh_key_free(private_key);
    if (host_key != nullptr) ssh_key_free(host_key);
  }
};

// One queued call, shared by the waiting caller, the worker and possibly a reaper watch. mu guards
// done, abandoned and result. cleanup undoes a run that succeeded after its caller had left, such
// as an open whose handle nobody will take.
struct SFTP::Job {
  std::function<Status(Conn&)> run;
  std::function<void(Conn&)> cleanup;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  Status result;
};

// One SSH connection and its SFTP session, used only by its worker thread.
struct SFTP::Conn {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  // Two descriptors for one socket: fd is kept here for shutdown(), and ssh_fd is the duplicate
  // given to libssh. A shutdown on either affects the socket itself, which is how kill() can break
  // a call blocked inside libssh.
  int fd = -1;
  int ssh_fd = -1;
  bool fsync_supported = false;
  // Set once the connection must not be handed out again. It is atomic because getClient() reads
  // it without taking this object's mu.
  std::atomic<bool> broken{false};

  // Guards queue, closing and fd. Code that also needs SFTP::mu_ takes mu_ first, as retire() and
  // local_port() do; the reverse order could deadlock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;
  bool closing = false;
  std::atomic<bool> finished{false};
  std::thread worker;

  // The order matters: kill() makes a blocked call return, the join waits for the worker to leave
  // the session, and only then is it freed. A connection whose dial failed has no worker yet, so
  // the join is skipped.
  ~Conn() {
    kill();
    if (worker.joinable()) worker.join();
    free_session();
  }

  // Remote files open on this session; whatever a broken call left open is
  // released with the session. Touched only by the worker (or after it).
  std::set<sftp_file> files;

  sftp_file open_file(const std::string& path, int flags, mode_t mode) {
    sftp_file f = sftp_open(sftp, path.c_str(), flags, mode);
    if (f != nullptr) files.insert(f);
    return f;
  }
  int close_file(sftp_file f) {
    files.erase(f);
    return sftp_close(f);
  }

  // May run twice, at the end of loop() and again in the destructor; the cleared set and nulled
  // pointers make the second run do nothing. Remote files are closed first because their handles
  // need the SFTP session, which in turn needs the SSH session.
  void free_session() {
    for (sftp_file f : files) sftp_close(f);
    files.clear();
    if (sftp != nullptr) sftp_free(sftp);
    sftp = nullptr;
    if (ssh != nullptr) {
      ssh_disconnect(ssh);
      ssh_free(ssh);
    }
    ssh = nullptr;
    // kill() tests and shuts fd under the same lock. Without it, a shutdown could hit a descriptor
    // number that was closed here and already reused elsewhere.
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Breaks any call in progress and lets the worker end after it.
  void kill() {
    std::lock_guard<std::mutex> lock(mu);
    if (!closing && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    closing = true;
    broken = true;
    cv.notify_all();
  }

  // Refuses work once closing is set. The test shares its lock with loop(), so each accepted job
  // is either run or failed by the final drain, and no caller waits on a forgotten one.
  bool submit(std::shared_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(mu);
    if (closing) return false;
    queue.push_back(std::move(job));
    cv.notify_all();
    return true;
  }

  void start() {
    worker = std::thread([this] { loop(); });
  }

  // Runs jobs one at a time in queue order. Write() relies on this: its cleanup job cannot
  // overtake an abandoned write that still uses the same file handle.
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return closing || !queue.empty(); });
        if (closing) break;
        job = std::move(queue.front());
        queue.pop_front();
      }
      bool skip = false;
      {
        std::lock_guard<std::mutex> lock(job->mu);
        // The caller may have left while the job was still queued. Such a job is not started, so
        // it has no effects that cleanup would need to undo.
        skip = job->abandoned;
      }
      Status st = skip ? Status(Error(base::ErrCanceled)) : job->run(*this);
      {
        std::lock_guard<std::mutex> lock(job->mu);
        // This test and setting done share one critical section with guarded()'s choice to
        // abandon. Either the caller sees done and takes over the result, or the worker sees
        // abandoned and undoes it, so an opened file always has one side responsible for it.
        if (!skip && job->abandoned && st.ok() && job->cleanup) job->cleanup(*this);
        job->done = true;
        job->result = st;
        job->cv.notify_all();
      }
      if (!st.ok() && is(st.error(), ErrSFTPTransport)) broken = true;
    }
    // Fail what still waits, then let the session go with this thread.
    std::deque<std::shared_ptr<Job>> left;
    {
      std::lock_guard<std::mutex> lock(mu);
      left.swap(queue);
    }
    for (auto& job : left) {
      std::lock_guard<std::mutex> lock(job->mu);
      job->done = true;
      job->result = errorf("%w: connection closed", Error(ErrSFTPTransport));
      job->cv.notify_all();
    }
    free_session();
    // Set last, so retire() knows that a join will not wait for session teardown.
    finished = true;
  }

  // The error of the last failed call, classified.
  Error error(std::string_view op, std::string_view path) const {
    // The connection state is checked before the SFTP status, since a status left by an earlier
    // reply says nothing about a lost link. The ErrSFTPTransport class matters to callers: it
    // makes guarded() drop the connection and lets Write() retry its create step.
    if (closing || ssh == nullptr || ssh_is_connected(ssh) == 0 || ssh_get_error_code(ssh) == SSH_FATAL) {
      const char* why = ssh != nullptr ? ssh_get_error(ssh) : "closed";
      return Error(strf("%s %s: %s", op, path, why != nullptr && *why ? why : "connection lost"), ErrSFTPTransport);
    }
    const int code = sftp != nullptr ? sftp_get_error(sftp) : -1;
    switch (code) {
      case SSH_FX_NO_SUCH_FILE:
      case SSH_FX_NO_SUCH_PATH:
        // Wrapped in ErrNotExist so that Exists() can answer false and a listing of a missing root
        // can end without an error.
        return Error(strf("%s %s: file does not exist", op, path), ErrNotExist);
      case SSH_FX_PERMISSION_DENIED:
        return Error(strf("%s %s: permission denied", op, path));
      case SSH_FX_NO_CONNECTION:
      case SSH_FX_CONNECTION_LOST:
        return Error(strf("%s %s: connection lost (SFTP status %d)", op, path, code), ErrSFTPTransport);
      case SSH_FX_FILE_ALREADY_EXISTS:
        return Error(strf("%s %s: file already exists", op, path));
      default:
        return Error(strf("%s %s: %s (SFTP status %d)", op, path, ssh_get_error(ssh), code));
    }
  }
};

SFTP::SFTP(std::unique_ptr<Settings> settings, SFTPOptions options) : settings_(std::move(settings)), opt_(options) {
  reaper_ = std::jthread([this](std::stop_token st) { reaper_loop(st); });
}

// The reaper stops first because it calls markDead(), which changes current_ and retired_. Each
// connection is then killed before the list is cleared, so blocked workers wind down side by side
// instead of one after another.
SFTP::~SFTP() {
  reaper_.request_stop();
  watch_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_) all.push_back(std::move(current_));
    for (auto& c : retired_) all.push_back(std::move(c));
    retired_.clear();
  }
  watches_.clear();
  for (auto& c : all) c->kill();
  all.clear();  // joins the workers
}

void SFTP::retire(std::shared_ptr<Conn> conn) {
  // Called with mu_ held. Workers that have ended are joined here (cheap);
  // a worker stuck in a broken call ends when its socket is shut.
  conn->kill();
  retired_.push_back(std::move(conn));
  std::vector<std::shared_ptr<Conn>> keep;
  for (auto& c : retired_) {
    // A retired connection stays listed while its worker runs or while a caller, reader or watch
    // still holds it. Keeping it here avoids a blocking join under mu_; later calls to retire()
    // look at it again.
    if (!c->finished || c.use_count() > 1) {
      keep.push_back(std::move(c));
    } else if (c->worker.joinable()) {
      c->worker.join();
    }
  }
  retired_.swap(keep);
}

// Builds a complete connection without touching current_ and without holding mu_. An early return
// drops conn, whose destructor releases whatever was set up by then.
Result<std::shared_ptr<SFTP::Conn>> SFTP::dial(const Context& parent) {
  auto [ctx, cancel] = parent.with_timeout(opt_.connect_timeout);
  struct CancelOnExit {
    Canceler c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};
  const Settings& s = *settings_;

  // TCP, bounded by the context.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s.port);
  if (int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errorf("SSH dial: %w", Error(strf("lookup %s: %s", s.host, gai_strerror(rc))));
  }
  int fd = -1;
  Error last("no address");
  // Tries the resolved addresses in order until one connects. Only the error of the last failed
  // attempt is reported.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    // Non-blocking, so that connect() returns at once and the wait below can watch the context.
    int f = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (f < 0) {
      last = Error(strf("socket: %s", std::strerror(errno)));
      continue;
    }
    if (::connect(f, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error(strf("dial tcp %s: %s", addr_, std::strerror(errno)));
      ::close(f);
      continue;
    }
    pollfd p{f, POLLOUT, 0};
    int pr = 0;
    for (;;) {
      if (ctx.done()) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.remaining()).count();
      // Waits in slices of 1 to 200 ms: with 1500 ms left it polls for 200 ms and then checks the
      // context again. Rounding up and the lower bound of 1 keep a remainder below a millisecond
      // from becoming a busy loop.
      pr = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 200)));
      if (pr != 0 && !(pr < 0 && errno == EINTR)) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // poll() also reports a socket as writable when its connect failed, so SO_ERROR decides. A pr
    // of 0 or less means the context ended or poll() itself failed.
    if (pr <= 0 || ::getsockopt(f, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      last = ctx.done() ? ctx.err().error() : Error(strf("dial tcp %s: %s", addr_, std::strerror(soerr)));
      ::close(f);
      continue;
    }
    ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
    fd = f;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return errorf("SSH dial: %w", last);

  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  conn->ssh = ssh_new();
  if (conn->ssh == nullptr) return errorf("SSH handshake: %w", Error("cannot create an SSH session"));
  ssh_session ssh = conn->ssh;
  const int no = 0;
  // libssh takes whole seconds here, so the remaining time is rounded up and is at least 1: 9.2 s
  // becomes 10.
  long timeout = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(ctx.remaining()).count()));
  ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh owns (and closes) its own descriptor; ours stays for shutdown().
  conn->ssh_fd = ::fcntl(conn->fd, F_DUPFD_CLOEXEC, 0);
  ssh_options_set(ssh, SSH_OPTIONS_FD, &conn->ssh_fd);
  ssh_options_set(ssh, SSH_OPTIONS_HOST, s.host.c_str());
  ssh_options_set(ssh, SSH_OPTIONS_PORT, &s.port);
  ssh_options_set(ssh, SSH_OPTIONS_USER, s.user.c_str());
  // The known-hosts files play no part: the server key is compared directly with the configured
  // one after the handshake.
  ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_options_set(ssh, SSH_OPTIONS_HOSTKEYS, s.host_key_algorithms.c_str()) != SSH_OK) {
    return errorf("SSH handshake: %w", Error(strf("host key algorithm %s not supported", s.host_key_algorithms)));
  }
  // A cancel or the deadline breaks the handshake through the socket.
  const int sock = conn->fd;
  // Declared after cancel_on_exit, so it is destroyed before the canceler runs on return. A
  // callback still registered at that point would shut the socket of a connection that has just
  // succeeded.
  auto reg = ctx.on_cancel([sock] { ::shutdown(sock, SHUT_RDWR); });
  if (ssh_connect(ssh) != SSH_OK) {
    Error e = ctx.done() ? ctx.err().error() : Error(ssh_get_error(ssh));
    return errorf("SSH handshake: %w", e);
  }
  ssh_key srv = nullptr;
  if (ssh_get_server_publickey(ssh, &srv) != SSH_OK) return errorf("SSH handshake: %w", Error("no host key"));
  // Must stay ahead of authentication, so that the password is not sent to a server that holds a
  // different key.
  const bool same = ssh_key_cmp(srv, s.host_key, SSH_KEY_CMP_PUBLIC) == 0;
  ssh_key_free(srv);
  if (!same) return errorf("SSH handshake: %w", Error("ssh: host key mismatch"));

  bool authed = false;
  // The private key is tried first; the password is a fallback, used when there is no key or the
  // server did not accept it.
  if (s.private_key != nullptr && ssh_userauth_publickey(ssh, nullptr, s.private_key) == SSH_AUTH_SUCCESS) {
    authed = true;
  }
  if (!authed && !s.password.empty() && ssh_userauth_password(ssh, nullptr, s.password.c_str()) == SSH_AUTH_SUCCESS) {
    authed = true;
  }
  if (!authed) {
    Error e = ctx.done() ? ctx.err().error() : Error("ssh: unable to authenticate");
    return errorf("SSH handshake: %w", e);
  }
  conn->sftp = sftp_new(ssh);
  if (conn->sftp == nullptr || sftp_init(conn->sftp) != SSH_OK) {
    Error e = ctx.done() ? ctx.err().error() : Error(ssh_get_error(ssh));
    return errorf("SFTP client: %w", e);
  }
  conn->fsync_supported = sftp_extension_supported(conn->sftp, "fsync@openssh.com", "1") != 0;
  // The base directory, with its parents; failures show up later.
  {
    std::string p;
    // Starts at 1 to skip the leading slash and makes each level in turn: "/backups/db" creates
    // "/backups" at i = 8 and the full path at i = 11. Results are ignored because the directories
    // usually exist already.
    for (size_t i = 1; i <= base_.size(); ++i) {
      if (i == base_.size() || base_[i] == '/') {
        p = base_.substr(0, i);
        sftp_mkdir(conn->sftp, p.c_str(), 0750);
      }
    }
  }
  // From now on stalls are the watcher's business, not libssh's timer.
  long long_timeout = 24 * 3600;
  ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &long_timeout);
  // Started last: until here this thread uses the session, and from here on only the worker does.
  conn->start();
  dials_.fetch_add(1);
  return conn;
}

Result<std::shared_ptr<SFTP::Conn>> SFTP::connect(const Context& ctx) {
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, dial(ctx));
  std::lock_guard<std::mutex> lock(mu_);
  // The new connection is dialed before the old one is retired, so a failed dial leaves current_
  // as it was.
  if (current_) retire(std::move(current_));
  current_ = conn;
  return conn;
}

Result<std::shared_ptr<SFTP::Conn>> SFTP::getClient(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (current_ && !current_->broken) return current_;
  // One dial at a time; the others wait for it (or for their context).
  while (dialing_) {
    if (ctx.done()) return ctx.err().error();
    dial_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (current_ && !current_->broken) return current_;
  if (ctx.done()) return ctx.err().error();
  dialing_ = true;
  lock.unlock();
  auto conn = connect(ctx);
  lock.lock();
  dialing_ = false;
  dial_cv_.notify_all();
  if (!conn.ok()) return errorf("sftp reconnect: %w", conn.error());
  return conn;
}

void SFTP::markDead(const std::shared_ptr<Conn>& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conn->broken = true;
  // A late report about an old connection must not take down its replacement, so current_ is
  // retired only if it is the one named.
  if (current_ == conn) {
    retire(std::move(current_));
    current_.reset();
  }
}

// The local TCP port of the current connection, or 0 when there is none or it cannot be read.
int SFTP::local_port() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!current_) return 0;
  std::lock_guard<std::mutex> cl(current_->mu);
  if (current_->fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(current_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Status SFTP::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) {
    retire(std::move(current_));
    current_.reset();
  }
  return Status();
}

// Runs call on the connection's worker and returns its status, or the context's error if that ends
// first. In the second case call may still be running or may start later, so it must not refer to
// the caller's stack. cleanup is needed only where a late success would leave something behind.
Status SFTP::guarded(const Context& ctx, const std::shared_ptr<Conn>& conn, std::function<Status(Conn&)> call,
                     std::function<void(Conn&)> cleanup) {
  PLM_TRY(ctx.err());
  auto job = std::make_shared<Job>();
  job->run = std::move(call);
  job->cleanup = std::move(cleanup);
  if (!conn->submit(job)) {
    markDead(conn);
    return errorf("%w: connection closed", Error(ErrSFTPTransport));
  }
  {
    // Registered before the job lock is taken, because the callback locks the same mutex. It wakes
    // the wait below at once on a cancel; the 500 ms cap there is a second way to notice it.
    auto reg = ctx.on_cancel([job] {
      std::lock_guard<std::mutex> lock(job->mu);
      job->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(job->mu);
    while (!job->done && !ctx.done()) {
      const Duration left = std::min<Duration>(ctx.remaining(), base::milliseconds(500));
      job->cv.wait_for(lock, std::max<Duration>(left, base::milliseconds(1)));
    }
    if (job->done) {
      Status st = job->result;
      // Released before markDead(), which takes mu_ and may join finished workers.
      lock.unlock();
      if (!st.ok() && is(st.error(), ErrSFTPTransport)) markDead(conn);
      return st;
    }
    job->abandoned = true;
  }
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    // The caller is leaving, but its job may be blocking the worker for everyone. From now on it
    // has stall_grace to finish before the reaper closes the connection.
    watches_.push_back(Watch{conn, job, std::chrono::steady_clock::now() + opt_.stall_grace});
  }
  watch_cv_.notify_all();
  return ctx.err();
}

void SFTP::reaper_loop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(watch_mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Conn>> stalled;
    auto next = now + std::chrono::seconds(3600);
    std::vector<Watch> keep;
    for (Watch& w : watches_) {
      bool done = false;
      {
        std::lock_guard<std::mutex> jl(w.job->mu);
        done = w.job->done;
      }
      // The call finished within its grace period, so the watch is dropped and the connection
      // stays in use.
      if (done) continue;
      if (w.deadline <= now) {
        stalled.push_back(w.conn);
        continue;
      }
      next = std::min(next, w.deadline);
      keep.push_back(std::move(w));
    }
    watches_.swap(keep);
    if (!stalled.empty()) {
      // watch_mu_ is released while connections are closed, so callers in guarded() can add
      // watches meanwhile. The loop then starts over with a fresh time.
      lock.unlock();
      for (auto& c : stalled) {
        log::printf("sftp: a call stalled past the grace period of %s; closing its connection",
                    base::duration_string(opt_.stall_grace));
        markDead(c);
      }
      lock.lock();
      continue;
    }
    // Wake at the next deadline, or often enough to drop finished calls.
    const auto until = std::min(next, now + std::chrono::milliseconds(100));
    // The predicate is constant false, so a notify does not end this wait; only the time limit or
    // a stop request does. A new watch is thus picked up within about 100 ms.
    watch_cv_.wait_until(lock, stop, until, [] { return false; });
  }
}

Result<std::string> SFTP::remote_path(std::string_view key) const {
  if (key.empty()) return errorf("%w: empty key", Error(ErrInvalidKey));
  if (key.front() == '/') return errorf("%w: %q is absolute", Error(ErrInvalidKey), key);
  size_t i = 0;
  // Checks whole segments, so "a..b" passes while "a/../b" is refused even though it would stay
  // inside the base. The bound includes key.size() so that an empty last segment ends the loop
  // normally; for "db/.." the second round starts at 3 and finds "..".
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (key.substr(i, j - i) == "..") return errorf("%w: %q leaves the base path", Error(ErrInvalidKey), key);
    i = j + 1;
  }
  const std::string p = clean_path(base_ + "/" + std::string(key));
  // Keys such as "." reduce to the base directory itself, which must not be written or deleted as
  // a file.
  if (p == clean_path(base_)) return errorf("%w: %q names no file", Error(ErrInvalidKey), key);
  return p;
}

// Uploads to a temporary name and renames it at the end, so a partial upload does not appear under
// the final key. Returns the number of bytes taken from source and written.
Result<int64_t> SFTP::Write(const Context& ctx, std::string_view key, platform::io::Reader& source) {
  PLM_ASSIGN_OR_RETURN(const std::string path, remote_path(key));
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, getClient(ctx));
  const std::string dir = parent_of(path);
  PLM_ASSIGN_OR_RETURN(const std::string suffix, platform::crypto::random_hex(8));
  // In the same directory as the target, so the rename need not cross file systems. The random
  // suffix keeps parallel writers of one key apart.
  const std::string tmp = path + ".tmp-" + suffix;
  // The handle slot is shared by the jobs. The worker fills and clears it, so it stays valid for a
  // job that outlives this call.
  auto file = std::make_shared<sftp_file>(nullptr);

  auto attempt = [&](const std::shared_ptr<Conn>& c) -> Status {
    (void)guarded(ctx, c, [dir](Conn& cn) {
      std::string p;
      for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
          p = dir.substr(0, i);
          // A failed mkdir mostly means that the directory exists, so it counts only on a broken
          // connection. Other causes show up when the file is opened.
          if (sftp_mkdir(cn.sftp, p.c_str(), 0750) != SSH_OK && cn.broken) return Status(cn.error("mkdir", p));
        }
      }
      return Status();
    });
    return guarded(
        ctx, c,
        [tmp, file](Conn& cn) -> Status {
          sftp_file f = cn.open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0640);
          if (f == nullptr) return cn.error("open", tmp);
          *file = f;
          return Status();
        },
        [file, tmp](Conn& cn) {
          // Opened after the caller gave up: close and remove it.
          if (*file != nullptr) cn.close_file(*file);
          *file = nullptr;
          sftp_unlink(cn.sftp, tmp.c_str());
        });
  };
  Status st = attempt(conn);
  // One retry, and only for the create step: nothing has been read from source yet, whereas later
  // bytes could not be read again. O_TRUNC lets the retry reuse a temporary file that the first
  // attempt may have left.
  if (!st.ok() && is(st.error(), ErrSFTPTransport)) {
    auto again = getClient(ctx);
    if (again.ok()) {
      conn = *again;
      st = attempt(conn);
    } else {
      st = again.error();
    }
  }
  if (!st.ok()) return errorf("SFTP create: %w", st.error());

  // From here the temporary file exists; it is closed and, unless renamed,
  // removed on every way out.
  int64_t written = 0;
  bool renamed = false;
  auto close_and_clean = [&](bool remove) {
    // Bounded on its own: the caller's context may be what ended the write.
    auto [cctx, cancel] = Context::background().with_timeout(opt_.stall_grace);
    Status st = guarded(cctx, conn, [file, tmp, remove](Conn& cn) -> Status {
      // The handle may already be closed by the final step, which clears the slot; then only the
      // removal is left to do.
      if (*file != nullptr) cn.close_file(*file);
      *file = nullptr;
      if (remove && sftp_unlink(cn.sftp, tmp.c_str()) != SSH_OK) return cn.error("remove", tmp);
      return Status();
    });
    if (remove && !st.ok() && is(st.error(), ErrSFTPTransport)) {
      // The connection broke under the write: remove the partial file
      // over a new one.
      if (auto fresh = getClient(cctx); fresh.ok()) {
        (void)guarded(cctx, *fresh, [tmp](Conn& cn) {
          sftp_unlink(cn.sftp, tmp.c_str());
          return Status();
        });
      }
    }
    cancel();
  };
  auto fail = [&](const char* fmt, const Error& e) -> Result<int64_t> {
    // Comes before the cleanup, so that its first job is refused at once by the closed connection
    // and the removal goes over a new one.
    if (is(e, ErrSFTPTransport)) markDead(conn);
    if (!renamed) close_and_clean(true);
    // The error carries the bytes of the blocks completed so far; a block that failed midway is
    // not counted.
    return with_bytes_written(errorf(fmt, e), written);
  };

  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = source.read(buf.data(), buf.size());
    if (!n.ok()) return fail("SFTP write: %w", n.error());
    if (*n == 0) break;
    // Copied out of buf because an abandoned job may still be sending the block after buf is gone.
    auto chunk = std::make_shared<std::string>(buf.data(), *n);
    Status ws = guarded(ctx, conn, [file, chunk, tmp](Conn& cn) -> Status {
      size_t off = 0;
      while (off < chunk->size()) {
        // The server may accept less than asked, so off advances by the actual count. A full 256
        // KiB block takes at least 8 writes of 32 KiB. Zero counts as an error, since it would
        // otherwise repeat forever.
        const ssize_t k = sftp_write(*file, chunk->data() + off, std::min(kChunk, chunk->size() - off));
        if (k <= 0) return cn.error("write", tmp);
        off += static_cast<size_t>(k);
      }
      return Status();
    });
    if (!ws.ok()) return fail("SFTP write: %w", ws.error());
    const size_t len = chunk->size();
    written += static_cast<int64_t>(len);
  }
  Status fin = guarded(ctx, conn, [file, tmp, path](Conn& cn) -> Status {
    // Synced while the handle is still open, then closed, then renamed, so a sync or close error
    // is seen before the key changes.
    if (cn.fsync_supported && sftp_fsync(*file) != 0) return cn.error("fsync", tmp);
    const int rc = cn.close_file(*file);
    *file = nullptr;
    if (rc != SSH_OK) return cn.error("close", tmp);
    if (sftp_rename(cn.sftp, tmp.c_str(), path.c_str()) != SSH_OK) {
      // Servers without an overwriting rename refuse an existing target.
      sftp_attributes a = sftp_stat(cn.sftp, path.c_str());
      // No target exists, so the rename failed for another reason and deleting would not help.
      if (a == nullptr) return cn.error("rename", path);
      sftp_attributes_free(a);
      if (sftp_unlink(cn.sftp, path.c_str()) != SSH_OK) return cn.error("rename", path);
      if (sftp_rename(cn.sftp, tmp.c_str(), path.c_str()) != SSH_OK) return cn.error("rename", path);
    }
    return Status();
  });
  if (!fin.ok()) return fail("SFTP write: %w", fin.error());
  renamed = true;
  return written;
}

Status SFTP::Delete(const Context& ctx, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const std::string path, remote_path(key));
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, getClient(ctx));
  return guarded(ctx, conn, [path](Conn& cn) -> Status {
    if (sftp_unlink(cn.sftp, path.c_str()) == SSH_OK) return Status();
    // Saved before rmdir is tried, since that call replaces the session's last status. If both
    // fail, the caller gets the reason the file could not be removed.
    Error first = cn.error("remove", path);
    if (is(first, ErrNotExist) || is(first, ErrSFTPTransport)) return first;
    // The key may name a directory, which unlink refuses; rmdir removes it only if it is empty.
    if (sftp_rmdir(cn.sftp, path.c_str()) == SSH_OK) return Status();
    return first;
  });
}

namespace {
struct Stat {
  int64_t size = 0;
  TimePoint mtime{};
  bool dir = false;
};
}  // namespace

static Status stat_remote(SFTP::Conn& cn, const std::string& path, Stat* out) {
  sftp_attributes a = sftp_stat(cn.sftp, path.c_str());
  if (a == nullptr) return cn.error("stat", path);
  out->size = static_cast<int64_t>(a->size);
  // Falls back to the 32-bit time when the 64-bit field is zero.
  out->mtime = TimePoint(std::chrono::seconds(a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : a->mtime));
  out->dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(a);
  return Status();
}

Result<TimePoint> SFTP::ModTime(const Context& ctx, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const std::string path, remote_path(key));
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, getClient(ctx));
  // Shared with the job, so a reply that arrives after the caller has left is written to memory
  // that still exists.
  auto st = std::make_shared<Stat>();
  PLM_TRY(guarded(ctx, conn, [path, st](Conn& cn) { return stat_remote(cn, path, st.get()); }));
  return st->mtime;
}

Result<int64_t> SFTP::Size(const Context& ctx, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const std::string path, remote_path(key));
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, getClient(ctx));
  auto st = std::make_shared<Stat>();
  PLM_TRY(guarded(ctx, conn, [path, st](Conn& cn) { return stat_remote(cn, path, st.get()); }));
  return st->size;
}

// True for directories too, since it rests on a plain stat. Errors other than a missing file are
// passed on instead of being reported as false.
Result<bool> SFTP::Exists(const Context& ctx, std::string_view key) {
  auto sz = Size(ctx, key);
  if (sz.ok()) return true;
  if (IsNotExist(sz.error())) return false;
  return sz.error();
}

// The prefix names one file or directory, not the start of a string: "db" covers "db/x" but not
// "db-old". Directories are walked to the bottom and only non-directories reach fn. An error from
// fn stops the walk and is returned.
Status SFTP::ListObjectsWithPrefix(const Context& ctx, std::string_view prefix,
                                   const std::function<Status(std::string_view key)>& fn) {
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, getClient(ctx));
  const std::string clean = clean_path(prefix);
  // Stricter than needed for parents: a first segment such as "..old" is refused as well.
  if (clean == "." || clean.rfind("..", 0) == 0 || clean.front() == '/') {
    return errorf("invalid list prefix %q", prefix);
  }
  const std::string base = clean_path(base_);
  const std::string root = clean_path(base_ + "/" + clean);
  auto rs = std::make_shared<Stat>();
  Status st = guarded(ctx, conn, [root, rs](Conn& cn) { return stat_remote(cn, root, rs.get()); });
  if (!st.ok()) {
    if (IsNotExist(st.error())) return Status();
    return st.error();
  }
  auto report = [&](const std::string& p) -> Status {
    // With base "/backups", front is "/backups/" and "/backups/db/x" is reported as the key
    // "db/x". A base of "/" is used as it is, because adding a slash would match nothing.
    const std::string front = base == "/" ? base : base + "/";
    if (p.compare(0, front.size(), front) != 0 || p.size() == front.size()) {
      return errorf("SFTP list: path %q outside base %q", p, base_);
    }
    return fn(std::string_view(p).substr(front.size()));
  };
  if (!rs->dir) return report(root);
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    PLM_TRY(ctx.err());
    const std::string dir = todo.back();
    todo.pop_back();
    struct Entry {
      std::string name;
      bool dir;
    };
    // A directory is read completely in one job and reported afterwards on the caller's thread. fn
    // can therefore take its time, or use this backend itself, without blocking the worker.
    auto entries = std::make_shared<std::vector<Entry>>();
    PLM_TRY(guarded(ctx, conn, [dir, entries](Conn& cn) -> Status {
      sftp_dir d = sftp_opendir(cn.sftp, dir.c_str());
      if (d == nullptr) return cn.error("opendir", dir);
      while (sftp_attributes a = sftp_readdir(cn.sftp, d)) {
        std::string n = a->name != nullptr ? a->name : "";
        const bool is_dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        sftp_attributes_free(a);
        if (n.empty() || n == "." || n == "..") continue;
        entries->push_back({std::move(n), is_dir});
      }
      // sftp_readdir() returns null both at the end and on failure. Without this check a broken
      // listing would pass for a complete one.
      const bool eof = sftp_dir_eof(d) != 0;
      sftp_closedir(d);
      if (!eof) return cn.error("readdir", dir);
      return Status();
    }));
    // Depth first, in the order the server listed the entries.
    std::vector<std::string> subdirs;
    for (const Entry& e : *entries) {
      PLM_TRY(ctx.err());
      const std::string p = dir + "/" + e.name;
      if (e.dir) {
        subdirs.push_back(p);
      } else {
        PLM_TRY(report(p));
      }
    }
    // Pushed in reverse because the stack is popped from the back: for subdirectories a and b it
    // pushes b, then a, and visits a first.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) todo.push_back(*it);
  }
  return Status();
}

namespace {

// Streams one open remote file, with each read run as a job through guarded(). The context given
// to SFTP::Read() governs the whole stream, so ending it makes later reads fail.
class RemoteReader final : public platform::io::Reader {
 public:
  RemoteReader(
      Context ctx, std::shared_ptr<SFTP::Conn> conn, std::shared_ptr<sftp_file> file, std::string path,
      std::function<Status(const Context&, const std::shared_ptr<SFTP::Conn>&, std::function<Status(SFTP::Conn&)>)>
          call)
      : ctx_(std::move(ctx)),
        conn_(std::move(conn)),
        file_(std::move(file)),
        path_(std::move(path)),
        call_(std::move(call)) {}
  ~RemoteReader() override {
    // Uses its own 5 s limit because ctx_ may already have ended. If the connection is closed, the
    // job is refused and the handle is released with the session.
    auto f = file_;
    auto [c, cancel] = Context::background().with_timeout(base::seconds(5));
    (void)call_(c, conn_, [f](SFTP::Conn& cn) {
      if (*f != nullptr) cn.close_file(*f);
      *f = nullptr;
      return Status();
    });
    cancel();
  }
  Result<size_t> read(char* buf, size_t n) override {
    auto got = std::make_shared<std::string>();
    // Returns at most 32 KiB however large buf is, so callers must loop. A result of 0 for a
    // non-empty request means the end of the file.
    const size_t want = std::min(n, kChunk);
    auto f = file_;
    const std::string path = path_;
    PLM_TRY(call_(ctx_, conn_, [f, got, want, path](SFTP::Conn& cn) -> Status {
      got->resize(want);
      const ssize_t k = sftp_read(*f, got->data(), want);
      if (k < 0) return cn.error("read", path);
      got->resize(static_cast<size_t>(k));
      return Status();
    }));
    // Data passes through got because an abandoned job could otherwise write into buf after the
    // caller had released it.
    std::memcpy(buf, got->data(), got->size());
    return got->size();
  }

 private:
  Context ctx_;
  std::shared_ptr<SFTP::Conn> conn_;
  std::shared_ptr<sftp_file> file_;
  std::string path_;
  std::function<Status(const Context&, const std::shared_ptr<SFTP::Conn>&, std::function<Status(SFTP::Conn&)>)> call_;
};

}  // namespace

Result<ReadStream> SFTP::Read(const Context& ctx, std::string_view key) {
  PLM_ASSIGN_OR_RETURN(const std::string path, remote_path(key));
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<Conn> conn, getClient(ctx));
  auto file = std::make_shared<sftp_file>(nullptr);
  PLM_TRY(guarded(
      ctx, conn,
      [path, file](Conn& cn) -> Status {
        sftp_file f = cn.open_file(path, O_RDONLY, 0);
        if (f == nullptr) return cn.error("open", path);
        *file = f;
        return Status();
      },
      [file](Conn& cn) {
        if (*file != nullptr) cn.close_file(*file);
        *file = nullptr;
      }));
  // Captures this, so the backend must outlive the streams it returns, including their
  // destructors.
  auto call = [this](const Context& c, const std::shared_ptr<Conn>& cn, std::function<Status(Conn&)> fn) {
    return guarded(c, cn, std::move(fn));
  };
  return ReadStream(std::make_unique<RemoteReader>(ctx, conn, file, path, call));
}

// Multipart uploads are refused as a whole: all four methods return ErrNotSupported without
// contacting the server.
Result<std::string> SFTP::InitMultipart(const Context&, std::string_view) {
  return errorf("%w: sftp multipart upload", Error(ErrNotSupported));
}
Result<std::string> SFTP::WritePart(const Context&, std::string_view, std::string_view, int, platform::io::Reader&,
                                    int64_t) {
  return errorf("%w: sftp multipart upload", Error(ErrNotSupported));
}
Result<int64_t> SFTP::CompleteMultipart(const Context&, std::string_view, std::string_view, const std::vector<Part>&) {
  return errorf("%w: sftp multipart upload", Error(ErrNotSupported));
}
Status SFTP::AbortMultipart(const Context&, std::string_view, std::string_view) {
  return errorf("%w: sftp multipart upload", Error(ErrNotSupported));
}

Result<std::unique_ptr<SFTP>> NewSFTP(const Config& cfg, SFTPOptions options) {
  ssh_init_once();
  if (cfg.SFTPHost.empty()) return Error("SFTP host is required");
  const int port = cfg.SFTPPort == 0 ? 22 : cfg.SFTPPort;
  if (cfg.SFTPUser.empty()) return Error("SFTP user is required");
  auto s = std::make_unique<SFTP::Settings>();
  s->host = cfg.SFTPHost;
  s->port = port;
  s->user = cfg.SFTPUser;
  if (!cfg.SFTPKeyFile.empty()) {
    std::ifstream in(cfg.SFTPKeyFile, std::ios::binary);
    if (!in) return errorf("read SSH key: %w", path_error("open", cfg.SFTPKeyFile, errno));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &s->private_key) != SSH_OK) {
      // The key text is overwritten on both the failure and the success path, so it does not
      // linger in this buffer.
      std::fill(pem.begin(), pem.end(), '\0');
      return errorf("parse SSH key: %w", Error("not an unencrypted private key"));
    }
    std::fill(pem.begin(), pem.end(), '\0');
  }
  s->password = cfg.SFTPPassword;
  if (s->private_key == nullptr && s->password.empty()) return Error("SFTP requires either password or key file");
  const std::string hk(platform::text::trim_ascii_space(cfg.SFTPHostKey));
  if (hk.empty()) return Error("SFTP host key is required (sftp_host_key): the server cannot be verified without it");
  {
    std::istringstream in(hk);
    // Takes the first two fields, the key type and its base64 text; a trailing comment is ignored.
    std::string type, b64;
    in >> type >> b64;
    const ssh_keytypes_e kt = ssh_key_type_from_name(type.c_str());
    if (kt == SSH_KEYTYPE_UNKNOWN || b64.empty()) {
      return errorf("parse SFTP_HOST_KEY: %w", Error(strf("unknown key type %q", type)));
    }
    if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &s->host_key) != SSH_OK) {
      return errorf("parse SFTP_HOST_KEY: %w", Error("malformed public key"));
    }
    // Restricts negotiation to the configured key's type, as a server with several host keys might
    // otherwise present another and fail the comparison. An RSA key can sign under three algorithm
    // names, so all of them are offered.
    s->host_key_algorithms = kt == SSH_KEYTYPE_RSA ? "rsa-sha2-512,rsa-sha2-256,ssh-rsa" : type;
  }
  std::unique_ptr<SFTP> b(new SFTP(std::move(s), options));
  // A host containing a colon is an IPv6 address and gets brackets: "::1" with port 22 becomes
  // "[::1]:22". dial() uses this text in its error messages.
  b->addr_ = cfg.SFTPHost.find(':') != std::string::npos ? "[" + cfg.SFTPHost + "]:" + std::to_string(port)
                                                         : cfg.SFTPHost + ":" + std::to_string(port);
  b->base_ = cfg.SFTPBasePath.empty() ? "/backups" : cfg.SFTPBasePath;
  auto [ctx, cancel] = Context::background().with_timeout(options.connect_timeout);
  // Connects right away so that a wrong host, key or password fails here and not at the first
  // transfer. addr_ and base_ must be set before this, as dial() reads both.
  auto c = b->connect(ctx);
  cancel();
  if (!c.ok()) return c.error();
  return b;
}

}  // namespace pellomar::agent::storage
