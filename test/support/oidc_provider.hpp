// TestOIDCProvider: a small OpenID provider on a loopback port, for tests of
// the console's sign-in. It serves discovery, a key set with an RSA key
// generated for each provider, an authorisation endpoint that signs in the
// configured user at once (302 to the redirect URI with code and state), and
// a token endpoint that checks the client's authentication and the PKCE S256
// verifier. Switches make it answer like a faulty or hostile provider.
//
// Its issuer is "http://127.0.0.1:<port>". Every setter is safe to call
// while requests are served (one mutex guards the state).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test/support/standin_server.hpp"

namespace pellomar::test {

class TestOIDCProvider {
 public:
  // What the ID token claims for the signed-in user. Groups absent: no
  // groups claim.
  struct User {
    std::string sub = "subject-1";
    std::string email = "person@example.com";
    bool emailVerified = true;
    std::string name = "Test Person";
    std::string preferredUsername;
    std::optional<std::vector<std::string>> groups;
  };

  enum class Fault {
    None,
    OtherNonce,           // the token's nonce is not the one asked for
    AlgNone,              // unsigned token
    HS256,                // signed with the client secret as an HMAC key
    Expired,              // exp an hour ago
    OtherAudience,        // aud names another client
    GroupsString,         // the groups claim is one string
    EmailVerifiedString,  // email_verified is the string "true"
    UnpublishedKey,       // signed with a key the key set does not hold
    NoIDToken,            // the token answer carries no id_token
    OtherParty,           // two audiences, issued to (azp) the other one
  };

  // How the token endpoint treats the client-credentials grant.
  enum class ClientCredentials { Allow, UnauthorizedClient };

  TestOIDCProvider(std::string clientID, std::string clientSecret);
  ~TestOIDCProvider();

  std::string issuer() const { return "http://" + server_->address(); }
  const std::string& clientID() const { return clientID_; }
  const std::string& clientSecret() const { return clientSecret_; }

  void setUser(User u);
  void setFault(Fault f);
  void setClientCredentials(ClientCredentials c);
  // Basic authentication refused with 401 invalid_client: only form
  // parameters work.
  void setRefuseBasic(bool refuse);
  // The next authorisation answers with error=access_denied and no code.
  void setDenyNext(bool deny);
  // The token endpoint the discovery document names; empty: its own.
  void setAdvertisedTokenEndpoint(std::string url);
  // A new signing key under a new kid; the key set publishes only it.
  void rotateKey();

  // Requests seen at the endpoints.
  int discoveryRequests() const;
  int keySetRequests() const;
  int tokenRequests() const;

 private:
  struct State;
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);

  std::string clientID_;
  std::string clientSecret_;
  std::unique_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace pellomar::test
