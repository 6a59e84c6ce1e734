// A whole browser sign-in against a real OpenID Connect issuer
// (tools/account-issuer: npm oidc-provider over HTTPS on 127.0.0.1), with curl
// as the browser following the issuer's redirects to the loopback callback.
#include <gtest/gtest.h>

#include <filesystem>

#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/loopback.h"
#include "companion/accountsignin/oidc.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

namespace accountsignin {
namespace {

const std::string kAccount = "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a";

struct SignedIn {
  nativeTokens tokens;
  DPoPKey key;
};

class RealIssuer : public testing::IssuerTest {
 protected:
  // The account client's chain: the account time transport over HTTPS whose
  // certificate checks run at the account clock's time (a clock without a
  // registry source: device time).
  static std::shared_ptr<HTTPTransport> Transport() {
    static accountClock clock(nullptr, [] { return base::SystemWallClock().Now(); });
    HTTPSSettings settings;
    settings.systemRoots = false;
    std::string der = testing::ReadTestFile("ca.der");
    settings.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    settings.configureTLS = [](cspcarrier::TLSClientConfig& c) {
      applyAccountTLSTime(c, [] { return clock.now(); });
    };
    return std::make_shared<accountTimeTransport>(std::make_shared<HTTPSTransport>(settings),
                                                  [] { return clock.now(); });
  }
  static void RequireNonce(bool on) {
    HTTPRequest req;
    req.method = "GET";
    req.url = "https://127.0.0.1:" + issuer_.port() + "/_test/require-nonce?on=" + (on ? "1" : "0");
    auto got = Transport()->RoundTrip(base::Context::Background(), std::move(req));
    ASSERT_TRUE(got && got->status == 200) << testkit::ErrorOf(got);
  }
  static base::Result<std::shared_ptr<oidcRuntime>> Runtime() {
    return newOIDCRuntime(
        base::Context::Background(), Transport(), [] { return base::SystemWallClock().Now(); },
        Issuer(), "telvora-stage-link", "telvora-account-api", "https://127.0.0.1:1");
  }

  // The sign-in of the account client: state, nonce, verifier and a new key;
  // the loopback; curl as the browser; the code exchange.
  static base::Result<SignedIn> SignIn(oidcRuntime& rt) {
    auto key = NewDPoPKey();
    auto state = randomAccountValue();
    auto nonce = randomAccountValue();
    auto verifier = randomAccountValue();
    if (!key || !state || !nonce || !verifier) return base::Fail(ErrServiceUnavailable);
    auto cb = startLoopback(Issuer(), *state);
    if (!cb) return base::Fail(cb.error());
    const std::string url = rt.authorizationURL(*state, *nonce, *verifier, (*cb)->url(), *key);
    const std::string jar = ::testing::TempDir() + "/account-issuer-jar-" + *state;
    testkit::PeerProcess curl({"/usr/bin/curl", "-sS", "-L", "-c", jar, "-b", jar, "--cacert",
                               testing::TestDataPath("ca.pem"), url});
    const int status = curl.Wait(std::chrono::seconds(60));
    std::filesystem::remove(jar);
    if (status != 0 || curl.output().find("Return to Telvora") == std::string::npos) {
      ADD_FAILURE() << "curl: " << curl.output() << "\nissuer: " << issuer_.output();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30),
                                           base::SystemContinuousClock());
    auto code = (*cb)->wait(ctx);
    if (!code) return base::Fail(code.error());
    auto tokens =
        rt.exchange(base::Context::Background(), *code, (*cb)->url(), *verifier, *nonce, *key);
    if (!tokens) return base::Fail(tokens.error());
    return SignedIn{std::move(*tokens), std::move(*key)};
  }
};

// The harness is proved first with an independent client (openid-client).
TEST_F(RealIssuer, TheHarnessPassesAnIndependentClient) {
  testkit::PeerProcess check({"/usr/bin/env",
                              "NODE_EXTRA_CA_CERTS=" + testing::TestDataPath("ca.pem"), "node",
                              testing::ToolDir("account-issuer") + "/crosscheck.mjs", Issuer()});
  auto line = check.WaitFor("CROSSCHECK", std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value()) << check.output();
  EXPECT_EQ(*line, "CROSSCHECK OK " + kAccount) << issuer_.output();
}

TEST_F(RealIssuer, AWholeSignInWithCurlAsTheBrowser) {
  auto rt = Runtime();
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto in = SignIn(**rt);
  ASSERT_TRUE(in) << testkit::ErrorOf(in) << "\n" << issuer_.output();
  EXPECT_EQ(in->tokens.subject, kAccount);
  EXPECT_FALSE(in->tokens.id.empty());
  EXPECT_FALSE(in->tokens.refresh.empty());
  EXPECT_FALSE(in->tokens.expiry.IsZero());
}

TEST_F(RealIssuer, TheNonceRetryWhenTheIssuerRequiresDPoPNonces) {
  RequireNonce(true);
  auto rt = Runtime();
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto in = SignIn(**rt);
  ASSERT_TRUE(in) << testkit::ErrorOf(in) << "\n" << issuer_.output();
  // The refresh learns its own nonce: a nonce lives for one operation.
  auto renewed = (*rt)->refresh(base::Context::Background(), in->tokens, in->key);
  EXPECT_TRUE(renewed) << testkit::ErrorOf(renewed);
  RequireNonce(false);
}

TEST_F(RealIssuer, RefreshRotatesTheRefreshTokenAndKeepsTheSubject) {
  auto rt = Runtime();
  ASSERT_TRUE(rt) << testkit::ErrorOf(rt);
  auto in = SignIn(**rt);
  ASSERT_TRUE(in) << testkit::ErrorOf(in) << "\n" << issuer_.output();
  auto renewed = (*rt)->refresh(base::Context::Background(), in->tokens, in->key);
  ASSERT_TRUE(renewed) << testkit::ErrorOf(renewed) << "\n" << issuer_.output();
  EXPECT_EQ(renewed->subject, kAccount);
  EXPECT_EQ(renewed->loginNonce, in->tokens.loginNonce);
  EXPECT_NE(renewed->refresh, in->tokens.refresh);
  EXPECT_NE(renewed->access, in->tokens.access);
  EXPECT_FALSE(renewed->id.empty());  // this issuer renews with a new ID token

  // The rotated-out refresh token is spent.
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf((*rt)->refresh(base::Context::Background(), in->tokens, in->key)),
      ErrAuthenticationRejected));
  // Another key cannot use the tokens bound to this one.
  auto other = NewDPoPKey();
  ASSERT_TRUE(other);
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf((*rt)->refresh(base::Context::Background(), *renewed, *other)),
      ErrAuthenticationRejected));
}

}  // namespace
}  // namespace accountsignin
