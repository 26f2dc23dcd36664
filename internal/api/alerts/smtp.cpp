/*
 * Sends a plain-text mail over SMTP, with TLS from the first byte, through STARTTLS or not at all.
 * The send function checks the addresses, builds the message, dials, and then drives a client
 * object through handshake, greeting, login, sender, recipients and data in that order. Every
 * exchange goes through one pair of read and write routines that use TLS once a session exists and
 * the bare socket before that. The socket does not block; waiting happens in a poll loop that
 * watches the context's deadline. Errors carry the name of the stage that failed.
 */
#include "internal/api/alerts/smtp.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/api/alerts/delivery.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

namespace text = platform::text;

// The longest single poll, so a cancelled context is noticed within about this time even when the
// server stays silent.
constexpr Duration kPollSlice = base::milliseconds(200);
constexpr size_t kMaxReplyBytes = 64 * 1024;
// An encoded word is "=?UTF-8?B?" (10), the base64 text and "?=" (2), at
// most 75 characters: 63 characters of base64, whole groups of 4, carry
// 45 bytes.
constexpr size_t kEncodedWordBytes = 45;

// The explicit length 3 is needed: built from the literal alone, the view would end at the NUL and
// not search for it.
bool hasControl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Compares the text exactly and resolves nothing; other spellings of a loopback address do not
// match.
bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Reports the oldest queued error and then empties the queue. A leftover entry would mislead the
// next SSL_get_error, which looks at the same per-thread queue.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Day and month names come from fixed tables because strftime would translate them with the
// process locale, and mail headers need the English ones. The time is UTC, which is why the offset
// is constant: "Sun, 01 Mar 2026 07:05:09 +0000".
std::string rfc5322Date(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return strf("%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
              tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// Owns the OpenSSL objects, also when a handshake fails half way and only some were created. It
// does not close the socket: SSL_set_fd leaves the descriptor with its owner.
struct smtpClient::tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

// Takes ownership of fd, which the destructor closes.
smtpClient::smtpClient(int fd, std::string host, const Context& ctx) : fd_(fd), host_(std::move(host)), ctx_(ctx) {
  // Every wait is a poll bounded by the deadline, so the socket never blocks.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

smtpClient::~smtpClient() {
  // The TLS session refers to the descriptor, so it goes before the descriptor is closed.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool smtpClient::encrypted() const { return tls_ != nullptr; }

// Returns OK as soon as poll reports anything, including a hang-up or socket error; the caller
// then repeats its read or write and gets the real error from that. A passed deadline becomes "i/o
// timeout", while a cancellation keeps the context's own error.
Status smtpClient::wait(bool forWrite) {
  for (;;) {
    if (ctx_.done()) {
      if (is(ctx_.err().error(), base::ErrDeadlineExceeded)) return errorf("i/o timeout");
      return ctx_.err();
    }
    const Duration slice = std::min(ctx_.remaining(), kPollSlice);
    pollfd p{.fd = fd_, .events = static_cast<short>(forWrite ? POLLOUT : POLLIN), .revents = 0};
    // The cast rounds down, so the extra millisecond keeps a remainder of, say, 0.4 ms from
    // becoming a poll of 0 that would spin until the deadline.
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return Status();
    // A timeout of the slice and an interrupted poll both fall through to the context check at the
    // top of the loop.
    if (n < 0 && errno != EINTR) return errorf("poll: %s", std::strerror(errno));
  }
}

// Works on a local session and stores it only after success, so after a failure encrypted() stays
// false and nothing is written through a half-built session.
Status smtpClient::handshake() {
  auto t = std::make_unique<tls>();
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (t->ctx == nullptr) return errorf("%s", opensslError());
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
  // Makes the handshake itself fail on a certificate that does not verify, instead of leaving the
  // result to be checked later.
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(t->ctx) != 1) return errorf("%s", opensslError());
  t->ssl = SSL_new(t->ctx);
  if (t->ssl == nullptr || SSL_set_fd(t->ssl, fd_) != 1) return errorf("%s", opensslError());
  X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
  // Succeeds only when the host is an IP address, which is then matched against the certificate's
  // address entries. SNI carries names only, so none is sent in that case.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) != 1) {
    // Not an address: a name, checked against the certificate and sent as SNI.
    if (SSL_set1_host(t->ssl, host_.c_str()) != 1 || SSL_set_tlsext_host_name(t->ssl, host_.c_str()) != 1) {
      return errorf("%s", opensslError());
    }
  }
  for (;;) {
    const int r = SSL_connect(t->ssl);
    if (r == 1) break;
    const int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // TLS may need to read while connecting or writing and to write while reading, so the
      // direction to wait for comes from OpenSSL, not from the operation. The same holds in the
      // loops below.
      PLM_TRY(wait(e == SSL_ERROR_WANT_WRITE));
      continue;
    }
    // Asked before the general error, because it says why the certificate was refused.
    const long verify = SSL_get_verify_result(t->ssl);
    if (verify != X509_V_OK) return errorf("certificate: %s", X509_verify_cert_error_string(verify));
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return errorf("connection closed during handshake");
    return errorf("%s", opensslError());
  }
  tls_ = std::move(t);
  return Status();
}

// Returns OK only when all bytes were handed over. After a wait the TLS branch repeats the call
// with the same pointer and length, as OpenSSL requires for an unfinished write; data moves on
// only by what was really written.
Status smtpClient::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (tls_) {
      size_t wrote = 0;
      const int r = SSL_write_ex(tls_->ssl, data.data(), data.size(), &wrote);
      if (r == 1) {
        data.remove_prefix(wrote);
        continue;
      }
      const int e = SSL_get_error(tls_->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        PLM_TRY(wait(e == SSL_ERROR_WANT_WRITE));
        continue;
      }
      return errorf("write: %s", opensslError());
    }
    // MSG_NOSIGNAL makes a connection closed by the peer come back as EPIPE here instead of
    // raising SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PLM_TRY(wait(true));
      continue;
    }
    if (errno != EINTR) return errorf("write: %s", std::strerror(errno));
  }
  return Status();
}

// Gives at least one byte or an error, for n above 0. The end of the stream counts as an error,
// since a reply is still expected whenever this is called.
Result<size_t> smtpClient::readSome(char* buf, size_t n) {
  for (;;) {
    if (tls_) {
      size_t got = 0;
      const int r = SSL_read_ex(tls_->ssl, buf, n, &got);
      if (r == 1) return got;
      const int e = SSL_get_error(tls_->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        PLM_TRY(wait(e == SSL_ERROR_WANT_WRITE));
        continue;
      }
      // An orderly TLS close and a bare end of the connection are reported alike.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return errorf("connection closed by the server");
      }
      return errorf("read: %s", opensslError());
    }
    const ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return errorf("connection closed by the server");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PLM_TRY(wait(false));
      continue;
    }
    if (errno != EINTR) return errorf("read: %s", std::strerror(errno));
  }
}

// Reads one whole reply, which may span several lines: "250-mail" and "250 AUTH PLAIN" give code
// 250, the lines "mail" and "AUTH PLAIN", and the text "250-mail 250 AUTH PLAIN". Bytes after the
// last line stay in in_ for the next call.
Result<smtpClient::reply> smtpClient::readReply() {
  reply r;
  for (;;) {
    const size_t eol = in_.find('\n');
    if (eol == std::string::npos) {
      if (in_.size() > kMaxReplyBytes) return errorf("reply too long");
      char buf[4096];
      PLM_ASSIGN_OR_RETURN(size_t n, readSome(buf, sizeof buf));
      in_.append(buf, n);
      continue;
    }
    std::string line = in_.substr(0, eol);
    in_.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The three digits are checked first because std::stoi throws on text that is no number.
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
      return errorf("malformed reply %q", line);
    }
    const int code = std::stoi(line.substr(0, 3));
    // All lines of one reply must carry the same code; 0 means that no line has been read yet.
    if (r.code != 0 && code != r.code) return errorf("malformed reply %q", line);
    r.code = code;
    // A hyphen after the code announces another line; anything else, or a bare code, ends the
    // reply.
    const bool more = line.size() > 3 && line[3] == '-';
    r.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (!r.text.empty()) r.text.push_back(' ');
    r.text += line;
    if (!more) return r;
  }
}

// The line must contain no CR or LF, since those would end the command early. On an unexpected
// code the error is the server's reply, code first, and rcpt depends on that.
Result<smtpClient::reply> smtpClient::command(std::string_view line, int want) {
  PLM_TRY(writeAll(std::string(line) + "\r\n"));
  PLM_ASSIGN_OR_RETURN(reply r, readReply());
  if (r.code != want) return Error(r.text);
  return r;
}

// The server speaks first, so this reply has to be read before any command is sent; otherwise it
// would be taken for the answer to that command.
Status smtpClient::greeting() {
  PLM_ASSIGN_OR_RETURN(reply r, readReply());
  if (r.code != 220) return Error(r.text);
  return Status();
}

// Each command method calls this first, and greeted_ makes it send the greeting only once per
// session. If EHLO fails, HELO is tried and the extension list stays empty, so authPlain will then
// refuse.
Status smtpClient::hello() {
  if (greeted_) return Status();
  auto ehlo = command("EHLO localhost", 250);
  if (ehlo.ok()) {
    // The first line names the server and is no extension. A successful reply has at least one
    // line, so begin() + 1 is valid.
    extensions_.assign(ehlo->lines.begin() + 1, ehlo->lines.end());
    // Upper case once here, so authPlain can compare without regard to the server's spelling.
    for (std::string& e : extensions_) e = text::ascii_upper(e);
  } else {
    PLM_TRY(command("HELO localhost", 250));
    extensions_.clear();
  }
  greeted_ = true;
  return Status();
}

Status smtpClient::startTLS() {
  PLM_TRY(hello());
  PLM_TRY(command("STARTTLS", 220));
  // Nothing the server said before the handshake may be taken as said
  // inside it.
  in_.clear();
  PLM_TRY(handshake());
  // Forces a new EHLO inside the encrypted session. The extensions heard before it no longer
  // count, and servers often offer AUTH only after TLS.
  greeted_ = false;
  return Status();
}

// Both checks come before the token is built, so the password is not sent over an unencrypted
// connection to another host, nor to a server that did not offer the method.
Status smtpClient::authPlain(std::string_view user, std::string_view password) {
  PLM_TRY(hello());
  if (!encrypted() && !isLocalHost(host_)) return errorf("unencrypted connection");
  const bool offered = std::any_of(extensions_.begin(), extensions_.end(), [](const std::string& e) {
    // Accepts "AUTH PLAIN" and the older form "AUTH=PLAIN", but not a longer keyword that merely
    // begins with AUTH.
    if (e.rfind("AUTH", 0) != 0 || (e.size() > 4 && e[4] != ' ' && e[4] != '=')) return false;
    // The added spaces make this a whole-word search: "AUTH LOGIN PLAIN" matches, a method named
    // "PLAIN-X" does not. std::min covers a bare "AUTH", where substr(5) would throw.
    return (" " + e.substr(std::min<size_t>(5, e.size())) + " ").find(" PLAIN ") != std::string::npos;
  });
  if (!offered) return errorf("server does not offer AUTH PLAIN");
  // The layout is an empty authorization identity, NUL, user, NUL, password. The NULs are pushed
  // as characters because a string literal would end at them.
  std::string token;
  token.push_back('\0');
  token.append(user);
  token.push_back('\0');
  token.append(password);
  PLM_TRY(command("AUTH PLAIN " + text::base64_encode(token), 235));
  return Status();
}

Status smtpClient::mail(std::string_view from) {
  PLM_TRY(hello());
  PLM_TRY(command(strf("MAIL FROM:<%s>", from), 250));
  return Status();
}

Status smtpClient::rcpt(std::string_view to) {
  PLM_TRY(hello());
  auto r = command(strf("RCPT TO:<%s>", to), 250);
  // Code 251, a recipient the server will forward, is also acceptance. command() reports it as an
  // error, so it is recognised by the start of the message.
  if (!r.ok() && r.error().message().rfind("251", 0) != 0) return r.error();
  return Status();
}

// Turns every line end into CRLF and doubles a dot at the start of a line, because a line with a
// single dot ends the message. "a\n.b" is sent as "a", "..b" and then the closing ".", each with
// CRLF.
Status smtpClient::data(std::string_view message) {
  PLM_TRY(hello());
  PLM_TRY(command("DATA", 354));
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;  // the '\n' writes the line end
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n' || c == '\r') {
      out.append("\r\n");
      lineStart = true;
      continue;
    }
    out.push_back(c);
    lineStart = false;
  }
  // The closing dot must stand on a line of its own, so an unfinished last line is ended first.
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  PLM_TRY(writeAll(out));
  // Only this second reply says that the server has accepted the message; the 354 before it merely
  // invited the text.
  PLM_ASSIGN_OR_RETURN(reply r, readReply());
  if (r.code != 250) return Error(r.text);
  return Status();
}

// Empty parts are kept: "a, ,b" gives "a", "" and "b", and an empty string gives one empty entry.
std::vector<std::string> splitRecipients(std::string_view to) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    const size_t comma = to.find(',', pos);
    const std::string_view part =
        to.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    out.emplace_back(text::trim_space(part));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

std::string encodeSubject(std::string_view subject) {
  std::string flat(subject);
  // A line break in the subject would start a new header line, so it becomes a space.
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const bool ascii = std::all_of(flat.begin(), flat.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Printable ASCII is sent as it is. Any other byte, a tab included, makes the whole subject go
    // out encoded.
    return u >= 0x20 && u < 0x7f;
  });
  if (ascii) return flat;
  std::string out;
  std::string_view rest = flat;
  while (!rest.empty()) {
    // A word carries whole characters: no decoder has to join a character
    // split across two words.
    std::string_view chunk = text::utf8_truncate_bytes(rest, kEncodedWordBytes);
    // Taking at least one byte also guarantees that the loop moves on and ends.
    if (chunk.empty()) chunk = rest.substr(0, 1);  // a byte that is no UTF-8 at all
    // The space after the line break marks the next line as a continuation of the header. Decoders
    // drop the white space between neighbouring encoded words, so none appears in the subject.
    if (!out.empty()) out.append("\r\n ");
    out.append("=?UTF-8?B?").append(text::base64_encode(chunk)).append("?=");
    rest.remove_prefix(chunk.size());
  }
  return out;
}

// Copies sender and recipients unchecked into the header, so they must be free of line breaks;
// sendEmail refuses such values before it calls this. Line ends in the body may be of any kind, as
// data() converts them.
std::string buildMailMessage(const smtpSettings& s, std::string_view subject, std::string_view body, TimePoint date) {
  std::string to;
  for (const std::string& r : splitRecipients(s.to)) {
    if (r.empty()) continue;
    if (!to.empty()) to.append(", ");
    to.append(r);
  }
  std::string m;
  m.append("From: ").append(s.from).append("\r\n");
  m.append("To: ").append(to).append("\r\n");
  m.append("Subject: ").append(encodeSubject(subject)).append("\r\n");
  m.append("Date: ").append(rfc5322Date(date)).append("\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: text/plain; charset=UTF-8\r\n");
  // The empty line separates the header from the body.
  m.append("\r\n");
  m.append(body);
  return m;
}

// Expects a client whose greeting has been read and whose TLS, if wanted, is up. A null auth skips
// the login. The first refused recipient ends the attempt before DATA, so nobody receives the mail
// in that case.
Status sendEmailViaClient(smtpClient& client, const smtpAuth* auth, std::string_view from,
                          const std::vector<std::string>& recipients, std::string_view message) {
  if (auth != nullptr) {
    if (Status st = client.authPlain(auth->user, auth->password); !st.ok()) {
      return stageError("auth", errorf("Anmeldung fehlgeschlagen: %w", st.error()));
    }
  }
  if (Status st = client.mail(from); !st.ok()) {
    return stageError("mail", errorf("Absender abgelehnt: %w", st.error()));
  }
  for (const std::string& to : recipients) {
    if (Status st = client.rcpt(to); !st.ok()) {
      return stageError("rcpt", errorf("Empfänger %s abgelehnt: %w", to, st.error()));
    }
  }
  if (Status st = client.data(message); !st.ok()) {
    return stageError("data", errorf("Datenübertragung fehlgeschlagen: %w", st.error()));
  }
  return Status();
}

Status sendEmail(const Context& ctx, const egress::Guard* guard, const smtpSettings& s, std::string_view subject,
                 std::string_view body, const Clock& clock) {
  // Header injection is refused before anything is dialled.
  if (hasControl(s.from)) {
    return stageError("mail", errorf("Absender abgelehnt: %w", errorf("address contains a control character")));
  }
  const std::vector<std::string> recipients = splitRecipients(s.to);
  for (const std::string& to : recipients) {
    if (hasControl(to)) {
      return stageError("rcpt",
                        errorf("Empfänger %q abgelehnt: %w", to, errorf("address contains a control character")));
    }
  }
  const std::string message = buildMailMessage(s, subject, body, clock.now());
  const std::string address =
      s.host.find(':') != std::string::npos ? strf("[%s]:%d", s.host, s.port) : strf("%s:%d", s.host, s.port);

  auto conn = egress::Dial(guard, ctx, "tcp", address);
  if (!conn.ok()) return stageError("connect", errorf("Verbindung fehlgeschlagen: %w", conn.error()));
  // The configured deadline starts once the connection stands and covers everything after it
  // together, not each step; the dial runs under the caller's context.
  auto [deadlineCtx, cancel] = ctx.with_timeout(s.deadline);
  // The client now owns the descriptor and closes it on every return below.
  smtpClient client(conn->release(), s.host, deadlineCtx);

  // On port 465 the server expects TLS at once and sends its greeting only inside it, so the
  // handshake must come before the greeting. On other ports STARTTLS is a command and has to
  // follow it.
  if (s.port == 465) {
    if (Status st = client.handshake(); !st.ok()) {
      return stageError("connect", errorf("TLS-Aushandlung fehlgeschlagen: %w", st.error()));
    }
  }
  if (Status st = client.greeting(); !st.ok()) {
    return stageError("connect", errorf("SMTP-Verbindung fehlgeschlagen: %w", st.error()));
  }
  if (s.port != 465 && s.tls) {
    // A failure here ends the attempt; the mail is not sent unencrypted instead.
    if (Status st = client.startTLS(); !st.ok()) {
      return stageError("tls", errorf("TLS-Aushandlung fehlgeschlagen: %w", st.error()));
    }
  }
  const smtpAuth auth{s.user, s.password};
  // An empty user name means that the server needs no login.
  return sendEmailViaClient(client, s.user.empty() ? nullptr : &auth, s.from, recipients, message);
}

}  // namespace pellomar::api
