#include "internal/ha/fingerprint.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "internal/platform/text/encoding.hpp"

namespace pellomar::ha {

std::string key_fingerprint(const std::vector<std::string>& paths) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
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
    EVP_DigestUpdate(md, header.data(), header.size());
    EVP_DigestUpdate(md, data.data(), data.size());
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  if (!any) return "";
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace pellomar::ha
