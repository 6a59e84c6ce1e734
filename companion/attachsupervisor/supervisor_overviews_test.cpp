// Attachment overviews and the retirement of attachments whose producer
// connection closed.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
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
  EXPECT_RESULT_ERROR(
      s->EndClosedProducerAttachment(a, BootGeneration(testing_util::Filled<16>(9))),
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
    auto tried =
        std::async(std::launch::async, [&] { return s->EndClosedProducerAttachment(a, boot); });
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

// The journal holds its lock while the vault writes: retirement does not wait
// for it either. The attachment ends at once; the return to waiting is left
// to the next pass that finds the journal free.
TEST(Retirement, NeverWaitsForAJournalWrite) {
  struct SlowWrites final : cspsupervisor::JournalPersistence {
    base::Error CompareAndSwap(std::uint64_t v, const OperationRecord& r) override {
      if (hold) {
        entered.count_down();
        release.wait();
      }
      return memory.CompareAndSwap(v, r);
    }
    base::Result<cspsupervisor::OperationReservation> ReserveOperation(const OperationRecord& r,
                                                                       std::int64_t limit,
                                                                       bool create) override {
      return memory.ReserveOperation(r, limit, create);
    }
    MemoryJournalPersistence memory;
    bool hold = false;  // set before the writer starts
    std::latch entered{1}, release{1};
  } slow;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  FakeStartupLoader loader;
  auto s = ASSERT_VALUE(CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent,
                                                 &slow, 1, nullptr, &loader, {}));
  ASSERT_FALSE(s->Start());
  const cspsupervisor::EffectiveConsent c = CompleteConsent();
  auto a = Peer::File(*s, 1, &c);
  const BootGeneration boot = s->BootGeneration();
  OperationJournal& j = s->OperationJournal();
  // An operation of another attachment, settled while retirement runs.
  auto r = ASSERT_VALUE(j.Reserve(testing_util::Request(9, 1, 1750000200000), testing_util::Now()))
               .Record;

  slow.hold = true;
  auto writer = std::async(std::launch::async, [&] {
    return j.Transition(testing_util::OwnerOf(r), testing_util::IDOf(r),
                        cspsupervisor::kStateCancelled, {}, "");
  });
  slow.entered.wait();
  auto tried =
      std::async(std::launch::async, [&] { return s->EndClosedProducerAttachment(a, boot); });
  auto answer = Watchdog(tried, "retirement during a journal write");
  slow.release.count_down();
  auto written = Watchdog(writer, "journal write");
  ASSERT_TRUE(written) << testkit::ErrorOf(written);
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(a->State(), AttachmentState::kEnded);
  EXPECT_EQ(s->State(), SupervisorState::kServing);
  // The next return to waiting finds the journal free.
  s->afterAttachmentTerminal();
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
}

}  // namespace
}  // namespace attachsupervisor
