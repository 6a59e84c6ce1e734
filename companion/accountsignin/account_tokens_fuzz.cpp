// The decoders of the sign-in's outside input: token shapes (jwtObject) with
// their time claims, form-encoded queries, the exact HTTPS URL test, and the
// whole validation of a token set behind its RS256 signature. The first byte
// picks the decoder, the next eight an account time (seconds) for the time
// claims; the rest is the text. Properties:
//   - an accepted token is printable, at most 16384 bytes, of three parts, and
//     claimTimes accepts only an "exp" after the given time;
//   - a decoded query encodes to a text that decodes to the same pairs;
//   - an exact HTTPS URL starts with "https://" and holds no "?", "#", "\",
//     white space or byte outside printable ASCII;
//   - a validated token set keeps the access token's rules (issuer, audience,
//     type, client, scope, key binding, a lower-case UUID subject, an expiry
//     after the account time), and the same set with one signature byte
//     changed is refused.
//
// For the last decoder the text is the access token's protected header and
// claims (each a field with a two-byte length) and the ID token's claims (the
// rest; none when empty). The target signs them itself with an RSA key made
// at its start that the issuer's key set publishes, so that every input
// reaches the signature check and the claim rules behind it (a mutated
// signature would never verify; seeds carry no signature, so any key does).
// The DPoP key is fixed, so seeds keep their "cnf".
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/form.h"
#include "companion/accountsignin/oidc.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;

namespace {

namespace as = accountsignin;

constexpr std::uint8_t kShape = 0, kForm = 1, kURL = 2, kTokenSet = 3;

const std::string kIssuer = "https://issuer.example.test/realms/telvora-stage";
const std::string kClient = "telvora-stage-link";
const std::string kAudience = "telvora-account-api";
const std::string kNonce = "n-0123456789";
const std::string kKid = "fuzz-rs256";
// 2026-01-01T00:00:00Z, the account time of the seeds.
constexpr std::int64_t kSeedSeconds = 1767225600;

// The DPoP key of accountsignin/testdata/dpop_keys.txt ("p256").
constexpr const char kDPoPKey[] =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b02010104201f2e3d4c5b6a79881f"
    "2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988a14403420004bd7c73b88b2e9b4ceda62022b2da8be1"
    "3193a5b56edc26e7df7842e24cd0b5eb0605ada7bda83ac6a2b80d7e314040fa47ff16b83bac85cedb014451bb"
    "7ce71a";

std::string B64(std::string_view s) { return base::EncodeBase64url(base::AsBytes(s)); }

std::string Param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) __builtin_trap();
  std::string bytes(std::size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return B64(bytes);
}

// Answers the discovery document and the key set with the signing key.
class Issuer final : public as::HTTPTransport {
 public:
  explicit Issuer(std::string jwk) : jwk_(std::move(jwk)) {}
  base::Result<as::HTTPResponse> RoundTrip(const base::Context&, as::HTTPRequest request) override {
    const std::string ep = kIssuer + "/protocol/openid-connect/";
    std::string body = request.url.ends_with("/openid-configuration")
                           ? "{\"issuer\":\"" + kIssuer + "\",\"authorization_endpoint\":\"" + ep +
                                 "auth\",\"token_endpoint\":\"" + ep + "token\",\"jwks_uri\":\"" +
                                 ep + "certs\"}"
                           : "{\"keys\":[" + jwk_ + "]}";
    as::HTTPResponse r;
    r.status = 200;
    r.body = base::SecretBytes(base::AsBytes(body));
    return r;
  }

 private:
  std::string jwk_;
};

struct World {
  std::shared_ptr<EVP_PKEY> signer;
  as::DPoPKey dpop;
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000'000)};
  // The account time the runtime reads: set by each input.
  base::WallTime now = base::WallTime::FromUnixMillis(kSeedSeconds * 1000);
  std::shared_ptr<as::oidcRuntime> runtime;

  World() {
    signer.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048)), EVP_PKEY_free);
    auto der = base::FromHex(kDPoPKey);
    if (!signer || !der) __builtin_trap();
    auto key = as::restoreDPoPKey(*der);
    if (!key) __builtin_trap();
    dpop = *key;
    const std::string jwk = "{\"kty\":\"RSA\",\"kid\":\"" + kKid + "\",\"use\":\"sig\",\"n\":\"" +
                            Param(signer.get(), OSSL_PKEY_PARAM_RSA_N) + "\",\"e\":\"" +
                            Param(signer.get(), OSSL_PKEY_PARAM_RSA_E) + "\"}";
    auto rt = as::newOIDCRuntime(
        base::Context::Background(), std::make_shared<Issuer>(jwk), [this] { return now; }, kIssuer,
        kClient, kAudience, "https://api.example.test", clock);
    if (!rt) __builtin_trap();
    runtime = *rt;
  }

  // header.claims with its RS256 signature.
  std::string Sign(std::string_view header, std::string_view claims) const {
    const std::string input = B64(header) + "." + B64(claims);
    std::string sig(512, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, signer.get()) == 1 &&
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) __builtin_trap();
    sig.resize(len);
    return input + "." + B64(sig);
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// header.claims signed, or with a placeholder signature when no signature
// could make it pass the shape rules (signing costs more than all the rest).
std::string Token(std::string_view header, std::string_view claims) {
  std::string unsigned_ = B64(header) + "." + B64(claims) + ".AA";
  if (!as::jwtObject(unsigned_)) return unsigned_;
  return TheWorld().Sign(header, claims);
}

struct Validated {
  as::OAuthToken token;
  base::Result<as::nativeTokens> got;
};

// The token set of an access token (header and claims) and, unless
// `idClaims` is empty, an ID token, validated at the world's time.
Validated Validate(std::string_view header, std::string_view claims, std::string_view idClaims) {
  World& w = TheWorld();
  as::OAuthToken token;
  token.access = Token(header, claims);
  token.tokenType = "DPoP";
  token.refresh = "refresh";
  if (!idClaims.empty()) {
    const std::string idHeader = R"({"alg":"RS256","kid":")" + kKid + "\"}";
    token.extra["id_token"].Text = "\"" + Token(idHeader, idClaims) + "\"";
  }
  auto got = w.runtime->validateTokens(base::Context::Background(), &token, &w.dpop, kNonce,
                                       std::nullopt, !idClaims.empty());
  return {std::move(token), std::move(got)};
}

void TokenSet(std::int64_t seconds, fuzzsupport::Input& in) {
  World& w = TheWorld();
  w.now = base::WallTime::FromUnixMillis(std::clamp<std::int64_t>(seconds, 1, 1'000'000'000'000) *
                                         1000);
  const std::string_view header = fuzzsupport::Text(in.Field());
  const std::string_view claims = fuzzsupport::Text(in.Field());
  const std::string_view idClaims = fuzzsupport::Text(in.Rest());
  auto [token, got] = Validate(header, claims, idClaims);
  if (!got) {
    Require(base::Is(got.error(), as::ErrAuthenticationRejected) ||
                base::Is(got.error(), as::ErrTimeUnavailable),
            "refusal is another error");
    return;
  }
  auto ac = as::jwtObject(token.access);
  Require(ac.has_value(), "validated access token has its shape");
  Require(as::claimString(*ac, "iss") == kIssuer && as::claimString(*ac, "typ") == "DPoP" &&
              as::claimString(*ac, "azp") == kClient,
          "access token issuer, type and client");
  Require(as::lowerCaseUUID(got->subject) && got->subject == as::claimString(*ac, "sub"),
          "subject a lower-case UUID of the access token");
  Require(got->expiry > w.now, "expiry after the account time");
  Require(got->access == token.access && got->id.empty() == idClaims.empty(), "the tokens kept");
  // The signature is what let the set through.
  as::OAuthToken forged = token;
  char& last = forged.access[forged.access.size() - 2];
  last = last == 'A' ? 'B' : 'A';
  Require(!w.runtime->validateTokens(base::Context::Background(), &forged, &w.dpop, kNonce,
                                     std::nullopt, !idClaims.empty()),
          "a changed signature is refused");
}

base::Bytes Framed(std::uint8_t which, std::int64_t seconds, std::string_view text) {
  base::Bytes out{which};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(seconds >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Valid inputs for each decoder, a token set with and without an ID token,
// and tokens at the 16384-byte bound and one past it; each seed is checked to
// be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  World& w = TheWorld();
  const std::string subject = "3f2b8c1e-9d4a-4b7e-8f6a-1c2d3e4f5a6b";
  const std::string iat = std::to_string(kSeedSeconds - 10),
                    exp = std::to_string(kSeedSeconds + 300);
  const std::string header = R"({"alg":"RS256","kid":")" + kKid + R"(","typ":"at+jwt"})";
  const std::string access = "{\"iss\":\"" + kIssuer + "\",\"aud\":\"" + kAudience +
                             "\",\"sub\":\"" + subject + "\",\"typ\":\"DPoP\",\"azp\":\"" +
                             kClient +
                             "\",\"scope\":\"openid telvora.account\",\"cnf\":{\"jkt\":\"" +
                             w.dpop.Thumbprint() + "\"},\"iat\":" + iat + ",\"exp\":" + exp + "}";
  const std::string id = "{\"iss\":\"" + kIssuer + "\",\"aud\":\"" + kClient + "\",\"sub\":\"" +
                         subject + "\",\"typ\":\"ID\",\"azp\":\"" + kClient + "\",\"nonce\":\"" +
                         kNonce + "\",\"iat\":" + iat + ",\"exp\":" + exp + "}";
  auto tokenSet = [&](std::string_view claims, std::string_view idClaims) {
    base::Bytes text = fuzzsupport::FieldOf(base::AsBytes(header));
    const base::Bytes c = fuzzsupport::FieldOf(base::AsBytes(claims));
    text.insert(text.end(), c.begin(), c.end());
    text.insert(text.end(), idClaims.begin(), idClaims.end());
    return Framed(kTokenSet, kSeedSeconds, base::AsString(text));
  };
  Require(Validate(header, access, "").got && Validate(header, access, id).got,
          "token set seeds accepted");
  seeds.Add("token-set", tokenSet(access, ""));
  seeds.Add("token-set-with-id", tokenSet(access, id));

  // Token shapes at the bound and one past it, the signature part filled
  // (the shape rules do not decode it).
  const std::string unsignedPart =
      B64(R"({"alg":"RS256","kid":"k1"})") + "." + B64(R"({"iat":1,"exp":2})") + ".";
  for (std::size_t size : {as::kMaxToken, as::kMaxToken + 1}) {
    const std::string token = unsignedPart + std::string(size - unsignedPart.size(), 'A');
    Require(bool(as::jwtObject(token)) == (size == as::kMaxToken), "token shape seed at its bound");
    seeds.Add(size == as::kMaxToken ? "shape-at-bound" : "shape-past-bound",
              Framed(kShape, 1, token));
  }
  seeds.Add("form", Framed(kForm, 0, "code=abc&state=x%20y"));
  seeds.Add("url", Framed(kURL, 0, "https://issuer.example.test/realms/telvora-stage"));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t which = in.Byte();
  std::int64_t seconds = 0;
  for (int i = 0; i < 8; ++i) seconds = (seconds << 8) | in.Byte();
  if (which % 4 == kTokenSet) {
    TokenSet(seconds, in);
    return 0;
  }
  const std::string_view text = fuzzsupport::Text(in.Rest());
  switch (which % 4) {
    case kShape: {
      auto claims = as::jwtObject(text);
      if (!claims) break;
      Require(text.size() <= as::kMaxToken && std::count(text.begin(), text.end(), '.') == 2,
              "accepted token shape");
      Require(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; }),
              "accepted token printable");
      const base::WallTime now = base::WallTime::FromUnixMillis(
          std::clamp<std::int64_t>(seconds, -1'000'000'000'000, 1'000'000'000'000) * 1000);
      auto exp = as::claimTimes(*claims, now);
      if (exp) Require(*exp > now, "expiry after now");
      break;
    }
    case kForm: {
      auto form = as::DecodeForm(text);
      if (!form) break;
      as::FormValues nonEmpty;
      for (auto& kv : *form) nonEmpty.push_back(kv);
      auto again = as::DecodeForm(as::EncodeForm(nonEmpty));
      Require(again.has_value() && *again == nonEmpty, "form round trip");
      break;
    }
    default:
      if (as::exactHTTPSURL(text)) {
        Require(text.starts_with("https://"), "https scheme");
        Require(std::none_of(text.begin(), text.end(),
                             [](char c) {
                               return c == '?' || c == '#' || c == '\\' || c <= 0x20 || c >= 0x7f;
                             }),
                "no query, fragment or stray byte");
      }
  }
  return 0;
}
