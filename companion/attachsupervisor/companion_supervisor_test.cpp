#include "companion/attachsupervisor/companion_supervisor.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "testkit/blocking_call.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using Peer = CompanionSupervisorTestPeer;
using namespace testing_util;

class NullAuthority final : public CooperativeAdmissionAuthority {
 public:
  base::Error AuthorizeAdditionalAttachment(const BootGeneration&, const AttachmentProposal&,
                                            const EffectiveConsent*,
                                            const std::vector<AttachmentOverview>&) override {
    return base::Error();
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  std::shared_ptr<CompanionSupervisor> Make(bool keepWaiting = true,
                                            MobileDetachStartupLoader* loader = nullptr) {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), keepWaiting, &consent,
                                      &journal, 1, nullptr, loader ? loader : &loaderOpen, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    return s ? *s : nullptr;
  }
  std::shared_ptr<CompanionSupervisor> Started(bool keepWaiting = true) {
    auto s = Make(keepWaiting);
    EXPECT_FALSE(s->Start());
    return s;
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  NullAuthority authority;
  FakeStartupLoader loaderOpen;
};

// ---- Construction ------------------------------------------------------------------

TEST_F(SupervisorTest, NewChecksInOrder) {
  cspfeature::Gate mode1(1);
  struct Case {
    const char* name;
    const cspfeature::Gate* gate;
    std::string origin;
    bool journal;
    int limit;
    bool authority;
    base::Error want;
  } cases[] = {
      // Mode 1 fails before the origin, the journal and the limit are looked at.
      {"gate mode 1", &mode1, "", false, 4, false, ErrSupervisorGate},
      {"no gate", nullptr, "local_cli", true, 1, false, ErrSupervisorGate},
      {"empty origin", &gate, "", false, 4, false, ErrStartupOrigin},
      {"no journal", &gate, "local_cli", false, 4, false, ErrDurableDependencies},
      {"limit 4", &gate, "local_cli", true, 4, true, ErrAttachmentLimit},
      {"limit -1", &gate, "local_cli", true, -1, true, ErrAttachmentLimit},
      {"limit 2 alone", &gate, "local_cli", true, 2, false, ErrCooperativeAuthorityRequired},
  };
  for (const Case& c : cases) {
    auto s = CompanionSupervisor::New(c.gate, StartupOrigin(c.origin), true, &consent,
                                      c.journal ? &journal : nullptr, c.limit,
                                      c.authority ? &authority : nullptr, nullptr, {});
    EXPECT_RESULT_ERROR(s, c.want) << c.name;
  }
}

TEST_F(SupervisorTest, NewLimits) {
  struct Case {
    int limit;
    bool authority;
    int want;
  } cases[] = {{0, false, 1}, {1, true, 1}, {3, true, 3}};
  for (const Case& c : cases) {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("mobile_bootstrap"), false, &consent,
                                      &journal, c.limit, c.authority ? &authority : nullptr,
                                      nullptr, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    EXPECT_EQ((*s)->MaximumAttachments(), c.want);
    EXPECT_EQ((*s)->State(), SupervisorState::kStopped);
    EXPECT_TRUE((*s)->BootGeneration().IsZero());
    EXPECT_EQ((*s)->MobileGateSnapshot().State, MobileGateState::kOpen);
    EXPECT_EQ((*s)->MobileGateSnapshot().Generation, 1u);
  }
}

// ---- Start ---------------------------------------------------------------------------

TEST_F(SupervisorTest, StartTwiceKeepsTheBoot) {
  auto s = Make();
  ASSERT_FALSE(s->Start());
  const BootGeneration boot = s->BootGeneration();
  EXPECT_FALSE(boot.IsZero());
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  EXPECT_EQ(s->MobileGateSnapshot().Generation, 2u);
  EXPECT_ERROR(s->Start(), ErrStartRejected);
  EXPECT_EQ(s->BootGeneration(), boot);
  EXPECT_EQ(s->MobileGateSnapshot().Generation, 2u);
  auto snap = s->ApplicationRuntimeSnapshot();
  EXPECT_TRUE(snap.Ok);
  EXPECT_TRUE(s->ValidateApplicationRuntimeEpoch(boot, snap.Ledger));
  EXPECT_FALSE(s->ValidateApplicationRuntimeEpoch(boot, NewResourceLedger()));
}

// The factory makes the ledger of the boot to come when the supervisor is
// built and a new one at every start; each boot knows only its own.
TEST_F(SupervisorTest, EveryBootHasTheLedgerItsFactoryMade) {
  class ownLedger final : public ResourceLedger {};
  std::vector<std::shared_ptr<ResourceLedger>> made;
  auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal, 1,
                                    nullptr, &loaderOpen, {}, [&made] {
                                      made.push_back(std::make_shared<ownLedger>());
                                      return made.back();
                                    });
  ASSERT_TRUE(s) << testkit::ErrorOf(s);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_FALSE((*s)->Start());
  ASSERT_EQ(made.size(), 2u);
  const BootGeneration first = (*s)->BootGeneration();
  EXPECT_EQ((*s)->ApplicationRuntimeSnapshot().Ledger, made[1]);
  EXPECT_TRUE((*s)->ValidateApplicationRuntimeEpoch(first, made[1]));

  ASSERT_FALSE((*s)->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE((*s)->Start());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ((*s)->ApplicationRuntimeSnapshot().Ledger, made[2]);
  EXPECT_TRUE((*s)->ValidateApplicationRuntimeEpoch((*s)->BootGeneration(), made[2]));
  EXPECT_FALSE((*s)->ValidateApplicationRuntimeEpoch((*s)->BootGeneration(), made[1]));
}

TEST_F(SupervisorTest, GateSnapshotDrivesStartUp) {
  const Hash32 attempt = Filled<32>(0xA7);
  const Hash32 none{};
  struct Case {
    const char* name;
    MobileDetachStartupSnapshot snapshot;
    bool loaderFails;
    bool starts;
  } cases[] = {
      {"open historyless", {MobileGateState::kOpen, true, none}, false, true},
      {"open with history", {MobileGateState::kOpen, false, attempt}, false, true},
      {"detached", {MobileGateState::kDetached, false, attempt}, false, true},
      {"returning", {MobileGateState::kReturning, false, attempt}, false, true},
      {"cleanup pending", {MobileGateState::kCommittedCleanupPending, false, attempt}, false, true},
      {"open historyless with attempt", {MobileGateState::kOpen, true, attempt}, false, false},
      {"open with history, no attempt", {MobileGateState::kOpen, false, none}, false, false},
      {"detached without attempt", {MobileGateState::kDetached, false, none}, false, false},
      {"returning historyless", {MobileGateState::kReturning, true, attempt}, false, false},
      {"closing", {MobileGateState::kClosing, false, attempt}, false, false},
      {"loader error", {MobileGateState::kOpen, true, none}, true, false},
  };
  for (const Case& c : cases) {
    FakeStartupLoader loader;
    loader.snapshot = c.snapshot;
    if (c.loaderFails) loader.fail = base::Error::Fixed("vault read failed");
    auto s = Make(true, &loader);
    base::Error err = s->Start();
    if (c.starts) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      EXPECT_EQ(s->State(), SupervisorState::kWaiting) << c.name;
      EXPECT_EQ(s->MobileGateSnapshot().State, c.snapshot.State) << c.name;
      // A returning gate counts as a transition even with no local return.
      EXPECT_EQ(s->WaitingInventory().MobileLifecycleTransitions,
                c.snapshot.State == MobileGateState::kReturning ||
                        c.snapshot.State == MobileGateState::kCommittedCleanupPending
                    ? 1
                    : 0)
          << c.name;
      continue;
    }
    EXPECT_ERROR(err, ErrStartupAuthority) << c.name;
    EXPECT_EQ(s->State(), SupervisorState::kFaulted) << c.name;
    // FAULTED is left only through the emergency stop.
    EXPECT_ERROR(s->Start(), ErrStartRejected) << c.name;
    EXPECT_FALSE(s->EmergencyStop("mobile_recovery_failed")) << c.name;
    EXPECT_EQ(s->State(), SupervisorState::kStopped) << c.name;
    loader.snapshot = {MobileGateState::kOpen, true, none};
    loader.fail = base::Error();
    EXPECT_FALSE(s->Start()) << c.name;
    EXPECT_EQ(s->State(), SupervisorState::kWaiting) << c.name;
  }
}

TEST_F(SupervisorTest, WithoutLoaderGateStartsDetached) {
  auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal, 1,
                                    nullptr, nullptr, {});
  ASSERT_TRUE(s) << testkit::ErrorOf(s);
  ASSERT_FALSE((*s)->Start());
  EXPECT_EQ((*s)->MobileGateSnapshot().State, MobileGateState::kDetached);
}

TEST_F(SupervisorTest, EachStartDrawsANewBoot) {
  auto s = Started();
  const BootGeneration first = s->BootGeneration();
  auto firstSignal = s->ApplicationRuntimeSnapshot().BootDone;
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  EXPECT_TRUE(firstSignal->Notified());
  ASSERT_FALSE(s->Start());
  EXPECT_FALSE(s->BootGeneration() == first);
  EXPECT_EQ(s->MobileGateSnapshot().Generation, 3u);
}

TEST_F(SupervisorTest, GateGenerationExhaustedFaultsWithTheNewBoot) {
  auto s = Make();
  Peer::SetGateGeneration(*s, std::numeric_limits<std::uint64_t>::max());
  EXPECT_ERROR(s->Start(), ErrGateGenerationExhausted);
  EXPECT_EQ(s->State(), SupervisorState::kFaulted);
  // The failure came after the new boot was installed.
  EXPECT_FALSE(s->BootGeneration().IsZero());
  EXPECT_FALSE(s->EmergencyStop("local_runtime_stop"));
}

// ---- Emergency stop ------------------------------------------------------------------

TEST_F(SupervisorTest, EmergencyStopRefusals) {
  auto s = Started();
  EXPECT_ERROR(s->EmergencyStop(""), ErrEmergencyStop);
  EXPECT_FALSE(s->EmergencyStop("local_runtime_stop"));
  EXPECT_EQ(s->State(), SupervisorState::kStopped);
  EXPECT_TRUE(s->BootGeneration().IsZero());
  EXPECT_ERROR(s->EmergencyStop("local_runtime_stop"), ErrEmergencyStop);
}

TEST_F(SupervisorTest, EmergencyStopEndsEverythingOfTheBoot) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  ASSERT_FALSE(s->RegisterApplicationRuntime(a.Attachment->ID, a.Channel->ID, runtime));
  auto conn = std::make_shared<CountingConnection>();
  auto lease =
      ASSERT_VALUE(s->AcquireApplicationConnection(s->BootGeneration(), Peer::Ledger(*s), conn));

  ASSERT_FALSE(s->EmergencyStop("endpoint_catalog_failed"));
  EXPECT_EQ(s->State(), SupervisorState::kStopped);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kEnded);
  EXPECT_EQ(a.Channel->State(), ChannelState::kClosed);
  EXPECT_EQ(runtime->closes, 1);
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(handles->waitingInventory(), 0u);
  EXPECT_EQ(s->MobileGateSnapshot().State, MobileGateState::kDetached);
  // The lease's record went with the stop: finish closes nothing again.
  lease->finish();
  EXPECT_EQ(conn->closes, 1);
}

TEST_F(SupervisorTest, EmergencyStopWaitsForReturnCompletion) {
  auto s = Started();
  Peer::SetReturnCompletionInFlight(*s, std::make_shared<base::Signal>());
  testkit::BlockingCall stop([&] { return s->EmergencyStop("local_runtime_stop"); });
  ASSERT_TRUE(stop.Blocks());
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
  Peer::EndReturnCompletion(*s);
  EXPECT_FALSE(stop.Get());
  EXPECT_EQ(s->State(), SupervisorState::kStopped);
}

// ---- Operation admission ---------------------------------------------------------------

TEST_F(SupervisorTest, AdmissionRefusals) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  const BootGeneration boot = s->BootGeneration();
  const AttachmentID id = a.Attachment->ID;
  const AttachmentID stranger(Filled<32>(0xEE));
  struct Case {
    const char* name;
    OperationAdmissionBinding binding;
    MobileGateState gate;
    base::Error want;
  } cases[] = {
      {"zero attachment",
       {AttachmentID(), boot, EndpointDependency::kCommon, false},
       MobileGateState::kOpen,
       ErrAdmissionBinding},
      {"zero boot",
       {id, BootGeneration(), EndpointDependency::kCommon, false},
       MobileGateState::kOpen,
       ErrAdmissionBinding},
      {"bad dependency",
       {id, boot, static_cast<EndpointDependency>(7), false},
       MobileGateState::kOpen,
       ErrAdmissionBinding},
      {"other boot",
       {id, BootGeneration(Filled<16>(9)), EndpointDependency::kCommon, false},
       MobileGateState::kOpen,
       ErrAdmissionBoot},
      {"unknown attachment",
       {stranger, boot, EndpointDependency::kCommon, false},
       MobileGateState::kOpen,
       ErrAdmissionAttachment},
      {"mobile while closing",
       {id, boot, EndpointDependency::kMobileOnly, true},
       MobileGateState::kClosing,
       ErrMobileAdmissionClosed},
      {"mobile while detached",
       {id, boot, EndpointDependency::kMobileOnly, false},
       MobileGateState::kDetached,
       ErrMobileAdmissionClosed},
      {"mobile while returning",
       {id, boot, EndpointDependency::kMobileOnly, false},
       MobileGateState::kReturning,
       ErrMobileAdmissionClosed},
  };
  for (const Case& c : cases) {
    Peer::SetGate(*s, c.gate);
    EXPECT_RESULT_ERROR(s->AcquireOperationAdmission(c.binding), c.want) << c.name;
  }
  EXPECT_EQ(s->WaitingInventory().MobileOperationAdmissions, 0);

  // Granted in the same gate states: "common" and "companion_only".
  for (MobileGateState g : {MobileGateState::kClosing, MobileGateState::kDetached}) {
    Peer::SetGate(*s, g);
    for (EndpointDependency d : {EndpointDependency::kCommon, EndpointDependency::kCompanionOnly}) {
      const OperationAdmissionBinding b{id, boot, d, true};
      auto lease = ASSERT_VALUE(s->AcquireOperationAdmission(b));
      EXPECT_EQ(lease->Binding(), b);
      lease->Release();
    }
  }
  Peer::SetGate(*s, MobileGateState::kOpen);
  auto lease = ASSERT_VALUE(
      s->AcquireOperationAdmission({id, boot, EndpointDependency::kMobileOnly, false}));
  lease->Release();
}

TEST_F(SupervisorTest, AdmissionIdentifiersStartAtOneAndNeverWrap) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  const OperationAdmissionBinding b{a.Attachment->ID, s->BootGeneration(),
                                    EndpointDependency::kCommon, false};
  Peer::SetLastAdmissionID(*s, std::numeric_limits<std::uint64_t>::max());
  EXPECT_RESULT_ERROR(s->AcquireOperationAdmission(b), ErrAdmissionExhausted);
  EXPECT_EQ(s->WaitingInventory().MobileOperationAdmissions, 0);
}

TEST_F(SupervisorTest, AdmissionOfAnAttachmentNotConnected) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  ASSERT_FALSE(a.Attachment->detach(Now()));
  EXPECT_RESULT_ERROR(s->AcquireOperationAdmission({a.Attachment->ID, s->BootGeneration(),
                                                    EndpointDependency::kCommon, false}),
                      ErrAdmissionNotConnected);
}

TEST_F(SupervisorTest, ReleaseFiresTheSignalOnce) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  const OperationAdmissionBinding b{a.Attachment->ID, s->BootGeneration(),
                                    EndpointDependency::kMobileOnly, false};
  auto first = ASSERT_VALUE(s->AcquireOperationAdmission(b));
  auto second = ASSERT_VALUE(s->AcquireOperationAdmission(b));
  EXPECT_EQ(s->WaitingInventory().MobileOperationAdmissions, 2);

  auto before = s->MobileAdmissionSignal();
  first->Release();
  EXPECT_TRUE(before->Notified());
  auto after = s->MobileAdmissionSignal();
  EXPECT_NE(after, before);
  EXPECT_EQ(s->WaitingInventory().MobileOperationAdmissions, 1);

  first->Release();  // the second release changes nothing
  EXPECT_FALSE(after->Notified());
  EXPECT_EQ(s->MobileAdmissionSignal(), after);
  EXPECT_EQ(s->WaitingInventory().MobileOperationAdmissions, 1);

  // After a new boot the old lease touches nothing of it.
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(s->Start());
  auto fresh = s->MobileAdmissionSignal();
  second->Release();
  EXPECT_FALSE(fresh->Notified());
}

// ---- Application handles -----------------------------------------------------------------

TEST_F(SupervisorTest, HandleResolvesAndRefusesDrift) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  EXPECT_RESULT_ERROR(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr),
                      ErrHandleAlreadyInstalled);
  const auto ctx = base::Context::Background();
  auto snap = ASSERT_VALUE(handles->ResolveApplicationBinding(ctx, key, Now()));
  const auto consent = CompleteConsent();
  EXPECT_EQ(snap.AttachmentID, a.Attachment->ID);
  EXPECT_EQ(snap.GrantVersion, consent.GrantVersion);
  EXPECT_EQ(snap.ConsentRecordHash, consent.ConsentRecordHash);
  EXPECT_EQ(snap.EffectiveGrantHash, consent.GrantHash);
  EXPECT_EQ(snap.BootGeneration, s->BootGeneration());
  EXPECT_EQ(snap.ChannelSlotID, a.Slot);
  EXPECT_EQ(snap.ChannelGeneration, 1u);
  EXPECT_EQ(snap.AuthorizationExpiry, consent.AuthorizationExpiry);

  // A bounded consent expiring exactly now.
  EXPECT_RESULT_ERROR(handles->ResolveApplicationBinding(ctx, key, consent.AuthorizationExpiry),
                      ErrAuthorizationExpired);
  // Preconditions, before any lock.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_RESULT_ERROR(handles->ResolveApplicationBinding(ended, key, Now()), ErrHandleResolution);
  EXPECT_RESULT_ERROR(handles->AcquireApplicationEffect(ctx, key, base::WallTime()),
                      ErrEffectAcquisition);
  EXPECT_RESULT_ERROR(handles->ResolveApplicationBinding(ctx, ChannelKey(Filled<32>(3)), Now()),
                      ErrHandleUnavailable);

  // The channel leaves BOUND while its handle is still in the map.
  Peer::Channels(*s)->Close(a.Channel->ID);
  EXPECT_RESULT_ERROR(handles->ResolveApplicationBinding(ctx, key, Now()), ErrHandleBindingChanged);
  EXPECT_RESULT_ERROR(handles->AcquireApplicationEffect(ctx, key, Now()), ErrHandleBindingChanged);
}

TEST_F(SupervisorTest, UntilRevocationConsentHasNoExpiry) {
  auto s = Started();
  auto consent = CompleteConsent();
  consent.Lifetime = "until_local_revocation";
  consent.AuthorizationExpiry = base::WallTime();
  auto a = Peer::Serve(*s, 1, consent);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto lease = ASSERT_VALUE(
      handles->AcquireApplicationEffect(base::Context::Background(), key, At(4102444800000)));
  EXPECT_TRUE(lease->Snapshot().AuthorizationExpiry.IsZero());
  lease->Release();
  lease->Release();
}

TEST_F(SupervisorTest, ChannelCloseWaitsForFinalizationLease) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto lease = ASSERT_VALUE(Peer::AcquireFinalization(*s, a, Now()));
  const MobileDetachFinalizationTarget target{a.Attachment->ID, s->BootGeneration(), a.Slot, 1};
  EXPECT_TRUE(lease->activeFor(handles.get(), target));

  testkit::BlockingCall close([&] {
    handles->CloseChannel(a.Channel->ID);
    return 0;
  });
  ASSERT_TRUE(close.Blocks());
  ASSERT_TRUE(EventuallyTrue([&] { return Peer::TerminalWaiters(*s, key) == 1; }));
  // Close pending: no new lease, though the handle still resolves.
  EXPECT_RESULT_ERROR(Peer::AcquireFinalization(*s, a, Now()), ErrHandleUnavailable);
  EXPECT_TRUE(handles->ResolveApplicationBinding(base::Context::Background(), key, Now()));
  EXPECT_FALSE(close.Returned());

  lease->Release();
  close.Get();
  EXPECT_FALSE(lease->activeFor(handles.get(), target));
  EXPECT_RESULT_ERROR(handles->ResolveApplicationBinding(base::Context::Background(), key, Now()),
                      ErrHandleUnavailable);
  lease->Release();  // a second release is no second decrement
  EXPECT_EQ(handles->waitingInventory(), 0u);
}

TEST_F(SupervisorTest, AbortedCloseLeavesHandlesLive) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  {
    std::unique_lock lock(handles->mu());
    auto marked = handles->markTerminalLocked(handles->selectAttachmentLocked(a.Attachment->ID));
    auto closing = handles->beginTerminalCloseLocked(marked);
    ASSERT_EQ(closing.size(), 1u);
    handles->abortTerminalCloseLocked(closing);
  }
  EXPECT_TRUE(handles->ResolveApplicationBinding(base::Context::Background(), key, Now()));
  auto lease = ASSERT_VALUE(Peer::AcquireFinalization(*s, a, Now()));
  lease->Release();
}

// ---- Tick and the return to waiting -------------------------------------------------------

TEST_F(SupervisorTest, TickExpiresDetachedAttachmentThenReturnsToWaiting) {
  for (bool keepWaiting : {true, false}) {
    auto s = Started(keepWaiting);
    auto a = Peer::Serve(*s, 1);
    Peer::Channels(*s)->Close(a.Channel->ID);
    ASSERT_FALSE(a.Attachment->detach(Now()));
    s->Tick(At(1750000100000 + 119999));
    EXPECT_EQ(a.Attachment->State(), AttachmentState::kDetached);
    EXPECT_EQ(s->State(), SupervisorState::kServing);
    s->Tick(At(1750000100000 + 120000));
    EXPECT_EQ(a.Attachment->State(), AttachmentState::kExpired);
    EXPECT_EQ(s->State(), keepWaiting ? SupervisorState::kWaiting : SupervisorState::kStopped);
    EXPECT_EQ(s->BootGeneration().IsZero(), !keepWaiting);
    EXPECT_EQ(s->WaitingInventory().RetainedAttachments, 0);
  }
}

TEST_F(SupervisorTest, TerminalAttachmentWithHandleKeepsServing) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  ASSERT_TRUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  Peer::Channels(*s)->Close(a.Channel->ID);
  auto context = ASSERT_VALUE(Peer::Contexts(*s)->acquire(a.Attachment->ID, s->BootGeneration()));
  ASSERT_FALSE(a.Attachment->terminate(AttachmentState::kRevoked, "local_revoke"));
  s->Tick(Now());
  EXPECT_EQ(s->State(), SupervisorState::kServing);
  EXPECT_EQ(s->WaitingInventory().ApplicationHandles, 1);
  // Every tick closes the contexts of a terminal attachment still filed.
  EXPECT_EQ(s->WaitingInventory().AuthenticatedContexts, 0);
  EXPECT_EQ(s->WaitingInventory().RetainedAttachments, 1);
  handles->CloseAttachment(a.Attachment->ID);
  s->afterAttachmentTerminal();
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
}

TEST_F(SupervisorTest, MaintenanceExpiryEndsAttachment) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  ASSERT_FALSE(s->RegisterApplicationRuntime(a.Attachment->ID, a.Channel->ID, runtime));
  const auto expiry = CompleteConsent().AuthorizationExpiry;
  auto projection = ASSERT_VALUE(cspcontinuous::NewProjection([expiry] { return expiry; }));
  a.Attachment->installMaintenance(projection);
  ASSERT_TRUE(s->MaintenanceClock(a.Attachment->ID));

  s->Tick(At(1750000600000 + 1));  // wall mode never ends an authorization
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);

  s->TickMaintenance();
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kExpired);
  EXPECT_EQ(runtime->closes, 1);
  EXPECT_EQ(a.Channel->State(), ChannelState::kClosed);
  EXPECT_EQ(handles->waitingInventory(), 0u);
  EXPECT_EQ(s->State(), SupervisorState::kWaiting);
}

TEST_F(SupervisorTest, TickClosesDrainedPredecessor) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto channels = Peer::Channels(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  ASSERT_FALSE(s->RegisterApplicationRuntime(a.Attachment->ID, a.Channel->ID, runtime));
  auto successor = ChannelFor(*a.Attachment, CompleteConsent(), 9, ChannelState::kAbsent);
  ASSERT_FALSE(channels->BeginRekey(a.Channel->ID, successor, a.Slot, 2));
  ASSERT_FALSE(channels->Advance(successor->ID, ChannelState::kHandshaking));
  ASSERT_TRUE(channels->CommitRekeyWithPredecessor(successor->ID, Now()));
  ASSERT_FALSE(a.Attachment->bindChannel(successor));

  s->Tick(At(1750000100000 + 4999));
  EXPECT_EQ(a.Channel->State(), ChannelState::kDraining);
  EXPECT_EQ(runtime->closes, 0);
  s->Tick(At(1750000100000 + 5000));
  EXPECT_EQ(a.Channel->State(), ChannelState::kClosed);
  EXPECT_EQ(runtime->closes, 1);
  EXPECT_EQ(handles->waitingInventory(), 0u);
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kConnected);
}

// ---- The terminal close never waits under the supervisor lock -----------------------------

// A coordinator holds a finalization lease and, before releasing it, calls
// an operation that takes the supervisor's write lock, while the tick
// expires the lease's attachment. Waiting for the lease under the tick's
// shared lock would hang both.
TEST_F(SupervisorTest, TickCloseWaitsWithTheSupervisorLockReleased) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto b = Peer::Serve(*s, 2);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto lease = ASSERT_VALUE(Peer::AcquireFinalization(*s, a, Now()));
  Peer::Channels(*s)->Close(a.Channel->ID);
  ASSERT_FALSE(a.Attachment->detach(Now()));

  auto tick = std::async(std::launch::async, [&] { s->Tick(At(1750000100000 + 120000)); });
  ASSERT_TRUE(EventuallyTrue([&] { return Peer::TerminalWaiters(*s, key) == 1; }));

  auto coordinator = std::async(std::launch::async, [&] {
    auto admission = s->AcquireOperationAdmission(
        {b.Attachment->ID, s->BootGeneration(), EndpointDependency::kCommon, true});
    const bool granted = admission.has_value();
    if (granted) (*admission)->Release();
    lease->Release();
    return granted;
  });
  EXPECT_TRUE(Watchdog(coordinator, "the coordinator's admission"));
  Watchdog(tick, "the tick");
  EXPECT_EQ(a.Attachment->State(), AttachmentState::kExpired);
  EXPECT_RESULT_ERROR(handles->ResolveApplicationBinding(base::Context::Background(), key, Now()),
                      ErrHandleUnavailable);
}

// ---- Pending connections and runtimes ---------------------------------------------------------

TEST_F(SupervisorTest, PendingConnectionLimits) {
  auto s = Started();
  const BootGeneration boot = s->BootGeneration();
  auto ledger = Peer::Ledger(*s);
  std::vector<std::shared_ptr<ApplicationConnectionLease>> leases;
  for (std::size_t i = 0; i < kMaxPendingConnections; ++i)
    leases.push_back(ASSERT_VALUE(
        s->AcquireApplicationConnection(boot, ledger, std::make_shared<CountingConnection>())));
  EXPECT_EQ(leases.front()->ID(), 1u);
  EXPECT_RESULT_ERROR(
      s->AcquireApplicationConnection(boot, ledger, std::make_shared<CountingConnection>()),
      ErrPendingConnectionLimit);
  leases.back()->finish();
  EXPECT_TRUE(
      s->AcquireApplicationConnection(boot, ledger, std::make_shared<CountingConnection>()));

  struct Case {
    const char* name;
    BootGeneration boot;
    std::shared_ptr<ResourceLedger> ledger;
    base::Error want;
  } cases[] = {
      {"zero boot", BootGeneration(), ledger, ErrPendingConnection},
      {"no ledger", boot, nullptr, ErrPendingConnection},
      {"other boot", BootGeneration(Filled<16>(3)), ledger, ErrPendingConnectionLimit},
      {"other ledger", boot, NewResourceLedger(), ErrPendingConnectionLimit},
  };
  for (const Case& c : cases)
    EXPECT_RESULT_ERROR(
        s->AcquireApplicationConnection(c.boot, c.ledger, std::make_shared<CountingConnection>()),
        c.want)
        << c.name;
  ASSERT_FALSE(s->EmergencyStop("local_runtime_stop"));
  EXPECT_RESULT_ERROR(
      s->AcquireApplicationConnection(boot, ledger, std::make_shared<CountingConnection>()),
      ErrPendingConnectionLimit);
}

TEST_F(SupervisorTest, BindOwnerAndFinish) {
  auto s = Started();
  const BootGeneration boot = s->BootGeneration();
  auto ledger = Peer::Ledger(*s);
  const AttachmentID owner(Filled<32>(7));
  std::vector<std::shared_ptr<CountingConnection>> conns;
  std::vector<std::shared_ptr<ApplicationConnectionLease>> leases;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_shared<CountingConnection>());
    leases.push_back(ASSERT_VALUE(s->AcquireApplicationConnection(boot, ledger, conns.back())));
  }
  EXPECT_FALSE(leases[0]->BindOwner(owner));
  EXPECT_FALSE(leases[0]->BindOwner(owner));
  EXPECT_ERROR(leases[0]->BindOwner(AttachmentID(Filled<32>(8))), ErrPendingOwnerSubstitution);
  EXPECT_ERROR(leases[0]->BindOwner(AttachmentID()), ErrPendingOwner);
  EXPECT_FALSE(leases[1]->BindOwner(owner));
  EXPECT_ERROR(leases[2]->BindOwner(owner), ErrAttachmentPendingLimit);
  EXPECT_EQ(s->PendingApplicationConnections(), 3u);

  leases[2]->finish();
  leases[2]->Abort();
  EXPECT_EQ(conns[2]->closes, 1);
  EXPECT_EQ(s->PendingApplicationConnections(), 2u);
  EXPECT_ERROR(leases[2]->BindOwner(owner), ErrPendingLeaseUnavailable);
}

TEST_F(SupervisorTest, RuntimeRegistration) {
  auto s = Started();
  auto a = Peer::Serve(*s, 1);
  auto handles = Peer::Handles(*s);
  auto key = ASSERT_VALUE(handles->Install(a.Attachment->ID, a.Channel->ID, nullptr));
  auto runtime = std::make_shared<FakeRuntime>(key);
  EXPECT_ERROR(s->RegisterApplicationRuntime(a.Attachment->ID, a.Channel->ID,
                                             std::make_shared<FakeRuntime>(ChannelKey())),
               ErrRuntimeRegistration);
  EXPECT_ERROR(s->RegisterApplicationRuntime(AttachmentID(Filled<32>(9)), a.Channel->ID, runtime),
               ErrRuntimeNoBinding);
  ASSERT_FALSE(s->RegisterApplicationRuntime(a.Attachment->ID, a.Channel->ID, runtime));
  EXPECT_ERROR(s->RegisterApplicationRuntime(a.Attachment->ID, a.Channel->ID, runtime),
               ErrRuntimeAlreadyRegistered);
  FakeRuntime other(key);
  s->UnregisterApplicationRuntime(a.Channel->ID, &other);
  EXPECT_EQ(s->WaitingInventory().ApplicationRuntimes, 1);
  s->UnregisterApplicationRuntime(a.Channel->ID, runtime.get());
  EXPECT_EQ(s->WaitingInventory().ApplicationRuntimes, 0);

  // A channel still being set up has no authoritative binding.
  auto consent = CompleteConsent();
  auto pendingChannel = ChannelFor(*a.Attachment, consent, 5, ChannelState::kAbsent);
  auto channels = Peer::Channels(*s);
  ASSERT_FALSE(channels->Reserve(pendingChannel, ChannelSlotID(Filled<32>(5)), 1));
  ASSERT_FALSE(channels->Advance(pendingChannel->ID, ChannelState::kHandshaking));
  EXPECT_ERROR(s->RegisterApplicationRuntime(a.Attachment->ID, pendingChannel->ID, runtime),
               ErrRuntimeNoBinding);
}

}  // namespace
}  // namespace attachsupervisor
