// The OpenID Connect runtime: the account client's only door to the account
// service's issuer.
//
// newOIDCRuntime discovers the issuer and pins its three endpoints (the
// authorization "auth", "token" and key set "certs" endpoints under
// issuer + "/protocol/openid-connect/"); every issuer request then passes
// through issuerTransport, which admits only GET of the discovery document,
// GET of the key set and POST to the token endpoint, never with a "Cookie" or
// "Authorization" header, and only while the account time is there. A token
// request adds a DPoP proof (tokenTransport) and retries once when the
// endpoint asks for a nonce. exchange and refresh validate the token set they
// get (validateTokens) before anything may rely on it.
//
//   auto rt = newOIDCRuntime(ctx, transport, accountTimeNow, issuer, client, audience, api);
//   std::string url = (*rt)->authorizationURL(state, nonce, verifier, loopbackURL, key);
//   ... the browser, the loopback callback ...
//   auto tokens = (*rt)->exchange(ctx, code, loopbackURL, verifier, nonce, key);
//
// Errors, returned bare: ErrAuthenticationRejected (a request, response or
// token broke a rule), ErrTimeUnavailable (the account time was zero when
// needed), ErrServiceUnavailable (unreachable, or the random source failed).
//
// The runtime is read-only after creation except for its key set cache
// (under its own lock), and may be used from several threads at once. The key
// set is fetched on first use and again, at most once per kJWKSRefetchInterval,
// when a token names a key identifier that the cached set lacks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/cspwire/json.h"

struct evp_pkey_st;

namespace accountsignin {

inline constexpr std::size_t kMaxIssuerBody = 65536;
inline constexpr std::size_t kMaxTokenRequestBody = 8192;
inline constexpr std::size_t kMaxToken = 16384;
inline constexpr auto kJWKSRefetchInterval = std::chrono::seconds(10);
inline constexpr std::string_view kScopes = "openid profile offline_access telvora.account";

struct oidcProfile {
  std::string issuer;
  std::string clientID;
  std::string audience;
  std::string apiOrigin;
  std::string endpoint(std::string_view name) const {
    return issuer + "/protocol/openid-connect/" + std::string(name);
  }
  std::string discoveryURL() const { return issuer + "/.well-known/openid-configuration"; }
};

// An OAuth 2 token response (or a stored set presented for re-validation).
// Wipes its tokens and the response's member texts when it ends; a copy is a
// second holder that wipes its own.
struct OAuthToken {
  ~OAuthToken();
  std::string access;
  std::string tokenType;
  std::string refresh;
  base::WallTime expiry;                          // the anchored network expiry, or zero
  std::optional<std::int64_t> expiresIn;          // as received
  std::map<std::string, cspwire::JSONRaw> extra;  // the response's members
};

// A validated token set. Prints only "Telvora account tokens [redacted]".
// Wipes its tokens and nonce when it ends; a copy is a second holder that
// wipes its own.
struct nativeTokens {
  ~nativeTokens();
  std::string access;
  std::string refresh;
  std::string id;  // empty when renewed or re-validated without one
  std::string subject;
  std::string loginNonce;
  base::WallTime expiry;
};
void PrintTo(const nativeTokens&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const nativeTokens&);

// Admits only the runtime's three requests (see the top of this file), needs
// the account time, and bounds and checks every response body.
class issuerTransport : public HTTPTransport {
 public:
  issuerTransport(std::shared_ptr<HTTPTransport> base, oidcProfile profile, WallTimeFunc now)
      : base_(std::move(base)), profile_(std::move(profile)), now_(std::move(now)) {}
  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) override;

 private:
  std::shared_ptr<HTTPTransport> base_;
  oidcProfile profile_;
  WallTimeFunc now_;
};

class oidcRuntime {
 public:
  // The authorization request URL: "auth" with client_id, code_challenge
  // (S256 of `verifier`), code_challenge_method, dpop_jkt, nonce,
  // redirect_uri, response_type, scope and state, in that order.
  std::string authorizationURL(std::string_view state, std::string_view nonce,
                               std::string_view verifier, std::string_view redirectURL,
                               const DPoPKey& key) const;

  base::Result<nativeTokens> exchange(const base::Context& ctx, std::string_view code,
                                      std::string_view redirectURL, std::string_view verifier,
                                      std::string_view nonce, const DPoPKey& key);
  base::Result<nativeTokens> refresh(const base::Context& ctx, const nativeTokens& current,
                                     const DPoPKey& key);
  base::Result<nativeTokens> validateTokens(const base::Context& ctx, const OAuthToken* token,
                                            const DPoPKey* key, std::string_view expectedNonce,
                                            const std::optional<std::string>& previousSubject,
                                            bool idRequired);

  const oidcProfile& profile() const { return profile_; }

 private:
  friend base::Result<std::shared_ptr<oidcRuntime>> newOIDCRuntime(
      const base::Context&, std::shared_ptr<HTTPTransport>, WallTimeFunc, std::string_view,
      std::string_view, std::string_view, std::string_view, base::ContinuousClock&);
  struct VerifiedJWT;
  base::Result<VerifiedJWT> verify(const base::Context& ctx, std::string_view token,
                                   std::string_view audience);
  base::Result<std::shared_ptr<evp_pkey_st>> keyFor(const base::Context& ctx,
                                                    const std::string& kid);
  base::Error fetchKeys(const base::Context& ctx);
  base::Result<OAuthToken> tokenCall(const base::Context& ctx, std::string form,
                                     const DPoPKey& key);

  oidcProfile profile_;
  std::shared_ptr<HTTPTransport> http_;  // the issuerTransport
  WallTimeFunc now_;
  base::ContinuousClock* clock_ = nullptr;  // paces key set refetches
  std::mutex fetchMu_;                      // held by the one key set fetch in flight
  std::mutex keysMu_;
  std::map<std::string, std::shared_ptr<evp_pkey_st>> keys_;  // guarded by keysMu_
  std::optional<base::ContinuousTime> lastFetch_;             // guarded by keysMu_
};

// Discovers the issuer and builds the runtime (measured as
// "account.discovery"). `transport` sends (for the account client, the account
// time transport over HTTPS); `clock` paces the key set refetches.
base::Result<std::shared_ptr<oidcRuntime>> newOIDCRuntime(
    const base::Context& ctx, std::shared_ptr<HTTPTransport> transport, WallTimeFunc now,
    std::string_view issuer, std::string_view clientID, std::string_view audience,
    std::string_view apiOrigin, base::ContinuousClock& clock = base::SystemContinuousClock());

// 32 random bytes as unpadded base64url (the state, the nonce, the PKCE
// verifier).
base::Result<std::string> randomAccountValue(base::Random& random = base::SystemRandom());
// The S256 code challenge of a PKCE verifier (RFC 7636).
std::string pkceChallenge(std::string_view verifier);

// The steps of validateTokens, exposed for their own tests.
// The network expiry from "expires_in" counted from `sent`.
base::Error anchorNetworkTokenExpiry(OAuthToken* token, base::WallTime sent);
// The claims of a token of the right shape (header alg RS256, kid, optional
// typ "JWT" or "at+jwt", nothing else), as raw member values.
base::Result<std::map<std::string, cspwire::JSONRaw>> jwtObject(std::string_view token);
// The named claim as a string; "" when absent, null or not a string.
std::string claimString(const std::map<std::string, cspwire::JSONRaw>& claims,
                        std::string_view name);
// The "exp" of claims valid at `now` (iat, exp, nbf rules).
base::Result<base::WallTime> claimTimes(const std::map<std::string, cspwire::JSONRaw>& claims,
                                        base::WallTime now);

}  // namespace accountsignin
