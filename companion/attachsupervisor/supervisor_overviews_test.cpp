// Attachment overviews and the retirement of attachments whose producer
// connection closed.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using Peer = CompanionSupervisorTestPeer;
using testing_util::CompleteConsent;
using testing_util::Watchdog;

class OverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent,
                                         &journal, 1, nullptr, &loader, {});
    ASSERT_TRUE(made) << testkit::ErrorOf(made);
    s = *made;
  }
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  std::shared_ptr<CompanionSupervisor> s;
};

TEST_F(OverviewTest, SortedCopiesOfActiveAttachments) {
  EXPECT_TRUE(s->ActiveAttachmentOverviews().empty());  // "STOPPED"
  ASSERT_FALSE(s->Start());
  EXPECT_TRUE(s->ActiveAttachmentOverviews().empty());

  cspsupervisor::EffectiveConsent c = CompleteConsent();
  c.PrivilegeLevel = "standard";
  c.SupervisorRights = {"status"};
  c.RevocationRights = {"revoke.self"};
  c.GlobalResourceRights = {"display"};
  auto three = Peer::File(*s, 3, &c);
  auto one = Peer::File(*s, 1, nullptr);  // awaits its local Y
  auto two = Peer::File(*s, 2, &c);
  auto ended = Peer::File(*s, 4, &c);
  ASSERT_FALSE(ended->terminate(AttachmentState::kRevoked, "local_revoke"));

  auto got = s->ActiveAttachmentOverviews();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, one->ID);
  EXPECT_EQ(got[1].ID, two->ID);
  EXPECT_EQ(got[2].ID, three->ID);
  // Awaiting its Y: the proposal, nothing of a consent.
  EXPECT_EQ(got[0].State, AttachmentState::kAwaitingLocalY);
  EXPECT_EQ(got[0].ControllerName, "Field Laptop");
  EXPECT_EQ(got[0].ControllerPublicID, cspidentity::PublicID(123456789));
  EXPECT_EQ(got[0].Profile, "link_login_v1");
  EXPECT_TRUE(got[0].PrivilegeLevel.empty());
  EXPECT_TRUE(got[0].Capabilities.empty() && got[0].SupervisorRights.empty() &&
              got[0].RevocationRights.empty() && got[0].GlobalResourceRights.empty());
  EXPECT_EQ(got[1].State, AttachmentState::kAuthorizedAwaitingChannel);
  EXPECT_EQ(got[1].PrivilegeLevel, "standard");
  EXPECT_EQ(got[1].Capabilities, std::vector<std::string>{"exec.run"});
  EXPECT_EQ(got[1].GlobalResourceRights, std::vector<std::string>{"display"});

  // Copies: changing one changes nothing inside.
  got[1].Capabilities.push_back("fs.write");
  got[1].PrivilegeLevel = "elevated";
  auto again = s->ActiveAttachmentOverviews();
  EXPECT_EQ(again[1].Capabilities, std::vector<std::string>{"exec.run"});
  EXPECT_EQ(again[1].PrivilegeLevel, "standard");
  EXPECT_EQ(two->Consent()->Capabilities, std::vector<std::string>{"exec.run"});

  AttachmentOverview o;
  EXPECT_FALSE(two->overview(BootGeneration(testing_util::Filled<16>(9)), o));
  EXPECT_FALSE(ended->overview(s->BootGeneration(), o));
  EXPECT_TRUE(two->overview(s->BootGeneration(), o));
}

TEST_F(OverviewTest, RetirementWaitsForWhatIsInUse) {
  ASSERT_FALSE(s->Start());
  const BootGeneration boot = s->BootGeneration();
  const cspsupervisor::EffectiveConsent c = CompleteConsent();
  EXPECT_RESULT_ERROR(s->EndClosedProducerAttachment(nullptr, boot), ErrProducerOwner);
  auto a = Peer::File(*s, 1, &c);
  EXPECT_RESULT_ERROR(s->EndClosedProducerAttachment(a, BootGeneration()), ErrProducerOwner);
  EXPECT_RESULT_ERROR(s->EndClosedProducerAttachment(a, BootGeneration(testing_util::Filled<16>(9))),
                      ErrProducerOwner);

  // A connected attachment is left alone.
  auto connected = Peer::Serve(*s, 2);
  EXPECT_FALSE(*s->EndClosedProducerAttachment(connected.Attachment, boot));
  EXPECT_EQ(connected.Attachment->State(), AttachmentState::kConnected);

  // A pending connection of the attachment keeps it; once finished, the
  // next call ends it.
  auto conn = std::make_shared<CountingConnection>();
  auto lease = ASSERT_VALUE(s->AcquireApplicationConnection(boot, Peer::Ledger(*s), conn));
  ASSERT_FALSE(lease->BindOwner(a->ID));
  EXPECT_FALSE(*s->EndClosedProducerAttachment(a, boot));
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
  lease->finish();
  EXPECT_TRUE(*s->EndClosedProducerAttachment(a, boot));
  EXPECT_EQ(a->State(), AttachmentState::kEnded);
  EXPECT_TRUE(*s->EndClosedProducerAttachment(a, boot));  // ended already

  // An authenticated context of the attachment keeps it too.
  auto b = Peer::File(*s, 3, &c);
  auto context = ASSERT_VALUE(Peer::Contexts(*s)->acquire(b->ID, boot));
  EXPECT_FALSE(*s->EndClosedProducerAttachment(b, boot));
  context->Release();
  EXPECT_TRUE(*s->EndClosedProducerAttachment(b, boot));

  // After a restart the old boot's attachment counts as ended, untouched.
  auto old = Peer::File(*s, 5, &c);
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(s->Start());
  EXPECT_TRUE(*s->EndClosedProducerAttachment(old, boot));
}

TEST_F(OverviewTest, RetirementReturnsToWaitingWhenNothingIsLeft) {
  ASSERT_FALSE(s->Start());
  const cspsupervisor::EffectiveConsent c = CompleteConsent();
  auto a = Peer::File(*s, 1, &c);
  EXPECT_EQ(s->State(), SupervisorState::kServing);
  EXPECT_TRUE(*s->EndClosedProducerAttachment(a, s->BootGeneration()));
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  EXPECT_EQ(s->WaitingInventory().RetainedAttachments, 0);
}

// With each lock it tries held by another thread, retirement answers false
// at once and changes nothing.
TEST_F(OverviewTest, RetirementNeverWaitsForALock) {
  ASSERT_FALSE(s->Start());
  const cspsupervisor::EffectiveConsent c = CompleteConsent();
  auto a = Peer::File(*s, 1, &c);
  const BootGeneration boot = s->BootGeneration();

  auto heldWhile = [&](auto& mutex) {
    std::latch held(1), done(1);
    auto holder = std::async(std::launch::async, [&] {
      std::unique_lock lock(mutex);
      held.count_down();
      done.wait();
    });
    held.wait();
    auto tried = std::async(std::launch::async, [&] { return s->EndClosedProducerAttachment(a, boot); });
    auto answer = Watchdog(tried, "retirement with a lock held");
    done.count_down();
    Watchdog(holder, "lock holder");
    return answer;
  };
  auto bySupervisor = heldWhile(Peer::Lock(*s));
  ASSERT_TRUE(bySupervisor) << testkit::ErrorOf(bySupervisor);
  EXPECT_FALSE(*bySupervisor);
  for (std::mutex* m : Peer::RetirementLocks(*s)) {
    auto answer = heldWhile(*m);
    ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
  }
  EXPECT_TRUE(*s->EndClosedProducerAttachment(a, boot));
}

}  // namespace
}  // namespace attachsupervisor
