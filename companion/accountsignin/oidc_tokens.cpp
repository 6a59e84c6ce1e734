// The OpenID Connect runtime's token endpoint: the DPoP-proved request with
// its single nonce retry, the code exchange, the refresh and the validation
// of the token set they bring.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/form.h"
#include "companion/accountsignin/oidc.h"
#include "companion/accountsignin/oidc_internal.h"
#include "companion/accountsignin/phase_timings.h"

namespace accountsignin {
using namespace oidc_detail;
namespace {

// Runs `fn` when the scope ends, on every way out.
struct onReturn {
  std::function<void()> fn;
  ~onReturn() { fn(); }
};

// The form text of a token request; the copies of the code, the verifier or
// the refresh token in `values` are wiped once it is written.
std::string TokenForm(FormValues values) {
  std::string out = EncodeForm(values);
  for (auto& [name, value] : values) wipeText(value);
  return out;
}

// One token-endpoint operation's transport: the DPoP proof and the single
// nonce retry. A fresh one per exchange or refresh, so a nonce learned lives
// for that operation only.
class tokenTransport {
 public:
  tokenTransport(HTTPTransport& base, const DPoPKey& key, std::string url, WallTimeFunc now)
      : base_(base), key_(key), url_(std::move(url)), now_(std::move(now)) {}

  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) {
    if (request.method != "POST" || request.url != url_ || !request.hasBody)
      return base::Fail(ErrAuthenticationRejected);
    if (request.body.size() > kMaxTokenRequestBody) return base::Fail(ErrAuthenticationRejected);
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const base::WallTime t = now_ ? now_() : base::WallTime();
      if (t.IsZero()) return base::Fail(ErrTimeUnavailable);
      auto proof = key_.TokenProof(url_, nonce_, t);
      if (!proof) return base::Fail(proof.error());
      HTTPRequest clone;
      clone.method = request.method;
      clone.url = request.url;
      clone.headers = request.headers;
      clone.headers.emplace_back("DPoP", *proof);
      clone.body = request.body.Clone();
      clone.hasBody = true;
      auto got = base_.RoundTrip(ctx, std::move(clone));
      if (!got) {
        const base::Error& e = got.error();
        if (TimeErr(e)) return base::Fail(ErrTimeUnavailable);
        if (base::Is(e, ErrAuthenticationRejected)) return base::Fail(ErrAuthenticationRejected);
        return base::Fail(ErrServiceUnavailable);
      }
      if (got->body.size() > kMaxIssuerBody) {
        got->body.Clear();
        return base::Fail(ErrAuthenticationRejected);
      }
      tokenMembers body;
      std::string error;
      if (!cspwire::DecodeJSONObject(base::AsString(got->body.view()), kMaxIssuerBody,
                                     body.members))
        error = claimString(body.members, "error");
      auto nonces = got->Values("DPoP-Nonce");
      if (attempt == 0 && (got->status == 400 || got->status == 401) && error == "use_dpop_nonce" &&
          nonces.size() == 1 && Printable(nonces[0], 1, kMaxDPoPNonce)) {
        nonce_ = std::string(nonces[0]);
        got->body.Clear();
        continue;
      }
      return got;
    }
    return base::Fail(ErrAuthenticationRejected);  // not reached
  }

 private:
  HTTPTransport& base_;
  const DPoPKey& key_;
  std::string url_;
  WallTimeFunc now_;
  std::mutex mu_;
  std::string nonce_;  // guarded by mu_
};

}  // namespace

base::Result<OAuthToken> oidcRuntime::tokenCall(const base::Context& ctx, std::string form,
                                                const DPoPKey& key) {
  tokenTransport transport(*http_, key, profile_.endpoint("token"), now_);
  HTTPRequest req;
  req.method = "POST";
  req.url = profile_.endpoint("token");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = base::SecretBytes(base::AsBytes(form));
  req.hasBody = true;
  wipeText(form);
  auto got = transport.RoundTrip(ctx, std::move(req));
  if (!got)
    return base::Fail(TimeErr(got.error()) ? ErrTimeUnavailable : ErrAuthenticationRejected);
  // The OAuth 2 response: 200 with a JSON object holding a string
  // access_token and token_type; a redirect or any other status fails.
  tokenMembers answer;
  const bool read =
      got->status == 200 &&
      !cspwire::DecodeJSONObject(base::AsString(got->body.view()), kMaxIssuerBody, answer.members);
  got->body.Clear();
  if (!read) return base::Fail(ErrAuthenticationRejected);
  OAuthToken token;
  token.access = claimString(answer.members, "access_token");
  token.tokenType = claimString(answer.members, "token_type");
  token.refresh = claimString(answer.members, "refresh_token");
  if (token.access.empty() || token.tokenType.empty()) return base::Fail(ErrAuthenticationRejected);
  if (const cspwire::JSONRaw* in = Find(answer.members, "expires_in")) {
    token.expiresIn = RawAs<std::int64_t>(*in);
    if (!token.expiresIn && in->Text != "null") return base::Fail(ErrAuthenticationRejected);
  }
  token.extra.swap(answer.members);
  return token;
}

base::Result<nativeTokens> oidcRuntime::exchange(const base::Context& ctx, std::string_view code,
                                                 std::string_view redirectURL,
                                                 std::string_view verifier, std::string_view nonce,
                                                 const DPoPKey& key) {
  base::Error err;
  PhaseScope phase(ctx, kPhaseTokenExchange, err);
  const base::WallTime sent = now_();
  if (sent.IsZero()) return base::Fail(err = ErrTimeUnavailable);
  // Built in place: an initializer list would leave its own copies of the
  // code and the verifier behind.
  FormValues form;
  form.reserve(5);
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", code);
  form.emplace_back("redirect_uri", redirectURL);
  form.emplace_back("code_verifier", verifier);
  form.emplace_back("client_id", profile_.clientID);
  auto token = tokenCall(ctx, TokenForm(std::move(form)), key);
  if (!token) return base::Fail(err = token.error());
  if ((err = anchorNetworkTokenExpiry(&*token, sent))) return base::Fail(err);
  auto out = validateTokens(ctx, &*token, &key, nonce, std::nullopt, true);
  if (!out) err = out.error();
  return out;
}

base::Result<nativeTokens> oidcRuntime::refresh(const base::Context& ctx,
                                                const nativeTokens& current, const DPoPKey& key) {
  base::Error err;
  PhaseScope phase(ctx, kPhaseTokenRefresh, err);
  if (!Printable(current.refresh, 1, kMaxToken)) return base::Fail(err = ErrAuthenticationRejected);
  const base::WallTime sent = now_();
  if (sent.IsZero()) return base::Fail(err = ErrTimeUnavailable);
  FormValues form;
  form.reserve(3);
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", current.refresh);
  form.emplace_back("client_id", profile_.clientID);
  auto token = tokenCall(ctx, TokenForm(std::move(form)), key);
  if (!token) return base::Fail(err = token.error());
  // A response without a refresh token keeps the one that was sent.
  if (token->refresh.empty()) token->refresh = current.refresh;
  if ((err = anchorNetworkTokenExpiry(&*token, sent))) return base::Fail(err);
  auto out = validateTokens(ctx, &*token, &key, current.loginNonce, current.subject, false);
  if (!out) err = out.error();
  return out;
}

base::Result<nativeTokens> oidcRuntime::validateTokens(
    const base::Context& ctx, const OAuthToken* token, const DPoPKey* key,
    std::string_view expectedNonce, const std::optional<std::string>& previousSubject,
    bool idRequired) {
  auto reject = [] { return base::Fail(ErrAuthenticationRejected); };
  auto verifyFailure = [&](const base::Error& e) {
    const bool timeLost = !now_ || now_().IsZero();
    return base::Fail(TimeErr(e) || timeLost ? ErrTimeUnavailable : ErrAuthenticationRejected);
  };
  if (token == nullptr || key == nullptr || token->tokenType != "DPoP") return reject();
  if (!Printable(token->refresh, 1, kMaxToken)) return reject();
  if (!jwtObject(token->access)) return reject();
  auto access = verify(ctx, token->access, profile_.audience);
  if (!access) return verifyFailure(access.error());
  const Claims& ac = access->claims;
  if (claimString(ac, "iss") != profile_.issuer) return reject();
  const std::string subject = claimString(ac, "sub");
  if (!lowerCaseUUID(subject)) return reject();
  if (previousSubject && subject != *previousSubject) return reject();
  if (claimString(ac, "typ") != "DPoP" || claimString(ac, "azp") != profile_.clientID)
    return reject();
  {
    const std::string scopes = claimString(ac, "scope");
    std::string_view rest = scopes;
    bool found = false;
    for (;;) {
      const std::size_t sp = rest.find(' ');
      if (rest.substr(0, sp) == "telvora.account") {
        found = true;
        break;
      }
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (!found) return reject();
  }
  {
    const cspwire::JSONRaw* cnf = Find(ac, "cnf");
    Claims c;
    if (cnf == nullptr || cspwire::DecodeJSONObject(cnf->Text, 4096, c) ||
        claimString(c, "jkt") != key->Thumbprint() || key->Thumbprint().empty())
      return reject();
  }
  const base::WallTime now = now_ ? now_() : base::WallTime();
  auto exp = claimTimes(ac, now);
  if (!exp) return base::Fail(exp.error());
  base::WallTime expiry = *exp;
  if (!token->expiry.IsZero() && token->expiry < expiry) expiry = token->expiry;
  const base::WallTime again = now_ ? now_() : base::WallTime();
  if (again.IsZero()) return base::Fail(ErrTimeUnavailable);
  if (!(expiry > again)) return reject();

  std::string id;
  onReturn wipeID{[&] { wipeText(id); }};
  if (auto it = token->extra.find("id_token"); it != token->extra.end())
    id = RawAs<std::string>(it->second).value_or(std::string());
  if (id.empty()) {
    if (idRequired) return reject();
  } else {
    if (!jwtObject(id)) return reject();
    auto idv = verify(ctx, id, profile_.clientID);
    if (!idv) return verifyFailure(idv.error());
    const Claims& ic = idv->claims;
    if (claimString(ic, "sub") != subject || claimString(ic, "typ") != "ID") return reject();
    auto idExp = claimTimes(ic, now_ ? now_() : base::WallTime());
    if (!idExp) return base::Fail(idExp.error());
    const std::string azp = claimString(ic, "azp");
    if (!azp.empty() && azp != profile_.clientID) return reject();
    if (const cspwire::JSONRaw* aud = Find(ic, "aud")) {
      auto many = RawAs<std::vector<std::string>>(*aud);
      if (many && many->size() >= 2 && azp != profile_.clientID) return reject();
    }
    const bool hasNonce = Find(ic, "nonce") != nullptr;
    if (idRequired || hasNonce) {
      const std::string nonce = claimString(ic, "nonce");
      if (nonce.size() != expectedNonce.size() || expectedNonce.empty() ||
          !base::crypto::ConstantTimeEqual(base::AsBytes(nonce), base::AsBytes(expectedNonce)))
        return reject();
    }
    if (Find(ic, "at_hash") != nullptr) {
      auto d = base::crypto::Sha256(base::AsBytes(token->access));
      if (claimString(ic, "at_hash") != B64(base::ByteView(d.data(), 16))) return reject();
    }
  }
  nativeTokens out{
      token->access, token->refresh, std::move(id), subject, std::string(expectedNonce), expiry};
  return out;
}

}  // namespace accountsignin
