// A Join host and a Login host over one runtime on the relay product path: a
// committed join whose post-join enrolment completes with the committed
// credential and the companion's real route set.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionruntime/join_login_pair_scene_test.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspenrollflow/postjoin_authority.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/csppostjoin/status2.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/fake_join_run_callbacks.h"
#include "testkit/fake_post_join_owner.h"
#include "testkit/issued_route_services.h"
#include "testkit/join_agent.h"
#include "testkit/vault_enrollment.h"

namespace cspcompanionruntime::join_login_pair_test {
namespace {

// The relay's waiting observation of the primary endpoint of `routeSet`.
base::Result<base::Bytes> PrimaryObservation(base::ByteView routeSet, base::ByteView signer) {
  auto set = csppostjoin::verifyRouteSet(routeSet, signer);
  if (!set) return base::Fail(set.error());
  auto body = set->primary().body();
  if (!body) return base::Fail(body.error());
  return csppostjoin::EncodeWaitingObservation(
      {std::string(csppostjoin::kWaitingObservationDomain), 1, body->RouteAuthorityID,
       body->RouteHandle, body->Role, base::NullableBytes(set->primary().digest()),
       body->CompanionBindingSHA256, 1, body->IssuedAtMS + 10, body->ExpiresAtMS});
}

// A join on the relay product path: the post-join enrolment opened after the
// generation carries the companion's real route set authority, the
// enrolment exchange stores the route set with the credential, the owner's
// enrolment is completed once and never aborted, and only the Join host's
// close closes the owner (the Login host leaves it).
TEST_F(JoinLoginPairTest, ACommittedJoinCompletesItsPostJoinEnrolment) {
  const auto issued = static_cast<std::uint64_t>(e.issued);
  testkit::IssuedRouteServicesFixture services(e.companion, e.fx.companionKey, issued);
  ASSERT_FALSE(services.SetupError()) << services.SetupError();
  services.SetWall(issued + 1000);  // the join's time
  auto routes = ASSERT_VALUE(csppostjoin::NewCompanionRouteSetAuthority(
      services.services.Connection, services.clock, services.services.Store,
      base::WallTime::FromUnixMillis(e.issued), e.fx.companionKey.privateKey.view(), nullptr));
  cspenrollflow::PostJoinRouteSetAuthority authority(*routes);
  base::Bytes registered;
  auto owner = std::make_shared<testkit::FakePostJoinOwner>();
  owner->SetEnrollmentRecord(
      {&authority,
       [&](const base::Context&, base::ByteView routeSet) -> base::Result<base::Bytes> {
         registered = base::ToBytes(routeSet);
         return PrimaryObservation(routeSet, e.fx.companionKey.publicKey);
       },
       [now = e.now] { return now; }});

  auto joinConfig = JoinConfig();
  joinConfig.postJoin = owner;
  auto joinHost = ASSERT_VALUE(cspsessionhosts::NewJoinHost(
      runtime, std::move(joinConfig), std::make_shared<testkit::FakeJoinRunCallbacks>(kChosen)));
  auto loginConfig = LoginConfig();
  loginConfig.postJoin = owner;
  auto loginHost = ASSERT_VALUE(NewLoginApplicationHost(runtime, std::move(loginConfig), nullptr));

  std::shared_ptr<attachsupervisor::AttachmentContext> owned;
  auto config =
      RunConfig([](const base::Context&, const cspsessionhosts::JoinConsentPrompt& p) -> Answer {
        return {p.SAS, "numeric_comparison", true, base::Error()};
      });
  config.attachmentOwner = [&](const std::shared_ptr<attachsupervisor::AttachmentContext>& a) {
    owned = a;
  };
  testkit::JoinAgent agent(e.fx.agentKey.privateKey.view(), e.fx.intent);
  base::NullableBytes handed;  // the route set the controller's consent carried
  std::jthread controller([&] {
    auto s = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
    ASSERT_TRUE(s) << s.error();
    ASSERT_FALSE(agent.RunToReadyAck(**s, **s));
    testkit::EnrollAgent enroll(e.password, e.agent, e.companion, agent.TranscriptHash(),
                                agent.Keys().AgentConfirmation.view());
    ASSERT_FALSE(enroll.RunOverStream(agent, **s, **s));
    handed = enroll.consent().RouteSet;
  });
  std::shared_ptr<cspcarrier::Conn> conn(
      ASSERT_VALUE(listener->Accept(base::Context::Background())));
  auto result = joinHost->Run(conn, std::move(config));
  (void)conn->CloseWrite();
  controller.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->AgentPublicID, e.agent.PublicID);

  EXPECT_EQ(owner->Enrollments(), 1);
  EXPECT_EQ(owner->Completions(), 1);
  EXPECT_EQ(owner->Aborts(), 0);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->State(), attachsupervisor::AttachmentState::kAuthorizedAwaitingChannel);

  // The vault holds the committed credential with the route set registered.
  auto [record, found] = store.Get(
      cspsupervisor::enrollmentStateID(result->AttachmentID.view(), owned->BootGeneration.view()));
  ASSERT_TRUE(found);
  auto state = ASSERT_VALUE(cspsupervisor::decodeEnrollmentState(record));
  EXPECT_EQ(state.State, cspsupervisor::kStateAwaitingChannel);
  EXPECT_FALSE(registered.empty());
  EXPECT_EQ(base::ToBytes(state.RouteSet), registered);
  EXPECT_EQ(handed, base::NullableBytes(registered)) << "the controller was handed the route set";
  auto head = ASSERT_VALUE(cspsupervisor::loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint));
  EXPECT_EQ(head.Head.Pending.Generation, 1u);

  loginHost->closeRuntime();
  EXPECT_FALSE(owner->Closed()) << "the Login host leaves the owner to the Join host";
  joinHost->closeRuntime();
  EXPECT_TRUE(owner->Closed());
  EXPECT_EQ(owner->Aborts(), 0) << "a committed join's enrolment is never aborted";
}

}  // namespace
}  // namespace cspcompanionruntime::join_login_pair_test
