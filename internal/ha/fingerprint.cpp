#include "internal/ha/fingerprint.hpp"

#include <fstream>
#include <iterator>

#include "internal/platform/crypto/hash.hpp"

namespace pellomar::ha {

std::string key_fingerprint(const std::vector<std::string>& paths) {
  platform::crypto::Sha256 md;
  bool any = false;
  for (const auto& path : paths) {
    // The base name, so that nodes with their files in other directories
    // (or an anchor key configured elsewhere) still compare equal.
    const std::string name = path.substr(path.rfind('/') + 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    any = true;
    const std::string header = name + "\n" + std::to_string(data.size()) + "\n";
    md.update(header).update(data);
  }
  if (!any) return "";
  return platform::crypto::digest_hex(md.finish());
}

}  // namespace pellomar::ha
