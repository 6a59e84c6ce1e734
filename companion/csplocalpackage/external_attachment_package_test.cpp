// A producer package on a shared Runtime remembers the attachments it
// admitted and, when its scope closes, hands them to the Runtime's
// retirement; over real packages and the real supervisor. The Runtime's
// lifecycle task never ticks on its own here: each drain below is the step a
// tick runs after the supervisor's.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace csplocalpackage {
namespace {

using attachsupervisor::AttachmentState;
using Peer = attachsupervisor::CompanionSupervisorTestPeer;
using Fields = attachsupervisor::AttachmentContextTestPeer;

constexpr std::string_view kPassphrase = "correct horse battery staple";

class QuietTicker final : public cspcompanionruntime::LifecycleTicker {
 public:
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }
};

class ExternalAttachmentPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    localPackageServices services;
    services.runtimeClocks.ticker = [] { return std::make_unique<QuietTicker>(); };
    owner = ASSERT_VALUE(openLocalPackage(nullptr, Config(ownerRoot.path()), services));
    producer = ASSERT_VALUE(openLocalPackage(owner->runtime(), Config(producerRoot.path())));
    ASSERT_TRUE(producer->sharedRuntime());
    sup = owner->runtime()->supervisor();
    ASSERT_NE(sup, nullptr);
  }
  void TearDown() override {
    if (producer) {
      EXPECT_FALSE(producer->Close());
    }
    if (owner) {
      EXPECT_FALSE(owner->Close());
    }
  }
  LocalPackageConfig Config(std::string root) {
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = std::move(root);
    config.Passphrase = std::string(kPassphrase);
    config.CreateVault = true;
    return config;
  }
  void Tick() { owner->runtime()->drainClosedExternalAttachments(); }
  std::shared_ptr<attachsupervisor::AttachmentContext> Awaiting(std::uint8_t id) {
    return Peer::File(*sup, id, &consent);
  }

  const cspsupervisor::EffectiveConsent consent = attachsupervisor::testing_util::CompleteConsent();
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  platform::ScratchDir ownerRoot;
  platform::ScratchDir producerRoot;
  std::unique_ptr<LocalPackage> owner;
  std::unique_ptr<LocalPackage> producer;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
};

// Remembered attachments are the package's own until its scope closes: no
// tick touches them before; the close hands them over and they end.
TEST_F(ExternalAttachmentPackageTest, RememberedAttachmentsEndOnlyOnceTheScopeCloses) {
  auto a = Awaiting(1);
  auto b = Awaiting(2);
  producer->rememberExternalAttachment(a);
  producer->rememberExternalAttachment(b);
  producer->rememberExternalAttachment(a);  // a set: once
  Tick();
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
  EXPECT_EQ(b->State(), AttachmentState::kAuthorizedAwaitingChannel);
  producer->retireClosedExternalAttachments();
  for (const auto& x : {a, b}) {
    EXPECT_EQ(x->State(), AttachmentState::kEnded);
    EXPECT_EQ(Fields::Fields(*x).TerminalReason, "temporary_producer_closed");
  }
}

TEST_F(ExternalAttachmentPackageTest,
       ADetachedAttachmentWithALiveChannelEndsOnTheFirstTickAfterItClosed) {
  auto served = Peer::Serve(*sup, 3);
  ASSERT_FALSE(served.Attachment->detach(base::WallTime::FromUnixMillis(1767225600000)));
  producer->rememberExternalAttachment(served.Attachment);
  producer->retireClosedExternalAttachments();
  for (int tick = 0; tick < 3; ++tick) {
    Tick();
    EXPECT_EQ(served.Attachment->State(), AttachmentState::kDetached);
  }
  ASSERT_FALSE(sup->CloseChannel(served.Attachment->ID, served.Channel->ID,
                                 base::WallTime::FromUnixMillis(1767225600000)));
  Tick();
  EXPECT_EQ(served.Attachment->State(), AttachmentState::kEnded);
  EXPECT_EQ(Fields::Fields(*served.Attachment).TerminalReason, "temporary_producer_closed");
}

TEST_F(ExternalAttachmentPackageTest, ADeniedAttachmentIsSettledAsItIs) {
  auto a = Peer::File(*sup, 4, nullptr);
  ASSERT_FALSE(a->terminate(AttachmentState::kDenied, "local_deny"));
  producer->rememberExternalAttachment(a);
  producer->retireClosedExternalAttachments();
  Tick();
  EXPECT_EQ(a->State(), AttachmentState::kDenied);
  EXPECT_EQ(Fields::Fields(*a).TerminalReason, "local_deny");
}

// The close takes the whole set: a second close hands nothing over again,
// and what is remembered afterwards waits for the next close.
TEST_F(ExternalAttachmentPackageTest, ACloseTakesTheWholeSet) {
  auto a = Awaiting(5);
  auto b = Awaiting(6);
  producer->rememberExternalAttachment(a);
  producer->retireClosedExternalAttachments();
  EXPECT_EQ(a->State(), AttachmentState::kEnded);
  producer->retireClosedExternalAttachments();
  EXPECT_EQ(b->State(), AttachmentState::kAuthorizedAwaitingChannel);
  producer->rememberExternalAttachment(b);
  Tick();
  EXPECT_EQ(b->State(), AttachmentState::kAuthorizedAwaitingChannel);
  producer->retireClosedExternalAttachments();
  EXPECT_EQ(b->State(), AttachmentState::kEnded);
}

// A package that owns its Runtime, and a missing attachment, do nothing.
TEST_F(ExternalAttachmentPackageTest, APackageOwningItsRuntimeRetiresNothing) {
  ASSERT_FALSE(owner->sharedRuntime());
  auto a = Awaiting(7);
  owner->rememberExternalAttachment(a);
  owner->rememberExternalAttachment(nullptr);
  producer->rememberExternalAttachment(nullptr);
  owner->retireClosedExternalAttachments();
  producer->retireClosedExternalAttachments();
  Tick();
  EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
}

// The close returns at once while the supervisor lock is held elsewhere;
// the entry is kept and the first tick after the lock is free ends it.
TEST_F(ExternalAttachmentPackageTest, ACloseWithTheSupervisorBusyLeavesTheEntryForTheNextTick) {
  auto a = Awaiting(8);
  producer->rememberExternalAttachment(a);
  std::promise<void> held, release;
  auto holder = std::async(std::launch::async, [&] {
    std::unique_lock lock(Peer::Lock(*sup));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto closing = std::async(std::launch::async, [&] {
    producer->retireClosedExternalAttachments();
    return a->State();
  });
  EXPECT_EQ(attachsupervisor::testing_util::Watchdog(closing, "a close with the lock held"),
            AttachmentState::kAuthorizedAwaitingChannel);
  release.set_value();
  holder.get();
  Tick();
  EXPECT_EQ(a->State(), AttachmentState::kEnded);
}

}  // namespace
}  // namespace csplocalpackage
