// The console's SMTP client for alert mail: implicit TLS on port 465,
// STARTTLS elsewhere when asked, AUTH PLAIN only over an encrypted
// connection or to the local host, over OpenSSL with certificates verified.
//
// After the TCP connection is made, one deadline covers everything that
// follows (TLS handshake, greeting, commands, data); QUIT is never sent,
// the connection is simply closed. Failures are stage errors
// (delivery.hpp): "connect", "tls", "auth", "mail", "rcpt", "data".
//
// Header texts cannot carry CR, LF or NUL: a sender or recipient holding
// one fails before anything is dialled, and a subject's line breaks become
// blanks. A subject that is not plain ASCII is written as RFC 2047 encoded
// words.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::egress {
class Guard;
}

namespace pellomar::api {

inline constexpr Duration kSMTPDeadline = base::seconds(20);

struct smtpSettings {
  std::string host;
  int port = 0;
  std::string user;  // empty: no authentication
  bool tls = true;   // STARTTLS on ports other than 465
  std::string password;
  std::string from;
  std::string to;  // comma-separated
  Duration deadline = kSMTPDeadline;
};

// One SMTP conversation on a connected socket.
class smtpClient {
 public:
  // Takes `fd`; `ctx` (its deadline) bounds every read, write and handshake.
  smtpClient(int fd, std::string host, const Context& ctx);
  ~smtpClient();
  smtpClient(const smtpClient&) = delete;
  smtpClient& operator=(const smtpClient&) = delete;

  // Client TLS with the server name `host_`, certificates verified.
  Status handshake();
  // Reads the greeting.
  Status greeting();
  Status startTLS();
  // AUTH PLAIN; refused without sending anything over an unencrypted
  // connection to a host other than localhost, 127.0.0.1 and ::1.
  Status authPlain(std::string_view user, std::string_view password);
  Status mail(std::string_view from);
  Status rcpt(std::string_view to);
  // DATA, the message with CR LF line ends and dot-stuffing, end of data.
  Status data(std::string_view message);
  bool encrypted() const;

 private:
  struct reply {
    int code = 0;
    std::string text;  // all lines, joined by blanks
    std::vector<std::string> lines;
  };
  Status hello();
  Result<reply> command(std::string_view line, int want);
  Result<reply> readReply();
  Status writeAll(std::string_view data);
  Result<size_t> readSome(char* buf, size_t n);
  Status wait(bool forWrite);

  int fd_;
  std::string host_;
  Context ctx_;
  struct tls;
  std::unique_ptr<tls> tls_;
  std::string in_;
  bool greeted_ = false;
  std::vector<std::string> extensions_;
};

struct smtpAuth {
  std::string user;
  std::string password;
};

// Steps after the greeting (and STARTTLS): AUTH when `auth` is set, MAIL,
// RCPT for each recipient in order, DATA.
Status sendEmailViaClient(smtpClient& client, const smtpAuth* auth, std::string_view from,
                          const std::vector<std::string>& recipients, std::string_view message);

// The whole road for one mail: checks, message, dial through `guard` (none:
// unchecked), TLS, conversation. `clock` gives the Date header.
Status sendEmail(const Context& ctx, const egress::Guard* guard, const smtpSettings& s, std::string_view subject,
                 std::string_view body, const Clock& clock = real_clock());

// The message bytes (headers, blank line, body) as written before the
// SMTP client's line-end and dot handling.
std::string buildMailMessage(const smtpSettings& s, std::string_view subject, std::string_view body, TimePoint date);
// The Subject header's value: CR and LF as blanks; not plain ASCII, as
// RFC 2047 B-encoded words of at most 75 characters joined by CR LF blank.
std::string encodeSubject(std::string_view subject);
// `to` split at commas, each part trimmed; empty parts stay.
std::vector<std::string> splitRecipients(std::string_view to);

}  // namespace pellomar::api
