// The connection test of the identity-provider settings page: discovery,
// then a client-credentials request that shows whether the provider
// accepts the client, each turned into a German diagnosis.
#include "internal/auth/oidc/oidc.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::auth::oidc {

namespace {

namespace text = platform::text;

constexpr auto kStepLimit = std::chrono::seconds(8);

// What a failed discovery and a failed test request show. How they failed
// (refused, reset, timed out, an HTTP status, an answer that is no JSON)
// would tell the tenant which ports of the hosts the console reaches are
// open, loopback ones included, since the issuer and the token endpoint it
// advertises are the tenant's to choose; the cause goes to the console's
// log only (ConnectionTestResult::Cause).
constexpr std::string_view kDiscoveryFailed =
    "Discovery fehlgeschlagen: Issuer-URL, Netzwerk und IdP-Konfiguration prüfen; die Ursache steht im Protokoll "
    "der Konsole.";
constexpr std::string_view kCredentialsUnchecked =
    "Zugangsdaten konnten nicht separat geprüft werden (Testabruf fehlgeschlagen; die Ursache steht im Protokoll "
    "der Konsole).";

bool containsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, bool> classifyCredentialsError(const Error& err) {
  const auto* answer = as<TokenEndpointError>(err);
  if (answer == nullptr || !is(err, ErrTokenEndpoint)) return {std::string(kCredentialsUnchecked), false};
  const std::string body = text::ascii_lower(answer->Body);
  if (body.find("invalid_client") != std::string::npos) {
    return {"Zugangsdaten abgelehnt (invalid_client): Client-ID/Client-Secret prüfen.", true};
  }
  if (containsAny(body, {"unauthorized_client", "unsupported_grant_type"})) {
    return {
        "Zugangsdaten konnten nicht separat geprüft werden (IdP erlaubt für diesen Client keinen "
        "Client-Credentials-Grant).",
        false};
  }
  return {std::string(kCredentialsUnchecked), false};
}

ConnectionTestResult TestConnection(const Context& ctx, const ProviderSettings& settings, const Facility& f) {
  ConnectionTestResult r;
  const std::string_view issuer = text::trim_ascii_space(settings.Issuer);
  auto config = [&](std::string msg) {
    r.Stage = "config";
    r.Message = std::move(msg);
    return r;
  };
  if (issuer.empty()) return config("Issuer-URL fehlt.");
  if (text::trim_ascii_space(settings.ClientID).empty()) return config("Client-ID fehlt.");
  if (!secureIssuerURL(issuer)) return config("Issuer-URL muss mit https:// beginnen (http nur für localhost).");

  Result<Discovery> d = [&] {
    auto [dctx, cancel] = ctx.with_timeout(kStepLimit);
    return f.discover(dctx, issuer, true);
  }();
  if (!d.ok()) {
    r.Stage = "discovery";
    r.Message = kDiscoveryFailed;
    r.Cause = d.error().message();
    return r;
  }
  if (d->TokenEndpoint.empty()) {
    r.Stage = "discovery";
    r.Message = "Discovery-Dokument ist unvollständig (kein token_endpoint angegeben).";
    return r;
  }
  if (!secureIssuerURL(d->TokenEndpoint)) {
    r.Stage = "discovery";
    r.Message = "Issuer-URL muss mit https:// beginnen (http nur für localhost).";
    return r;
  }
  r.OK = true;
  if (settings.ClientSecret.empty()) {
    r.Message = "Discovery erfolgreich. Kein Client-Secret hinterlegt, Zugangsdaten wurden nicht separat geprüft.";
    return r;
  }
  platform::http::Values form;
  form.set("grant_type", "client_credentials");
  auto [tctx, cancel] = ctx.with_timeout(kStepLimit);
  auto tok =
      f.tokenRequest(tctx, d->TokenEndpoint, text::trim_ascii_space(settings.ClientID), settings.ClientSecret, form);
  if (tok.ok()) {
    r.CredentialsChecked = true;
    r.Message = "Verbindung erfolgreich: Discovery erreichbar, Client-ID/Client-Secret akzeptiert.";
    return r;
  }
  auto [msg, checked] = classifyCredentialsError(tok.error());
  r.Message = "Discovery erfolgreich. " + msg;
  r.Cause = tok.error().message();
  r.CredentialsChecked = checked;
  return r;
}

}  // namespace pellomar::auth::oidc
