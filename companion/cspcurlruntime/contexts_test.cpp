// Authenticated request contexts, the application binding and the paths
// that clear an attachment while contexts are open.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspcurlruntime/identities.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspcurlruntime/manager_testing.h"

namespace cspcurlruntime {
namespace {

using attachsupervisor::AttachmentState;
using cspcurl::testing::AtMS;
using Peer = ManagerTestPeer;
using testing_util::ManagerTest;

class ContextsTest : public ManagerTest {
 protected:
  base::Context ctx = base::Context::Background();
};

// Records what the supervisor asked of it; `onClose` runs on the closing
// thread.
class RecordingTarget final : public ApplicationRuntimeTarget {
 public:
  void BeginDrain(base::WallTime) override { ++drains; }
  void CloseFromSupervisor() override {
    ++closes;
    if (onClose) onClose();
  }
  std::function<void()> onClose;
  std::atomic<int> drains{0};
  std::atomic<int> closes{0};
};

TEST_F(ContextsTest, TheFirstAuthenticationPublishesTheChannelAndLaterOnesReuseTheHandle) {
  auto first = OpenAt(kStartMS);
  ASSERT_TRUE(first.Context);
  const auto handle = Peer::Handle(*manager, first.ID);
  ASSERT_FALSE(handle.IsZero());
  auto [record, found] = broker->StatusLocal(first.ID);
  ASSERT_TRUE(found);
  const auto ids = rawChannelIDs(record);
  const auto lifecycle =
      supervisor->ChannelLifecycleSnapshot(attachsupervisor::AttachmentID(first.ID));

  auto second = ASSERT_VALUE(manager->Authenticate(first.Bearer, Serving(), AtMS(kStartMS + 4)));
  EXPECT_EQ(Peer::Handle(*manager, first.ID), handle);
  EXPECT_EQ(supervisor->ChannelLifecycleSnapshot(attachsupervisor::AttachmentID(first.ID)),
            lifecycle);

  const auto app = ASSERT_VALUE(manager->ResolveApplication(&ctx, second, AtMS(kStartMS + 5)));
  EXPECT_EQ(app.AttachmentID, first.ID);
  EXPECT_EQ(app.Binding.ChannelSlotID, ids.Slot);
  EXPECT_EQ(app.Binding.ChannelGeneration, 1u);
  EXPECT_EQ(app.Binding.GrantVersion, 7u);
  EXPECT_EQ(app.EffectiveCapabilities,
            (std::vector<std::string>{"companion.exec", "companion.files"}));
  EXPECT_EQ(ASSERT_VALUE(manager->Resolve(&ctx, second, AtMS(kStartMS + 5))), app.Binding);

  EXPECT_EQ(second->GrantVersion(), 7u);
  EXPECT_EQ(second->ExpiresAt(), AtMS(kStartMS + 8 * 3600 * 1000));
  EXPECT_FALSE(second->Close());
  EXPECT_FALSE(second->Close());
  EXPECT_EQ(second->AttachmentID(), AttachmentID{});
  EXPECT_EQ(second->ExpiresAt(), Instant{});
  EXPECT_TRUE(second->Capabilities().empty());
  EXPECT_EQ(second->GrantVersion(), 0u);
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, second, AtMS(kStartMS + 6)),
                      ErrContextUnavailable);
  // The other context and the handle are untouched.
  EXPECT_EQ(first.Context->AttachmentID(), first.ID);
  EXPECT_EQ(Peer::Handle(*manager, first.ID), handle);
}

TEST_F(ContextsTest, AuthenticationRefusals) {
  auto o = OpenAt(kStartMS);
  EXPECT_RESULT_ERROR(manager->Authenticate(o.Bearer, Serving(), Instant{}), ErrAuthentication);
  cspcurl::AttachmentBearer wrong = o.Bearer;
  wrong.GrantVersion = 8;
  auto refused = manager->Authenticate(wrong, Serving(), AtMS(kStartMS + 4));
  EXPECT_RESULT_ERROR(refused, ErrBearerNotCurrent);
  EXPECT_EQ(refused.error().Message(), "raw Curl bearer is not current for this Supervisor boot");

  // A bearer of the boot that just ended, whatever the broker thinks of it.
  ASSERT_FALSE(supervisor->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(supervisor->Start());
  EXPECT_RESULT_ERROR(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4)),
                      ErrBearerNotCurrent);
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 4)),
                      ErrContextUnavailable);
}

TEST_F(ContextsTest, TwentyFourContextsPerAttachment) {
  auto o = OpenAt(kStartMS);
  std::vector<std::shared_ptr<AuthenticatedAttachment>> open{o.Context};
  for (int i = 1; i < kMaxContextsPerAttachment; ++i)
    open.push_back(ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4))));
  EXPECT_RESULT_ERROR(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 5)),
                      ErrContextLimit);
  for (const auto& c : open) EXPECT_EQ(c->AttachmentID(), o.ID);
  EXPECT_EQ(Peer::Contexts(*manager), 24u);
  EXPECT_FALSE(open.back()->Close());
  open.push_back(ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 6))));
}

TEST_F(ContextsTest, AContextDroppedWithoutCloseGivesItsPlaceBack) {
  auto o = OpenAt(kStartMS);
  std::vector<std::shared_ptr<AuthenticatedAttachment>> open;
  for (int i = 1; i < kMaxContextsPerAttachment; ++i)
    open.push_back(ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4))));
  open.clear();
  o.Context.reset();
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
  EXPECT_TRUE(Peer::StoredSecrets(*manager).empty());
  for (int i = 0; i < kMaxContextsPerAttachment; ++i)
    open.push_back(ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 5))));
}

TEST_F(ContextsTest, OneHundredTwentyEightContextsPerManager) {
  auto o = OpenAt(kStartMS);
  // The supervisor admits one attachment here; the manager's own count of
  // other attachments' contexts stands in for the rest.
  AttachmentID other{};
  other.fill(0xEE);
  Peer::FillContexts(*manager, other, static_cast<int>(kMaxContexts) - 1);
  EXPECT_EQ(Peer::Contexts(*manager), kMaxContexts);
  EXPECT_RESULT_ERROR(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4)),
                      ErrContextLimit);
  EXPECT_EQ(o.Context->AttachmentID(), o.ID);
  EXPECT_FALSE(o.Context->Close());
  auto next = ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 5)));
  EXPECT_EQ(next->AttachmentID(), o.ID);
  Peer::DropContexts(*manager, other);
}

TEST_F(ContextsTest, ARecordRevokedBehindTheManagersBackRevokesTheSupervisorAttachment) {
  auto o = OpenAt(kStartMS);
  auto second = ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4)));
  auto a = SupervisorAttachment(o.ID);
  ASSERT_TRUE(a);

  // Another writer of the same vault ends the record.
  cspcurl::VaultPersistence other(store);
  auto stored = ASSERT_VALUE(other.Load(o.ID));
  ASSERT_TRUE(stored.Found);
  cspcurl::Record revoked = stored.Record;
  revoked.State = std::string(cspcurl::kRevoked);
  revoked.Version = stored.Record.Version + 1;
  revoked.UpdatedAtMS = kStartMS + 5;
  ASSERT_FALSE(other.CompareAndSwap(stored.Record.Version, revoked));

  auto got = manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 6));
  EXPECT_RESULT_ERROR(got, ErrDurableAuthorityChanged);
  EXPECT_EQ(got.error().Message(), "raw Curl durable authority changed");
  const auto* changed = base::As<DurableAuthorityChanged>(got.error());
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->ID, o.ID);

  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
            "curl_durable_authority_changed");
  EXPECT_TRUE(Peer::Handle(*manager, o.ID).IsZero());
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
  for (const auto& c : {o.Context, second}) {
    EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, c, AtMS(kStartMS + 7)),
                        ErrContextUnavailable);
    EXPECT_RESULT_ERROR(manager->AcquireEffect(&ctx, c, AtMS(kStartMS + 7)), ErrContextUnavailable);
  }
}

TEST_F(ContextsTest, ARecordAuthorisedWithoutTheSupervisorsConsentRevokesBothSides) {
  const AttachmentID id = RedeemedAt(kStartMS);
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  // The broker alone: the supervisor attachment still waits for the local
  // person and holds no consent.
  cspcurl::LocalGrant grant;
  grant.Capabilities = {"companion.exec"};
  grant.GrantVersion = 7;
  grant.ConsentRecordHash.fill(0x11);
  const auto bearer = ASSERT_VALUE(broker->AuthorizeLocal(id, grant, AtMS(kStartMS + 2)));
  EXPECT_RESULT_ERROR(manager->Authenticate(bearer, Serving(), AtMS(kStartMS + 3)),
                      ErrSupervisorConsent);
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
            "curl_composition_failed");
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
  EXPECT_TRUE(Peer::Handle(*manager, id).IsZero());
}

TEST_F(ContextsTest, AConnectedAttachmentThatDiffersFromTheRecordRevokesBothSides) {
  const AttachmentID id = RedeemedAt(kStartMS);
  const attachsupervisor::AttachmentID sid(id);
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  // The supervisor consents to grant version 7, the broker records 8, and
  // the channel is published without the manager.
  const base::WallTime consentTime[] = {base::WallTime::FromUnixMillis(kStartMS + 2)};
  const auto consent =
      ASSERT_VALUE(supervisor->Authorize(sid, Consent(id, kStartMS + 2), consentTime));
  cspcurl::LocalGrant grant;
  grant.Capabilities = consent.Capabilities;
  grant.GrantVersion = consent.GrantVersion + 1;
  grant.ConsentRecordHash = consent.ConsentRecordHash;
  const auto bearer = ASSERT_VALUE(broker->AuthorizeLocal(id, grant, AtMS(kStartMS + 2)));
  const auto ids = rawChannelIDs(broker->StatusLocal(id).first);
  auto channel = std::make_shared<attachsupervisor::Channel>(
      ids.ChannelID, sid, a->BootGeneration, attachsupervisor::Route::kDirectCompanion,
      attachsupervisor::ChannelBinding{consent.ConsentRecordHash, consent.GrantHash,
                                       a->Proposal.ControllerIdentity, consent.TranscriptHash});
  ASSERT_FALSE(supervisor->ReserveChannel(sid, channel, ids.Slot, 1));
  ASSERT_FALSE(
      supervisor->AdvanceChannel(sid, ids.ChannelID, attachsupervisor::ChannelState::kHandshaking));
  ASSERT_FALSE(supervisor->BindChannel(sid, ids.ChannelID));
  ASSERT_EQ(a->State(), AttachmentState::kConnected);

  EXPECT_RESULT_ERROR(manager->Authenticate(bearer, Serving(), AtMS(kStartMS + 3)),
                      ErrConnectedBinding);
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
            "curl_composition_failed");
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
  EXPECT_TRUE(Peer::Handle(*manager, id).IsZero());
}

TEST_F(ContextsTest, AChannelPublicationTheSupervisorRefusesRevokesBothSides) {
  const auto bearer = AuthorizedAt(kStartMS);
  const AttachmentID id = testing_util::IDOf(bearer);
  const attachsupervisor::AttachmentID sid(id);
  auto a = SupervisorAttachment(id);
  ASSERT_TRUE(a);
  const auto consent = a->Consent();
  ASSERT_TRUE(consent);
  // Another channel holds the record's slot already.
  const auto ids = rawChannelIDs(broker->StatusLocal(id).first);
  auto otherBytes = ids.ChannelID.bytes();
  otherBytes[0] ^= 1;
  const attachsupervisor::ChannelID otherID(otherBytes);
  auto squatter = std::make_shared<attachsupervisor::Channel>(
      otherID, sid, a->BootGeneration, attachsupervisor::Route::kDirectCompanion,
      attachsupervisor::ChannelBinding{consent->ConsentRecordHash, consent->GrantHash,
                                       a->Proposal.ControllerIdentity, consent->TranscriptHash});
  ASSERT_FALSE(supervisor->ReserveChannel(sid, squatter, ids.Slot, 1));

  EXPECT_RESULT_ERROR(manager->Authenticate(bearer, Serving(), AtMS(kStartMS + 3)),
                      ErrChannelPublication);
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
            "curl_composition_failed");
  EXPECT_TRUE(Peer::Handle(*manager, id).IsZero());
}

TEST_F(ContextsTest, AStaleHandleClearsTheAttachmentBeforeANewOneIsInstalled) {
  auto o = OpenAt(kStartMS);
  const auto handle = Peer::Handle(*manager, o.ID);
  supervisor->ApplicationBindingResolver()->CloseApplicationBinding(handle);

  auto next = ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4)));
  const auto replaced = Peer::Handle(*manager, o.ID);
  EXPECT_FALSE(replaced.IsZero());
  EXPECT_FALSE(replaced == handle);
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 5)),
                      ErrContextUnavailable);
  EXPECT_TRUE(manager->ResolveApplication(&ctx, next, AtMS(kStartMS + 5)));
  EXPECT_EQ(SupervisorAttachment(o.ID)->State(), AttachmentState::kConnected);
}

TEST_F(ContextsTest, ACancelledContextIsRefusedAndLeavesTheContextUsable) {
  auto o = OpenAt(kStartMS);
  auto cancelled = base::WithCancel(ctx);
  cancelled.cancel();
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&cancelled.ctx, o.Context, AtMS(kStartMS + 4)),
                      ErrContextProvenance);
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, o.Context, Instant{}),
                      ErrContextProvenance);
  EXPECT_RESULT_ERROR(manager->ResolveApplication(nullptr, o.Context, AtMS(kStartMS + 4)),
                      ErrContextRejected);
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, nullptr, AtMS(kStartMS + 4)),
                      ErrContextRejected);
  EXPECT_TRUE(manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 4)));
}

TEST_F(ContextsTest, EffectLeasesFollowTheBinding) {
  auto o = OpenAt(kStartMS);
  auto a = SupervisorAttachment(o.ID);
  ASSERT_TRUE(a);
  auto lease = ASSERT_VALUE(manager->AcquireEffect(&ctx, o.Context, AtMS(kStartMS + 4)));
  EXPECT_EQ(lease->Snapshot().AttachmentID, attachsupervisor::AttachmentID(o.ID));
  lease->Release();
  // At the expiry the broker no longer takes the stored bearer, before the
  // resolver is asked: the attachment is cleared and revoked.
  const Instant late = AtMS(kStartMS + 8 * 3600 * 1000);
  EXPECT_RESULT_ERROR(manager->AcquireEffect(&ctx, o.Context, late), ErrDurableAuthorityChanged);
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
  EXPECT_EQ(a->State(), AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*a).TerminalReason,
            "curl_durable_authority_changed");
}

TEST_F(ContextsTest, RevokedThroughTheManagerAContextIsUnavailable) {
  auto o = OpenAt(kStartMS);
  ASSERT_FALSE(manager->Revoke(o.ID, "local_revocation", AtMS(kStartMS + 4)));
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 5)),
                      ErrContextUnavailable);
  EXPECT_TRUE(Peer::StoredSecrets(*manager).empty());
}

TEST_F(ContextsTest, RetirementClearsTheLocalStateEvenWhenTheBrokerRefuses) {
  auto o = OpenAt(kStartMS);
  EXPECT_TRUE(
      base::Is(manager->RetireAfterSupervisor(AttachmentID{}, AtMS(kStartMS + 4)), ErrRetirement));
  EXPECT_TRUE(base::Is(manager->RetireAfterSupervisor(o.ID, Instant{}), ErrRetirement));
  // A time before 1970 is not a time the broker accepts.
  EXPECT_TRUE(manager->RetireAfterSupervisor(o.ID, Instant(std::chrono::milliseconds(-1))));
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
  EXPECT_TRUE(Peer::Handle(*manager, o.ID).IsZero());
  EXPECT_EQ(RecordState(o.ID), cspcurl::kConnected);
}

TEST_F(ContextsTest, RuntimeRegistrationAndUnregistration) {
  auto o = OpenAt(kStartMS);
  auto target = std::make_shared<RecordingTarget>();
  EXPECT_RESULT_ERROR(
      manager->RegisterApplicationRuntime(&ctx, o.Context, nullptr, AtMS(kStartMS + 4)),
      ErrRuntimeRegistration);
  auto reg = ASSERT_VALUE(
      manager->RegisterApplicationRuntime(&ctx, o.Context, target, AtMS(kStartMS + 4)));
  EXPECT_RESULT_ERROR(
      manager->RegisterApplicationRuntime(&ctx, o.Context, target, AtMS(kStartMS + 4)),
      attachsupervisor::ErrRuntimeAlreadyRegistered);
  reg->Unregister();
  reg->Unregister();
  auto again = ASSERT_VALUE(
      manager->RegisterApplicationRuntime(&ctx, o.Context, target, AtMS(kStartMS + 4)));
  // The first registration's second Unregister does not remove the new one.
  reg->Unregister();
  ASSERT_FALSE(manager->Revoke(o.ID, "local_revocation", AtMS(kStartMS + 5)));
  EXPECT_EQ(target->closes, 1);
}

TEST_F(ContextsTest, RevokeThroughARegisteredRuntimeRetiringIntoTheManagerCompletes) {
  auto o = OpenAt(kStartMS);
  auto target = std::make_shared<RecordingTarget>();
  std::promise<base::Error> retired;
  target->onClose = [&] {
    retired.set_value(manager->RetireAfterSupervisor(o.ID, AtMS(kStartMS + 5)));
  };
  auto reg = ASSERT_VALUE(
      manager->RegisterApplicationRuntime(&ctx, o.Context, target, AtMS(kStartMS + 4)));

  auto revoked = std::async(std::launch::async, [&] {
    return manager->Revoke(o.ID, "local_revocation", AtMS(kStartMS + 5));
  });
  EXPECT_FALSE(attachsupervisor::testing_util::Watchdog(revoked, "Revoke"));
  auto retiredResult = retired.get_future();
  EXPECT_FALSE(attachsupervisor::testing_util::Watchdog(retiredResult, "RetireAfterSupervisor"));
  EXPECT_EQ(target->closes, 1);
  EXPECT_EQ(RecordState(o.ID), cspcurl::kRevoked);
  // The manager's lock is free again.
  EXPECT_EQ(Peer::Contexts(*manager), 0u);
}

// Clearing an attachment closes its handle with the manager lock held, and
// that close waits for the handle's finalization leases. The order is safe
// because no lease holder, and no holder of the supervisor's lock or the
// handle registry's, waits for the manager lock (manager.h): while the
// revocation waits, a lease holder can still take both, and once it lets go
// the revocation finishes, through the runtime's retirement into the manager.
TEST_F(ContextsTest, ARevocationWaitingForAFinalizationLeaseHoldsNoSupervisorLock) {
  using SupervisorPeer = attachsupervisor::CompanionSupervisorTestPeer;
  auto o = OpenAt(kStartMS);
  auto target = std::make_shared<RecordingTarget>();
  std::promise<base::Error> retired;
  target->onClose = [&] {
    retired.set_value(manager->RetireAfterSupervisor(o.ID, AtMS(kStartMS + 6)));
  };
  auto reg = ASSERT_VALUE(
      manager->RegisterApplicationRuntime(&ctx, o.Context, target, AtMS(kStartMS + 4)));
  auto [record, found] = broker->StatusLocal(o.ID);
  ASSERT_TRUE(found);
  const auto handle = Peer::Handle(*manager, o.ID);
  auto lease = ASSERT_VALUE(supervisor->AcquireDirectCompanionFinalization(
      attachsupervisor::AttachmentID(o.ID), supervisor->BootGeneration(),
      rawChannelIDs(record).Slot, 1, base::WallTime::FromUnixMillis(kStartMS + 5)));

  auto revoked = std::async(std::launch::async, [&] {
    return manager->Revoke(o.ID, "local_revocation", AtMS(kStartMS + 6));
  });
  EXPECT_TRUE(attachsupervisor::testing_util::EventuallyTrue(
      [&] { return SupervisorPeer::TerminalWaiters(*supervisor, handle) == 1; }));
  {
    // What a detach or a confirmation does before it lets go of its lease.
    auto handles = SupervisorPeer::Handles(*supervisor);
    std::unique_lock exclusive(SupervisorPeer::Lock(*supervisor));
    std::lock_guard registry(handles->mu());
  }
  EXPECT_EQ(SupervisorAttachment(o.ID)->State(), AttachmentState::kConnected);
  EXPECT_EQ(target->closes, 0);
  lease->Release();

  EXPECT_FALSE(attachsupervisor::testing_util::Watchdog(revoked, "Revoke"));
  auto retiredResult = retired.get_future();
  EXPECT_FALSE(attachsupervisor::testing_util::Watchdog(retiredResult, "RetireAfterSupervisor"));
  EXPECT_EQ(target->closes, 1);
  EXPECT_EQ(RecordState(o.ID), cspcurl::kRevoked);
  EXPECT_TRUE(Peer::Handle(*manager, o.ID).IsZero());
}

TEST_F(ContextsTest, AnAttachmentTheSupervisorNoLongerKnowsIsNotRevoked) {
  const auto bearer = AuthorizedAt(kStartMS);
  const AttachmentID id = testing_util::IDOf(bearer);
  // Ended and dropped by the supervisor alone (it goes back to waiting).
  ASSERT_FALSE(supervisor->Revoke(attachsupervisor::AttachmentID(id), "elsewhere"));
  ASSERT_EQ(SupervisorAttachment(id), nullptr);
  EXPECT_RESULT_ERROR(manager->Authenticate(bearer, Serving(), AtMS(kStartMS + 3)),
                      ErrSupervisorAttachment);
  EXPECT_EQ(RecordState(id), cspcurl::kConnected);
}

TEST_F(ContextsTest, AfterASupervisorDetachTheNextAuthenticationPublishesTheChannelAgain) {
  auto o = OpenAt(kStartMS);
  auto a = SupervisorAttachment(o.ID);
  ASSERT_TRUE(a);
  const auto handle = Peer::Handle(*manager, o.ID);
  // The supervisor detaches the attachment: its channel closes and the
  // handle no longer resolves, but the consent stays.
  ASSERT_FALSE(supervisor->Detach(attachsupervisor::AttachmentID(o.ID),
                                  base::WallTime::FromUnixMillis(kStartMS + 4)));
  ASSERT_EQ(a->State(), AttachmentState::kDetached);
  auto again = ASSERT_VALUE(manager->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 5)));
  EXPECT_EQ(a->State(), AttachmentState::kConnected);
  EXPECT_FALSE(Peer::Handle(*manager, o.ID) == handle);
  EXPECT_TRUE(manager->ResolveApplication(&ctx, again, AtMS(kStartMS + 6)));
  EXPECT_RESULT_ERROR(manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 6)),
                      ErrContextUnavailable);
  EXPECT_EQ(RecordState(o.ID), cspcurl::kConnected);
}

TEST_F(ContextsTest, ASecondManagerCannotInstallAHandleBesideTheFirst) {
  auto o = OpenAt(kStartMS);
  auto other = ASSERT_VALUE(Manager::New(broker, supervisor, wall));
  // The supervisor attachment is connected and matches; the first manager's
  // handle is still installed, so no second one is issued and nothing is
  // revoked.
  EXPECT_RESULT_ERROR(other->Authenticate(o.Bearer, Serving(), AtMS(kStartMS + 4)),
                      ErrHandleUnavailable);
  EXPECT_EQ(SupervisorAttachment(o.ID)->State(), AttachmentState::kConnected);
  EXPECT_TRUE(manager->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 5)));
  // A context of one manager is refused by the other.
  EXPECT_RESULT_ERROR(other->ResolveApplication(&ctx, o.Context, AtMS(kStartMS + 5)),
                      ErrContextProvenance);
}

class ExpiryPassTest : public ContextsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VaultTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Build(3));
  }
};

TEST_F(ExpiryPassTest, ClearsEveryListedAttachmentBeforeAnySupervisorRevocation) {
  struct Served {
    Open open;
    std::shared_ptr<RecordingTarget> target;
    std::shared_ptr<ApplicationRuntimeRegistration> registration;
  };
  std::vector<Served> served;
  for (std::uint64_t i = 0; i < 3; ++i) {
    Served s;
    s.open = OpenAt(kStartMS + 10 * i);
    ASSERT_TRUE(s.open.Context);
    s.target = std::make_shared<RecordingTarget>();
    s.registration = ASSERT_VALUE(manager->RegisterApplicationRuntime(
        &ctx, s.open.Context, s.target, AtMS(kStartMS + 10 * i + 4)));
    served.push_back(std::move(s));
  }
  // Whichever runtime the supervisor closes first finds every context gone.
  std::mutex mu;
  std::vector<std::size_t> seenAtClose;
  for (auto& s : served)
    s.target->onClose = [&] {
      std::size_t live = 0;
      for (auto& other : served)
        if (other.open.Context->AttachmentID() != AttachmentID{}) ++live;
      std::lock_guard lock(mu);
      seenAtClose.push_back(live);
    };

  const Instant due = AtMS(kStartMS + 8 * 3600 * 1000 + 100);
  auto pass = manager->ExpireAttachments(due);
  EXPECT_FALSE(pass.Err) << pass.Err;
  ASSERT_EQ(pass.Expired.size(), 3u);
  EXPECT_EQ(seenAtClose, (std::vector<std::size_t>{0, 0, 0}));
  for (auto& s : served) {
    EXPECT_EQ(RecordState(s.open.ID), cspcurl::kExpired);
    EXPECT_EQ(s.target->closes, 1);
  }
  EXPECT_EQ(manager->Expire(due).first, 0u);
}

}  // namespace
}  // namespace cspcurlruntime
