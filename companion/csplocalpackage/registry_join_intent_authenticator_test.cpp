// The Registry join intent authenticator against the fake registry's signed
// "join_lookup" answers over real TCP, with the request and receipt clocks in
// the test's hands.
#include "companion/csplocalpackage/registry_join_intent_authenticator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspregistrytrust/authority_record.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace csplocalpackage {
namespace {

using cspjoinruntime::AuthenticationFailure;

// The same 32 bytes for every draw: two intents at the same request time then
// make byte-identical lookups.
class FixedRandom final : public base::Random {
 public:
  void Fill(base::MutableByteView buf) override {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = std::uint8_t(0xA0 + i % 32);
  }
};

// The run's Registry client, with what a test does while the lookup is out.
class ScriptedResolver final : public JoinBindingResolver {
 public:
  explicit ScriptedResolver(std::shared_ptr<const cspregistryv2::Client> client)
      : client_(std::move(client)) {}
  base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                               base::ByteView request) const override {
    calls.fetch_add(1);
    if (fail) return base::Fail(*fail);
    auto answer = client_->ResolveJoinBinding(ctx, request);
    if (during) during();
    return answer;
  }
  std::optional<base::Error> fail;
  std::function<void()> during;
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<const cspregistryv2::Client> client_;
};

struct Observed {
  base::Bytes intent;
  cspidentity::Binding controller;
  cspjoinflow::Time at;
};

class RegistryJoinIntentAuthenticatorTest : public testing_util::ProductRelaySceneTest {
 protected:
  void SetUp() override {
    ProductRelaySceneTest::SetUp();
    if (HasFatalFailure()) return;
    const cspidentity::Binding& companion = scene.Issuer.Companion;
    agent = trust.Identity("controller-a", cspidentity::kKindAgent, companion.Realm.text(),
                           987654321, "Help desk", 1, nowMS - 60000);
    intent = trust.JoinIntentEnvelope("controller-a", trust.JoinIntent(agent, companion, nowMS));
    resolver = std::make_shared<ScriptedResolver>(client);
    requestMS = std::int64_t(nowMS);
    receiptMS = std::int64_t(nowMS) + 5;
  }

  RegistryJoinAuthenticatorConfig Config() {
    RegistryJoinAuthenticatorConfig c;
    c.Registry = resolver;
    c.Trust = scene.Trust;
    c.Now = [this] { return base::WallTime::FromUnixMillis(receiptMS.load()); };
    c.requestNow = [this] { return base::WallTime::FromUnixMillis(requestMS.load()); };
    c.observeAuthenticated = [this](base::ByteView i, const cspidentity::Binding& b,
                                    cspjoinflow::Time t) {
      std::lock_guard lock(mu);
      observed.push_back({base::Bytes(i.begin(), i.end()), b, t});
      return observeError;
    };
    return c;
  }
  cspsessionhosts::JoinIntentAuthenticator Authenticator() {
    return ASSERT_VALUE(newRegistryJoinIntentAuthenticator(pkg.get(), Config()));
  }
  cspjoinflow::Time IntentTime() const { return cspjoinflow::Time::FromWallTime(AtMS(nowMS + 1)); }
  base::Error Authenticate(const cspsessionhosts::JoinIntentAuthenticator& a) {
    return testkit::ErrorOf(a(base::Context::Background(), intent, IntentTime()));
  }
  // The failure of `kind`, shown with exactly its sentence.
  static ::testing::AssertionResult IsKind(const base::Error& err,
                                           cspjoinruntime::AuthenticationFailureKind kind) {
    const auto* f = base::As<AuthenticationFailure>(err);
    if (f == nullptr || f->Kind != kind)
      return ::testing::AssertionFailure() << "got \"" << err.Message() << "\"";
    if (err.Message() != AuthenticationFailure(kind).Message())
      return ::testing::AssertionFailure() << "text \"" << err.Message() << "\"";
    return ::testing::AssertionSuccess();
  }
  // The connection's trust again, under a bundle of a later revision.
  cspconnectioninfo::VerifiedTrust NewerTrust() {
    testkit::TrustFactory::RelayTrustRegistry r{
        registry.Bundle(), registry.Endpoint(),
        std::string(testkit::FakeRegistry::kPreferredKeyName)};
    const std::uint64_t revision = registry.Bundle().Revision + 1;
    return trust
        .CompanionTrustWithRelay(
            cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "",
                                                  relay->Port(), std::nullopt),
            nowMS, base::Duration(base::SystemContinuousClock().Now().Nanos()), &r,
            [&](testkit::TrustFactory::BootstrapParts& p) { p.Bundle.Revision = revision; })
        .Trust;
  }

  cspidentity::Binding agent;
  base::Bytes intent;
  std::shared_ptr<ScriptedResolver> resolver;
  std::atomic<std::int64_t> requestMS{0}, receiptMS{0};
  std::mutex mu;
  std::vector<Observed> observed;
  base::Error observeError;
};

TEST_F(RegistryJoinIntentAuthenticatorTest, AGoodAnswerGivesTheControllerAndItsEffect) {
  auto authenticate = Authenticator();
  auto bound = ASSERT_VALUE(authenticate(base::Context::Background(), intent, IntentTime()));
  EXPECT_TRUE(bound.Binding().Equal(agent));
  ASSERT_TRUE(registry.WaitForIdle());
  auto connections = registry.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].operation, "join_lookup");
  EXPECT_TRUE(connections[0].answered);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].intent, intent);
    EXPECT_TRUE(observed[0].controller.Equal(agent));
    EXPECT_EQ(observed[0].at, IntentTime());
  }
  // The effect runs under the store's current authority, at its time.
  cspjoinflow::Time effectAt;
  EXPECT_FALSE(bound.AuthorizeNoiseEffect([&](cspjoinflow::Time t) {
    effectAt = t;
    return base::Error();
  }));
  EXPECT_FALSE(effectAt.IsZero());
  // Once the authority is replaced, the effect no longer runs.
  ASSERT_TRUE(pkg->trustStore().InstallVerified(NewerTrust()));
  bool ran = false;
  EXPECT_TRUE(bound.AuthorizeNoiseEffect([&](cspjoinflow::Time) {
    ran = true;
    return base::Error();
  }));
  EXPECT_FALSE(ran);
}

TEST_F(RegistryJoinIntentAuthenticatorTest, TheReceiptMustComeWithin30SecondsOfTheRequest) {
  auto authenticate = Authenticator();
  const struct {
    const char* name;
    std::int64_t receiptAfterMS;
    bool passes;
  } cases[] = {
      {"at exactly 30 s", 30000, true},
      {"1 ms later", 30001, false},
      {"before the request", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiptMS = requestMS.load() + c.receiptAfterMS;
    base::Error err = Authenticate(authenticate);
    if (c.passes) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(IsKind(err, cspjoinruntime::AuthenticationReceiptWindow));
    }
  }
}

TEST_F(RegistryJoinIntentAuthenticatorTest, RegistryAnswersThatFailGiveTheirKind) {
  auto authenticate = Authenticator();
  registry.SetFault({testkit::RegistryFault::kUnavailable, {}, 0, "join_lookup", 1});
  EXPECT_TRUE(
      IsKind(Authenticate(authenticate), cspjoinruntime::AuthenticationResponseUnavailable));
  // The Registry's signed join answer with one signature bit flipped (the
  // service envelope around it stays intact).
  registry.SetHandler("join_lookup", [this](const testkit::RegistryCall& call) {
    auto answer = trust.JoinLookupAnswer(call.request.Payload.view(), 1, call.issuedAtMS);
    base::Bytes signed_ =
        trust.SignJoinLookupAnswer(testkit::FakeRegistry::kPreferredKeyName, answer);
    signed_[signed_.size() - 1] ^= 0x01;  // the signature's last byte
    return testkit::RegistryAnswer{signed_};
  });
  EXPECT_TRUE(IsKind(Authenticate(authenticate), cspjoinruntime::AuthenticationResponseRejected));
  std::lock_guard lock(mu);
  EXPECT_TRUE(observed.empty());
}

TEST_F(RegistryJoinIntentAuthenticatorTest, AReplayedAnswerIsAcceptedOnlyOnce) {
  FixedRandom fixed;
  auto config = Config();
  config.Random = &fixed;
  auto authenticate = ASSERT_VALUE(newRegistryJoinIntentAuthenticator(pkg.get(), config));
  // The Registry's handler answers the first lookup and replays that answer.
  std::mutex answerMu;
  std::optional<base::Bytes> first;
  registry.SetHandler("join_lookup", [&](const testkit::RegistryCall& call) {
    std::lock_guard lock(answerMu);
    if (!first) {
      auto answer = trust.JoinLookupAnswer(call.request.Payload.view(), 1, call.issuedAtMS);
      first = trust.SignJoinLookupAnswer(testkit::FakeRegistry::kPreferredKeyName, answer);
    }
    return testkit::RegistryAnswer{*first};
  });
  EXPECT_FALSE(Authenticate(authenticate));
  EXPECT_TRUE(IsKind(Authenticate(authenticate), cspjoinruntime::AuthenticationResponseRejected));
  std::lock_guard lock(mu);
  EXPECT_EQ(observed.size(), 1u);
}

TEST_F(RegistryJoinIntentAuthenticatorTest, AnAuthorityReplacedDuringTheLookupGivesKind5) {
  auto authenticate = Authenticator();
  const cspconnectioninfo::VerifiedTrust newer = NewerTrust();
  resolver->during = [&] { ASSERT_TRUE(pkg->trustStore().InstallVerified(newer)); };
  EXPECT_TRUE(IsKind(Authenticate(authenticate), cspjoinruntime::AuthenticationAuthorityChanged));
  // From then on the trust is no longer current before any Registry traffic.
  resolver->during = nullptr;
  const int calls = resolver->calls.load();
  EXPECT_ERROR(Authenticate(authenticate), ErrCurrentRegistryTrustUnavailable);
  EXPECT_EQ(resolver->calls.load(), calls);
}

TEST_F(RegistryJoinIntentAuthenticatorTest, CausesTheFailureCategoriesKnowPassAsThemselves) {
  auto authenticate = Authenticator();
  const base::Error timeError =
      cspregistryv2::newTimeReferenceError(cspregistryv2::kTimeKindFreshness);
  resolver->fail = timeError;
  base::Error err = Authenticate(authenticate);
  EXPECT_TRUE(base::Is(err, timeError)) << err.Message();
  EXPECT_EQ(base::As<AuthenticationFailure>(err), nullptr);
  // A plain failure of the lookup is kind 2.
  resolver->fail = base::Error::New("peer said: no");
  EXPECT_TRUE(
      IsKind(Authenticate(authenticate), cspjoinruntime::AuthenticationResponseUnavailable));
}

TEST_F(RegistryJoinIntentAuthenticatorTest, AnObserverErrorIsAlwaysTheProjectionRejection) {
  auto authenticate = Authenticator();
  for (const base::Error& e :
       {base::Error::New("resolver full"), cspjoinruntime::NewAuthenticationFailure(2),
        base::Error(ErrAgentLookupRejected)}) {
    SCOPED_TRACE(e.Message());
    observeError = e;
    auto got = authenticate(base::Context::Background(), intent, IntentTime());
    EXPECT_RESULT_ERROR(got, ErrAgentProjectionRejected);
  }
}

TEST_F(RegistryJoinIntentAuthenticatorTest, EarlyRefusalsNeverReachTheRegistry) {
  auto authenticate = Authenticator();
  EXPECT_RESULT_ERROR(authenticate(base::Context::Background(), intent, cspjoinflow::Time()),
                      ErrAgentLookupRejected);
  // No request time: kind 1 itself, before any lookup is built.
  requestMS = 0;
  auto config = Config();
  config.requestNow = [] { return base::WallTime(); };
  auto noRequestTime = ASSERT_VALUE(newRegistryJoinIntentAuthenticator(pkg.get(), config));
  base::Error err = Authenticate(noRequestTime);
  EXPECT_TRUE(IsKind(err, cspjoinruntime::AuthenticationRequestUnprepared));
  EXPECT_EQ(resolver->calls.load(), 0);
  EXPECT_TRUE(registry.Connections().empty());
}

TEST_F(RegistryJoinIntentAuthenticatorTest, ConstructionRefusals) {
  auto noRegistry = Config();
  noRegistry.Registry = nullptr;
  EXPECT_RESULT_ERROR(newRegistryJoinIntentAuthenticator(pkg.get(), noRegistry),
                      ErrJoinRegistryAuthenticatorUnavailable);
  EXPECT_RESULT_ERROR(newRegistryJoinIntentAuthenticator(nullptr, Config()),
                      ErrJoinRegistryAuthenticatorUnavailable);
  // No verification makes a Registry trust of another role: the peer bends one.
  auto linkConfig = Config();
  linkConfig.Trust =
      cspconnectioninfo::VerifiedTrustTestPeer::WithProductRole(scene.Trust, "qs-link");
  ASSERT_EQ(linkConfig.Trust.ProductRole(), "qs-link");
  EXPECT_RESULT_ERROR(newRegistryJoinIntentAuthenticator(pkg.get(), linkConfig),
                      ErrJoinRegistryAuthenticatorUnavailable);
  for (bool dropNow : {true, false}) {
    auto c = Config();
    (dropNow ? c.Now : c.requestNow) = nullptr;
    EXPECT_RESULT_ERROR(newRegistryJoinIntentAuthenticator(pkg.get(), c),
                        cspcompanionrecords::ErrRegistryTimeUnavailable);
  }
  // A newer authority installed first: the connection's own is a rollback.
  ASSERT_TRUE(pkg->trustStore().InstallVerified(NewerTrust()));
  EXPECT_RESULT_ERROR(newRegistryJoinIntentAuthenticator(pkg.get(), Config()),
                      ErrRegistryTrustInstallationRejected);
  EXPECT_EQ(resolver->calls.load(), 0);
}

TEST(JoinLookupVerifierCache, KeepsTheVerifierWhileTheBundleDigestStaysTheSame) {
  testkit::TrustFactory trust;
  const std::uint64_t nowMS = 1767225600000;
  auto bundle = trust.RegistryBundle(
      "registry.test", 5,
      {trust.RegistryKey("registry-a", "registry.test", nowMS - 86400000, nowMS + 86400000)});
  auto other = bundle;
  other.Revision = 6;
  const auto at = base::WallTime::FromUnixMillis(std::int64_t(nowMS));
  const auto digest = ASSERT_VALUE(cspregistrytrust::BundleDigest(bundle));
  const auto otherDigest = ASSERT_VALUE(cspregistrytrust::BundleDigest(other));

  joinLookupVerifierCache cache;
  auto first = ASSERT_VALUE(cache.verifierFor(bundle, digest, at));
  EXPECT_EQ(ASSERT_VALUE(cache.verifierFor(bundle, digest, at)), first);
  // Another digest, even one byte apart, builds a new verifier.
  auto flipped = digest;
  flipped[31] ^= 0x01;
  auto second = ASSERT_VALUE(cache.verifierFor(bundle, flipped, at));
  EXPECT_NE(second, first);
  auto third = ASSERT_VALUE(cache.verifierFor(other, otherDigest, at));
  EXPECT_NE(third, second);
  // A bundle that cannot be built from leaves the cached verifier in place.
  auto expired = other;
  expired.Keys.clear();
  EXPECT_RESULT_ERROR(cache.verifierFor(expired, digest, at), ErrCurrentRegistryTrustRejected);
  EXPECT_EQ(ASSERT_VALUE(cache.verifierFor(other, otherDigest, at)), third);
}

}  // namespace
}  // namespace csplocalpackage
