// Blacking out secrets before configuration, logs or connection strings
// leave the console (support bundles, upgrade hints).
//
// Redaction is a best effort over free text: values of settings whose name
// says they are secret, passwords and queries of URLs, credentials in
// Authorization and key headers, and the console's own token shapes. A line
// of 64 KiB or more is never passed on at all, only a note of its length.
//
// Pure functions; a lineRedactor belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::doctor {

// A line this long (its line end not counted) is left out.
inline constexpr size_t kMaxLineBytes = 65536;

// A connection string with its password masked: a URL keeps scheme, user
// and host ("postgres://app:[REDACTED]@db/x"); anything that is not a URL
// with a user part becomes "[REDACTED]".
std::string redactDSN(std::string_view value);
bool isSecretKey(std::string_view key);
// Every URL in `text` with its password and its query "[REDACTED]", as the
// bundle writes them; for showing a configured URL anywhere else.
std::string redactURLs(std::string_view text);
std::string redactLogLine(std::string_view line);
// Line by line (LF ends a line, a CR before it is dropped, every line comes
// out with LF); a line of kMaxLineBytes or more becomes
// "[line of N bytes omitted]".
std::string RedactString(std::string_view text);

// RedactString over a stream: feed it any chunks, then finish(). It holds
// at most one line below the limit; each finished line goes to `out`
// followed by LF.
class lineRedactor {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit lineRedactor(Sink out) : out_(std::move(out)) {}

  Status write(std::string_view chunk);
  // Ends the last line when it had no line end.
  Status finish();

 private:
  Status endLine();

  Sink out_;
  std::string line_;
  bool skipping_ = false;  // the current line reached the limit
  uint64_t skipped_ = 0;   // its bytes so far
  bool lastCR_ = false;    // the skipped line's last byte was a CR
};

}  // namespace pellomar::doctor
