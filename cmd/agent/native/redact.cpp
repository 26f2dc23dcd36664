#include "cmd/agent/native/redact.hpp"

#include <cctype>

#include "internal/platform/io/pipe.hpp"

namespace pellomar::agent::native {

namespace {

// The two redactions are scanned by hand rather than with std::regex: the
// library's matcher recurses per character, and a long token in an error
// text (a dumped row, a key) would overflow the stack and end the agent.
constexpr std::string_view kSecretNames[] = {"PGPASSWORD", "MYSQL_PWD", "PASSWORD", "API_KEY", "TOKEN", "SECRET"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool startsWithFold(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// NAME=value for the secret names (any case, at a word start, a value of
// at least one non-blank byte): the name kept, the value replaced.
std::string redactAssignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (i == 0 || !isWordChar(text[i - 1])) {
      bool replaced = false;
      for (std::string_view name : kSecretNames) {
        const size_t eq = i + name.size();
        const bool valueFollows = eq + 1 < text.size() && text[eq] == '=' && !isSpace(text[eq + 1]);
        if (!valueFollows || !startsWithFold(text.substr(i), name)) continue;
        out.append(text.substr(i, name.size()));
        out += "=[redacted]";
        i = eq + 1;
        while (i < text.size() && !isSpace(text[i])) ++i;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// "://user:password@" becomes "://redacted@"; a user without a password
// stays.
std::string redactURLUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 3) == "://") {
      size_t j = i + 3;
      while (j < text.size() && !isSpace(text[j]) && text[j] != '/' && text[j] != ':' && text[j] != '@') ++j;
      if (j > i + 3 && j < text.size() && text[j] == ':') {
        size_t k = j + 1;
        while (k < text.size() && !isSpace(text[k]) && text[k] != '/' && text[k] != '@') ++k;
        if (k > j + 1 && k < text.size() && text[k] == '@') {
          out += "://redacted@";
          i = k + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string redactBackupErrorText(std::string_view text) { return redactURLUserInfo(redactAssignments(text)); }

std::optional<Error> redactNativeBackupError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  std::string msg = redactBackupErrorText(err->message());
  if (is(*err, errNativeEngineUnsupported)) return Error(std::move(msg), errNativeEngineUnsupported);
  if (is(*err, errNativeEngineUnavailable)) return Error(std::move(msg), errNativeEngineUnavailable);
  return Error(std::move(msg));
}

Status redactToolBackupError(Status st) {
  if (st.ok()) return st;
  std::string msg = redactBackupErrorText(st.error().message());
  if (msg == st.error().message()) return st;
  if (is(st.error(), platform::io::ErrPipeClosed)) return Error(std::move(msg), platform::io::ErrPipeClosed);
  return Error(std::move(msg));
}

}  // namespace pellomar::agent::native
