/*
 * Reads a 32-byte key from its hex text, or makes one from random bytes when the file is missing.
 * Creation refuses to replace a file, and that refusal leads to a second read, so callers racing
 * on one path end up with the key that is on disk.
 */
#include "internal/auth/keyfile.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::auth {

namespace fs = platform::fs;

namespace {

Result<Key32> parse_key(const std::string& path, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Decoding runs after the trim, since the stored text ends in a line feed.
  auto raw = platform::text::hex_decode(text);
  if (!raw.ok() || raw->size() != 32) {
    return Error(strf("key file %s: expected 64 hex digits", path));
  }
  Key32 k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

}  // namespace

Result<Key32> LoadOrCreateKey(const std::string& path) {
  auto text = fs::read_file(path, 4096);
  if (text.ok()) return parse_key(path, std::move(*text));
  // A file that exists but cannot be read must not lead to a new key.
  if (!is(text.error(), fs::ErrNotExist)) return errorf("key file: %w", text.error());

  Key32 k{};
  PLM_TRY(platform::crypto::system_random().fill(k.data(), k.size()));
  const std::string hex =
      platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size())) + "\n";
  auto st = fs::create_file_atomic(path, hex, 0600);
  if (st.ok()) return k;
  if (!is(st.error(), fs::ErrExist)) return errorf("key file: %w", st.error());
  // Another process made it first: use its key.
  auto again = fs::read_file(path, 4096);
  if (!again.ok()) return errorf("key file: %w", again.error());
  return parse_key(path, std::move(*again));
}

}  // namespace pellomar::auth
