#include "companion/accountsignin/oidc.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

const std::string kIssuer = "https://issuer.example.test/realms/telvora-stage";

base::WallTime Seconds(std::int64_t s) { return base::WallTime::FromUnixMillis(s * 1000); }

// Records what reaches it and answers with a fixed response.
class Recorder : public HTTPTransport {
 public:
  base::Result<HTTPResponse> RoundTrip(const base::Context&, HTTPRequest request) override {
    urls.push_back(request.url);
    HTTPResponse r;
    r.status = status;
    r.body = base::SecretBytes(base::AsBytes(body));
    return r;
  }
  std::vector<std::string> urls;
  unsigned status = 200;
  std::string body = R"({"keys":[{"kid":"k"}]})";
};

oidcProfile Profile() {
  return {kIssuer, "telvora-stage-link", "telvora-account-api", "https://api.example.test"};
}

// An issuer's answer and whether the transport lets it through.
struct AnswerRow {
  const char* name;
  unsigned status;
  std::string body;
  bool ok;
};

// Each row's answer to a GET of the issuer's `path`.
void ExpectAnswers(const std::string& path, const std::vector<AnswerRow>& rows) {
  auto base = std::make_shared<Recorder>();
  issuerTransport transport(base, Profile(), [] { return Seconds(100); });
  for (const AnswerRow& row : rows) {
    base->status = row.status;
    base->body = row.body;
    HTTPRequest req;
    req.method = "GET";
    req.url = kIssuer + path;
    EXPECT_EQ(bool(transport.RoundTrip(base::Context::Background(), std::move(req))), row.ok)
        << row.name;
  }
}

TEST(IssuerTransport, AdmitsOnlyItsThreeRequestsAndRefusesCredentialsBeforeSending) {
  auto base = std::make_shared<Recorder>();
  issuerTransport transport(base, Profile(), [] { return Seconds(100); });
  struct Row {
    const char* name;
    std::string method, url;
    HeaderList headers;
    bool admitted;
  };
  const std::string token = kIssuer + "/protocol/openid-connect/token";
  const Row rows[] = {
      {"discovery", "GET", kIssuer + "/.well-known/openid-configuration", {}, true},
      {"certs", "GET", kIssuer + "/protocol/openid-connect/certs", {}, true},
      {"token", "POST", token, {}, true},
      {"GET of the token endpoint", "GET", token, {}, false},
      {"POST of certs", "POST", kIssuer + "/protocol/openid-connect/certs", {}, false},
      {"another issuer path", "GET", kIssuer + "/protocol/openid-connect/userinfo", {}, false},
      {"the auth endpoint", "GET", kIssuer + "/protocol/openid-connect/auth", {}, false},
      {"a trailing /", "POST", token + "/", {}, false},
      {"a Cookie", "POST", token, {{"cookie", "a=b"}}, false},
      {"an Authorization", "POST", token, {{"Authorization", "DPoP x"}}, false},
  };
  for (const Row& row : rows) {
    base->urls.clear();
    HTTPRequest req;
    req.method = row.method;
    req.url = row.url;
    req.headers = row.headers;
    auto got = transport.RoundTrip(base::Context::Background(), std::move(req));
    EXPECT_EQ(bool(got), row.admitted) << row.name;
    EXPECT_EQ(base->urls.size(), row.admitted ? 1u : 0u) << row.name;
    if (!row.admitted) {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(got), ErrAuthenticationRejected));
    }
  }

  issuerTransport noTime(base, Profile(), [] { return base::WallTime(); });
  base->urls.clear();
  HTTPRequest req;
  req.method = "POST";
  req.url = token;
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(noTime.RoundTrip(base::Context::Background(), std::move(req))),
      ErrTimeUnavailable));
  EXPECT_TRUE(base->urls.empty());
}

TEST(IssuerTransport, BodiesMustBeOneBoundedObjectWhateverTheStatus) {
  ExpectAnswers("/.well-known/openid-configuration",
                {
                    {"an object", 400, R"({"error":"invalid_grant"})", true},
                    {"an array", 200, "[]", false},
                    {"not JSON", 500, "oops", false},
                    {"65537 bytes", 200, "{\"a\":\"" + std::string(65537 - 8, 'x') + "\"}", false},
                    {"a duplicate member", 200, R"({"a":1,"a":2})", false},
                });
}

TEST(IssuerTransport, KeySetRulesApplyOnlyToA200) {
  auto keys = [](int n, const std::string& extra = "") {
    std::string out = "{\"keys\":[";
    for (int i = 0; i < n; ++i)
      out += std::string(i ? "," : "") + "{\"kty\":\"RSA\",\"kid\":\"k" + std::to_string(i) + "\"" +
             extra + "}";
    return out + "]}";
  };
  ExpectAnswers("/protocol/openid-connect/certs",
                {
                    {"one key", 200, keys(1), true},
                    {"sixteen", 200, keys(16), true},
                    {"seventeen", 200, keys(17), false},
                    {"none", 200, keys(0), false},
                    {"a private member", 200, keys(1, ",\"d\":\"x\""), false},
                    {"an oth member", 200, keys(1, ",\"oth\":[]"), false},
                    {"a symmetric key", 200, keys(1, ",\"k\":\"x\""), false},
                    {"duplicate kids", 200, R"({"keys":[{"kid":"a"},{"kid":"a"}]})", false},
                    {"a kid with a space", 200, R"({"keys":[{"kid":"a b"}]})", false},
                    {"a numeric kid", 200, R"({"keys":[{"kid":1}]})", false},
                    {"no keys member", 200, R"({"key":[]})", false},
                    {"seventeen keys in a 404", 404, keys(17), true},
                });
}

TEST(OIDCRuntime, RefusesABadProfileBeforeAnyRequest) {
  auto base = std::make_shared<Recorder>();
  auto now = [] { return Seconds(100); };
  struct Row {
    const char* name;
    std::string issuer, client, audience, api;
  };
  const Row rows[] = {
      {"issuer ending in /", kIssuer + "/", "c", "a", "https://api.example.test"},
      {"http issuer", "http://issuer.example.test/r", "c", "a", "https://api.example.test"},
      {"client of 129 bytes", kIssuer, std::string(129, 'c'), "a", "https://api.example.test"},
      {"client with a space", kIssuer, "tel vora", "a", "https://api.example.test"},
      {"empty audience", kIssuer, "c", "", "https://api.example.test"},
      {"api origin with a query", kIssuer, "c", "a", "https://api.example.test/?x"},
  };
  for (const Row& row : rows) {
    auto rt = newOIDCRuntime(base::Context::Background(), base, now, row.issuer, row.client,
                             row.audience, row.api);
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(rt), ErrAuthenticationRejected)) << row.name;
  }
  EXPECT_TRUE(base->urls.empty());
  // 128 bytes is allowed: it asks (and the answer names no issuer).
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(newOIDCRuntime(base::Context::Background(), base, now, kIssuer,
                                      std::string(128, 'c'), "a", "https://api.example.test")),
      ErrServiceUnavailable));
  EXPECT_EQ(base->urls.size(), 1u);
}

TEST(OIDCRuntime, DiscoveryFailuresAreUnavailableOrTimeAndEndpointsArePinned) {
  auto base = std::make_shared<Recorder>();
  auto now = [] { return Seconds(100); };
  const std::string ep = kIssuer + "/protocol/openid-connect/";
  auto doc = [&](const std::string& token) {
    return "{\"issuer\":\"" + kIssuer + "\",\"authorization_endpoint\":\"" + ep +
           "auth\",\"token_endpoint\":\"" + token + "\",\"jwks_uri\":\"" + ep + "certs\"}";
  };
  base->body = doc(ep + "token");
  auto ok = newOIDCRuntime(base::Context::Background(), base, now, kIssuer, "c", "a",
                           "https://api.example.test");
  ASSERT_TRUE(ok) << testkit::ErrorOf(ok);

  base->body = doc(ep + "token/");
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(newOIDCRuntime(base::Context::Background(), base, now, kIssuer, "c", "a",
                                      "https://api.example.test")),
      ErrAuthenticationRejected));
  base->body = doc(ep + "token");
  base->status = 503;
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(newOIDCRuntime(base::Context::Background(), base, now, kIssuer, "c", "a",
                                      "https://api.example.test")),
      ErrServiceUnavailable));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(newOIDCRuntime(
                           base::Context::Background(), base, [] { return base::WallTime(); },
                           kIssuer, "c", "a", "https://api.example.test")),
                       ErrTimeUnavailable));
}

TEST(OIDCRuntime, AuthorizationURLAndTheRFC7636PKCEVector) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto base = std::make_shared<Recorder>();
  const std::string ep = kIssuer + "/protocol/openid-connect/";
  base->body = "{\"issuer\":\"" + kIssuer + "\",\"authorization_endpoint\":\"" + ep +
               "auth\",\"token_endpoint\":\"" + ep + "token\",\"jwks_uri\":\"" + ep + "certs\"}";
  auto rt = newOIDCRuntime(
      base::Context::Background(), base, [] { return Seconds(100); }, kIssuer, "telvora-stage-link",
      "telvora-account-api", "https://api.example.test");
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto key = NewDPoPKey();
  ASSERT_TRUE(key);
  std::string url =
      (*rt)->authorizationURL("st", "no", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                              "http://127.0.0.1:5000/telvora/oidc/callback", *key);
  EXPECT_EQ(url,
            ep +
                "auth?client_id=telvora-stage-link&code_challenge="
                "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                "&code_challenge_method=S256&dpop_jkt=" +
                key->Thumbprint() +
                "&nonce=no&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Ftelvora%2Foidc%2Fcallback"
                "&response_type=code&scope=openid+profile+offline_access+telvora.account&state=st");
  auto v = randomAccountValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 43u);
}

// An RS256 signer for tokens made here, with its public key as a JWK.
class TestSigner {
 public:
  TestSigner()
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048)), EVP_PKEY_free) {}
  std::string JWK(const std::string& kid) const {
    return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + Param(OSSL_PKEY_PARAM_RSA_N) +
           R"(","e":")" + Param(OSSL_PKEY_PARAM_RSA_E) + R"("})";
  }
  // The public key as PEM text (SubjectPublicKeyInfo).
  std::string PublicPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key_.get()), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, std::size_t(n));
    BIO_free(bio);
    return out;
  }
  std::string Sign(const std::string& header, const std::string& claims) const {
    const std::string input = B64(header) + "." + B64(claims);
    std::vector<unsigned char> sig(512);
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
        EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
    EVP_MD_CTX_free(md);
    EXPECT_TRUE(ok);
    return input + "." + base::EncodeBase64url(base::ByteView(sig.data(), ok ? len : 0));
  }

 private:
  static std::string B64(const std::string& s) { return base::EncodeBase64url(base::AsBytes(s)); }
  std::string Param(const char* name) const {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &bn), 1);
    std::vector<unsigned char> bytes(std::size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return base::EncodeBase64url(base::ByteView(bytes.data(), bytes.size()));
  }
  std::shared_ptr<EVP_PKEY> key_;
};

// Answers discovery and the key set; the first key set answer waits until the
// test lets it go. The wait is bounded only so that a broken test ends, and
// says when it ran out.
class HeldKeySet : public HTTPTransport {
 public:
  explicit HeldKeySet(std::string keys) : keys_(std::move(keys)) {}
  base::Result<HTTPResponse> RoundTrip(const base::Context&, HTTPRequest request) override {
    const std::string ep = kIssuer + "/protocol/openid-connect/";
    HTTPResponse r;
    r.status = 200;
    std::string body;
    if (request.url.ends_with("/openid-configuration")) {
      body = "{\"issuer\":\"" + kIssuer + "\",\"authorization_endpoint\":\"" + ep +
             "auth\",\"token_endpoint\":\"" + ep + "token\",\"jwks_uri\":\"" + ep + "certs\"}";
    } else {
      if (++fetches == 1) {
        fetching.Notify();
        auto [bounded, cancel] = base::WithTimeout(
            base::Context::Background(), std::chrono::seconds(60), base::SystemContinuousClock());
        if (release.Wait(bounded)) heldOut = true;
      }
      body = "{\"keys\":[" + keys_ + "]}";
    }
    r.body = base::SecretBytes(base::AsBytes(body));
    return r;
  }
  std::atomic<int> fetches{0};
  std::atomic<bool> heldOut{false};
  base::Signal fetching, release;

 private:
  std::string keys_;
};

// Set on the thread of the second validation.
thread_local bool tSecondValidation = false;

// Two validations that both need the key set while it is still being fetched:
// the second waits for that fetch instead of taking its key for unknown.
TEST(OIDCRuntime, AValidationWaitsForTheKeySetFetchInFlight) {
  TestSigner signer;
  auto base = std::make_shared<HeldKeySet>(signer.JWK("k1"));
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(1'000'000'000'000));
  // The second validation reads the time first thing, just before it looks
  // for its key: that lets the held fetch go, so the key set arrives while
  // the second one is on its way to it or already waiting for it.
  auto now = [base] {
    if (tSecondValidation) base->release.Notify();
    return Seconds(100'000);
  };
  auto rt = newOIDCRuntime(base::Context::Background(), base, now, kIssuer, "telvora-stage-link",
                           "telvora-account-api", "https://api.example.test", clock);
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto key = NewDPoPKey();
  ASSERT_TRUE(key) << testkit::ErrorOf(key);
  const std::string subject = "3f2b8c1e-9d4a-4b7e-8f6a-1c2d3e4f5a6b";
  OAuthToken token;
  token.access = signer.Sign(
      R"({"alg":"RS256","kid":"k1","typ":"at+jwt"})",
      "{\"iss\":\"" + kIssuer + "\",\"aud\":\"telvora-account-api\",\"sub\":\"" + subject +
          "\",\"typ\":\"DPoP\",\"azp\":\"telvora-stage-link\",\"scope\":\"telvora.account\","
          "\"cnf\":{\"jkt\":\"" +
          key->Thumbprint() + "\"},\"iat\":100000,\"exp\":100300}");
  token.tokenType = "DPoP";
  token.refresh = "rt";
  auto validate = [&] {
    return (*rt)->validateTokens(base::Context::Background(), &token, &*key, "n", subject, false);
  };

  base::Result<nativeTokens> first = base::Fail(ErrServiceUnavailable);
  base::Result<nativeTokens> second = base::Fail(ErrServiceUnavailable);
  std::thread a([&] { first = validate(); });
  auto [waitLimit, cancel] = base::WithTimeout(
      base::Context::Background(), std::chrono::seconds(60), base::SystemContinuousClock());
  if (base::Error err = base->fetching.Wait(waitLimit)) {
    a.join();
    FAIL() << "no key set fetch: " << testkit::ErrorOf(first);
  }
  std::thread b([&] {
    tSecondValidation = true;
    second = validate();
  });
  b.join();
  a.join();
  EXPECT_TRUE(first) << testkit::ErrorOf(first);
  EXPECT_TRUE(second) << testkit::ErrorOf(second);
  EXPECT_EQ(base->fetches, 1);
  EXPECT_FALSE(base->heldOut);
}

// Each row changes one thing in an access token that the verifier accepts;
// every change is refused.
TEST(OIDCRuntime, TheAccessTokenVerifierRefusesEachForgery) {
  TestSigner signer, foreign;
  auto issuer = std::make_shared<HeldKeySet>(signer.JWK("k1"));
  issuer->release.Notify();  // nothing held here
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(1'000'000'000'000));
  auto rt = newOIDCRuntime(
      base::Context::Background(), issuer, [] { return Seconds(100'000); }, kIssuer,
      "telvora-stage-link", "telvora-account-api", "https://api.example.test", clock);
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto key = NewDPoPKey();
  auto other = NewDPoPKey();
  ASSERT_TRUE(key && other);
  const std::string subject = "3f2b8c1e-9d4a-4b7e-8f6a-1c2d3e4f5a6b";
  const std::map<std::string, std::string> issued = {
      {"iss", "\"" + kIssuer + "\""},
      {"aud", "\"telvora-account-api\""},
      {"sub", "\"" + subject + "\""},
      {"typ", "\"DPoP\""},
      {"azp", "\"telvora-stage-link\""},
      {"scope", "\"openid telvora.account\""},
      {"cnf", "{\"jkt\":\"" + key->Thumbprint() + "\"}"},
      {"iat", "100000"},
      {"exp", "100300"},
  };
  const std::string kHeader = R"({"alg":"RS256","kid":"k1","typ":"at+jwt"})";
  enum class Sig { kIssuers, kForeign, kNone, kHS256WithThePublicKey };
  struct Row {
    const char* name;
    std::map<std::string, std::string> change;  // "" drops the claim
    std::string header;
    Sig sig;
    bool accepted;
  };
  const Row rows[] = {
      {"as issued", {}, kHeader, Sig::kIssuers, true},
      {"another issuer",
       {{"iss", "\"https://issuer.example.test/realms/other\""}},
       kHeader,
       Sig::kIssuers,
       false},
      {"the issuer with a trailing /",
       {{"iss", "\"" + kIssuer + "/\""}},
       kHeader,
       Sig::kIssuers,
       false},
      {"the ID token's audience",
       {{"aud", "\"telvora-stage-link\""}},
       kHeader,
       Sig::kIssuers,
       false},
      {"audiences without ours",
       {{"aud", R"(["telvora-stage-link","other"])"}},
       kHeader,
       Sig::kIssuers,
       false},
      {"a foreign kid", {}, R"({"alg":"RS256","kid":"k2","typ":"at+jwt"})", Sig::kForeign, false},
      {"the issuer's kid, a foreign key", {}, kHeader, Sig::kForeign, false},
      {"alg none", {}, R"({"alg":"none","kid":"k1","typ":"at+jwt"})", Sig::kNone, false},
      {"HS256 keyed with the public key",
       {},
       R"({"alg":"HS256","kid":"k1","typ":"at+jwt"})",
       Sig::kHS256WithThePublicKey,
       false},
      {"another key's cnf.jkt",
       {{"cnf", "{\"jkt\":\"" + other->Thumbprint() + "\"}"}},
       kHeader,
       Sig::kIssuers,
       false},
      {"no cnf", {{"cnf", ""}}, kHeader, Sig::kIssuers, false},
      {"no azp", {{"azp", ""}}, kHeader, Sig::kIssuers, false},
      {"another azp", {{"azp", "\"someone-else\""}}, kHeader, Sig::kIssuers, false},
      {"no scope", {{"scope", ""}}, kHeader, Sig::kIssuers, false},
      {"a scope that only begins like ours",
       {{"scope", "\"openid telvora.accounts\""}},
       kHeader,
       Sig::kIssuers,
       false},
  };
  auto b64 = [](const std::string& s) { return base::EncodeBase64url(base::AsBytes(s)); };
  for (const Row& row : rows) {
    std::map<std::string, std::string> claims = issued;
    for (const auto& [name, value] : row.change) {
      if (value.empty()) {
        claims.erase(name);
      } else {
        claims[name] = value;
      }
    }
    std::string json = "{";
    for (const auto& [name, value] : claims)
      json += (json.size() > 1 ? ",\"" : "\"") + name + "\":" + value;
    json += "}";
    OAuthToken token;
    const std::string input = b64(row.header) + "." + b64(json);
    switch (row.sig) {
      case Sig::kIssuers:
        token.access = signer.Sign(row.header, json);
        break;
      case Sig::kForeign:
        token.access = foreign.Sign(row.header, json);
        break;
      case Sig::kNone:
        token.access = input + ".";
        break;
      case Sig::kHS256WithThePublicKey: {
        auto mac =
            base::crypto::HmacSha256(base::AsBytes(signer.PublicPEM()), base::AsBytes(input));
        token.access = input + "." + base::EncodeBase64url(base::ByteView(mac.data(), mac.size()));
        break;
      }
    }
    token.tokenType = "DPoP";
    token.refresh = "rt";
    auto got =
        (*rt)->validateTokens(base::Context::Background(), &token, &*key, "n", subject, false);
    if (row.accepted) {
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    } else {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(got), ErrAuthenticationRejected)) << row.name;
    }
  }
}

TEST(TokenChecks, AnchorNetworkTokenExpiry) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> in;
    base::WallTime sent;
    base::Error err;
    base::WallTime want;
  };
  const Row rows[] = {
      {"300 s", 300, Seconds(1000), {}, Seconds(1300)},
      {"0: no network expiry", 0, Seconds(1000), {}, base::WallTime()},
      {"absent", std::nullopt, Seconds(1000), {}, base::WallTime()},
      {"-1", -1, Seconds(1000), ErrAuthenticationRejected, base::WallTime()},
      {"the largest", 9'223'372'036, Seconds(1), {}, Seconds(9'223'372'037)},
      {"one more than the largest", 9'223'372'037, Seconds(1000), ErrAuthenticationRejected,
       base::WallTime()},
      {"no sending time", 300, base::WallTime(), ErrTimeUnavailable, base::WallTime()},
  };
  for (const Row& row : rows) {
    OAuthToken t;
    t.expiresIn = row.in;
    base::Error err = anchorNetworkTokenExpiry(&t, row.sent);
    if (row.err) {
      EXPECT_TRUE(testkit::IsError(err, row.err)) << row.name;
    } else {
      EXPECT_TRUE(err.ok()) << row.name << ": " << err;
      EXPECT_EQ(t.expiry, row.want) << row.name;
    }
  }
  EXPECT_TRUE(testkit::IsError(anchorNetworkTokenExpiry(nullptr, Seconds(1)), ErrTimeUnavailable));
}

TEST(TokenChecks, ClaimTimes) {
  const base::WallTime now = Seconds(1000);
  struct Row {
    const char* name;
    std::string claims;
    bool ok;
  };
  const Row rows[] = {
      {"plain", R"({"iat":1000,"exp":1300})", true},
      {"iat 60 s ahead", R"({"iat":1060,"exp":1300})", true},
      {"iat 61 s ahead", R"({"iat":1061,"exp":1300})", false},
      {"exp equal to now", R"({"iat":900,"exp":1000})", false},
      {"iat not before exp", R"({"iat":1300,"exp":1300})", false},
      {"iat 0", R"({"iat":0,"exp":1300})", false},
      {"iat a string", R"({"iat":"1000","exp":1300})", false},
      {"iat a fraction", R"({"iat":1000.5,"exp":1300})", false},
      {"no exp", R"({"iat":1000})", false},
      {"nbf null", R"({"iat":1000,"exp":1300,"nbf":null})", false},
      {"nbf 60 s ahead", R"({"iat":1000,"exp":1300,"nbf":1060})", true},
      {"nbf 61 s ahead", R"({"iat":1000,"exp":1300,"nbf":1061})", false},
      {"nbf at exp", R"({"iat":1000,"exp":1300,"nbf":1300})", false},
  };
  for (const Row& row : rows) {
    std::map<std::string, cspwire::JSONRaw> claims;
    ASSERT_FALSE(cspwire::DecodeJSONObject(row.claims, 1024, claims)) << row.name;
    auto got = claimTimes(claims, now);
    EXPECT_EQ(bool(got), row.ok) << row.name;
    if (!row.ok) {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(got), ErrAuthenticationRejected)) << row.name;
    }
  }
  std::map<std::string, cspwire::JSONRaw> claims;
  ASSERT_FALSE(cspwire::DecodeJSONObject(std::string(R"({"iat":1000,"exp":1300})"), 1024, claims));
  EXPECT_EQ(claimTimes(claims, now).value_or(base::WallTime()), Seconds(1300));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(claimTimes(claims, base::WallTime())), ErrTimeUnavailable));
}

TEST(TokenChecks, JWTObjectShape) {
  auto b64 = [](const std::string& s) { return base::EncodeBase64url(base::AsBytes(s)); };
  const std::string claims = b64(R"({"sub":"x"})");
  struct Row {
    const char* name;
    std::string token;
    bool ok;
  };
  const Row rows[] = {
      {"alg and kid", b64(R"({"alg":"RS256","kid":"k1"})") + "." + claims + ".sig", true},
      {"typ at+jwt", b64(R"({"alg":"RS256","kid":"k1","typ":"at+jwt"})") + "." + claims + ".sig",
       true},
      {"typ JWT", b64(R"({"alg":"RS256","typ":"JWT","kid":"k1"})") + "." + claims + ".sig", true},
      {"typ dpop+jwt",
       b64(R"({"alg":"RS256","kid":"k1","typ":"dpop+jwt"})") + "." + claims + ".sig", false},
      {"typ null", b64(R"({"alg":"RS256","kid":"k1","typ":null})") + "." + claims + ".sig", false},
      {"an extra member", b64(R"({"alg":"RS256","kid":"k1","cty":"JWT"})") + "." + claims + ".sig",
       false},
      {"a member in other case", b64(R"({"Alg":"RS256","kid":"k1"})") + "." + claims + ".sig",
       false},
      {"ES256", b64(R"({"alg":"ES256","kid":"k1"})") + "." + claims + ".sig", false},
      {"no kid", b64(R"({"alg":"RS256"})") + "." + claims + ".sig", false},
      {"two parts", b64(R"({"alg":"RS256","kid":"k1"})") + "." + claims, false},
      {"four parts", b64(R"({"alg":"RS256","kid":"k1"})") + "." + claims + ".sig.x", false},
      {"padding", b64(R"({"alg":"RS256","kid":"k1"})") + "=." + claims + ".sig", false},
      {"claims not an object", b64(R"({"alg":"RS256","kid":"k1"})") + "." + b64("[1]") + ".sig",
       false},
      {"16385 bytes", std::string(16385, 'a'), false},
  };
  for (const Row& row : rows) EXPECT_EQ(bool(jwtObject(row.token)), row.ok) << row.name;
}

}  // namespace
}  // namespace accountsignin
