// The fixture of this package's tests against real peers: one suite shares
// the OpenID Connect issuer (tools/account-issuer) and the native account API
// fake (tools/account-api, which checks every token and proof with jose);
// each test signs a fresh account client in, with curl as the browser, and
// sends to the fake.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "companion/accountapi/background_testing.h"
#include "companion/accountapi/native_request.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/client.h"
#include "testkit/account_api_peer.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

namespace accountapi::testing {

inline std::string SigninData(const std::string& name) {
  return accountsignin::testing::TestDataPath(name);
}

class AccountAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    issuer_.Start();
    if (!issuer_.port().empty())
      api_.Start(SigninData("issuer.pem"), SigninData("issuer.key"), SigninData("ca.pem"),
                 issuer_.Issuer());
  }
  static void TearDownTestSuite() {
    api_.Stop();
    issuer_.Stop();
  }

  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("account-issuer", "oidc-provider");
    TESTKIT_REQUIRE_NPM_PEER("account-api", "jose");
    ASSERT_FALSE(issuer_.port().empty()) << issuer_.output();
    ASSERT_FALSE(api_.port().empty()) << api_.output();
    ASSERT_TRUE(api_.Reset());
    store_ = std::make_shared<accountsignin::testing::MemoryCredentialStore>();
    client_ = ASSERT_VALUE(accountsignin::Client::make(Settings()));
    ASSERT_FALSE(client_->Login(kBg, Browser()));
    Lend();
  }

  accountsignin::clientSettings Settings() {
    accountsignin::clientSettings s;
    s.profile.issuer = issuer_.Issuer();
    s.profile.apiOrigin = api_.Origin();
    s.store = store_;
    s.time = time_;
    s.https.systemRoots = false;
    std::string der = accountsignin::testing::ReadTestFile("ca.der");
    s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    return s;
  }

  // Fresh tokens, key and snapshot of the signed-in account.
  void Lend() { lent_ = ASSERT_VALUE(client_->validatedAccountTokens(kBg)); }

  base::Result<nativeAccountResponse> Post(std::string_view path, std::string_view body) {
    return postNativeAccountResponse(*client_, kBg, path, base::AsBytes(body), &lent_.tokens,
                                     &lent_.key, lent_.snapshot);
  }
  // A JSON body with a fresh request identifier.
  static std::string Body() {
    auto id = newAccountRequestID();
    return std::string(R"({"version":1,"request_id":")") + (id ? *id : std::string()) + "\"}";
  }

  // curl as the browser: follows the issuer's redirects to the loopback.
  static base::Error Curl(const std::string& url) {
    static std::atomic<int> n = 0;
    const std::string jar = ::testing::TempDir() + "/account-api-jar-" +
                            std::to_string(::getpid()) + "-" + std::to_string(n++);
    testkit::PeerProcess curl({"/usr/bin/curl", "-sS", "-L", "-c", jar, "-b", jar, "--cacert",
                               SigninData("ca.pem"), url});
    const int status = curl.Wait(std::chrono::seconds(60));
    std::filesystem::remove(jar);
    if (status != 0) return base::Error::New("curl: " + curl.output());
    return base::Error();
  }
  static accountsignin::BrowserOpener Browser() {
    return [](const std::string& url) { return Curl(url); };
  }

  static inline accountsignin::testing::IssuerPeer issuer_;
  static inline testkit::AccountAPIPeer api_;
  std::shared_ptr<accountsignin::testing::MemoryCredentialStore> store_;
  std::shared_ptr<accountsignin::testing::SettableTimeSource> time_ =
      std::make_shared<accountsignin::testing::SettableTimeSource>();
  std::shared_ptr<accountsignin::Client> client_;
  accountsignin::lentTokens lent_;
};

}  // namespace accountapi::testing
