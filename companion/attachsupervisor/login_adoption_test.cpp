#include "companion/attachsupervisor/login_adoption.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "companion/attachsupervisor/login_adoption_testing.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using Peer = LoginAdoptionTestPeer;

class CountingAuthority final : public CooperativeAdmissionAuthority {
 public:
  base::Error AuthorizeAdditionalAttachment(const BootGeneration&, const AttachmentProposal&,
                                            const EffectiveConsent*,
                                            const std::vector<AttachmentOverview>&) override {
    ++asked;
    return answer;
  }
  base::Error answer;
  int asked = 0;
};

class ZeroReader final : public base::Reader {
 public:
  base::IOResult Read(base::MutableByteView out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return {static_cast<std::int64_t>(out.size()), base::Error()};
  }
};

// The same 32 non-zero bytes on every read.
class FixedReader final : public base::Reader {
 public:
  base::IOResult Read(base::MutableByteView out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{0x5C});
    return {static_cast<std::int64_t>(out.size()), base::Error()};
  }
};

// A continuous clock standing still whose readings fail from a chosen one
// on, so that a projection made on it answers for a counted number of reads.
class CountedClock final : public continuous::Clock {
 public:
  base::Result<std::int64_t> Now() override {
    const int n = ++reads_;
    const int from = failFrom_.load();
    if (from > 0 && n >= from) return base::Fail(continuous::ErrManualClockFailed);
    return std::int64_t{1'000'000'000'000};
  }
  // The k-th reading from now on, and every later one, fails; 0 never.
  void FailAfter(int k) { failFrom_.store(k == 0 ? 0 : reads_.load() + k); }

 private:
  std::atomic<int> reads_{0};
  std::atomic<int> failFrom_{0};
};

// An attachment of `boot` waiting for its enrollment acknowledgement, with
// the durable authorization `auth` of a login.
std::shared_ptr<AttachmentContext> AwaitingAck(const AttachmentID& id, const BootGeneration& boot,
                                               const LoginAuthorization& auth) {
  auto a = newAttachment(id, boot, auth.Proposal);
  EXPECT_TRUE(a) << testkit::ErrorOf(a);
  if (!a) return nullptr;
  EXPECT_FALSE((*a)->beginAuthentication());
  EXPECT_FALSE((*a)->authenticationComplete(auth.Consent.TranscriptHash));
  EXPECT_FALSE((*a)->confirmEnrollmentConsent(auth.Consent));
  EXPECT_FALSE((*a)->enrollmentCommitted(auth.Consent));
  return *a;
}

// Capability names that sort in the order of their number.
std::string Cap(int i) {
  std::string out = "cap.000";
  for (int k = 6; k >= 4; --k, i /= 10) out[k] = static_cast<char>('0' + i % 10);
  return out;
}

base::WallTime After(std::chrono::milliseconds d) { return ASSERT_VALUE(LoginNow().Add(d)); }

class LoginAdoptionTest : public ::testing::Test {
 protected:
  void SetUp() override { sup = Make(1); }

  std::shared_ptr<CompanionSupervisor> Make(int limit) {
    auto s = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), true, &consent, &journal,
                                      limit, limit > 1 ? &authority : nullptr, &loader, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    Peer::SetLoginClock(**s, clock);
    EXPECT_FALSE((*s)->Start());
    return *s;
  }

  csploginflow::ConnectedChannelResult Result(const LoginSpec& spec = {}) {
    return LoginResult(sup->BootGeneration(), spec);
  }
  base::Result<AdoptedLogin> Adopt(const LoginSpec& spec = {}, base::WallTime now = LoginNow()) {
    return sup->AdoptCommittedLogin(Handoff(Result(spec)), now, nullptr);
  }
  base::Result<BindingSnapshot> Resolve(const ChannelKey& key, base::WallTime now = LoginNow()) {
    return sup->ApplicationBindingResolver()->ResolveApplicationBinding(base::Context::Background(),
                                                                        key, now);
  }

  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(1'000'000'000'000);
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  CountingAuthority authority;
  FakeStartupLoader loader;
  std::shared_ptr<CompanionSupervisor> sup;
};

TEST(LoginAdoptionLabels, MatchTheKnownAnswers) {
  const testkit::KnownAnswers answers(std::string(QS_SOURCE_ROOT) +
                                      "/companion/attachsupervisor/testdata/login_adoption.txt");
  ASSERT_FALSE(answers.empty());
  std::array<std::uint8_t, 32> channel{};
  std::array<std::uint8_t, 64> transcript{};
  const base::Bytes c = answers.Bytes("login_channel");
  const base::Bytes t = answers.Bytes("transcript");
  ASSERT_EQ(c.size(), channel.size());
  ASSERT_EQ(t.size(), transcript.size());
  std::copy(c.begin(), c.end(), channel.begin());
  std::copy(t.begin(), t.end(), transcript.begin());
  EXPECT_EQ(base::ToBytes(supervisorChannelID(channel).view()),
            answers.Bytes("supervisor_channel_id"));
  EXPECT_EQ(base::ToBytes(base::ByteView(loginTranscriptDigest(transcript))),
            answers.Bytes("transcript_digest"));
}

// ---- The first generation ---------------------------------------------------------------

TEST_F(LoginAdoptionTest, FirstGenerationRestoresTheAttachmentAndConnectsIt) {
  ASSERT_EQ(sup->State(), SupervisorState::kWaiting);
  auto adopted = ASSERT_VALUE(Adopt());
  const CommittedApplicationBinding& b = adopted.Binding;

  ASSERT_TRUE(adopted.Channel);
  EXPECT_FALSE(adopted.Channel->closed());
  EXPECT_EQ(b.AttachmentID, AttachmentID(Filled<32>(0xA1)));
  EXPECT_EQ(b.ChannelID, supervisorChannelID(Filled<32>(0x42)));
  EXPECT_EQ(b.Capabilities, (std::vector<std::string>{"exec.run", "fs.read"}));
  EXPECT_EQ(b.MaintenanceTime(), LoginNow());
  EXPECT_EQ(sup->State(), SupervisorState::kServing);

  auto a = sup->Attachment(b.AttachmentID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->State(), AttachmentState::kConnected);
  EXPECT_EQ(a->Proposal.ReconnectWindow, 120s);

  BindingSnapshot want;
  want.AttachmentID = b.AttachmentID;
  want.GrantVersion = 3;
  want.ConsentRecordHash = Filled<32>(0xC1);
  want.EffectiveGrantHash = Filled<32>(0xC2);
  want.BootGeneration = sup->BootGeneration();
  want.ChannelSlotID = ChannelSlotID(Filled<32>(0xB1));
  want.ChannelGeneration = 1;
  want.AuthorizationExpiry = base::WallTime::FromUnixMillis(kLoginNowMS + 3600000);
  EXPECT_EQ(b.Snapshot, want);
  EXPECT_EQ(ASSERT_VALUE(Resolve(b.Handle)), want);

  auto bound = CompanionSupervisorTestPeer::Channels(*sup)->Binding(b.ChannelID);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Channel->State(), ChannelState::kBound);
  EXPECT_EQ(bound->Channel->Route, Route::kDirectCompanion);
  EXPECT_EQ(bound->Channel->Binding.TranscriptHash, loginTranscriptDigest(Filled<64>(0x7A)));
}

TEST_F(LoginAdoptionTest, TheSameHandoffIsAdoptedOnce) {
  auto handoff = Handoff(Result());
  ASSERT_TRUE(sup->AdoptCommittedLogin(handoff, LoginNow(), nullptr));
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLogin(handoff, LoginNow(), nullptr), ErrLoginProvenance);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLogin(nullptr, LoginNow(), nullptr), ErrLoginHandoff);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLogin(Handoff(Result()), base::WallTime(), nullptr),
                      ErrLoginHandoff);
}

// ---- Refusals after the handoff was consumed ----------------------------------------------

TEST_F(LoginAdoptionTest, EveryRefusalAfterConsumeClosesTheChannel) {
  struct Case {
    const char* name;
    std::function<void(csploginflow::ConnectedChannelResult&)> edit;
    base::Error want;
    Route route;
    std::function<void()> before;
  };
  const Route D = Route::kDirectCompanion;
  auto record = [](auto f) {
    return [f](csploginflow::ConnectedChannelResult& r) { f(r.Authorization); };
  };
  auto nothing = [](csploginflow::ConnectedChannelResult&) {};
  const Case cases[] = {
      {"generation 0", [](auto& r) { r.ChannelGeneration = 0; }, ErrLoginApplicationBinding, D, {}},
      {"retired is the attachment",
       [](auto& r) { r.RetiredAttachmentID = r.AttachmentID; },
       ErrLoginApplicationBinding,
       D,
       {}},
      {"zero grant digest",
       [](auto& r) { r.EffectiveGrantDigest = {}; },
       ErrLoginApplicationBinding,
       D,
       {}},
      {"reconnect 300001",
       record([](auto& a) { a.ReconnectWindowMS = 300001; }),
       ErrLoginAuthorizationProjection,
       D,
       {}},
      {"idle window beyond a duration",
       record([](auto& a) { a.IdleWindowMS = 1ull << 62; }),
       ErrLoginAuthorizationProjection,
       D,
       {}},
      {"other controller",
       record([](auto& a) { a.ControllerPublicID = cspidentity::PublicID(123456780); }),
       ErrLoginAuthorizationProjection,
       D,
       {}},
      {"lifetime forever",
       record([](auto& a) { a.Lifetime = "forever"; }),
       ErrLoginLifetime,
       D,
       {}},
      {"bounded without expiry",
       record([](auto& a) { a.AuthorizationExpiryMS = 0; }),
       ErrLoginAuthorizationExpired,
       D,
       {}},
      {"expires at now",
       record([](auto& a) { a.AuthorizationExpiryMS = kLoginNowMS; }),
       ErrLoginAuthorizationExpired,
       D,
       {}},
      {"empty privilege",
       record([](auto& a) { a.PrivilegeLevel.clear(); }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"257 capabilities",
       record([](auto& a) {
         a.EffectiveCapabilities.clear();
         for (int i = 0; i < 257; ++i) a.EffectiveCapabilities.push_back(Cap(i));
       }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"unsorted capabilities",
       record([](auto& a) { a.EffectiveCapabilities = {"fs.read", "exec.run"}; }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"duplicate root",
       record([](auto& a) { a.AllowedRoots = {"/srv", "/srv"}; }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"513-byte root",
       record([](auto& a) { a.AllowedRoots = {std::string(513, 'r')}; }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"empty right",
       record([](auto& a) { a.RevocationRights = {""}; }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"class admin",
       record([](auto& a) { a.Classifications = {{"exec.run", "admin"}}; }),
       ErrLoginAuthorityProjection,
       D,
       {}},
      {"other boot", [](auto& r) { r.BootGeneration.fill(0x01); }, ErrLoginBootUnavailable, D, {}},
      {"rekey without attachment",
       [](auto& r) { r.ChannelGeneration = 2; },
       ErrRekeyWithoutAttachment,
       D,
       {}},
      {"mobile gate closing", nothing, ErrMobileLoginGateClosed, Route::kViaMobile,
       [this] { CompanionSupervisorTestPeer::SetGate(*sup, MobileGateState::kClosing); }},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.before) c.before();
    auto r = Result();
    c.edit(r);
    EXPECT_RESULT_ERROR(Peer::Adopt(*sup, Handoff(std::move(r)), LoginNow(), c.route), c.want)
        << c.name;
    // Nothing of the refused login stays with the supervisor: its channel
    // went with the refusal.
    EXPECT_EQ(sup->WaitingInventory().ActiveAttachments, 0) << c.name;
    EXPECT_EQ(sup->WaitingInventory().LiveChannels, 0) << c.name;
    EXPECT_EQ(sup->WaitingInventory().ApplicationHandles, 0) << c.name;
    EXPECT_EQ(sup->State(), SupervisorState::kWaiting) << c.name;
  }
}

TEST_F(LoginAdoptionTest, RefusalsAgainstAnAdoptedAttachmentCloseTheChannel) {
  struct Case {
    const char* name;
    LoginSpec spec;
    std::function<void(csploginflow::ConnectedChannelResult&)> edit;
    base::Error want;
  };
  const Case cases[] = {
      {"second first generation", {.channel = 0x43}, {}, ErrLoginChannelPublication},
      {"generation two above", {.generation = 3, .channel = 0x43}, {}, ErrLoginRekeyPublication},
      {"other grant version",
       {.generation = 2, .channel = 0x43},
       [](auto& r) { r.Authorization.GrantVersion = 4; },
       ErrLoginAuthorizationDiffers},
      {"another attachment over the limit",
       {.attachment = 0xA2, .channel = 0x43},
       {},
       ErrAttachmentLimitReached},
  };
  for (const Case& c : cases) {
    SetUp();
    auto first = ASSERT_VALUE(Adopt());
    auto r = Result(c.spec);
    if (c.edit) c.edit(r);
    EXPECT_RESULT_ERROR(
        Peer::Adopt(*sup, Handoff(std::move(r)), LoginNow(), Route::kDirectCompanion), c.want)
        << c.name;
    // The live channel and its handle are untouched.
    EXPECT_TRUE(Resolve(first.Binding.Handle)) << c.name;
    EXPECT_EQ(sup->ChannelLifecycleSnapshot(first.Binding.AttachmentID).Live, 1) << c.name;
    EXPECT_EQ(sup->WaitingInventory().ApplicationHandles, 1) << c.name;
  }
}

TEST_F(LoginAdoptionTest, AZeroHandleIsRefused) {
  ZeroReader zeros;
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLogin(Handoff(Result()), LoginNow(), &zeros),
                      ErrHandleRandomness);
}

TEST_F(LoginAdoptionTest, TheMobileRouteNeedsAnOpenGate) {
  CompanionSupervisorTestPeer::SetGate(*sup, MobileGateState::kClosing);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedMobileLogin(Handoff(Result()), LoginNow(), nullptr),
                      ErrMobileLoginGateClosed);
  // The direct route is not affected by the gate.
  auto adopted = ASSERT_VALUE(
      sup->AdoptCommittedLogin(Handoff(Result({.channel = 0x43})), LoginNow(), nullptr));
  CompanionSupervisorTestPeer::SetGate(*sup, MobileGateState::kOpen);
  auto mobile = ASSERT_VALUE(sup->AdoptCommittedMobileLogin(
      Handoff(Result({.slot = 0xB2, .channel = 0x44})), LoginNow(), nullptr));
  auto bound = CompanionSupervisorTestPeer::Channels(*sup)->Binding(mobile.Binding.ChannelID);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Channel->Route, Route::kViaMobile);
}

TEST_F(LoginAdoptionTest, AHandleInUseIsRefusedBeforeAnyRetirement) {
  FixedReader same;
  auto first = ASSERT_VALUE(sup->AdoptCommittedLogin(Handoff(Result()), LoginNow(), &same));
  auto r = Result({.slot = 0xB2, .channel = 0x43, .retired = 0xEE});
  auto auth = ASSERT_VALUE(loginAuthorization(LoginNow(), r));
  auto enrolling = AwaitingAck(AttachmentID(Filled<32>(0xEE)), sup->BootGeneration(), auth);
  Peer::File(*sup, enrolling);

  EXPECT_RESULT_ERROR(sup->AdoptCommittedLogin(Handoff(std::move(r)), LoginNow(), &same),
                      ErrHandleCollision);
  EXPECT_EQ(enrolling->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  EXPECT_EQ(sup->Attachment(enrolling->ID), enrolling);
  EXPECT_TRUE(Resolve(first.Binding.Handle));
  EXPECT_EQ(sup->ChannelLifecycleSnapshot(first.Binding.AttachmentID).Live, 1);
  EXPECT_EQ(sup->WaitingInventory().ApplicationHandles, 1);
}

TEST_F(LoginAdoptionTest, AnUnavailableMaintenanceClockRemovesTheRestoredAttachment) {
  auto counted = std::make_shared<CountedClock>();
  Peer::SetLoginClock(*sup, counted);
  // The projection takes two readings as it is made; the third, the
  // attachment's first maintenance reading, fails.
  counted->FailAfter(3);
  EXPECT_RESULT_ERROR(Adopt(), ErrMaintenanceLifetime);
  EXPECT_FALSE(sup->Attachment(AttachmentID(Filled<32>(0xA1))));
  EXPECT_EQ(sup->WaitingInventory().ActiveAttachments, 0);
  EXPECT_EQ(sup->WaitingInventory().LiveChannels, 0);
  EXPECT_EQ(sup->State(), SupervisorState::kWaiting);
  // The failed clock did not stay with the attachment.
  counted->FailAfter(0);
  EXPECT_TRUE(Adopt());
}

TEST_F(LoginAdoptionTest, AFailedPublicationClosesItsChannelAndKeepsTheAttachment) {
  // The login's attachment is still waiting for its enrollment
  // acknowledgement: it matches, but cannot take a channel yet.
  auto r = Result();
  auto auth = ASSERT_VALUE(loginAuthorization(LoginNow(), r));
  auto enrolling = AwaitingAck(AttachmentID(Filled<32>(0xA1)), sup->BootGeneration(), auth);
  Peer::File(*sup, enrolling);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLogin(Handoff(std::move(r)), LoginNow(), nullptr),
                      ErrLoginChannelPublication);
  EXPECT_EQ(sup->Attachment(enrolling->ID), enrolling);
  EXPECT_EQ(enrolling->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  EXPECT_EQ(sup->ChannelLifecycleSnapshot(enrolling->ID).Live, 0);
  EXPECT_EQ(sup->WaitingInventory().ApplicationHandles, 0);
}

// ---- Rekey --------------------------------------------------------------------------------

TEST_F(LoginAdoptionTest, ARekeyRemovesThePredecessorHandleAndDrainsItByFiveSeconds) {
  auto first = ASSERT_VALUE(Adopt());
  auto runtime = std::make_shared<RecordingRuntime>(first.Binding.Handle);
  ASSERT_FALSE(sup->RegisterApplicationRuntime(first.Binding.AttachmentID, first.Binding.ChannelID,
                                               runtime));
  clock->Advance(2s);
  const base::WallTime t = After(2000ms);

  auto second = ASSERT_VALUE(Adopt({.generation = 2, .channel = 0x43}, t));
  EXPECT_RESULT_ERROR(Resolve(first.Binding.Handle, t), ErrHandleUnavailable);
  EXPECT_EQ(ASSERT_VALUE(Resolve(second.Binding.Handle, t)).ChannelGeneration, 2u);
  EXPECT_EQ(runtime->drains(), 1);
  EXPECT_EQ(runtime->deadline(), After(7000ms));
  // The first login's clock stays the attachment's.
  EXPECT_EQ(second.Binding.maintenance, first.Binding.maintenance);

  auto channels = CompanionSupervisorTestPeer::Channels(*sup);
  ASSERT_TRUE(channels->Get(first.Binding.ChannelID));
  EXPECT_EQ(channels->Get(first.Binding.ChannelID)->State(), ChannelState::kDraining);

  // The tick closes the predecessor once the attachment's clock reaches t + 5 s.
  clock->Advance(4999ms);
  sup->TickMaintenance();
  EXPECT_TRUE(channels->Get(first.Binding.ChannelID));
  EXPECT_EQ(runtime->closes.load(), 0);
  clock->Advance(1ms);
  sup->TickMaintenance();
  EXPECT_FALSE(channels->Get(first.Binding.ChannelID));
  EXPECT_EQ(runtime->closes.load(), 1);
  EXPECT_EQ(sup->Attachment(first.Binding.AttachmentID)->State(), AttachmentState::kConnected);
  EXPECT_EQ(sup->ChannelLifecycleSnapshot(first.Binding.AttachmentID).AttachmentLive, 1);
}

TEST_F(LoginAdoptionTest, ARekeyWhilePredecessorDrainsIsRefused) {
  ASSERT_TRUE(Adopt());
  ASSERT_TRUE(Adopt({.generation = 2, .channel = 0x43}));
  EXPECT_RESULT_ERROR(Adopt({.generation = 3, .channel = 0x44}), ErrLoginRekeyPublication);
}

TEST_F(LoginAdoptionTest, ARekeyKeepsAnAttachmentWhoseWindowWasDefaulted) {
  auto r = Result();
  r.Authorization.ReconnectWindowMS = 0;
  ASSERT_TRUE(sup->AdoptCommittedLogin(Handoff(std::move(r)), LoginNow(), nullptr));
  auto next = Result({.generation = 2, .channel = 0x43});
  next.Authorization.ReconnectWindowMS = 0;
  EXPECT_TRUE(sup->AdoptCommittedLogin(Handoff(std::move(next)), LoginNow(), nullptr));
}

TEST_F(LoginAdoptionTest, ALaterLoginKeepsTheFirstMaintenanceClock) {
  auto first = ASSERT_VALUE(Adopt());
  // The first login's clock reaches the grant's end, though the next login
  // says it is still early.
  clock->Advance(3600s);
  EXPECT_RESULT_ERROR(Adopt({.generation = 2, .channel = 0x43}, After(1000ms)),
                      ErrMaintenanceLifetime);
  EXPECT_EQ(sup->Attachment(first.Binding.AttachmentID)->maintenanceClock()(),
            base::WallTime::FromUnixMillis(kLoginNowMS + 3600000));
}

TEST_F(LoginAdoptionTest, AMaintenanceClockFailingBeforeTheRekeyUndoesIt) {
  auto counted = std::make_shared<CountedClock>();
  Peer::SetLoginClock(*sup, counted);
  auto first = ASSERT_VALUE(Adopt());
  auto runtime = std::make_shared<RecordingRuntime>(first.Binding.Handle);
  ASSERT_FALSE(sup->RegisterApplicationRuntime(first.Binding.AttachmentID, first.Binding.ChannelID,
                                               runtime));
  // Two readings make the rekey's own projection; the first login's clock
  // then answers once for the match and fails when read again before the
  // rekey.
  counted->FailAfter(4);
  EXPECT_RESULT_ERROR(Adopt({.generation = 2, .channel = 0x43}), ErrMaintenanceLifetimeBeforeRekey);
  EXPECT_EQ(runtime->drains(), 0);
  EXPECT_TRUE(Resolve(first.Binding.Handle));
  const auto channels = sup->ChannelLifecycleSnapshot(first.Binding.AttachmentID);
  EXPECT_EQ(channels.AttachmentLive, 1);
  EXPECT_EQ(channels.AttachmentUsable, 1);
  EXPECT_EQ(sup->Attachment(first.Binding.AttachmentID)->State(), AttachmentState::kConnected);
}

TEST_F(LoginAdoptionTest, ARekeyWaitsForAFinalizationLeaseWithTheLockReleased) {
  auto first = ASSERT_VALUE(Adopt());
  auto lease = ASSERT_VALUE(Peer::Finalization(*sup, first.Binding.AttachmentID,
                                               ChannelSlotID(Filled<32>(0xB1)), 1, LoginNow()));
  auto rekey =
      std::async(std::launch::async, [&] { return Adopt({.generation = 2, .channel = 0x43}); });
  ASSERT_TRUE(EventuallyTrue([&] {
    return CompanionSupervisorTestPeer::TerminalWaiters(*sup, first.Binding.Handle) == 1;
  }));
  // The holder takes the supervisor's write side before it lets go, as a
  // Mobile detach does; a rekey waiting under that lock would never end.
  auto holder = std::async(std::launch::async, [&] {
    auto pending = sup->AcquireApplicationConnection(sup->BootGeneration(),
                                                     CompanionSupervisorTestPeer::Ledger(*sup),
                                                     std::make_shared<CountingConnection>());
    lease->Release();
    return pending;
  });
  auto pending = Watchdog(holder, "finalization lease holder");
  ASSERT_TRUE(pending) << testkit::ErrorOf(pending);
  auto second = Watchdog(rekey, "rekey adoption");
  ASSERT_TRUE(second) << testkit::ErrorOf(second);
  EXPECT_RESULT_ERROR(Resolve(first.Binding.Handle), ErrHandleUnavailable);
  EXPECT_EQ(second->Binding.Snapshot.ChannelGeneration, 2u);
  (*pending)->finish();
}

// ---- Retirement of an enrollment that never saw its ack ----------------------------------

TEST_F(LoginAdoptionTest, ARetiredEnrollmentAttachmentEndsAndTheLoginIsRestored) {
  const LoginSpec spec{.retired = 0xEE};
  auto r = Result(spec);
  auto auth = ASSERT_VALUE(loginAuthorization(LoginNow(), r));
  // The enrollment's attachment holds the same durable authorization.
  auto retire = [&](const cspsupervisor::EffectiveConsent& consent) {
    auto a = ASSERT_VALUE(
        newAttachment(AttachmentID(Filled<32>(0xEE)), sup->BootGeneration(), auth.Proposal));
    EXPECT_FALSE(a->beginAuthentication());
    EXPECT_FALSE(a->authenticationComplete(consent.TranscriptHash));
    EXPECT_FALSE(a->confirmEnrollmentConsent(consent));
    EXPECT_FALSE(a->enrollmentCommitted(consent));
    return a;
  };
  auto old = retire(auth.Consent);
  Peer::File(*sup, old);
  auto adopted = ASSERT_VALUE(sup->AdoptCommittedLogin(Handoff(std::move(r)), LoginNow(), nullptr));
  EXPECT_EQ(old->State(), AttachmentState::kExpired);
  EXPECT_FALSE(sup->Attachment(old->ID));
  EXPECT_EQ(sup->Attachment(adopted.Binding.AttachmentID)->State(), AttachmentState::kConnected);

  // Another grant on the retired attachment refuses the login and keeps it.
  SetUp();
  auto differing = auth.Consent;
  differing.GrantVersion = 9;
  auto kept = retire(differing);
  Peer::File(*sup, kept);
  EXPECT_RESULT_ERROR(Adopt(spec), ErrEnrollmentRetirement);
  EXPECT_EQ(kept->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  EXPECT_EQ(sup->Attachment(kept->ID), kept);
}

// ---- With a lease --------------------------------------------------------------------------

TEST_F(LoginAdoptionTest, ALeaseIsConsumedOnlyForItsOwner) {
  auto connection = std::make_shared<CountingConnection>();
  auto lease = ASSERT_VALUE(sup->AcquireApplicationConnection(
      sup->BootGeneration(), CompanionSupervisorTestPeer::Ledger(*sup), connection));
  int calls = 0;
  auto now = [&] {
    ++calls;
    return LoginNow();
  };

  // No owner yet: refused, and finish closes the connection.
  EXPECT_RESULT_ERROR(
      Peer::AdoptWithLease(*sup, lease, Handoff(Result()), now, Route::kDirectCompanion),
      ErrLoginPendingOwner);
  EXPECT_EQ(sup->WaitingInventory().LiveChannels, 0);
  EXPECT_EQ(calls, 1);

  ASSERT_FALSE(lease->BindOwner(AttachmentID(Filled<32>(0xA2))));
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLoginWithLease(lease, Handoff(Result()), now, nullptr),
                      ErrLoginPendingOwner);

  auto owned = ASSERT_VALUE(sup->AcquireApplicationConnection(
      sup->BootGeneration(), CompanionSupervisorTestPeer::Ledger(*sup), connection));
  ASSERT_FALSE(owned->BindOwner(AttachmentID(Filled<32>(0xA1))));
  auto adopted =
      ASSERT_VALUE(sup->AdoptCommittedLoginWithLease(owned, Handoff(Result()), now, nullptr));
  EXPECT_EQ(sup->PendingApplicationConnections(), 1u);  // the unowned lease's
  owned->finish();
  EXPECT_EQ(connection->closes.load(), 0);
  lease->finish();
  EXPECT_EQ(connection->closes.load(), 1);
}

TEST_F(LoginAdoptionTest, ALeaseEntryRefusesBeforeConsuming) {
  auto other = Make(1);
  auto connection = std::make_shared<CountingConnection>();
  auto foreign = ASSERT_VALUE(other->AcquireApplicationConnection(
      other->BootGeneration(), CompanionSupervisorTestPeer::Ledger(*other), connection));
  auto handoff = Handoff(Result());
  const auto now = [] { return LoginNow(); };
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLoginWithLease(foreign, handoff, now, nullptr),
                      ErrLoginLeaseHandoff);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLoginWithLease(nullptr, handoff, now, nullptr),
                      ErrLoginLeaseHandoff);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLoginWithLease(foreign, handoff, {}, nullptr),
                      ErrLoginLeaseHandoff);
  auto own = ASSERT_VALUE(sup->AcquireApplicationConnection(
      sup->BootGeneration(), CompanionSupervisorTestPeer::Ledger(*sup), connection));
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLoginWithLease(own, handoff, {}, nullptr),
                      ErrLoginLeaseHandoff);
  EXPECT_RESULT_ERROR(sup->AdoptCommittedLoginWithLease(own, nullptr, now, nullptr),
                      ErrLoginLeaseHandoff);
  // A clock that answers the zero time fails the projection.
  EXPECT_FALSE(
      sup->AdoptCommittedLoginWithLease(own, handoff, [] { return base::WallTime(); }, nullptr));
  EXPECT_TRUE(handoff->holds());
}

// ---- Cooperative admission ------------------------------------------------------------------

TEST_F(LoginAdoptionTest, ASecondAttachmentNeedsAPriorConfirmation) {
  sup = Make(2);
  ASSERT_TRUE(Adopt());
  authority.answer = base::Error::Fixed("no confirmation on record");
  EXPECT_RESULT_ERROR(Adopt({.attachment = 0xA2, .channel = 0x43}), ErrCooperativeConfirmation);
  EXPECT_EQ(authority.asked, 1);
  EXPECT_FALSE(sup->Attachment(AttachmentID(Filled<32>(0xA2))));
  EXPECT_EQ(sup->WaitingInventory().ActiveAttachments, 1);
  authority.answer = base::Error();
  EXPECT_TRUE(Adopt({.attachment = 0xA2, .channel = 0x44}));
  EXPECT_EQ(authority.asked, 2);
}

// ---- loginAuthorization -----------------------------------------------------------------------

TEST(LoginAuthorization, AcceptsTheEdgesItAllows) {
  const base::WallTime now = LoginNow();
  auto base = LoginResult(BootGeneration(Filled<16>(1)));
  struct Case {
    const char* name;
    std::function<void(csplogin::AuthorizationRecord&)> edit;
  } cases[] = {
      {"reconnect 300000", [](auto& a) { a.ReconnectWindowMS = 300000; }},
      {"512-byte root", [](auto& a) { a.AllowedRoots = {std::string(512, 'r')}; }},
      {"empty lists",
       [](auto& a) {
         a.EffectiveCapabilities.clear();
         a.AllowedRoots.clear();
         a.SupervisorRights.clear();
         a.Classifications.clear();
       }},
      {"until revocation without expiry",
       [](auto& a) {
         a.Lifetime = "until_local_revocation";
         a.AuthorizationExpiryMS = 0;
       }},
  };
  for (const auto& c : cases) {
    auto r = LoginResult(BootGeneration(Filled<16>(1)));
    c.edit(r.Authorization);
    auto got = loginAuthorization(now, r);
    ASSERT_TRUE(got) << c.name << ": " << testkit::ErrorOf(got);
  }
  auto got = ASSERT_VALUE(loginAuthorization(now, base));
  EXPECT_EQ(got.Consent.IdleWindow, 600000ms);
  EXPECT_EQ(got.Consent.AuthorizedAt, base::WallTime::FromUnixMillis(kLoginNowMS - 1000));
  EXPECT_EQ(got.Consent.Classifications.size(), 2u);
  EXPECT_EQ(got.Proposal.AuthorizationExpiry,
            base::WallTime::FromUnixMillis(kLoginNowMS + 3600000));
  EXPECT_TRUE(sameDurableConsent(got.Consent, got.Consent));
  auto other = got.Consent;
  other.Classifications[1].Class = "host_observing";
  EXPECT_FALSE(sameDurableConsent(got.Consent, other));
}

}  // namespace
}  // namespace attachsupervisor
