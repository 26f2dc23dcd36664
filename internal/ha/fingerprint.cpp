#include "internal/ha/fingerprint.hpp"

#include <fstream>
#include <iterator>

#include "internal/platform/crypto/hash.hpp"

namespace pellomar::ha {

const std::vector<std::string> kSharedKeyFiles = {"secretbox.key", "csrf.key", "audit-anchor.key"};

std::string key_fingerprint(const std::string& dir, const std::vector<std::string>& names) {
  platform::crypto::Sha256 md;
  bool any = false;
  for (const auto& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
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
