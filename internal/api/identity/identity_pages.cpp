// The sign-in, second-factor and password pages as template values.
#include "internal/api/identity/identity_pages.hpp"

#include "internal/api/core/chrome.hpp"

namespace pellomar::api {

namespace {

using tmpl::Field;
using tmpl::Value;

Value optionalToast(const std::optional<toastData>& t) { return t ? toastValue(*t) : Value(); }

// Value::list takes a vector of values, so every string is wrapped first; an empty input gives an
// empty list.
Value strings(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return Value::list(std::move(out));
}

// One build overload exists per page record. The keys are the names the page templates look up, so
// renaming one means changing its template too.
Value build(const loginPageData& d) {
  return Value::record({{"CSRFToken", d.CSRFToken},
                        {"Next", d.Next},
                        {"Email", d.Email},
                        {"Error", d.Error},
                        {"Toast", optionalToast(d.Toast)},
                        {"LoginNotice", d.LoginNotice},
                        {"ShowOIDC", d.ShowOIDC}});
}

Value build(const mfaVerifyPageData& d) {
  return Value::record({{"CSRFToken", d.CSRFToken}, {"Error", d.Error}, {"HasRecovery", d.HasRecovery}});
}

// The secret and its signature are both handed to the page because the form posts them back
// together.
Value build(const mfaSetupPageData& d) {
  return Value::record({{"CSRFToken", d.CSRFToken},
                        {"Secret", d.Secret},
                        {"OTPAuthURL", d.OTPAuthURL},
                        {"Error", d.Error},
                        {"SecretSig", d.SecretSig}});
}

Value build(const mfaReEnrollPageData& d) {
  return Value::record({{"CSRFToken", d.CSRFToken},
                        {"Secret", d.Secret},
                        {"OTPAuthURL", d.OTPAuthURL},
                        {"Error", d.Error},
                        {"HasRecovery", d.HasRecovery},
                        {"SecretSig", d.SecretSig}});
}

Value build(const mfaSetupDonePageData& d) {
  return Value::record({{"CSRFToken", d.CSRFToken}, {"RecoveryCodes", strings(d.RecoveryCodes)}});
}

// There is no CSRFToken entry here as on the other pages: the embedded chrome supplies it.
Value build(const passwordPageData& d) {
  std::vector<Value> fields;
  fields.reserve(d.Fields.size());
  for (const auto& f : d.Fields) fields.push_back(formRowValue(f));
  // Without a chrome the shell blocks would read empty fields; an empty
  // chrome keeps the page drawable (its form is then refused on post).
  const pageChrome empty;
  // Both branches are existing const objects, so the reference binds without copying the chrome.
  // The fallback has to be a named local for the reference to stay valid until the record is
  // built.
  const pageChrome& c = d.Chrome ? *d.Chrome : empty;
  return Value::record({Field::embed(c.value()),
                        {"Error", d.Error},
                        {"Toast", optionalToast(d.Toast)},
                        {"Fields", Value::list(std::move(fields))}});
}

}  // namespace

// The overload is picked by the type the variant currently holds. A page type added to
// identityPage without a matching build does not compile, so it cannot be forgotten here.
Value identityPageValue(const identityPage& page) {
  return std::visit([](const auto& d) { return build(d); }, page);
}

}  // namespace pellomar::api
