// The OpenID Connect runtime against an issuer fake (tools/hostile-issuer,
// Node with jose) that signs real tokens and serves, per scenario, what a
// correct issuer never emits.
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/manual_clock.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/oidc.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

namespace accountsignin {
namespace {

const std::string kClient = "telvora-stage-link";
const std::string kAudience = "telvora-account-api";
const std::string kRedirect = "http://127.0.0.1/telvora/oidc/callback";

class HostileIssuer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testkit::MissingNpmPeer(testing::ToolDir("hostile-issuer"), "jose")) return;
    fake_ = new testkit::PeerProcess(
        {"/usr/bin/env", "node", testing::ToolDir("hostile-issuer") + "/fake.mjs",
         testing::TestDataPath("issuer.pem"), testing::TestDataPath("issuer.key")});
    auto line = fake_->WaitFor("LISTENING", std::chrono::seconds(60));
    if (line) port_ = line->substr(line->rfind(' ') + 1);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("hostile-issuer", "jose");
    ASSERT_FALSE(port_.empty()) << fake_->output();
  }

  static std::shared_ptr<HTTPTransport> Transport() {
    HTTPSSettings settings;
    settings.systemRoots = false;
    std::string der = testing::ReadTestFile("ca.der");
    settings.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    return std::make_shared<HTTPSTransport>(settings);
  }
  static std::string Issuer(const std::string& scenario) {
    return "https://127.0.0.1:" + port_ + "/" + scenario + "/realms/telvora-stage";
  }
  static base::Result<std::shared_ptr<oidcRuntime>> Runtime(
      const std::string& scenario, base::ContinuousClock& clock = base::SystemContinuousClock(),
      std::function<base::WallTime()> wallNow = [] { return base::SystemWallClock().Now(); }) {
    return newOIDCRuntime(base::Context::Background(), Transport(), std::move(wallNow),
                          Issuer(scenario), kClient, kAudience, "https://127.0.0.1:1", clock);
  }
  // A sign-in's code exchange; the fake echoes the code as the ID token's nonce.
  static base::Result<nativeTokens> Exchange(const std::string& scenario,
                                             DPoPKey* keyOut = nullptr) {
    auto rt = scenario == "iat61" ? Runtime(scenario, base::SystemContinuousClock(), StartSecond())
                                  : Runtime(scenario);
    if (!rt) return base::Fail(rt.error());
    return Exchange(**rt, keyOut);
  }
  // The fake stamps "iat" 61 s after the whole second it mints in; reading the
  // client's time as the whole second the exchange starts in keeps the token
  // 61 s ahead however long the exchange takes.
  static std::function<base::WallTime()> StartSecond() {
    const std::int64_t ms = base::SystemWallClock().Now().UnixMillis().value_or(0);
    const base::WallTime start = base::WallTime::FromUnixMillis(ms - ms % 1000);
    return [start] { return start; };
  }
  static base::Result<nativeTokens> Exchange(oidcRuntime& rt, DPoPKey* keyOut = nullptr) {
    auto key = NewDPoPKey();
    auto nonce = randomAccountValue();
    auto verifier = randomAccountValue();
    if (!key || !nonce || !verifier) return base::Fail(ErrServiceUnavailable);
    if (keyOut) *keyOut = *key;
    return rt.exchange(base::Context::Background(), *nonce, kRedirect, *verifier, *nonce, *key);
  }
  static int TokenRequests(const std::string& scenario, const std::string& counter = "count") {
    HTTPRequest req;
    req.method = "GET";
    req.url = "https://127.0.0.1:" + port_ + "/" + scenario + "/" + counter;
    auto got = Transport()->RoundTrip(base::Context::Background(), std::move(req));
    if (!got) {
      ADD_FAILURE() << got.error();
      return -1;
    }
    std::string body(base::AsString(got->body.view()));
    return std::stoi(body.substr(body.find(':') + 1));
  }

  static testkit::PeerProcess* fake_;
  static std::string port_;
};
testkit::PeerProcess* HostileIssuer::fake_ = nullptr;
std::string HostileIssuer::port_;

TEST_F(HostileIssuer, AWellBehavedScenarioSignsInAndRefreshes) {
  DPoPKey key;
  auto tokens = Exchange("ok", &key);
  ASSERT_TRUE(tokens) << testkit::ErrorOf(tokens);
  EXPECT_EQ(tokens->subject, "3f2b8c1e-9d4a-4b7e-8f6a-1c2d3e4f5a6b");
  EXPECT_FALSE(tokens->id.empty());
  EXPECT_EQ(::testing::PrintToString(*tokens), "Telvora account tokens [redacted]");

  auto rt = Runtime("ok");
  ASSERT_TRUE(rt);
  auto renewed = (*rt)->refresh(base::Context::Background(), *tokens, key);
  ASSERT_TRUE(renewed) << testkit::ErrorOf(renewed);
  EXPECT_TRUE(renewed->id.empty());  // renewed without an ID token
  EXPECT_EQ(renewed->loginNonce, tokens->loginNonce);
  EXPECT_NE(renewed->refresh, tokens->refresh);

  // A renewal whose ID token carries no nonce is accepted.
  auto rtWithID = Runtime("refresh_with_id");
  ASSERT_TRUE(rtWithID);
  auto withID = (*rtWithID)->refresh(base::Context::Background(), *tokens, key);
  ASSERT_TRUE(withID) << testkit::ErrorOf(withID);
  EXPECT_FALSE(withID->id.empty());
}

TEST_F(HostileIssuer, AcceptedEdges) {
  auto iat60 = Exchange("iat60");
  EXPECT_TRUE(iat60) << testkit::ErrorOf(iat60);
  auto retried = Exchange("nonce_retry");
  EXPECT_TRUE(retried) << testkit::ErrorOf(retried);
  EXPECT_EQ(TokenRequests("nonce_retry"), 2);  // the second attempt carried the nonce
}

// A token signed with a key the cached set lacks makes the runtime fetch the
// set again, but at most once per refetch interval.
TEST_F(HostileIssuer, AnUnknownKidRefetchesTheKeySetAtMostOncePerInterval) {
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(1'000'000'000'000));
  auto rt = Runtime("rotate", clock);
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto first = Exchange(**rt);  // signed with k1; the first fetch
  ASSERT_TRUE(first) << testkit::ErrorOf(first);
  EXPECT_EQ(TokenRequests("rotate", "certs-count"), 1);
  clock.Advance(kJWKSRefetchInterval - std::chrono::seconds(1));
  // Signed with k2, which the cache lacks; too early to fetch again.
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Exchange(**rt)), ErrAuthenticationRejected));
  EXPECT_EQ(TokenRequests("rotate", "certs-count"), 1);
  clock.Advance(std::chrono::seconds(1));
  auto third = Exchange(**rt);
  ASSERT_TRUE(third) << testkit::ErrorOf(third);
  EXPECT_EQ(TokenRequests("rotate", "certs-count"), 2);
  auto fourth = Exchange(**rt);  // k2 is cached now
  ASSERT_TRUE(fourth) << testkit::ErrorOf(fourth);
  EXPECT_EQ(TokenRequests("rotate", "certs-count"), 2);
}

TEST_F(HostileIssuer, RefusedDiscovery) {
  for (const char* scenario : {"discovery_slash", "discovery_host"}) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Runtime(scenario)), ErrAuthenticationRejected))
        << scenario;
  }
  // A redirect is not followed: discovery fails as unavailable.
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Runtime("discovery_302")), ErrServiceUnavailable));
}

TEST_F(HostileIssuer, RefusedKeySetsAndTokens) {
  const char* scenarios[] = {
      "jwks_0",       "jwks_17",       "jwks_dupkid", "jwks_d",   "jwks_500",
      "token_bearer", "expires_neg",   "iat61",       "nbf_null", "sub_upper",
      "extra_header", "at_hash_wrong", "nonce_wrong",
  };
  for (const char* scenario : scenarios) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Exchange(scenario)), ErrAuthenticationRejected))
        << scenario;
  }
}

TEST_F(HostileIssuer, NoRetryForTwoNoncesOrA403AndNoRedirectFollowed) {
  for (const char* scenario : {"nonce_two", "nonce_403", "redirect_302"}) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Exchange(scenario)), ErrAuthenticationRejected))
        << scenario;
    EXPECT_EQ(TokenRequests(scenario), 1) << scenario;
  }
}

}  // namespace
}  // namespace accountsignin
