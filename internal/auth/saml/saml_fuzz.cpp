// libFuzzer target for the two documents the console reads from outside:
// a posted SAML response (as its base64 form value and as raw bytes) and an
// identity provider's metadata. Any input is refused with an Error or read
// into claims and metadata without fault; a response never validates, since
// nothing here is signed by the trusted key.
#include "internal/auth/saml/saml.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"

namespace saml = pellomar::auth::saml;

namespace {

// A self-signed certificate only this target knows the (discarded) key of.
constexpr std::string_view kCert =
    "MIIBfDCCASGgAwIBAgIUWNv20CNx/5WImIPdQaJJGmpi8AgwCgYIKoZIzj0EAwIwEzERMA8GA1UEAwwIZnV6ei1pZHAwHhcNMjYx"
    "MjE2MDUyODI5WhcNNDYxMjExMDUyODI5WjATMREwDwYDVQQDDAhmdXp6LWlkcDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABEkw"
    "jdbrhiJCuAwgPHPjtsxJxtsTe8zY1IJa/X/GqcemKtX8pFZMLTnfVNnv4P2BkJW5ClsnjaOru38WIXDpX7SjUzBRMB0GA1UdDgQW"
    "BBSDUiMcE+bK67dYOa8BRITV4kHoijAfBgNVHSMEGDAWgBSDUiMcE+bK67dYOa8BRITV4kHoijAPBgNVHRMBAf8EBTADAQH/MAoG"
    "CCqGSM49BAMCA0kAMEYCIQDn33Ty3rxmyytQvpVqf1bHiHBv9Ptc7XCQvTV7Dt8iCAIhAJTWlMouQJ5mnrqbqmFvWkC+XstnZ/or"
    "/iH0EtFKdsl8";

const saml::ServiceProvider* provider() {
  static const saml::ServiceProvider* sp = [] {
    auto p =
        saml::NewServiceProvider("https://console.example", "https://console.example/auth/saml/acs",
                                 "https://idp.example", "https://idp.example/sso", kCert, "", "",
                                 pellomar::platform::base::real_clock(), pellomar::platform::crypto::system_random());
    return p.ok() ? new saml::ServiceProvider(std::move(*p)) : nullptr;
  }();
  return sp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = saml::ParseIDPMetadata(in); m.ok()) {
    if (m->EntityID.empty() && m->SSOURL.empty()) __builtin_trap();
  }
  if (const saml::ServiceProvider* sp = provider()) {
    if (sp->ValidateResponse(pellomar::platform::text::base64_encode(in), "_id").ok()) __builtin_trap();
    (void)sp->ValidateResponse(in, "_id");
  }
  return 0;
}
