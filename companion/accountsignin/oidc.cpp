#include "companion/accountsignin/oidc.h"

#include <utility>

#include "base/hash.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/form.h"
#include "companion/accountsignin/oidc_internal.h"
#include "companion/accountsignin/phase_timings.h"

namespace accountsignin {
using namespace oidc_detail;

OAuthToken::~OAuthToken() {
  wipeText(access);
  wipeText(refresh);
  WipeMembers(extra);
}

nativeTokens::~nativeTokens() {
  for (std::string* s : {&access, &refresh, &id, &loginNonce}) wipeText(*s);
}

void PrintTo(const nativeTokens&, std::ostream* os) { *os << "Telvora account tokens [redacted]"; }
std::ostream& operator<<(std::ostream& os, const nativeTokens&) {
  return os << "Telvora account tokens [redacted]";
}

base::Result<std::string> randomAccountValue(base::Random& random) {
  base::SecretBytes b(32);
  random.Fill(b.mutable_view());
  return B64(b.view());
}

std::string pkceChallenge(std::string_view verifier) {
  auto d = base::crypto::Sha256(base::AsBytes(verifier));
  return B64(base::ByteView(d.data(), d.size()));
}

// --- issuerTransport -------------------------------------------------------

base::Result<HTTPResponse> issuerTransport::RoundTrip(const base::Context& ctx,
                                                      HTTPRequest request) {
  const bool discovery = request.method == "GET" && request.url == profile_.discoveryURL();
  const bool certs = request.method == "GET" && request.url == profile_.endpoint("certs");
  const bool token = request.method == "POST" && request.url == profile_.endpoint("token");
  if ((!discovery && !certs && !token) || !request.Values("Cookie").empty() ||
      !request.Values("Authorization").empty())
    return base::Fail(ErrAuthenticationRejected);
  if (!now_ || now_().IsZero()) return base::Fail(ErrTimeUnavailable);
  base::Result<HTTPResponse> got = base_->RoundTrip(ctx, std::move(request));
  if (!got) return base::Fail(TimeErr(got.error()) ? ErrTimeUnavailable : ErrServiceUnavailable);
  std::string_view body = base::AsString(got->body.view());
  if (got->truncated || got->body.size() > kMaxIssuerBody) {
    got->body.Clear();
    return base::Fail(ErrAuthenticationRejected);
  }
  tokenMembers shape;
  if (cspwire::DecodeJSONObject(body, kMaxIssuerBody, shape.members) ||
      (certs && got->status == 200 && !KeySetAcceptable(body))) {
    got->body.Clear();
    return base::Fail(ErrAuthenticationRejected);
  }
  return got;
}

// --- the runtime -----------------------------------------------------------

base::Result<std::shared_ptr<oidcRuntime>> newOIDCRuntime(
    const base::Context& ctx, std::shared_ptr<HTTPTransport> transport, WallTimeFunc now,
    std::string_view issuer, std::string_view clientID, std::string_view audience,
    std::string_view apiOrigin, base::ContinuousClock& clock) {
  base::Error err;
  PhaseScope phase(ctx, kPhaseDiscovery, err);
  auto fail = [&](const base::Error& e) {
    err = e;
    return base::Fail(e);
  };
  if (!transport || !now || !exactHTTPSURL(issuer) || !exactHTTPSURL(apiOrigin) ||
      issuer.ends_with('/') || !Printable(clientID, 1, 128) || !Printable(audience, 1, 128))
    return fail(ErrAuthenticationRejected);
  auto rt = std::shared_ptr<oidcRuntime>(new oidcRuntime());
  rt->profile_ = {std::string(issuer), std::string(clientID), std::string(audience),
                  std::string(apiOrigin)};
  rt->now_ = now;
  rt->clock_ = &clock;
  rt->http_ = std::make_shared<issuerTransport>(std::move(transport), rt->profile_, now);

  HTTPRequest req;
  req.method = "GET";
  req.url = rt->profile_.discoveryURL();
  auto got = rt->http_->RoundTrip(ctx, std::move(req));
  Claims doc;
  const bool found =
      got && got->status == 200 &&
      !cspwire::DecodeJSONObject(base::AsString(got->body.view()), kMaxIssuerBody, doc) &&
      claimString(doc, "issuer") == rt->profile_.issuer;
  if (!found) {
    if ((!got && TimeErr(got.error())) || now().IsZero()) return fail(ErrTimeUnavailable);
    return fail(ErrServiceUnavailable);
  }
  // The three endpoints are pinned byte for byte.
  const std::pair<const char*, std::string> pinned[] = {
      {"issuer", rt->profile_.issuer},
      {"authorization_endpoint", rt->profile_.endpoint("auth")},
      {"token_endpoint", rt->profile_.endpoint("token")},
      {"jwks_uri", rt->profile_.endpoint("certs")},
  };
  for (const auto& [member, want] : pinned) {
    const cspwire::JSONRaw* raw = Find(doc, member);
    auto value = raw ? RawAs<std::string>(*raw) : std::nullopt;
    if (!value || *value != want) return fail(ErrAuthenticationRejected);
  }
  return rt;
}

std::string oidcRuntime::authorizationURL(std::string_view state, std::string_view nonce,
                                          std::string_view verifier, std::string_view redirectURL,
                                          const DPoPKey& key) const {
  return profile_.endpoint("auth") + "?" +
         EncodeForm({
             {"client_id", profile_.clientID},
             {"code_challenge", pkceChallenge(verifier)},
             {"code_challenge_method", "S256"},
             {"dpop_jkt", key.Thumbprint()},
             {"nonce", std::string(nonce)},
             {"redirect_uri", std::string(redirectURL)},
             {"response_type", "code"},
             {"scope", std::string(kScopes)},
             {"state", std::string(state)},
         });
}

}  // namespace accountsignin
