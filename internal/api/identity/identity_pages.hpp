// The pages of sign-in, second factor and password change, as data.
//
// Handlers fill one of these records and hand it to the server's page
// renderer with the template name ("login.html", "mfa_verify.html",
// "mfa_setup.html", "mfa_reenroll.html", "mfa_setup_done.html",
// "password.html") and the status. The server's default renderer turns the
// record into a template value (identityPageValue) and executes the page
// template of that name in the request's language.
//
// The records are plain values owned by the request that builds them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/api/core/chrome.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::api {

namespace http = platform::http;

struct loginPageData {
  std::string CSRFToken;
  std::string Next;
  std::string Email;
  std::string Error;
  std::optional<toastData> Toast;
  std::string LoginNotice;
  bool ShowOIDC = false;
};

struct mfaVerifyPageData {
  std::string CSRFToken;
  std::string Error;
  bool HasRecovery = false;
};

// Enrolment and replacement carry the new secret in the page; SecretSig is
// the server's signature over it for this session, posted back with it, so
// that only a secret this server issued can be enrolled.
struct mfaSetupPageData {
  std::string CSRFToken;
  std::string Secret;
  std::string OTPAuthURL;
  std::string Error;
  std::string SecretSig;
};

struct mfaReEnrollPageData {
  std::string CSRFToken;
  std::string Secret;
  std::string OTPAuthURL;
  std::string Error;
  bool HasRecovery = false;
  std::string SecretSig;
};

struct mfaSetupDonePageData {
  std::string CSRFToken;
  std::vector<std::string> RecoveryCodes;
};

// The page sits in the application shell: its chrome (which carries the
// form token) is embedded first in the template value.
struct passwordPageData {
  std::shared_ptr<const pageChrome> Chrome;
  std::string Error;
  std::optional<toastData> Toast;
  std::vector<formField> Fields;
};

using identityPage = std::variant<loginPageData, mfaVerifyPageData, mfaSetupPageData, mfaReEnrollPageData,
                                  mfaSetupDonePageData, passwordPageData>;

using PageRenderer = std::function<void(http::ResponseWriter& w, http::Request& r, std::string_view name,
                                        const identityPage& page, int status)>;

// The record as the page template sees it, fields in declared order (the
// password page's chrome embedded first; an absent toast is nil).
platform::tmpl::Value identityPageValue(const identityPage& page);

}  // namespace pellomar::api
