#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "companion/cspcompanionrecords/maintenance_destination.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using testing::ContinuationScene;

struct AdoptionScene : ContinuationScene {
  AdoptionScene() {
    continuation = Enrolled(0);
    if (continuation && store.bindAttachment(continuation, Attachment(0), Consent()))
      continuation = nullptr;
  }

  // A committed channel of the bound attachment, generation `generation`.
  attachsupervisor::CommittedApplicationBinding Channel(std::uint64_t generation = 1) const {
    attachsupervisor::CommittedApplicationBinding b;
    b.AttachmentID = attachsupervisor::AttachmentID(Attachment(0));
    attachsupervisor::ChannelID::Array channel{};
    channel.fill(static_cast<std::uint8_t>(0x30 + generation));
    b.ChannelID = attachsupervisor::ChannelID(channel);
    auto& s = b.Snapshot;
    s.AttachmentID = b.AttachmentID;
    s.GrantVersion = Consent().GrantVersion;
    s.ConsentRecordHash = Consent().ConsentRecordHash;
    s.EffectiveGrantHash = Consent().GrantHash;
    attachsupervisor::BootGeneration::Array boot{};
    boot.fill(0x0b);
    s.BootGeneration = attachsupervisor::BootGeneration(boot);
    attachsupervisor::ChannelSlotID::Array slot{};
    slot.fill(0x5e);
    s.ChannelSlotID = attachsupervisor::ChannelSlotID(slot);
    s.ChannelGeneration = generation;
    s.AuthorizationExpiry = Consent().AuthorizationExpiry;
    return b;
  }

  base::Result<std::shared_ptr<cspapplicationlink::ActionPolicy>> Policy(
      const attachsupervisor::CommittedApplicationBinding& b) {
    return store.policyForBinding(owner.ctx, policyCtx.ctx, [this] { return now; }, nullptr, b);
  }
  std::size_t AdoptionClaims() {
    std::size_t n = 0;
    for (const auto& c : claimant->Claims()) n += c.stage == "adoption";
    return n;
  }

  std::shared_ptr<maintenanceContinuation> continuation;
  base::CancelableContext policyCtx = base::WithCancel(base::Context::Background());
};

TEST(MaintenanceAdoption, AnAttachmentThatIsNoContinuationGetsNoPolicy) {
  AdoptionScene s;
  auto b = s.Channel();
  b.AttachmentID = attachsupervisor::AttachmentID(ContinuationScene::Attachment(9));
  b.Snapshot.AttachmentID = b.AttachmentID;
  auto got = s.Policy(b);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_EQ(s.AdoptionClaims(), 0u);
}

TEST(MaintenanceAdoption, TheFirstChannelAdoptsAndLaterOnesReuseTheState) {
  AdoptionScene s;
  ASSERT_TRUE(s.continuation);
  std::promise<void> claimOut, secondDone;
  auto secondDoneFuture = secondDone.get_future().share();
  s.claimant->During([&](const base::Context&, const maintenanceSourceClaim& claim) {
    if (claim.stage != "adoption") return;
    claimOut.set_value();
    secondDoneFuture.wait();
  });
  auto claimStarted = claimOut.get_future();
  base::Result<std::shared_ptr<cspapplicationlink::ActionPolicy>> first;
  std::thread adopter([&] { first = s.Policy(s.Channel(1)); });
  claimStarted.wait();
  // Served at the same moment: refused while the adoption is in progress.
  auto second = s.Policy(s.Channel(2));
  secondDone.set_value();
  adopter.join();
  EXPECT_RESULT_ERROR(second, ErrMaintenanceContinuationUnavailable);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(s.continuation->adopted);
  ASSERT_EQ(s.AdoptionClaims(), 1u);
  EXPECT_EQ(s.claimant->Claims().back().destinationDigest,
            cspcompanionrecords::maintenanceDestinationDigest(s.Channel(1)));

  s.claimant->During(nullptr);
  auto state = s.continuation->state;
  auto later = s.Policy(s.Channel(3));
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(*later);
  EXPECT_EQ(s.continuation->state, state);
  EXPECT_EQ(s.AdoptionClaims(), 1u);

  // Another consent record or boot is refused.
  auto other = s.Channel(4);
  other.Snapshot.ConsentRecordHash.fill(0x67);
  EXPECT_FALSE(s.Policy(other));
  other = s.Channel(4);
  attachsupervisor::BootGeneration::Array boot{};
  boot.fill(0x0c);
  other.Snapshot.BootGeneration = attachsupervisor::BootGeneration(boot);
  EXPECT_FALSE(s.Policy(other));
}

TEST(MaintenanceAdoption, ARefusedAdoptionLeavesTheContinuationBound) {
  AdoptionScene s;
  s.claimant->Refuse();
  EXPECT_ERROR(s.Policy(s.Channel(1)).error(), ErrMaintenanceContinuationUnavailable);
  EXPECT_FALSE(s.continuation->adopted);
  EXPECT_FALSE(s.continuation->adopting);
  s.claimant->Answer(std::chrono::hours(1));
  auto again = s.Policy(s.Channel(2));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}

TEST(MaintenanceAdoption, RememberedChoicesOfTheSourceDoNotCarryOver) {
  // The document says "all_actions" true and remembers a function; this
  // computer has no record of its own for the continuation.
  AdoptionScene s;
  ASSERT_TRUE(s.Policy(s.Channel(1)));
  ASSERT_TRUE(s.continuation->state);
  EXPECT_TRUE(s.continuation->policy.AllActions);
  EXPECT_EQ(s.continuation->state->Remembered(), cspactionpolicy::RememberedChoices{});
}

TEST(MaintenanceAdoption, RetirePendingKeepsAndCloseRetiresTheAdoptedOne) {
  AdoptionScene s;
  ASSERT_TRUE(s.Policy(s.Channel(1)));
  s.store.retirePending();
  EXPECT_TRUE(s.continuation->adopted);
  EXPECT_FALSE(s.continuation->retired);
  EXPECT_TRUE(s.continuation->state->IsLive());
  s.store.close();
  EXPECT_TRUE(s.continuation->retired);
  EXPECT_FALSE(s.continuation->state->IsLive());
  EXPECT_FALSE(s.Policy(s.Channel(2)));
}

TEST(MaintenanceAdoption, ARunEndingAfterAdoptionLeavesItAdopted) {
  ContinuationScene s;
  ASSERT_TRUE(s.Prepare(0));
  maintenanceJoinAdmission admission(s.store, s.active);
  ASSERT_FALSE(admission.authenticate(s.owner.ctx, s.Intent(0), s.now, s.join.AgentBinding()));
  ASSERT_FALSE(admission.associate(ContinuationScene::Attachment(0), s.Consent()));
  auto bound = s.store.boundTo(ContinuationScene::Attachment(0));
  ASSERT_TRUE(bound);
  AdoptionScene shape;  // for its channel's form only
  auto policyCtx = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(s.store.policyForBinding(
      s.owner.ctx, policyCtx.ctx, [&] { return s.now; }, nullptr, shape.Channel(1)));
  admission.close();
  EXPECT_TRUE(bound->adopted);
  EXPECT_FALSE(bound->retired);
  policyCtx.cancel();
}

}  // namespace
}  // namespace cspsessionhosts
