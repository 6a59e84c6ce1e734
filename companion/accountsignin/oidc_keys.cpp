// The OpenID Connect runtime's key set and signatures: the rules of a key set
// answer, its RSA keys, the key for a token's key identifier (fetched and
// paced) and the verification of a signed token.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "companion/accountsignin/oidc.h"
#include "companion/accountsignin/oidc_internal.h"

namespace accountsignin {
using namespace oidc_detail;
namespace {

constexpr const char* kPrivateMembers[] = {"d", "p", "q", "dp", "dq", "qi", "oth", "k"};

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

}  // namespace

namespace oidc_detail {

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

}  // namespace oidc_detail

// --- verification ----------------------------------------------------------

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

}  // namespace accountsignin
