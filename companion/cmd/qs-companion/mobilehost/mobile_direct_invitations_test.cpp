#include "companion/cmd/qs-companion/mobilehost/mobile_direct_invitations.h"

#include <gtest/gtest.h>

#include <future>

#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"

namespace mobilehost {
namespace {

using namespace std::chrono_literals;
using testing::FakeMobileProcess;
using testkit::FakeHandoverMobileProductLane;
using testkit::FakeMobileProductLane;

struct Worker {
  std::shared_ptr<FakeMobileProcess> process = std::make_shared<FakeMobileProcess>();
  std::shared_ptr<FakeMobileProductLane> lane = std::make_shared<FakeMobileProductLane>();
  std::shared_ptr<mobileProductConnectionEvents> events;
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  std::future<base::Error> result;
  std::atomic<int> activations{0};

  explicit Worker(std::string_view policy, bool prepares = true) {
    process->prepares = prepares;
    if (!policy.empty()) {
      events = std::make_shared<mobileProductConnectionEvents>();
      events->lifecycle = commandbase::newMobileConnectionLifecycle(policy, 180s).value();
    }
  }
  ~Worker() {
    ctx.cancel();
    if (result.valid()) (void)result.get();
  }
  void start() {
    result = std::async(std::launch::async, [this] {
      return serveMobileDirectInvitations(
          ctx.ctx, process, lane,
          [this] {
            activations.fetch_add(1);
            return base::Error();
          },
          events, std::nullopt);
    });
  }
  // A sync point: the worker has handled everything queued before.
  void roundTrip(const std::string& id) {
    ASSERT_FALSE(lane->InvitationRequests().Put(base::Context::Background(), id));
    ASSERT_TRUE(lane->WaitSent("reply_invitation " + id + " code="));
  }
  bool running() { return result.wait_for(0s) != std::future_status::ready; }
};

TEST(MobileDirectInvitationsTest, OneConnectedRunMakesTheNextOfferAndTwoMakeNone) {
  Worker w("wait");
  w.start();
  auto run1 = w.process->run(1);
  ASSERT_TRUE(run1);
  EXPECT_FALSE(run1->publish());
  EXPECT_TRUE(w.lane->WaitSent("publish QS-LINK-JOIN-1:guide1"));
  EXPECT_FALSE(run1->connect());
  auto run2 = w.process->run(2);  // prepared at once
  ASSERT_TRUE(run2);
  EXPECT_FALSE(run2->connect());
  w.roundTrip("invite:1");
  EXPECT_EQ(w.process->runCount(), 2u);  // two connected runs: no third offer
  EXPECT_EQ(w.lane->SentCount("agent_state true"), 1u);
  EXPECT_EQ(w.events->lifecycle->localStatus().active, 2);
  EXPECT_EQ(w.activations.load(), 2);

  run1->finish();
  auto run3 = w.process->run(3);  // one completed: the next offer
  ASSERT_TRUE(run3);
  EXPECT_EQ(w.lane->SentCount("agent_state false"), 0u);
  run2->finish();
  ASSERT_TRUE(w.lane->WaitSent("agent_state false"));
  EXPECT_TRUE(w.process->calls.wait("invalidatePreparedDirectDetach", 2));
  EXPECT_EQ(w.events->lifecycle->localStatus().active, 0);
  EXPECT_EQ(w.process->calls.count("abandonPreparedDirect QS-LINK-JOIN-1:guide1"), 1u);
  w.ctx.cancel();
  EXPECT_TRUE(testkit::IsError(w.result.get(), base::ErrCanceled));
  EXPECT_TRUE(run3->cancelled());
}

TEST(MobileDirectInvitationsTest, ARunEndingWithoutAControllerRetiresItsGuideAndInformation) {
  struct Row {
    base::Error err;
    bool invalidates;
  };
  for (const Row& row : std::initializer_list<Row>{
           {cspcompanionrecords::ErrProductInvitationExpired, false},
           {cspcompanionrecords::ErrProductUnpairedRouteClosed, false},
           {base::Error::Fixed("relay failed"), true},
           {base::Error(), false},
       }) {
    Worker w("wait");
    w.start();
    auto run1 = w.process->run(1);
    ASSERT_TRUE(run1);
    run1->finish(row.err);
    ASSERT_TRUE(w.process->run(2)) << row.err;
    EXPECT_EQ(w.lane->SentCount("retire_connection_info"), 1u) << row.err;
    EXPECT_GE(w.process->calls.count("retireDirectLocalGuide"), 1u) << row.err;
    EXPECT_EQ(w.process->calls.count("invalidatePreparedDirectDetach"), row.invalidates ? 1u : 0u)
        << row.err;
    EXPECT_EQ(w.lane->SentCount("agent_state false"), 0u);
  }
}

TEST(MobileDirectInvitationsTest, ParkingCancelsThePendingOfferThatIsNotAdmitted) {
  // By the suspended signal.
  {
    Worker w("park");
    w.start();
    auto run1 = w.process->run(1);
    ASSERT_TRUE(run1);
    ASSERT_TRUE(w.events->lifecycle->park());
    ASSERT_TRUE(w.events->suspended.TryPut({}));
    EXPECT_TRUE(run1->waitCancelled());
    // Its publish is refused while parked.
    EXPECT_TRUE(testkit::IsError(run1->publish(), base::ErrCanceled));
    w.roundTrip("invite:1");
    EXPECT_EQ(w.process->runCount(), 1u);  // no offer while parked
    ASSERT_TRUE(w.events->lifecycle->resume());
    ASSERT_TRUE(w.events->resumed.TryPut({}));
    EXPECT_TRUE(w.process->run(2));
  }
  // By the completion of a connected run while parked.
  {
    Worker w("park");
    w.start();
    auto run1 = w.process->run(1);
    ASSERT_TRUE(run1);
    ASSERT_FALSE(run1->connect());
    auto run2 = w.process->run(2);
    ASSERT_TRUE(run2);
    ASSERT_TRUE(w.events->lifecycle->park());
    run1->finish();
    EXPECT_TRUE(run2->waitCancelled());
    // An admission after the park is refused by the lifecycle.
    EXPECT_TRUE(testkit::IsError(run2->connect(), base::ErrCanceled));
  }
}

TEST(MobileDirectInvitationsTest, WithTheExitPolicyEndTheOwnersCloseEndsTheOffers) {
  // No live run: the worker returns none at once.
  {
    Worker w("end", /*prepares=*/false);
    w.start();
    w.lane->EndOwner();
    EXPECT_FALSE(w.result.get());
    EXPECT_GE(w.process->calls.count("retireDirectLocalGuide"), 1u);
  }
  // A connected run: the worker returns once it has completed.
  {
    Worker w("end");
    w.start();
    auto run1 = w.process->run(1);
    ASSERT_TRUE(run1);
    ASSERT_FALSE(run1->connect());
    auto run2 = w.process->run(2);
    ASSERT_TRUE(run2);
    w.lane->EndOwner();
    EXPECT_TRUE(run2->waitCancelled());                          // the pending offer goes
    ASSERT_TRUE(w.lane->WaitSent("retire_connection_info", 2));  // its completion
    w.roundTrip("invite:1");
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(run1->cancelled());  // the connected run goes on
    run1->finish();
    EXPECT_FALSE(w.result.get());
    EXPECT_EQ(w.process->runCount(), 2u);
    // The parent is not told after the owner has gone.
    EXPECT_EQ(w.lane->SentCount("agent_state false"), 0u);
  }
}

TEST(MobileDirectInvitationsTest, AfterTheOwnerClosedOffersGoOnUnpublishedUnderPark) {
  Worker w("park");
  w.start();
  auto run1 = w.process->run(1);
  ASSERT_TRUE(run1);
  w.lane->EndOwner();
  EXPECT_TRUE(run1->waitCancelled());
  auto run2 = w.process->run(2);
  ASSERT_TRUE(run2);
  EXPECT_FALSE(run2->publish());  // reached through the local guide only
  EXPECT_FALSE(run2->connect());
  w.roundTrip("invite:1");
  EXPECT_EQ(w.lane->SentCount("publish QS-LINK-JOIN-1:guide2"), 0u);
  EXPECT_EQ(w.lane->SentCount("agent_state true"), 0u);
  EXPECT_EQ(w.activations.load(), 1);
  EXPECT_TRUE(w.running());
}

TEST(MobileDirectInvitationsTest, InvitationRequestsAreAnsweredAlsoWithoutAnInvitation) {
  Worker w("");
  w.start();
  ASSERT_TRUE(w.process->run(1));
  w.roundTrip("invite:1");
  w.process->invitation = {"7-crane-ladder", base::WallTime::FromUnixMillis(1'800'000'060'000)};
  ASSERT_FALSE(w.lane->InvitationRequests().Put(base::Context::Background(), "invite:2"));
  EXPECT_TRUE(w.lane->WaitSent("reply_invitation invite:2 code=7-crane-ladder"));
}

TEST(MobileDirectInvitationsTest, AFailedPublicationFailsTheRunsPublishStep) {
  Worker w("wait");
  w.lane->publishError = base::Error::Fixed("lane closed");
  w.start();
  auto run1 = w.process->run(1);
  ASSERT_TRUE(run1);
  EXPECT_TRUE(testkit::IsError(run1->publish(), ErrMobilePublicationFailed));
}

TEST(MobileDirectInvitationsTest, AFailedPreparationIsTriedAgain) {
  Worker w("wait");
  w.process->prepareFailures = 1;
  w.start();
  EXPECT_TRUE(w.process->run(1));
  EXPECT_EQ(w.process->calls.count("prepareDirect failed"), 1u);
}

}  // namespace
}  // namespace mobilehost
