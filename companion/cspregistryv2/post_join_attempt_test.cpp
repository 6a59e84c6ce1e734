#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "companion/cspregistryv2/post_join_testing.h"

namespace cspregistryv2 {
namespace {

class PostJoinAttemptTest : public PostJoinFixture {
 protected:
  base::Result<PostJoinRelayAttempt> Run(const PostJoinRelayAuthorization& authorization,
                                         const PostJoinRelayOpener& opener) {
    auto ctx = Attempt();
    auto result =
        RunCurrentPostJoinRelayAuthorizationAttempt(*client, ctx.ctx, opener, authorization);
    ctx.cancel();
    return result;
  }
  base::Result<PostJoinRelayAttempt> Run(const PostJoinRelayAuthorization& authorization) {
    return Run(authorization, Opener());
  }
  std::unique_ptr<cspcarrier::Conn> peers[4];
  // The ticket the fake issues, changed by `edit` before it is signed.
  void EditTicket(testkit::FakeRegistry::PostJoinTicketEdit edit) {
    registry.SetHandler(kOpPostJoinRendezvousTicket, [this, edit](const testkit::RegistryCall& c) {
      return registry.PostJoinTicket(c, edit);
    });
  }
};

TEST_F(PostJoinAttemptTest, ExecutionRefusesTicketsThatDoNotAnswerTheProof) {
  using Body = PostJoinRelayTicketBody;
  using Edit = std::function<void(Body&, std::string&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"issued before the proof",
       [](Body& b, std::string&) {
         b.IssuedAtMS = kT0 + 999;
         b.ExpiresAtMS = kT0 + 999 + 30000;
       }},
      {"expires after the proof",
       [](Body& b, std::string&) {
         b.IssuedAtMS = kT0 + 1001;
         b.ExpiresAtMS = kT0 + 1001 + 30000;
       }},
      {"another route handle",
       [](Body& b, std::string&) { b.RouteHandle = base::Bytes(32, 0x99); }},
      {"another capability",
       [](Body& b, std::string&) { b.CapabilitySHA256 = base::Bytes(32, 0x99); }},
      {"another route role",
       [](Body& b, std::string&) { b.RouteRole = std::string(kRouteRoleStatus2Retry); }},
      {"a valid key that is not preferred",
       [this](Body& b, std::string& signer) {
         signer = std::string(testkit::FakeRegistry::kOtherKeyName);
         b.RegistryKeyID = registry.OtherKeyID();
       }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    EditTicket(edit);
    EXPECT_RESULT_ERROR(
        ExecutePostJoinTicket(*client, base::Context::Background(), PrepareEndpoint()),
        ErrPostJoinRelayAuthorization);
  }
  // The unedited ticket passes, ending with the proof.
  EditTicket({});
  PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
  EXPECT_EQ(authorization.material->body.ExpiresAtMS, kT0 + 1000 + 30000);
  // A refusal of the registry is reported the same way.
  registry.SetFault(Fault(testkit::RegistryFault::kUnavailable));
  EXPECT_RESULT_ERROR(
      ExecutePostJoinTicket(*client, base::Context::Background(), PrepareEndpoint()),
      ErrPostJoinRelayAuthorization);
}

TEST_F(PostJoinAttemptTest, OnePreparedTicketYieldsOneAttemptWhateverTheOpenerDoes) {
  // Two authorizations of one prepared ticket: the second never runs.
  PreparedPostJoinTicket prepared = PrepareEndpoint();
  PostJoinRelayAuthorization first = Execute(prepared);
  PostJoinRelayAuthorization second = Execute(prepared);
  ASSERT_TRUE(Run(first));
  EXPECT_RESULT_ERROR(Run(second), ErrPostJoinRelayAuthorization);
  EXPECT_EQ(opened.load(), 1);

  // An opener that fails after the claim spends the authorization.
  PostJoinRelayAuthorization failing = Execute(PrepareEndpoint());
  EXPECT_RESULT_ERROR(Run(failing, Opener([](const PostJoinStillFresh&) {
                            return base::Error::New("relay refused");
                          })),
                      ErrPostJoinRelayAuthorization);
  EXPECT_RESULT_ERROR(Run(failing), ErrPostJoinRelayAuthorization);
  EXPECT_EQ(opened.load(), 2);
}

TEST_F(PostJoinAttemptTest, ConcurrentAttemptsOnSiblingAuthorizationsOpenOnce) {
  PreparedPostJoinTicket prepared = PrepareEndpoint();
  std::vector<PostJoinRelayAuthorization> siblings;
  for (std::size_t i = 0; i < std::size(peers); ++i) siblings.push_back(Execute(prepared));
  std::atomic<int> succeeded{0};
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < siblings.size(); ++i)
    tasks.emplace_back([&, i] {
      if (Run(siblings[i], SocketPairOpener(&peers[i]))) succeeded.fetch_add(1);
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(
      std::count_if(std::begin(peers), std::end(peers), [](const auto& p) { return p != nullptr; }),
      1);
}

TEST_F(PostJoinAttemptTest, AnAttemptRefusedBeforeItsClaimLeavesTheAuthorizationUsable) {
  PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
  // No deadline, or one more than 10 s ahead: the bounded attempt refuses.
  EXPECT_RESULT_ERROR(RunCurrentPostJoinRelayAuthorizationAttempt(
                          *client, base::Context::Background(), Opener(), authorization),
                      ErrPostJoinRelayAuthorization);
  auto far = base::WithTimeout(base::Context::Background(), std::chrono::seconds(11),
                               base::SystemContinuousClock());
  EXPECT_RESULT_ERROR(
      RunCurrentPostJoinRelayAuthorizationAttempt(*client, far.ctx, Opener(), authorization),
      ErrPostJoinRelayAuthorization);
  far.cancel();
  // A client authority that is not fresh inside the attempt.
  authority->fresh = false;
  EXPECT_RESULT_ERROR(Run(authorization), ErrPostJoinRelayAuthorization);
  authority->fresh = true;
  EXPECT_EQ(opened.load(), 0);
  // 10 s ahead runs, with the still-fresh check passing inside the opener.
  auto near = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10),
                                base::SystemContinuousClock());
  auto attempt = RunCurrentPostJoinRelayAuthorizationAttempt(
      *client, near.ctx, Opener([](const PostJoinStillFresh& fresh) { return fresh(); }),
      authorization);
  near.cancel();
  ASSERT_TRUE(attempt) << attempt.error();
  EXPECT_EQ(opened.load(), 1);
}

TEST_F(PostJoinAttemptTest, TheWallClockMayStepBackTwoMinutesAfterExecution) {
  PostJoinRelayAuthorization usable = Execute(PrepareEndpoint());
  PostJoinRelayAuthorization stale = Execute(PrepareEndpoint());
  wall.Set(At(kT0 + 1000 - 121000));
  EXPECT_RESULT_ERROR(Run(stale), ErrPostJoinRelayAuthorization);
  wall.Set(At(kT0 + 1000 - 120000));
  EXPECT_TRUE(Run(usable));
  EXPECT_EQ(opened.load(), 1);
  // Past the request's continuous deadline nothing runs.
  wall.Set(At(kT0 + 1000));
  PostJoinRelayAuthorization late = Execute(PrepareEndpoint());
  mono->Advance(std::chrono::seconds(31));
  EXPECT_RESULT_ERROR(Run(late), ErrPostJoinRelayAuthorization);
}

TEST_F(PostJoinAttemptTest, AChangeOfThePreferredKeyAfterExecutionFailsTheAttempt) {
  PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
  cspidentity::RegistryTrustBundle rotated = bundle;
  rotated.PreferredKeyID = registry.OtherKeyID();
  registryTrust->Set(rotated);
  authority->SetBundle(rotated);
  EXPECT_RESULT_ERROR(Run(authorization), ErrPostJoinRelayAuthorization);
  EXPECT_EQ(opened.load(), 0);
}

TEST_F(PostJoinAttemptTest, AChangeOfAuthorityWhileTheOpenerRunsClosesTheConnection) {
  PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
  EXPECT_RESULT_ERROR(Run(authorization, Opener([this](const PostJoinStillFresh&) {
                            authority->changes.fetch_add(1);
                            return base::Error();
                          })),
                      ErrPostJoinRelayAuthorization);
  ASSERT_TRUE(peer);
  std::uint8_t b;
  auto read = peer->Read(base::MutableByteView(&b, 1));
  EXPECT_EQ(read.n, 0);  // our end was closed
  // Spent: no second attempt.
  EXPECT_RESULT_ERROR(Run(authorization), ErrPostJoinRelayAuthorization);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_TRUE(std::all_of(authorization.material->proof.begin(),
                          authorization.material->proof.end(), [](auto x) { return x == 0; }));
}

TEST_F(PostJoinAttemptTest, AClientThatRunsNoRelayAttemptsNeverClaims) {
  PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
  authority->runs = false;
  EXPECT_RESULT_ERROR(Run(authorization), ErrPostJoinRelayAuthorization);
  auto other = NewClient();  // no authority at all
  auto ctx = Attempt();
  EXPECT_RESULT_ERROR(
      RunCurrentPostJoinRelayAuthorizationAttempt(*other, ctx.ctx, Opener(), authorization),
      ErrPostJoinRelayAuthorization);
  ctx.cancel();
  authority->runs = true;
  EXPECT_EQ(opened.load(), 0);
  EXPECT_TRUE(Run(authorization));
}

}  // namespace
}  // namespace cspregistryv2
