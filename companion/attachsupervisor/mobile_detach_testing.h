// Test support for the Mobile detach transaction (tests only): a supervisor
// on a hand-driven continuous clock with fake durable blockers, channels of
// either route, and hand-made tokens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {

// Answers what it is told and counts its calls.
class FakeDurableBlocker final : public MobileDetachDurableBlocker {
 public:
  base::Result<bool> MobileDetachBlocked(const BootGeneration&,
                                         const std::vector<AttachmentID>& attachments,
                                         base::WallTime) override {
    ++calls;
    {
      std::lock_guard lock(mu);
      seen = attachments;
    }
    // Runs while the supervisor's lock is released, as any change may.
    if (during) during();
    if (fail) return base::Fail(fail);
    return blocked.load();
  }
  std::atomic<bool> blocked{false};
  base::Error fail;
  std::function<void()> during;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<AttachmentID> seen;
};

class MobileDetachTestPeer {
 public:
  // A started supervisor whose detach deadlines run on `clock`.
  static std::shared_ptr<CompanionSupervisor> Started(
      base::ContinuousClock& clock, const cspfeature::Gate* gate,
      cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
      MobileDetachStartupLoader* loader, std::vector<MobileDetachDurableBlocker*> blockers) {
    auto s = CompanionSupervisor::New(gate, StartupOrigin("local_cli"), true, consent, journal, 1,
                                      nullptr, loader, std::move(blockers));
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    (*s)->continuous_ = &clock;
    EXPECT_FALSE((*s)->Start());
    return *s;
  }

  // Files channel `id` of `attachment` on `route` in slot `slot`, moved to
  // `state` through the registry.
  static std::shared_ptr<Channel> AddChannel(CompanionSupervisor& s, const AttachmentContext& a,
                                             std::uint8_t id, Route route, std::uint8_t slot,
                                             ChannelState state = ChannelState::kBound) {
    std::unique_lock lock(s.mu_);
    const auto consent = testing_util::CompleteConsent();  // what Serve files
    ChannelBinding binding{consent.ConsentRecordHash, consent.GrantHash,
                           a.Proposal.ControllerIdentity, consent.TranscriptHash};
    auto c = std::make_shared<Channel>(ChannelID(testing_util::Filled<16>(id)), a.ID,
                                       a.BootGeneration, route, binding);
    EXPECT_FALSE(s.channels_->Reserve(c, ChannelSlotID(testing_util::Filled<32>(slot)), 1));
    if (state != ChannelState::kConnecting) {
      EXPECT_FALSE(s.channels_->Advance(c->ID, ChannelState::kHandshaking));
    }
    if (state == ChannelState::kBound) {
      EXPECT_FALSE(s.channels_->Advance(c->ID, ChannelState::kBound));
    }
    return c;
  }

  static MobileDetachGateToken Token(const std::array<std::uint8_t, 32>& attempt,
                                     const BootGeneration& boot, std::uint64_t generation,
                                     base::ContinuousTime deadline) {
    MobileDetachGateToken t;
    t.attempt_ = attempt;
    t.boot_ = boot;
    t.generation_ = generation;
    t.deadline_ = deadline;
    return t;
  }

  // The random source of later draws (a started supervisor has its boot).
  static void SetRandom(CompanionSupervisor& s, base::Reader* random) {
    std::unique_lock lock(s.mu_);
    s.random_ = random;
  }

  static std::size_t Preparations(CompanionSupervisor& s) {
    std::shared_lock lock(s.mu_);
    return s.mobileDetachPrepared_.size();
  }
  static std::array<std::uint8_t, 32> PersistentAttempt(CompanionSupervisor& s) {
    std::shared_lock lock(s.mu_);
    return s.mobilePersistentAttempt_;
  }
};

// What the detach and return tests share: a supervisor started on a manual
// continuous clock with `Journal` as its journal, and the accessors both
// sequences use.
template <class Journal>
class MobileGateTest : public ::testing::Test {
 protected:
  void Start(std::vector<MobileDetachDurableBlocker*> blockers) {
    s = MobileDetachTestPeer::Started(clock, &gate, &consent, &journal, &loader,
                                      std::move(blockers));
  }

  MobileDetachFinalizationTarget TargetOf(const ServedAttachment& a) const {
    return {a.Attachment->ID, s->BootGeneration(), a.Slot, 1};
  }
  MobileGateState Gate() const { return s->MobileGateSnapshot().State; }
  std::uint64_t Generation() const { return s->MobileGateSnapshot().Generation; }

  // A handle on the attachment's direct channel and a finalization lease on it.
  std::shared_ptr<ChannelFinalizationLease> Finalizer(const ServedAttachment& a) {
    auto key =
        CompanionSupervisorTestPeer::Handles(*s)->Install(a.Attachment->ID, a.Channel->ID, nullptr);
    EXPECT_TRUE(key) << testkit::ErrorOf(key);
    auto lease = CompanionSupervisorTestPeer::AcquireFinalization(*s, a, testing_util::Now());
    EXPECT_TRUE(lease) << testkit::ErrorOf(lease);
    return lease ? *lease : nullptr;
  }

  // Members the supervisor refers to come first, so they outlive it.
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  Journal journal;
  FakeStartupLoader loader;
  FakeDurableBlocker blocker;
  std::shared_ptr<CompanionSupervisor> s;
};

}  // namespace attachsupervisor
