// The sealed Mobile product process once open: the Login host, detach
// queries and presentation notices, and the connection events' exit actions.
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_registry_testing.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_testing.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/csplocalpackage/mobile_routed_login_host.h"
#include "testkit/bootstrap_client.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"

namespace mobilehost {
namespace {

using testing_util::SealedMobileProcessTest;

TEST_F(SealedMobileProcessTest, TheLoginHostOpensOnceAndRetires) {
  Open();
  auto [first, second] = testkit::ConnPair();
  std::shared_ptr<cspcarrier::Conn> mine = std::move(first);
  auto consent = [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
    return std::tuple{false, base::Error()};
  };
  EXPECT_ERROR(process->runMobileLogin(base::Context::Background(), mine, consent,
                                       [] { return base::Error(); }),
               ErrMobileLoginHostUnavailable);

  EXPECT_FALSE(process->activateMobileHost());
  EXPECT_FALSE(process->activateMobileHost());
  // A lane stream runs as an owner stream, which the host refuses without an
  // observer; any other connection needs one before it reaches the host.
  auto stream = std::make_shared<mobilelane::mobileProductStream>(
      std::weak_ptr<mobilelane::stdioMobileProductLane>(), "stream-1", "");
  EXPECT_ERROR(process->runMobileLogin(base::Context::Background(), stream, consent, nullptr),
               csplocalpackage::ErrMobileRoutedOwnerStreamRejected);
  EXPECT_ERROR(process->runMobileLogin(base::Context::Background(), mine, consent, nullptr),
               csplocalpackage::ErrMobileRoutedReadinessObserverRequired);

  process->retireMobileHost();
  EXPECT_ERROR(process->runMobileLogin(base::Context::Background(), mine, consent,
                                       [] { return base::Error(); }),
               ErrMobileLoginHostUnavailable);
  process->retireMobileHost();  // twice is harmless
}

TEST_F(SealedMobileProcessTest, DetachQueriesAndPresentationNotices) {
  Open();
  EXPECT_FALSE(process->mobileDetached());
  EXPECT_FALSE(process->mobileDetachInProgress());

  csplocalaccess::PresentationNotice notice;
  notice.Version = 1;
  notice.ConnectionLabel = "Controller 1";
  process->observeControllerPresentation(notice);
  lane->WaitPresentations(1);
  auto seen = lane->Presentations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].version, 1u);
  EXPECT_EQ(seen[0].label, "Controller 1");
  EXPECT_FALSE(seen[0].card.has_value());
}

using SealedMobileProcessRegistryTest = testing_util::SealedMobileProcessRegistryTest;

// With a prepared connection, a Login host retains its post-join owner for
// the phone, and a second host could not: activating twice opens one host.
TEST_F(SealedMobileProcessRegistryTest, ActivatingTwiceOpensOneLoginHost) {
  MobileProductConnectionGuide guide =
      ASSERT_VALUE(process->prepareDirect(base::Context::Background()));
  EXPECT_FALSE(process->activateMobileHost());
  EXPECT_FALSE(process->activateMobileHost());
  // Retiring releases the owner: a new host can take it again.
  process->retireMobileHost();
  EXPECT_FALSE(process->activateMobileHost());
  process->retireMobileHost();
  EXPECT_TRUE(process->abandonPreparedDirect(guide));
}

TEST(MobileConnectionEventsTest, ASecondExitActionWhileOneIsUnreadIsDropped) {
  mobileProductConnectionEvents events;
  events.lifecycle =
      ASSERT_VALUE(commandbase::newConnectionLifecycle(commandbase::kExitPolicyPark));
  ASSERT_FALSE(events.connected());
  events.disconnected();
  ASSERT_EQ(events.actions.Size(), 1u);
  ASSERT_TRUE(events.lifecycle->resume());
  ASSERT_FALSE(events.connected());
  events.disconnected();  // a second park: the queue is full, it is dropped
  EXPECT_EQ(events.actions.Size(), 1u);
  EXPECT_EQ(events.actions.TryTake(), commandbase::connectionExitAction::kPark);
  EXPECT_EQ(events.actions.TryTake(), std::nullopt);
  // An accounting error (nothing open) offers nothing.
  events.disconnected();
  EXPECT_EQ(events.actions.Size(), 0u);
}

}  // namespace
}  // namespace mobilehost
