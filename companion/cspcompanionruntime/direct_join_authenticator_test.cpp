// The direct Join intent authenticator and its authority effect, with the
// bootstrap testing material's companion, controller and releases.
#include "companion/cspcompanionruntime/direct_join_authenticator.h"

#include <gtest/gtest.h>

#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspjoinruntime/join.h"
#include "testkit/error_assert.h"
#include "testkit/fake_maintenance_continuations.h"

namespace cspcompanionruntime {
namespace {

// The error of a result or an error, for EXPECT_ERROR.
inline base::Error Err(const base::Error& e) { return e; }
template <typename T>
base::Error Err(const base::Result<T>& r) {
  return testkit::ErrorOf(r);
}

using cspjoinflow::Time;

class DirectJoinAuthentication : public ::testing::Test {
 protected:
  DirectJoinAuthentication() {
    nowMS = static_cast<std::uint64_t>(cspbootstrap::testing::NowMS());
    companion = m.CompanionBinding();
    controller = m.trust.Identity("controller-a", "agent", "test.realm", 987654321,
                                  "Service laptop", 1, nowMS - 86400000);
    clock = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(nowMS));
    resolver = std::make_shared<cspcompanionrecords::productJoinResolver>([this] { return clock; });
    authority.Now = [this] { return clock; };
    authority.CompanionIdentity =
        [this]() -> base::Result<cspcompanionrecords::CompanionIdentityMaterial> {
      if (identityFails) return base::Fail(base::Error::New("no identity"));
      return cspcompanionrecords::CompanionIdentityMaterial{
          base::SecretBytes(m.trust.Key("companion-a").privateKey.view()), companion};
    };
    authority.Admission = std::make_shared<const cspproductadmission::Admission>(m.Companion());
    authority.Reserve = store.Reserve();
    authority.Resolver = resolver;
  }

  cspwire::JoinIntentBody Body() {
    auto body = m.trust.JoinIntent(controller, companion, nowMS);
    body.AgentProductRelease = base::NullableBytes(
        m.Release("qs-link", cspbootstrap::testing::Material::ControllerPartners()));
    return body;
  }
  base::Bytes Sign(const cspwire::JoinIntentBody& body) {
    return m.trust.JoinIntentEnvelope("controller-a", body);
  }
  base::Context Marked(const base::Context& parent = base::Context::Background()) {
    return base::WithValue(parent, directBootstrapContextKey, true);
  }
  Time IntentTime() const { return Time::FromWallTime(clock); }
  base::Result<cspjoinruntime::AuthenticatedBinding> Authenticate(const base::Context& ctx,
                                                                  base::ByteView intent) {
    return directJoinIntentAuthenticator(authority)(ctx, intent, IntentTime());
  }

  cspbootstrap::testing::Material m;
  std::uint64_t nowMS = 0;
  cspidentity::Binding companion;
  cspidentity::Binding controller;
  base::WallTime clock;
  bool identityFails = false;
  testkit::FakeMaintenanceContinuations store;
  std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver;
  DirectJoinAuthority authority;
};

TEST_F(DirectJoinAuthentication, AJoinInsideTheBootstrapIsTheControllersBinding) {
  const base::Bytes intent = Sign(Body());
  auto got = Authenticate(Marked(), intent);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->Binding().Equal(controller));
  EXPECT_EQ(store.reservations.load(), 1);
  // Remembered for the offer that follows: the resolver knows the controller.
  cspjoinflow::OfferSummary s;
  const auto body = Body();
  s.AgentPublicID = controller.PublicID;
  s.AgentDisplayName = controller.DisplayName;
  std::copy_n(controller.Fingerprint.begin(), 32, s.AgentFingerprint.begin());
  s.CompanionPublicID = companion.PublicID;
  std::copy_n(body.RequestedGrantDigest.begin(), 32, s.RequestedGrantDigest.begin());
  s.ExpiresAt = Time::FromWallTime(
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(body.ExpiresAtMS)));
  auto resolved = resolver->Resolve(base::Context::Background(), s);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->Equal(controller));
}

TEST_F(DirectJoinAuthentication, EachStepRefusesWithItsOwnError) {
  struct Row {
    const char* name;
    std::function<void(cspwire::JoinIntentBody&)> edit;
    base::Error err;
  };
  const std::vector<Row> rows = {
      {"expired 1 ms before the intent time",
       [this](auto& b) {
         b.ExpiresAtMS = nowMS - 1;
         b.IssuedAtMS = nowMS - 1000;
       },
       ErrDirectJoinIntentRejected},
      {"another realm", [](auto& b) { b.Realm = "other.realm"; }, ErrDirectJoinPartnerRejected},
      {"another companion", [](auto& b) { b.CompanionPublicID = "123456788"; },
       ErrDirectJoinPartnerRejected},
      {"a qs-mobile release",
       [this](auto& b) {
         b.AgentProductRelease = base::NullableBytes(
             m.Release("qs-mobile", cspbootstrap::testing::Material::ControllerPartners()));
       },
       ErrDirectJoinPartnerRejected},
      {"no release", [](auto& b) { b.AgentProductRelease = base::NullableBytes(); },
       ErrDirectJoinPartnerRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto body = Body();
    row.edit(body);
    EXPECT_ERROR(Err(Authenticate(Marked(), Sign(body))), row.err);
  }
  // An intent that does not even decode, and one signed by another key.
  EXPECT_ERROR(Err(Authenticate(Marked(), base::Bytes{0xA0})), ErrDirectJoinIntentRejected);
  EXPECT_ERROR(Err(Authenticate(Marked(), m.trust.JoinIntentEnvelope("companion-a", Body()))),
               ErrDirectJoinIntentRejected);
  // A fingerprint one byte short never gets past the intent's own check.
  auto shortFingerprint = Body();
  shortFingerprint.AgentFingerprint.mutable_bytes().pop_back();
  EXPECT_ERROR(Err(Authenticate(Marked(), Sign(shortFingerprint))), ErrDirectJoinIntentRejected);
  EXPECT_EQ(store.reservations.load(), 0);
  EXPECT_ERROR(Err(resolver->Resolve(base::Context::Background(), cspjoinflow::OfferSummary{})),
               cspcompanionrecords::ErrProductAgentResolutionRejected);
}

TEST_F(DirectJoinAuthentication, OnlyAMarkedLiveJoinWithATimeIsAuthenticated) {
  const base::Bytes intent = Sign(Body());
  EXPECT_ERROR(Err(Authenticate(base::Context::Background(), intent)),
               ErrDirectJoinAuthorityUnavailable);
  EXPECT_ERROR(
      Err(Authenticate(
          base::WithValue(base::Context::Background(), directBootstrapContextKey, false), intent)),
      ErrDirectJoinAuthorityUnavailable);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(Err(Authenticate(Marked(ended), intent)), ErrDirectJoinAuthorityUnavailable);
  EXPECT_ERROR(Err(directJoinIntentAuthenticator(authority)(Marked(), intent, Time())),
               ErrDirectJoinAuthorityUnavailable);
}

TEST_F(DirectJoinAuthentication, TheCompanionAndTheAgentIDAreChecked) {
  identityFails = true;
  EXPECT_ERROR(Err(Authenticate(Marked(), Sign(Body()))), ErrDirectJoinPartnerRejected);
  identityFails = false;
  // Nine digits pass the intent's own form check; the parse refuses an ID
  // below the range with its own error.
  auto body = Body();
  body.AgentPublicID = "012345678";
  EXPECT_ERROR(Err(Authenticate(Marked(), Sign(body))), cspidentity::ErrPublicID);
}

TEST_F(DirectJoinAuthentication, AKnownContinuationAndAFullResolverRefuse) {
  const base::Bytes intent = Sign(Body());
  store.Know(intent);
  EXPECT_ERROR(Err(Authenticate(Marked(), intent)),
               cspsessionhosts::ErrMaintenanceContinuationUnavailable);

  testkit::FakeMaintenanceContinuations failing;
  failing.Fail = true;
  authority.Reserve = failing.Reserve();
  EXPECT_ERROR(Err(Authenticate(Marked(), intent)),
               cspsessionhosts::ErrMaintenanceContinuationUnavailable);

  // Four pending resolutions fill the resolver.
  testkit::FakeMaintenanceContinuations fresh;
  authority.Reserve = fresh.Reserve();
  for (int i = 0; i < 4; ++i) {
    auto body = Body();
    body.IntentID.mutable_bytes()[0] ^= static_cast<std::uint8_t>(i + 1);
    auto got = Authenticate(Marked(), Sign(body));
    ASSERT_TRUE(got) << i << " " << got.error();
  }
  EXPECT_ERROR(Err(Authenticate(Marked(), intent)), ErrDirectJoinIdentityProjectionRejected);
}

TEST_F(DirectJoinAuthentication, TheEffectLastsWhileTheBootstrapAndTheIntentDo) {
  const auto body = Body();
  auto [bootstrap, endBootstrap] = base::WithCancel(base::Context::Background());
  auto got = Authenticate(Marked(bootstrap), Sign(body));
  ASSERT_TRUE(got) << got.error();
  int ran = 0;
  const cspjoinruntime::CommitStep step = [&](Time t) {
    ++ran;
    EXPECT_EQ(t, Time::FromWallTime(clock));
    return base::Error();
  };
  EXPECT_FALSE(got->AuthorizeNoiseEffect(step));
  EXPECT_EQ(ran, 1);

  // At the expiry itself still current; a millisecond after it, expired.
  clock = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(body.ExpiresAtMS));
  EXPECT_FALSE(got->AuthorizeNoiseEffect(step));
  clock = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(body.ExpiresAtMS) + 1);
  EXPECT_ERROR(Err(got->AuthorizeNoiseEffect(step)), ErrDirectJoinAuthorityExpired);
  clock = base::WallTime();
  EXPECT_ERROR(Err(got->AuthorizeNoiseEffect(step)), ErrDirectJoinAuthorityExpired);

  clock = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(nowMS));
  endBootstrap();
  EXPECT_ERROR(Err(got->AuthorizeNoiseEffect(step)), ErrDirectJoinAuthorityExpired);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace cspcompanionruntime
