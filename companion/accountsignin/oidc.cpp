#include "companion/accountsignin/oidc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <functional>
#include <set>
#include <type_traits>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/form.h"
#include "companion/accountsignin/phase_timings.h"

namespace accountsignin {
namespace {

using Claims = std::map<std::string, cspwire::JSONRaw>;

constexpr const char* kPrivateMembers[] = {"d", "p", "q", "dp", "dq", "qi", "oth", "k"};

bool Printable(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string B64(base::ByteView v) { return base::EncodeBase64url(v); }

void WipeMembers(Claims& members) {
  for (auto& [name, raw] : members) wipeText(raw.Text);
}

// Runs `fn` when the scope ends, on every way out.
struct onReturn {
  std::function<void()> fn;
  ~onReturn() { fn(); }
};

// The members of a token endpoint answer, which hold the tokens: wiped when
// dropped.
struct tokenMembers {
  ~tokenMembers() { WipeMembers(members); }
  Claims members;
};

// The form text of a token request; the copies of the code, the verifier or
// the refresh token in `values` are wiped once it is written.
std::string TokenForm(FormValues values) {
  std::string out = EncodeForm(values);
  for (auto& [name, value] : values) wipeText(value);
  return out;
}

// The value of a raw JSON text as T, through the strict reader.
template <typename T>
struct Boxed {
  T v{};
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Boxed::v>("v"));
  }
};
// A value may be a token: the wrapped text and a partly decoded string are
// wiped, the decoded value is moved out.
template <typename T>
std::optional<T> RawAs(const cspwire::JSONRaw& raw) {
  if (raw.Text == "null") return std::nullopt;
  constexpr std::string_view kOpen = "{\"v\":";
  std::string wrapped;
  wrapped.reserve(kOpen.size() + raw.Text.size() + 1);
  wrapped.append(kOpen).append(raw.Text).append("}");
  Boxed<T> box;
  const bool read = !cspwire::DecodeJSONObject(wrapped, raw.Text.size() + 8, box);
  wipeText(wrapped);
  if (!read) {
    if constexpr (std::is_same_v<T, std::string>) wipeText(box.v);
    return std::nullopt;
  }
  return std::optional<T>(std::move(box.v));
}

const cspwire::JSONRaw* Find(const Claims& c, std::string_view name) {
  auto it = c.find(std::string(name));
  return it == c.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> UnixSeconds(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return std::nullopt;
  return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

bool TimeErr(const base::Error& err) { return base::Is(err, ErrTimeUnavailable); }

std::shared_ptr<EVP_PKEY> RSAKey(std::string_view n64, std::string_view e64) {
  auto n = base::DecodeBase64urlStrict(n64, 1024);
  auto e = base::DecodeBase64urlStrict(e64, 16);
  if (!n || !e || n->size() < 256 || e->empty()) return nullptr;
  BIGNUM* bn = BN_bin2bn(n->data(), int(n->size()), nullptr);
  BIGNUM* be = BN_bin2bn(e->data(), int(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (bn && be && bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  BN_free(bn);
  BN_free(be);
  return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

bool VerifyRS256(EVP_PKEY* key, std::string_view input, base::ByteView sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

struct KeySet {
  std::vector<Claims> keys;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&KeySet::keys>("keys"));
  }
};

// The key set rules of a 200 answer of the "certs" endpoint.
bool KeySetAcceptable(std::string_view body) {
  Claims top;
  if (cspwire::DecodeJSONObject(body, kMaxIssuerBody, top)) return false;
  const cspwire::JSONRaw* keys = Find(top, "keys");
  if (keys == nullptr || keys->Text.empty() || keys->Text.front() != '[') return false;
  KeySet set;
  if (cspwire::DecodeJSONObject("{\"keys\":" + keys->Text + "}", kMaxIssuerBody + 16, set))
    return false;
  if (set.keys.empty() || set.keys.size() > 16) return false;
  std::set<std::string> kids;
  for (const Claims& key : set.keys) {
    const cspwire::JSONRaw* kid = Find(key, "kid");
    std::optional<std::string> k = kid ? RawAs<std::string>(*kid) : std::nullopt;
    if (!k || !Printable(*k, 1, 128) || !kids.insert(*k).second) return false;
    for (const char* member : kPrivateMembers)
      if (key.count(member)) return false;
  }
  return true;
}

struct TokenResponse {
  Claims members;
};

}  // namespace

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

// --- claims ----------------------------------------------------------------

base::Error anchorNetworkTokenExpiry(OAuthToken* token, base::WallTime sent) {
  if (token == nullptr || sent.IsZero()) return ErrTimeUnavailable;
  const std::int64_t in = token->expiresIn.value_or(0);
  // The largest whole count of seconds a nanosecond duration holds.
  if (in < 0 || in > 9'223'372'036) return ErrAuthenticationRejected;
  if (in == 0) {
    token->expiry = base::WallTime();
    return base::Error();
  }
  auto at = sent.Add(std::chrono::seconds(in));
  if (!at) return ErrAuthenticationRejected;
  token->expiry = *at;
  return base::Error();
}

base::Result<Claims> jwtObject(std::string_view token) {
  if (!Printable(token, 1, kMaxToken)) return base::Fail(ErrAuthenticationRejected);
  std::size_t a = token.find('.');
  std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return base::Fail(ErrAuthenticationRejected);
  auto header = base::DecodeBase64urlStrict(token.substr(0, a), 2048);
  if (!header) return base::Fail(ErrAuthenticationRejected);
  Claims h;
  if (cspwire::DecodeJSONObject(base::AsString(*header), 2048, h))
    return base::Fail(ErrAuthenticationRejected);
  for (const auto& [name, _] : h)
    if (name != "alg" && name != "kid" && name != "typ")
      return base::Fail(ErrAuthenticationRejected);
  auto alg = Find(h, "alg") ? RawAs<std::string>(*Find(h, "alg")) : std::nullopt;
  auto kid = Find(h, "kid") ? RawAs<std::string>(*Find(h, "kid")) : std::nullopt;
  if (!alg || *alg != "RS256" || !kid || !Printable(*kid, 1, 128))
    return base::Fail(ErrAuthenticationRejected);
  if (const cspwire::JSONRaw* typRaw = Find(h, "typ")) {
    auto typ = RawAs<std::string>(*typRaw);
    if (!typ || (*typ != "JWT" && *typ != "at+jwt")) return base::Fail(ErrAuthenticationRejected);
  }
  auto claims = base::DecodeBase64urlStrict(token.substr(a + 1, b - a - 1), kMaxToken);
  if (!claims) return base::Fail(ErrAuthenticationRejected);
  Claims out;
  if (cspwire::DecodeJSONObject(base::AsString(*claims), kMaxToken, out))
    return base::Fail(ErrAuthenticationRejected);
  return out;
}

std::string claimString(const Claims& claims, std::string_view name) {
  const cspwire::JSONRaw* raw = Find(claims, name);
  if (raw == nullptr) return {};
  return RawAs<std::string>(*raw).value_or(std::string());
}

base::Result<base::WallTime> claimTimes(const Claims& claims, base::WallTime now) {
  if (now.IsZero()) return base::Fail(ErrTimeUnavailable);
  const std::optional<std::int64_t> nowS = UnixSeconds(now);
  auto integer = [&](std::string_view name) -> std::optional<std::int64_t> {
    const cspwire::JSONRaw* raw = Find(claims, name);
    return raw ? RawAs<std::int64_t>(*raw) : std::nullopt;
  };
  const auto iat = integer("iat"), exp = integer("exp");
  if (!nowS || !iat || !exp || *iat <= 0 || *iat >= *exp || *nowS >= *exp ||
      *iat > base::SaturatingAdd(*nowS, 60))
    return base::Fail(ErrAuthenticationRejected);
  if (Find(claims, "nbf") != nullptr) {
    const auto nbf = integer("nbf");
    if (!nbf || *nbf >= *exp || *nbf > base::SaturatingAdd(*nowS, 60))
      return base::Fail(ErrAuthenticationRejected);
  }
  if (*exp > std::numeric_limits<std::int64_t>::max() / 1000)
    return base::Fail(ErrAuthenticationRejected);
  return base::WallTime::FromUnixMillis(*exp * 1000);
}

// --- verification ----------------------------------------------------------

struct oidcRuntime::VerifiedJWT {
  Claims claims;
};

base::Error oidcRuntime::fetchKeys(const base::Context& ctx) {
  (void)ctx;  // the key set is fetched independently of the caller's context
  HTTPRequest req;
  req.method = "GET";
  req.url = profile_.endpoint("certs");
  auto got = http_->RoundTrip(base::Context::Background(), std::move(req));
  if (!got) return got.error();
  if (got->status != 200) return ErrAuthenticationRejected;
  Claims top;
  KeySet set;
  std::string_view body = base::AsString(got->body.view());
  if (cspwire::DecodeJSONObject(body, kMaxIssuerBody, top) || !Find(top, "keys") ||
      cspwire::DecodeJSONObject("{\"keys\":" + Find(top, "keys")->Text + "}", kMaxIssuerBody + 16,
                                set))
    return ErrAuthenticationRejected;
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
  for (const Claims& k : set.keys) {
    if (claimString(k, "kty") != "RSA") continue;
    const std::string use = claimString(k, "use");
    if (!use.empty() && use != "sig") continue;
    if (auto key = RSAKey(claimString(k, "n"), claimString(k, "e")))
      keys[claimString(k, "kid")] = key;
  }
  std::lock_guard lock(keysMu_);
  keys_ = std::move(keys);
  return base::Error();
}

base::Result<std::shared_ptr<EVP_PKEY>> oidcRuntime::keyFor(const base::Context& ctx,
                                                            const std::string& kid) {
  {
    std::lock_guard lock(keysMu_);
    if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  }
  // One fetch at a time; a caller that waited for it first looks at what it
  // brought, so a fetch in flight never makes another caller's key unknown.
  std::lock_guard fetching(fetchMu_);
  {
    std::lock_guard lock(keysMu_);
    if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
    const base::ContinuousTime now = clock_->Now();
    if (lastFetch_ && base::SaturatingSub(now.Nanos(), lastFetch_->Nanos()) <
                          std::chrono::nanoseconds(kJWKSRefetchInterval).count())
      return base::Fail(ErrAuthenticationRejected);
    lastFetch_ = now;
  }
  if (base::Error err = fetchKeys(ctx)) return base::Fail(err);
  std::lock_guard lock(keysMu_);
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  return base::Fail(ErrAuthenticationRejected);
}

base::Result<oidcRuntime::VerifiedJWT> oidcRuntime::verify(const base::Context& ctx,
                                                           std::string_view token,
                                                           std::string_view audience) {
  const base::WallTime now = now_ ? now_() : base::WallTime();
  if (now.IsZero()) return base::Fail(ErrTimeUnavailable);
  auto claims = jwtObject(token);
  if (!claims) return base::Fail(claims.error());
  std::size_t a = token.find('.'), b = token.rfind('.');
  auto header = base::DecodeBase64urlStrict(token.substr(0, a), 2048);
  Claims h;
  if (!header || cspwire::DecodeJSONObject(base::AsString(*header), 2048, h))
    return base::Fail(ErrAuthenticationRejected);
  auto key = keyFor(ctx, claimString(h, "kid"));
  if (!key) return base::Fail(key.error());
  auto sig = base::DecodeBase64urlStrict(token.substr(b + 1), 1024);
  if (!sig || !VerifyRS256(key->get(), token.substr(0, b), *sig))
    return base::Fail(ErrAuthenticationRejected);
  if (claimString(*claims, "iss") != profile_.issuer) return base::Fail(ErrAuthenticationRejected);
  bool audOK = false;
  if (const cspwire::JSONRaw* aud = Find(*claims, "aud")) {
    if (auto one = RawAs<std::string>(*aud)) {
      audOK = *one == audience;
    } else if (auto many = RawAs<std::vector<std::string>>(*aud)) {
      audOK = std::find(many->begin(), many->end(), audience) != many->end();
    }
  }
  if (!audOK) return base::Fail(ErrAuthenticationRejected);
  const cspwire::JSONRaw* exp = Find(*claims, "exp");
  auto expS = exp ? RawAs<std::int64_t>(*exp) : std::nullopt;
  auto nowS = UnixSeconds(now);
  if (!expS || !nowS || *expS <= *nowS) return base::Fail(ErrAuthenticationRejected);
  return VerifiedJWT{std::move(*claims)};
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

namespace {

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
