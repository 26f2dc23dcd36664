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

bool containsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string classifyDiscoveryError(std::string_view issuer, const Error& err) {
  std::string_view base = issuer;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string u = std::string(base) + "/.well-known/openid-configuration";
  const std::string msg = text::ascii_lower(err.message());
  if (is(err, base::ErrDeadlineExceeded) || is(err, platform::http::ErrTimeout)) {
    return "IdP nicht erreichbar: Zeitüberschreitung beim Abruf von " + u + ".";
  }
  if (containsAny(msg, {"no such host", "connection refused", "connection reset", "no route to host", "certificate",
                        "could not resolve", "couldn't connect", "failed to connect"})) {
    return "IdP nicht erreichbar: Netzwerkfehler beim Abruf von " + u + " (DNS/Verbindung prüfen).";
  }
  if (containsAny(msg, {"unable to read response body", "http status", "returned status"})) {
    return "Discovery-Endpoint antwortete mit einem Fehlerstatus: " + u +
           " ist nicht erreichbar oder falsch konfiguriert.";
  }
  if (containsAny(msg, {"json", "invalid character", "unmarshal"})) {
    return "Discovery-Antwort von " + u + " ist kein gültiges OIDC-Discovery-Dokument.";
  }
  return "Discovery gegen " + u + " fehlgeschlagen: Issuer-URL, Netzwerk oder IdP-Konfiguration prüfen.";
}

std::pair<std::string, bool> classifyCredentialsError(const Error& err) {
  const auto* answer = as<TokenEndpointError>(err);
  if (answer == nullptr || !is(err, ErrTokenEndpoint)) {
    return {"Zugangsdaten konnten nicht separat geprüft werden (Testabruf fehlgeschlagen).", false};
  }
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
  return {"Zugangsdaten konnten nicht separat geprüft werden (IdP antwortete mit einem Fehler auf den Testabruf).",
          false};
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
    r.Message = classifyDiscoveryError(issuer, d.error());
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
  r.CredentialsChecked = checked;
  return r;
}

}  // namespace pellomar::auth::oidc
