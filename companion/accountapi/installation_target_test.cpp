#include "companion/accountapi/installation_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "companion/accountapi/api_testing.h"
#include "companion/accountapi/installation_testing.h"
#include "companion/accountnative/errors.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"
#include "testkit/account_api_peer.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace accountapi::testing {
namespace {

constexpr std::uint64_t kBootT0 = 1767225600000;
constexpr std::string_view kUnusedIssuer = "https://127.0.0.1:9/realms/none";

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

TEST(InstallationTargetBootstrapTest, OnlyTheCompanionsOwnManufacturerBootstrap) {
  testkit::TrustFactory trust;
  auto manufacturer = [&](std::string_view role) {
    auto s = trust.SignBootstrap(trust.ManufacturerBootstrap(role, kBootT0));
    return cspconnectioninfo::VerifyRegistryServiceTimeBootstrapArtifactsAt(
        s.Profile, s.Manifest, s.Update, s.EndpointID, At(kBootT0));
  };
  auto companion = ASSERT_VALUE(manufacturer("qs-companion"));
  auto target = ASSERT_VALUE(NewInstallationTargetTransport(companion));
  std::ostringstream plain;
  plain << target;
  std::ostringstream detailed;
  PrintTo(target, &detailed);
  EXPECT_EQ(plain.str(), "Telvora target service transport [redacted]");
  EXPECT_EQ(detailed.str(), plain.str());

  // Controller roles verify their bootstraps with registry discovery.
  for (std::string_view role : {"qs-desktop", "qs-mobile"}) {
    auto o = trust.SignBootstrap(trust.ManufacturerBootstrap(role, kBootT0));
    auto other = cspconnectioninfo::VerifyRegistryTimeBootstrapArtifactsAt(
        o.Profile, o.Manifest, o.Update, o.EndpointID, At(kBootT0));
    ASSERT_TRUE(other) << role << ": " << other.error();
    EXPECT_RESULT_ERROR(NewInstallationTargetTransport(*other),
                        accountnative::ErrInstallationUnavailable)
        << role;
  }

  auto d = trust.AccountDelegatedBootstrap(
      "qs-companion", kBootT0, testkit::TrustFactory::RegistryEndpoint("registry.example"));
  auto s = trust.SignBootstrap(d.Parts);
  auto delegated =
      ASSERT_VALUE(cspconnectioninfo::VerifyAccountDelegatedRegistryTimeBootstrapArtifactsAt(
          s.Profile, trust.SignDelegation(d), s.Manifest, s.Update, s.EndpointID, At(kBootT0)));
  ASSERT_EQ(ASSERT_VALUE(delegated.TimeQueryAuthority()).Authority.ProductRole(), "qs-companion");
  EXPECT_RESULT_ERROR(NewInstallationTargetTransport(delegated),
                      accountnative::ErrInstallationUnavailable);

  EXPECT_RESULT_ERROR(
      NewInstallationTargetTransport(cspconnectioninfo::VerifiedRegistryTimeBootstrap()),
      accountnative::ErrInstallationUnavailable);
}

TEST(InstallationTargetBoundsTest, TheAuthenticatedInterval) {
  auto time = std::make_shared<LosableTimeSource>();
  auto target = ASSERT_VALUE(newInstallationTargetTransport(time, installationTargetSettings{}));
  time->Fix(At(kBootT0), At(kBootT0 + 600000));
  auto b = ASSERT_VALUE(target.Bounds(kBg));
  EXPECT_EQ(b.lower, At(kBootT0));
  EXPECT_EQ(b.upper, At(kBootT0 + 600000));

  struct Case {
    const char* name;
    base::WallTime lower, upper;
  };
  const std::vector<Case> cases = {
      {"latest before earliest", At(kBootT0 + 1), At(kBootT0)},
      {"earliest in the epoch's first second", At(999), At(kBootT0)},
      {"earliest before the epoch", base::WallTime::FromUnixMillis(-5000), At(kBootT0)},
      {"no earliest", base::WallTime(), At(kBootT0)},
  };
  for (const Case& c : cases) {
    time->Fix(c.lower, c.upper);
    EXPECT_RESULT_ERROR(target.Bounds(kBg), ErrTimeUnavailable) << c.name;
  }
  time->Lose();
  EXPECT_RESULT_ERROR(target.Bounds(kBg), ErrTimeUnavailable);
  // A preparation that cannot wait passes its error on.
  time->Fix(At(kBootT0), At(kBootT0));
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_RESULT_ERROR(target.Bounds(ended), base::ErrCanceled);

  EXPECT_RESULT_ERROR(InstallationTargetTransport().Bounds(kBg), ErrTimeUnavailable);
  InstallationKeys keys;
  const std::string id = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
  EXPECT_RESULT_ERROR(InstallationTargetTransport().PostServiceGrant(
                          kBg, id, base::AsBytes(keys.Envelope("service-grant", id))),
                      accountnative::ErrInstallationUnavailable);
  EXPECT_RESULT_ERROR(newInstallationTargetTransport(nullptr, installationTargetSettings{}),
                      accountnative::ErrInstallationUnavailable);
  installationTargetSettings withPath;
  withPath.origin = "https://api.example/v1";
  EXPECT_RESULT_ERROR(newInstallationTargetTransport(time, withPath),
                      accountnative::ErrInstallationUnavailable);
}

// The target transport against the fake, once with the fake's usual
// certificate and once with one valid only in 2040.
class InstallationTargetAgainstTheFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_.Start(SigninData("issuer.pem"), SigninData("issuer.key"), SigninData("ca.pem"),
               std::string(kUnusedIssuer));
    future_.Start(SigninData("future.pem"), SigninData("future.key"), SigninData("ca.pem"),
                  std::string(kUnusedIssuer));
  }
  static void TearDownTestSuite() {
    api_.Stop();
    future_.Stop();
  }
  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("account-api", "jose");
    ASSERT_FALSE(api_.port().empty()) << api_.output();
    ASSERT_FALSE(future_.port().empty()) << future_.output();
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(future_.Reset());
  }

  InstallationTargetTransport Target(
      const testkit::AccountAPIPeer& peer,
      std::function<void(cspcarrier::TLSClientConfig&)> configureTLS = nullptr) {
    installationTargetSettings s;
    s.origin = peer.Origin();
    s.https.configureTLS = std::move(configureTLS);
    s.https.systemRoots = false;
    std::string der = accountsignin::testing::ReadTestFile("ca.der");
    s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    return ASSERT_VALUE(newInstallationTargetTransport(time, std::move(s)));
  }
  base::Result<InstallationReply> Post(const InstallationTargetTransport& target) {
    const std::string id = ASSERT_VALUE(newAccountRequestID());
    return target.PostServiceGrant(kBg, id, base::AsBytes(keys.Envelope("service-grant", id)));
  }

  static inline testkit::AccountAPIPeer api_;
  static inline testkit::AccountAPIPeer future_;
  std::shared_ptr<LosableTimeSource> time = std::make_shared<LosableTimeSource>();
  InstallationKeys keys;
};

TEST_F(InstallationTargetAgainstTheFake, AServiceGrantUnderRegistryTime) {
  auto target = Target(api_);
  auto bounds = ASSERT_VALUE(target.Bounds(kBg));
  EXPECT_LE(bounds.lower, bounds.upper);
  auto reply = ASSERT_VALUE(Post(target));
  EXPECT_TRUE(reply.Grant.starts_with("grant."));
  EXPECT_EQ(reply.Runtime, nullptr);
  EXPECT_EQ(api_.Log(),
            (std::vector<std::string>{"POST /api/native/v1/anonymous/service-grant ok -"}));
}

TEST_F(InstallationTargetAgainstTheFake, WithoutAuthenticatedTimeNothingIsSent) {
  time->Lose();  // the registry has never answered
  auto target = Target(api_);
  EXPECT_RESULT_ERROR(Post(target), ErrTimeUnavailable);
  EXPECT_RESULT_ERROR(target.Bounds(kBg), ErrTimeUnavailable);
  EXPECT_TRUE(api_.Log().empty());
}

TEST_F(InstallationTargetAgainstTheFake, ARedirectIsNotFollowed) {
  ASSERT_TRUE(api_.Faults(
      R"([{"status":302,"raw":"","headers":[["Location","/api/native/v1/anonymous/service-grant"]]}])"));
  EXPECT_RESULT_ERROR(Post(Target(api_)), ErrAuthenticationRejected);
  EXPECT_EQ(api_.Log().size(), 1u);
}

TEST_F(InstallationTargetAgainstTheFake, CertificatesAreJudgedAtRegistryTimeNotTheComputers) {
  // 2040-06-01: the future certificate is valid, the usual one too.
  const std::uint64_t in2040 = 2222121600000;
  time->Fix(At(in2040), At(in2040));
  EXPECT_TRUE(Post(Target(future_)));
  EXPECT_EQ(future_.Log().size(), 1u);

  // At the computer's own time the future certificate is not yet valid.
  time = std::make_shared<LosableTimeSource>();
  EXPECT_RESULT_ERROR(Post(Target(future_)), ErrServiceUnavailable);
  EXPECT_EQ(future_.Log().size(), 1u);
}

// The registry time is lost after the transport's own readings, as the
// handshake begins: the handshake fails (the certificate judged at the fixed
// instant, the finished handshake refused without a sample) and nothing is
// sent.
TEST_F(InstallationTargetAgainstTheFake, AHandshakeWithoutRegistryTimeSendsNothing) {
  auto target = Target(api_, [this](cspcarrier::TLSClientConfig&) { time->Lose(); });
  EXPECT_RESULT_ERROR(Post(target), ErrTimeUnavailable);
  EXPECT_TRUE(api_.Log().empty());
}

}  // namespace
}  // namespace accountapi::testing
