#include <gtest/gtest.h>

#include <thread>

#include "companion/cspregistryv2/post_join_testing.h"

namespace cspregistryv2 {
namespace {

class PostJoinWaitingTest : public PostJoinFixture {
 protected:
  // The waiting authority of one endpoint attempt.
  PostJoinWaitingAuthority Waiting() {
    PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
    auto ctx = Attempt();
    auto attempt =
        RunCurrentPostJoinRelayAuthorizationAttempt(*client, ctx.ctx, Opener(), authorization);
    ctx.cancel();
    EXPECT_TRUE(attempt) << attempt.error();
    return attempt ? attempt->waiting : PostJoinWaitingAuthority();
  }
  base::Error Transition(const PostJoinWaitingAuthority& waiting,
                         const PostJoinWaitingTransitionStep& step) {
    return RunCurrentPostJoinWaitingTransition(*client, base::Context::Background(), waiting, step);
  }
  PostJoinWaitingTransitionStep Counting(base::Error result = {}) {
    return [this, result] {
      steps.fetch_add(1);
      return result;
    };
  }
  std::atomic<int> steps{0};
};

TEST_F(PostJoinWaitingTest, PollingPassesAroundTheOneTransition) {
  PostJoinWaitingAuthority waiting = Waiting();
  ASSERT_TRUE(waiting.present());
  PostJoinWaitingAuthority copy = waiting;
  EXPECT_FALSE(RequireCurrentPostJoinWaitingAuthority(*client, waiting));

  // The relay client polls while the transition holds the state's lock.
  std::atomic<bool> polled{false};
  EXPECT_FALSE(Transition(waiting, [&] {
    steps.fetch_add(1);
    std::thread poller([&] { polled = !RequireCurrentPostJoinWaitingAuthority(*client, copy); });
    poller.join();
    return base::Error();
  }));
  EXPECT_TRUE(polled.load());
  EXPECT_EQ(steps.load(), 1);

  // Still current once paired, but never a second transition, on any copy.
  EXPECT_FALSE(RequireCurrentPostJoinWaitingAuthority(*client, copy));
  EXPECT_ERROR(Transition(copy, Counting()), ErrPostJoinWaitingTransition);
  EXPECT_EQ(steps.load(), 1);
}

TEST_F(PostJoinWaitingTest, ConcurrentTransitionsOnCopiesRunOneStep) {
  PostJoinWaitingAuthority waiting = Waiting();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.emplace_back([&, copy = waiting] {
      if (!Transition(copy, Counting())) succeeded.fetch_add(1);
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(steps.load(), 1);
}

TEST_F(PostJoinWaitingTest, AFailedOrSlowTransitionStillSpendsTheAuthority) {
  PostJoinWaitingAuthority failed = Waiting();
  EXPECT_ERROR(Transition(failed, Counting(base::Error::New("pairing failed"))),
               ErrPostJoinWaitingTransition);
  EXPECT_ERROR(Transition(failed, Counting()), ErrPostJoinWaitingTransition);
  EXPECT_EQ(steps.load(), 1);

  // A step that outlasts the transition's second.
  PostJoinWaitingAuthority slow = Waiting();
  EXPECT_ERROR(Transition(slow,
                          [this] {
                            steps.fetch_add(1);
                            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                            return base::Error();
                          }),
               ErrPostJoinWaitingTransition);
  EXPECT_ERROR(Transition(slow, Counting()), ErrPostJoinWaitingTransition);
  EXPECT_EQ(steps.load(), 2);
}

TEST_F(PostJoinWaitingTest, TheRouteExpiryEndsCurrency) {
  PostJoinWaitingAuthority waiting = Waiting();
  ASSERT_EQ(waiting.RouteExpiresAtMS(), kRouteExpiresMS);
  wall.Set(At(kRouteExpiresMS));
  EXPECT_ERROR(RequireCurrentPostJoinWaitingAuthority(*client, waiting),
               ErrPostJoinWaitingAuthority);
  EXPECT_ERROR(Transition(waiting, Counting()), ErrPostJoinWaitingTransition);
  EXPECT_EQ(steps.load(), 0);
  wall.Set(At(kRouteExpiresMS - 1));
  EXPECT_FALSE(RequireCurrentPostJoinWaitingAuthority(*client, waiting));
  EXPECT_FALSE(Transition(waiting, Counting()));
  EXPECT_EQ(steps.load(), 1);
}

TEST_F(PostJoinWaitingTest, ConnectionInformationThatEndsBeforeTheRouteNeverBacksAWait) {
  authority->connectionExpires = kRouteExpiresMS - 1;
  PostJoinWaitingAuthority waiting = Waiting();
  ASSERT_TRUE(waiting.present());
  EXPECT_ERROR(RequireCurrentPostJoinWaitingAuthority(*client, waiting),
               ErrPostJoinWaitingAuthority);
  EXPECT_ERROR(Transition(waiting, Counting()), ErrPostJoinWaitingTransition);
  authority->connectionExpires = kRouteExpiresMS;
  EXPECT_FALSE(RequireCurrentPostJoinWaitingAuthority(*client, waiting));
  EXPECT_EQ(steps.load(), 0);
}

TEST_F(PostJoinWaitingTest, OnlyTheCreatingClientWithAFreshAuthorityAsks) {
  PostJoinWaitingAuthority waiting = Waiting();
  ClientParts parts = Parts();
  parts.authority = authority;
  auto other = Client::New(std::move(parts));
  EXPECT_ERROR(RequireCurrentPostJoinWaitingAuthority(*other, waiting),
               ErrPostJoinWaitingAuthority);
  EXPECT_ERROR(
      RunCurrentPostJoinWaitingTransition(*other, base::Context::Background(), waiting, Counting()),
      ErrPostJoinWaitingTransition);
  EXPECT_ERROR(RequireCurrentPostJoinWaitingAuthority(*client, PostJoinWaitingAuthority()),
               ErrPostJoinWaitingAuthority);
  authority->fresh = false;
  EXPECT_ERROR(RequireCurrentPostJoinWaitingAuthority(*client, waiting),
               ErrPostJoinWaitingAuthority);
  EXPECT_ERROR(Transition(waiting, Counting()), ErrPostJoinWaitingTransition);
  authority->fresh = true;
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_ERROR(RunCurrentPostJoinWaitingTransition(*client, ended.ctx, waiting, Counting()),
               ErrPostJoinWaitingTransition);
  EXPECT_EQ(steps.load(), 0);
  EXPECT_FALSE(Transition(waiting, Counting()));  // none of these claimed it
}

TEST_F(PostJoinWaitingTest, AnAuthorityNeedsEveryIdentifier) {
  PostJoinRelayAuthorization authorization = Execute(PrepareEndpoint());
  ASSERT_TRUE(newPostJoinWaitingAuthority(authorization).present());
  struct Case {
    const char* name;
    std::function<void(PostJoinRelayAuthorization&)> edit;
  };
  const Case cases[] = {
      {"ticket id zero", [](auto& a) { a.material->body.TicketID = base::Bytes(32, 0); }},
      {"route handle short", [](auto& a) { a.material->body.RouteHandle = base::Bytes(31, 0); }},
      {"generation zero", [](auto& a) { a.material->body.Generation = 0; }},
      {"no route expiry", [](auto& a) { a.routeExpiresAtMS = 0; }},
      {"no client", [](auto& a) { a.client = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostJoinRelayAuthorization a = authorization;
    a.material = std::make_shared<postJoinRelayMaterial>();
    a.material->body = clonePostJoinRelayTicketBody(authorization.material->body);
    c.edit(a);
    EXPECT_FALSE(newPostJoinWaitingAuthority(a).present());
  }
}

}  // namespace
}  // namespace cspregistryv2
