// Media sessions: finding the session of a live channel, the TURN credential
// scope and its session binding, and the permit this companion signs.
#include "companion/attachsupervisor/media_session.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "base/encoding.h"
#include "companion/attachsupervisor/mobile_detach_testing.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"
#include "testkit/trust_factory.h"

namespace attachsupervisor {

// Files attachments and channels into a started boot as the attachment
// operations would, with the proposal and consent a test chooses.
class MediaSessionTestPeer {
 public:
  static void SetBoot(CompanionSupervisor& s, const BootGeneration& boot) {
    std::unique_lock lock(s.mu_);
    s.boot_ = boot;
  }

  // Attachment `id` CONNECTED with channel `id` BOUND in slot `id` at
  // `generation`; the supervisor goes to "SERVING".
  static ServedAttachment Serve(CompanionSupervisor& s, std::uint8_t id,
                                const AttachmentProposal& proposal,
                                const cspsupervisor::EffectiveConsent& consent,
                                std::uint64_t generation = 1) {
    std::unique_lock lock(s.mu_);
    ServedAttachment out;
    auto a = newAttachment(AttachmentID(testing_util::Filled<32>(id)), s.boot_, proposal);
    EXPECT_TRUE(a) << testkit::ErrorOf(a);
    if (!a) return out;
    out.Attachment = *a;
    EXPECT_FALSE(out.Attachment->beginAuthentication());
    EXPECT_FALSE(out.Attachment->authenticationComplete(consent.TranscriptHash));
    EXPECT_FALSE(out.Attachment->authorize(consent));
    out.Slot = ChannelSlotID(testing_util::Filled<32>(id));
    out.Channel = addChannelLocked(s, *out.Attachment, consent, id, out.Slot, generation);
    EXPECT_FALSE(out.Attachment->bindChannel(out.Channel));
    EXPECT_FALSE(s.attachments_->Add(out.Attachment));
    s.state_ = SupervisorState::kServing;
    return out;
  }

  // A further BOUND channel of the attachment in its own slot.
  static std::shared_ptr<Channel> AddChannel(CompanionSupervisor& s, const AttachmentContext& a,
                                             const cspsupervisor::EffectiveConsent& consent,
                                             std::uint8_t id) {
    std::unique_lock lock(s.mu_);
    return addChannelLocked(s, a, consent, id, ChannelSlotID(testing_util::Filled<32>(id)), 1);
  }

 private:
  static std::shared_ptr<Channel> addChannelLocked(CompanionSupervisor& s,
                                                   const AttachmentContext& a,
                                                   const cspsupervisor::EffectiveConsent& consent,
                                                   std::uint8_t id, const ChannelSlotID& slot,
                                                   std::uint64_t generation) {
    ChannelBinding binding{consent.ConsentRecordHash, consent.GrantHash,
                           a.Proposal.ControllerIdentity, consent.TranscriptHash};
    auto c = std::make_shared<Channel>(ChannelID(testing_util::Filled<16>(id)), a.ID,
                                       a.BootGeneration, Route::kDirectCompanion, binding);
    EXPECT_FALSE(s.channels_->Reserve(c, slot, generation));
    EXPECT_FALSE(s.channels_->Advance(c->ID, ChannelState::kHandshaking));
    EXPECT_FALSE(s.channels_->Advance(c->ID, ChannelState::kBound));
    return c;
  }
};

namespace {

using namespace testing_util;
using Peer = MediaSessionTestPeer;
using SPeer = CompanionSupervisorTestPeer;

const BootGeneration kBoot(Filled<16>(0xB0));
const Hash32 kTarget = Filled<32>(0x55);
const Hash32 kController = Filled<32>(0x33);  // SampleProposal's controller
// CompleteConsent's bounded authorisation ends here (Unix seconds).
constexpr std::int64_t kAuthorizationEnd = 1750000600;
constexpr std::int64_t kNowSeconds = 1750000100;  // Now()

testkit::KnownAnswers Answers() {
  testkit::KnownAnswers a(std::string(QS_SOURCE_ROOT) +
                          "/companion/attachsupervisor/testdata/media_session.txt");
  EXPECT_FALSE(a.empty());
  return a;
}

cspsupervisor::EffectiveConsent ConsentFor(const Hash32& target, std::uint32_t publicID) {
  auto c = CompleteConsent();
  c.CompanionIdentity = target;
  c.CompanionPublicID = cspidentity::PublicID(publicID);
  return c;
}

MediaScopeRequest Request(std::int64_t issued, std::int64_t expires, const Hash32& target = kTarget,
                          const Hash32& controller = kController) {
  MediaScopeRequest r;
  r.NodeID = "turn-1.eu";
  r.TargetFingerprint = target;
  r.ControllerFingerprint = controller;
  r.ParticipantFingerprint = controller;
  r.RequestID = Filled<32>(0x77);
  r.IssuedAtSeconds = issued;
  r.ExpiresAtSeconds = expires;
  return r;
}
MediaScopeRequest Request() { return Request(kNowSeconds - 10, kNowSeconds + 290); }

class MediaSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = MobileDetachTestPeer::Started(clock, &gate, &consent, &journal, &loader, {});
    ASSERT_NE(s, nullptr);
    Peer::SetBoot(*s, kBoot);
  }

  // Attachment and channel 0x07 of SampleProposal, consent for kTarget.
  ChannelKey ServeDefault(std::uint64_t generation = 1,
                          cspsupervisor::EffectiveConsent c = ConsentFor(kTarget, 987654321)) {
    served = Peer::Serve(*s, 0x07, SampleProposal(), c, generation);
    return Install(served.Attachment->ID, served.Channel->ID);
  }
  ChannelKey Install(const AttachmentID& a, const ChannelID& c) {
    auto key = SPeer::Handles(*s)->Install(a, c, nullptr);
    EXPECT_TRUE(key) << testkit::ErrorOf(key);
    return key ? *key : ChannelKey();
  }
  void SetBinding(const ChannelKey& key, void (*change)(applicationHandleBinding&)) {
    auto handles = SPeer::Handles(*s);
    std::lock_guard lock(handles->mu());
    auto b = handles->findLocked(key);
    ASSERT_NE(b, nullptr);
    change(*b);
  }

  base::Context ctx = base::Context::Background();
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  NullConsentPersistence consent;
  NullJournalPersistence journal;
  FakeStartupLoader loader;
  std::shared_ptr<CompanionSupervisor> s;
  ServedAttachment served;
};

// ---- The credential scope ------------------------------------------------------------

TEST_F(MediaSessionTest, ScopeBindsTheChannelAsTheIndependentScriptDoes) {
  const auto answers = Answers();
  const ChannelKey key = ServeDefault();
  auto grant = s->MediaCredentialScope(&ctx, key, Request(), Now());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->Domain, turnaccess::kGrantDomain);
  EXPECT_EQ(grant->NodeID, "turn-1.eu");
  EXPECT_EQ(grant->ParticipantKey, kController);
  EXPECT_EQ(grant->RequestID, Filled<32>(0x77));
  EXPECT_EQ(grant->IssuedAtSeconds, kNowSeconds - 10);
  EXPECT_EQ(grant->ExpiresAtSeconds, kNowSeconds + 290);
  const base::Bytes want = answers.Bytes("binding_sha256");
  EXPECT_EQ(base::Bytes(grant->SessionBinding.begin(), grant->SessionBinding.end()), want);

  // The record itself encodes as the script's map.
  mediaSessionBinding record{std::string(kMediaSessionBindingDomain),
                             Filled<32>(0x07),
                             Filled<16>(0x07),
                             kTranscript,
                             kTarget,
                             kController,
                             Filled<16>(0xB0),
                             Filled<32>(0x07),
                             1,
                             Filled<32>(0xC1),
                             Filled<32>(0xC2),
                             1};
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(record)), answers.Bytes("binding_encoding"));

  // A second grant for the same channel and request differs in nothing.
  auto again = s->MediaCredentialScope(&ctx, key, Request(), Now());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *grant);
}

TEST_F(MediaSessionTest, ChannelOfAnotherGenerationGivesAnotherBinding) {
  auto first = s->MediaCredentialScope(&ctx, ServeDefault(1), Request(), Now());
  ASSERT_TRUE(first) << first.error();

  auto other = MobileDetachTestPeer::Started(clock, &gate, &consent, &journal, &loader, {});
  ASSERT_NE(other, nullptr);
  Peer::SetBoot(*other, kBoot);
  auto a = Peer::Serve(*other, 0x07, SampleProposal(), ConsentFor(kTarget, 987654321), 2);
  auto key = SPeer::Handles(*other)->Install(a.Attachment->ID, a.Channel->ID, nullptr);
  ASSERT_TRUE(key) << key.error();
  auto second = other->MediaCredentialScope(&ctx, *key, Request(), Now());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->SessionBinding, first->SessionBinding);
  second->SessionBinding = first->SessionBinding;
  EXPECT_EQ(*second, *first);
}

TEST_F(MediaSessionTest, ScopeLifetimeAndAuthorisationBounds) {
  const ChannelKey key = ServeDefault();
  struct Case {
    const char* name;
    std::int64_t issued, expires;
    bool ok;
  };
  const Case cases[] = {
      {"600 s, ending at the authorisation's end", kAuthorizationEnd - 600, kAuthorizationEnd,
       true},
      {"601 s", kAuthorizationEnd - 601, kAuthorizationEnd, false},
      {"ending exactly at the authorisation's end", kNowSeconds, kAuthorizationEnd, true},
      {"ending one second after it", kNowSeconds, kAuthorizationEnd + 1, false},
      {"issued after now", kNowSeconds + 1, kNowSeconds + 60, false},
      {"already expired", kNowSeconds - 60, kNowSeconds, false},
      {"expiry too large for a time", kNowSeconds, INT64_MAX, false},
      {"expiry too small for a time", kNowSeconds, INT64_MIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = s->MediaCredentialScope(&ctx, key, Request(c.issued, c.expires), Now());
    if (c.ok) {
      EXPECT_TRUE(grant) << testkit::ErrorOf(grant);
    } else {
      EXPECT_RESULT_ERROR(grant, ErrMediaSession);
    }
  }
}

TEST_F(MediaSessionTest, ScopeWithoutAnAuthorisationEndIsBoundOnlyByTheGrantRules) {
  auto c = ConsentFor(kTarget, 987654321);
  c.Lifetime = "until_local_revocation";
  c.AuthorizationExpiry = base::WallTime();
  const ChannelKey key = ServeDefault(1, c);
  EXPECT_TRUE(s->MediaCredentialScope(&ctx, key, Request(kNowSeconds, kNowSeconds + 600), Now()));
  auto session = ASSERT_VALUE(s->MediaSessionForChannel(&ctx, key, Now()));
  auto expiry = session.AuthorizationExpiry(&ctx, Now());
  ASSERT_TRUE(expiry) << expiry.error();
  EXPECT_TRUE(expiry->IsZero());
}

TEST_F(MediaSessionTest, ScopeRefusals) {
  const ChannelKey key = ServeDefault();
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  struct Case {
    const char* name;
    const base::Context* ctx;
    ChannelKey key;
    MediaScopeRequest request;
    base::WallTime now;
  };
  auto with = [](void (*change)(MediaScopeRequest&)) {
    MediaScopeRequest r = Request();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"no context", nullptr, key, Request(), Now()},
      {"ended context", &ended.ctx, key, Request(), Now()},
      {"unset time", &ctx, key, Request(), base::WallTime()},
      {"zero key", &ctx, ChannelKey(), Request(), Now()},
      {"unknown key", &ctx, ChannelKey(Filled<32>(0x99)), Request(), Now()},
      {"zero target", &ctx, key, with([](MediaScopeRequest& r) { r.TargetFingerprint = {}; }),
       Now()},
      {"zero controller", &ctx, key,
       with([](MediaScopeRequest& r) { r.ControllerFingerprint = {}; }), Now()},
      {"participant neither party", &ctx, key,
       with([](MediaScopeRequest& r) { r.ParticipantFingerprint = Filled<32>(0x66); }), Now()},
      {"another target", &ctx, key, with([](MediaScopeRequest& r) {
         r.TargetFingerprint = r.ParticipantFingerprint = Filled<32>(0x56);
       }),
       Now()},
      {"another controller", &ctx, key, with([](MediaScopeRequest& r) {
         r.ControllerFingerprint = r.ParticipantFingerprint = Filled<32>(0x34);
       }),
       Now()},
      {"invalid node", &ctx, key, with([](MediaScopeRequest& r) { r.NodeID = "Turn"; }), Now()},
      {"zero request", &ctx, key, with([](MediaScopeRequest& r) { r.RequestID = {}; }), Now()},
      {"past the authorisation", &ctx, key, Request(kAuthorizationEnd - 1, kAuthorizationEnd + 10),
       At(kAuthorizationEnd * 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grant = s->MediaCredentialScope(c.ctx, c.key, c.request, c.now);
    EXPECT_RESULT_ERROR(grant, ErrMediaSession);
    EXPECT_EQ(testkit::ErrorOf(grant).Message(), "authenticated Media session scope unavailable");
  }
  // The target itself may be the participant.
  auto targetUses = with([](MediaScopeRequest& r) { r.ParticipantFingerprint = kTarget; });
  EXPECT_TRUE(s->MediaCredentialScope(&ctx, key, targetUses, Now()));
}

TEST_F(MediaSessionTest, ParticipantCheckReadsNoChannelState) {
  const ChannelKey key = ServeDefault();
  auto request = Request();
  request.ParticipantFingerprint = Filled<32>(0x66);
  // With the supervisor held exclusively, a call that took its lock could
  // not return.
  std::unique_lock hold(SPeer::Lock(*s));
  auto f = std::async(std::launch::async,
                      [&] { return s->MediaCredentialScope(&ctx, key, request, Now()); });
  auto grant = Watchdog(f, "the participant refusal");
  EXPECT_RESULT_ERROR(grant, ErrMediaSession);
}

TEST_F(MediaSessionTest, ClosingOrFinalizingChannelGivesNoScopeOrSession) {
  const ChannelKey key = ServeDefault();
  using Change = void (*)(applicationHandleBinding&);
  const std::pair<const char*, Change> cases[] = {
      {"closing terminally", [](applicationHandleBinding& b) { b.terminalClosing = true; }},
      {"a terminal close waiting", [](applicationHandleBinding& b) { b.terminalWaiters = 1; }},
      {"a finalization lease held", [](applicationHandleBinding& b) { b.terminal = 1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    SetBinding(key, change);
    EXPECT_RESULT_ERROR(s->MediaCredentialScope(&ctx, key, Request(), Now()), ErrMediaSession);
    EXPECT_RESULT_ERROR(s->MediaSessionForChannel(&ctx, key, Now()), ErrMediaSession);
    EXPECT_RESULT_ERROR(s->SelectMediaSession(&ctx, kTarget, kController, Now()), ErrMediaSession);
    SetBinding(key, [](applicationHandleBinding& b) {
      b.terminalClosing = false;
      b.terminalWaiters = 0;
      b.terminal = 0;
    });
    EXPECT_TRUE(s->MediaCredentialScope(&ctx, key, Request(), Now()));
  }
}

// ---- Sessions ------------------------------------------------------------------------

TEST_F(MediaSessionTest, SessionForChannel) {
  const ChannelKey key = ServeDefault();
  auto session = s->MediaSessionForChannel(&ctx, key, Now());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->Handle(), key);
  EXPECT_EQ(session->Target(), kTarget);
  EXPECT_EQ(session->Controller(), kController);
  auto expiry = session->AuthorizationExpiry(&ctx, Now());
  ASSERT_TRUE(expiry) << expiry.error();
  EXPECT_EQ(*expiry, At(kAuthorizationEnd * 1000));

  EXPECT_RESULT_ERROR(s->MediaSessionForChannel(&ctx, ChannelKey(), Now()), ErrMediaSession);
  EXPECT_RESULT_ERROR(s->MediaSessionForChannel(&ctx, key, base::WallTime()), ErrMediaSession);
  EXPECT_RESULT_ERROR(s->MediaSessionForChannel(&ctx, key, At(kAuthorizationEnd * 1000)),
                      ErrMediaSession);
}

TEST_F(MediaSessionTest, AttachmentConnectedOnlyInAnEarlierBootGivesNoSession) {
  const ChannelKey key = ServeDefault();
  auto session = ASSERT_VALUE(s->MediaSessionForChannel(&ctx, key, Now()));
  Peer::SetBoot(*s, BootGeneration(Filled<16>(0xB1)));
  EXPECT_RESULT_ERROR(s->MediaSessionForChannel(&ctx, key, Now()), ErrMediaSession);
  EXPECT_RESULT_ERROR(s->SelectMediaSession(&ctx, kTarget, kController, Now()), ErrMediaSession);
  EXPECT_RESULT_ERROR(s->MediaCredentialScope(&ctx, key, Request(), Now()), ErrMediaSession);
  // The session taken before becomes useless, not a way around the check.
  EXPECT_RESULT_ERROR(session.AuthorizationExpiry(&ctx, Now()), ErrMediaSession);
}

TEST_F(MediaSessionTest, SelectionNeverChoosesBetweenTwoChannels) {
  const ChannelKey key = ServeDefault();
  auto one = s->SelectMediaSession(&ctx, kTarget, kController, Now());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->Handle(), key);
  EXPECT_TRUE(one->MatchesParticipants(kTarget, kController));

  EXPECT_RESULT_ERROR(s->SelectMediaSession(&ctx, kTarget, Filled<32>(0x34), Now()),
                      ErrMediaSession);
  EXPECT_RESULT_ERROR(s->SelectMediaSession(&ctx, Filled<32>(0x56), kController, Now()),
                      ErrMediaSession);
  EXPECT_RESULT_ERROR(s->SelectMediaSession(&ctx, Hash32{}, kController, Now()), ErrMediaSession);
  EXPECT_RESULT_ERROR(s->SelectMediaSession(nullptr, kTarget, kController, Now()), ErrMediaSession);

  auto second = Peer::AddChannel(*s, *served.Attachment, ConsentFor(kTarget, 987654321), 0x08);
  Install(served.Attachment->ID, second->ID);
  EXPECT_RESULT_ERROR(s->SelectMediaSession(&ctx, kTarget, kController, Now()), ErrMediaSession);
  // Each channel on its own still gives its session.
  EXPECT_TRUE(s->MediaSessionForChannel(&ctx, key, Now()));
}

TEST_F(MediaSessionTest, MatchesParticipants) {
  ServeDefault();
  auto session = ASSERT_VALUE(s->SelectMediaSession(&ctx, kTarget, kController, Now()));
  const struct {
    Hash32 target, controller;
    bool want;
  } cases[] = {
      {kTarget, kController, true},       {kController, kTarget, false},
      {kTarget, Filled<32>(0x34), false}, {Filled<32>(0x56), kController, false},
      {Hash32{}, Hash32{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session.MatchesParticipants(c.target, c.controller), c.want);
  }
  EXPECT_FALSE(MediaSession().MatchesParticipants(Hash32{}, Hash32{}));
  s.reset();  // the owner is gone
  EXPECT_FALSE(session.MatchesParticipants(kTarget, kController));
}

TEST_F(MediaSessionTest, StringIsRedacted) {
  ServeDefault();
  auto session = ASSERT_VALUE(s->SelectMediaSession(&ctx, kTarget, kController, Now()));
  EXPECT_EQ(session.String(), "QS local Media session [redacted]");
  std::ostringstream os;
  os << session;
  EXPECT_EQ(os.str(), "QS local Media session [redacted]");
  EXPECT_EQ(testing::PrintToString(session), "QS local Media session [redacted]");
  EXPECT_EQ(MediaSession().String(), "QS local Media session [redacted]");
}

// ---- Permits -------------------------------------------------------------------------

// A companion and a controller with real identities, products and releases,
// served as attachment 0x09 whose proposal and consent name them.
class MediaPermitTest : public MediaSessionTest {
 public:  // the refusal table changes the fixture through plain functions
  void SetUp() override {
    MediaSessionTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    targetKey = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, 0x11)));
    controllerKey = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, 0x22)));
    target = MakeBinding(targetKey, "companion", 987654321, "Workstation", realm);
    controller = MakeBinding(controllerKey, "agent", 123456789, "Field Laptop", realm);
    targetFP = FingerprintOf(target);
    controllerFP = FingerprintOf(controller);

    auto proposal = SampleProposal();
    proposal.ControllerIdentity = controllerFP;
    proposal.Realm = realm;
    auto a = Peer::Serve(*s, 0x09, proposal, ConsentFor(targetFP, 987654321));
    key = Install(a.Attachment->ID, a.Channel->ID);

    auto statement = ASSERT_VALUE(cspproductrelease::Verify(
        Envelope("qs-companion", 7, {{"qs-link", 3}}), trust.PublicKey("manufacturer")));
    admission = ASSERT_VALUE(cspproductadmission::New(
        statement, std::vector<base::Bytes>{base::ToBytes(trust.PublicKey("manufacturer"))}));

    context.Audience = "media.qs.test";
    context.TransportBinding = Filled<32>(0x44);
    context.Target = target;
    context.Controller = controller;
    context.TargetAdmission = &*admission;
    context.ControllerProduct = "qs-link";
    context.ControllerRelease = Envelope("qs-link", 4, {{"qs-companion", 2}});
  }

  base::Bytes Envelope(std::string_view product, std::uint64_t release,
                       std::vector<cspproductrelease::Requirement> r = {}) {
    return trust.SignRelease("manufacturer",
                             trust.ReleaseBody("manufacturer", product, release, std::move(r)));
  }
  static cspidentity::Binding MakeBinding(const base::crypto::Ed25519KeyPair& k,
                                          std::string_view kind, std::uint32_t publicID,
                                          std::string_view name, const cspidentity::Realm& realm) {
    return ASSERT_VALUE(cspidentity::NewBinding(realm, kind, cspidentity::PublicID(publicID), name,
                                                1, k.publicKey, At(1750000000000)));
  }
  static Hash32 FingerprintOf(const cspidentity::Binding& b) {
    Hash32 k{};
    std::copy(b.Fingerprint.begin(), b.Fingerprint.end(), k.begin());
    return k;
  }
  MediaScopeRequest PermitRequest(std::int64_t expires = kNowSeconds + 290) const {
    return Request(kNowSeconds - 10, expires, targetFP, controllerFP);
  }
  turnaccess::SessionPermitBody BodyOf(const turnaccess::SessionPermit& permit) {
    turnaccess::SessionPermitBody body;
    EXPECT_FALSE(cspwire::UnmarshalExact(permit.Body, body));
    return body;
  }
  base::Result<turnaccess::SessionPermit> Sign(const MediaPermitContext& c) {
    return s->SignMediaSessionPermit(&ctx, key, PermitRequest(), c, targetKey.privateKey.view(),
                                     Now());
  }

  const cspidentity::Realm realm{"example.test"};
  testkit::TrustFactory trust;
  base::crypto::Ed25519KeyPair targetKey, controllerKey;
  cspidentity::Binding target, controller;
  Hash32 targetFP{}, controllerFP{};
  ChannelKey key;
  std::optional<cspproductadmission::Admission> admission;
  MediaPermitContext context;
};

TEST_F(MediaPermitTest, PermitWindows) {
  const std::int64_t nowMS = kNowSeconds * 1000;
  struct Case {
    const char* name;
    base::WallTime activation;
    std::int64_t grantExpires;  // Unix seconds
    bool ok;
    std::int64_t issuedMS, expiresMS;
  };
  const Case cases[] = {
      {"no activation: from now for 30 s", base::WallTime(), kNowSeconds + 290, true, nowMS,
       nowMS + 30000},
      {"activated 10 s ago", At(nowMS - 10000), kNowSeconds + 290, true, nowMS - 10000,
       nowMS + 20000},
      {"activated 10 s ago, grant ends sooner", At(nowMS - 10000), kNowSeconds + 5, true,
       nowMS - 10000, nowMS + 5000},
      {"activated at now", At(nowMS), kNowSeconds + 290, true, nowMS, nowMS + 30000},
      {"activated 1 s ahead", At(nowMS + 1000), kNowSeconds + 290, false, 0, 0},
      {"activated at the epoch", At(0), kNowSeconds + 290, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPermitContext pc = context;
    pc.ActivationTime = c.activation;
    auto permit = s->SignMediaSessionPermit(&ctx, key, PermitRequest(c.grantExpires), pc,
                                            targetKey.privateKey.view(), Now());
    if (!c.ok) {
      EXPECT_RESULT_ERROR(permit, ErrMediaSession);
      continue;
    }
    ASSERT_TRUE(permit) << permit.error();
    const auto body = BodyOf(*permit);
    EXPECT_EQ(body.IssuedAtMS, c.issuedMS);
    EXPECT_EQ(body.ExpiresAtMS, c.expiresMS);
  }
}

TEST_F(MediaPermitTest, PermitCarriesTheGrantIdentitiesAndReleases) {
  auto permit = Sign(context);
  ASSERT_TRUE(permit) << permit.error();
  const auto body = BodyOf(*permit);
  auto grant = s->MediaCredentialScope(&ctx, key, PermitRequest(), Now());
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(body.Domain, turnaccess::kPermitBodyDomain);
  EXPECT_EQ(body.Audience, "media.qs.test");
  EXPECT_EQ(body.TransportBinding, Filled<32>(0x44));
  EXPECT_EQ(body.Grant, *grant);
  EXPECT_TRUE(body.Target.Equal(target));
  EXPECT_TRUE(body.Controller.Equal(controller));
  EXPECT_EQ(body.TargetProduct, "qs-companion");
  EXPECT_EQ(base::EncodeBase64url(body.TargetRelease.view()), admission->Envelope());
  EXPECT_EQ(body.ControllerProduct, "qs-link");
  EXPECT_EQ(base::Bytes(body.ControllerRelease.begin(), body.ControllerRelease.end()),
            context.ControllerRelease);
  // The signature is the target's over the body.
  const base::Bytes message = turnaccess::permitSignatureMessage(permit->Body);
  EXPECT_TRUE(base::crypto::Ed25519Verify(targetKey.publicKey, message, permit->Signature));

  // The session's SignPermit is the same operation.
  auto session = ASSERT_VALUE(s->MediaSessionForChannel(&ctx, key, Now()));
  auto viaSession =
      session.SignPermit(&ctx, PermitRequest(), context, targetKey.privateKey.view(), Now());
  ASSERT_TRUE(viaSession) << viaSession.error();
  EXPECT_EQ(viaSession->Body, permit->Body);
}

TEST_F(MediaPermitTest, PermitBytesAsTheIndependentScriptSigns) {
  const auto answers = Answers();
  // The script takes the trust factory's releases as given.
  ASSERT_EQ(base::EncodeBase64url(answers.Bytes("target_release")), admission->Envelope());
  ASSERT_EQ(answers.Bytes("controller_release"), context.ControllerRelease);

  auto permit = Sign(context);
  ASSERT_TRUE(permit) << permit.error();
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(BodyOf(*permit).Grant)), answers.Bytes("permit_grant"));
  EXPECT_EQ(base::Bytes(permit->Body.begin(), permit->Body.end()), answers.Bytes("permit_body"));
  EXPECT_EQ(base::Bytes(permit->Signature.begin(), permit->Signature.end()),
            answers.Bytes("permit_signature"));
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(*permit)), answers.Bytes("permit"));
}

TEST_F(MediaPermitTest, PermitRefusals) {
  auto otherKey = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, 0x33)));
  auto wrongKey = s->SignMediaSessionPermit(&ctx, key, PermitRequest(), context,
                                            otherKey.privateKey.view(), Now());
  EXPECT_RESULT_ERROR(wrongKey, ErrMediaSession);
  auto controllerSigns = s->SignMediaSessionPermit(&ctx, key, PermitRequest(), context,
                                                   controllerKey.privateKey.view(), Now());
  EXPECT_RESULT_ERROR(controllerSigns, ErrMediaSession);

  using Change = void (*)(MediaPermitTest&, MediaPermitContext&);
  const std::pair<const char*, Change> cases[] = {
      {"target in another realm, same fingerprint",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         c.Target = MakeBinding(t.targetKey, "companion", 987654321, "Workstation",
                                cspidentity::Realm("other.test"));
       }},
      {"both in a realm other than the proposal's",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         const cspidentity::Realm other("other.test");
         c.Target = MakeBinding(t.targetKey, "companion", 987654321, "Workstation", other);
         c.Controller = MakeBinding(t.controllerKey, "agent", 123456789, "Field Laptop", other);
       }},
      {"controller in another realm",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         c.Controller = MakeBinding(t.controllerKey, "agent", 123456789, "Field Laptop",
                                    cspidentity::Realm("other.test"));
       }},
      {"target of another public id",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         c.Target = MakeBinding(t.targetKey, "companion", 987654322, "Workstation", t.realm);
       }},
      {"controller of another public id",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         c.Controller = MakeBinding(t.controllerKey, "agent", 123456788, "Field Laptop", t.realm);
       }},
      {"target binding invalid",
       [](MediaPermitTest&, MediaPermitContext& c) {
         c.Target.Fingerprint.mutable_bytes()[0] ^= 1;
       }},
      {"no admission",
       [](MediaPermitTest&, MediaPermitContext& c) { c.TargetAdmission = nullptr; }},
      {"controller release of another product",
       [](MediaPermitTest&, MediaPermitContext& c) { c.ControllerProduct = "qs-desktop"; }},
      {"controller release too old",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         c.ControllerRelease = t.Envelope("qs-link", 2, {{"qs-companion", 2}});
       }},
      {"controller release needing a newer companion",
       [](MediaPermitTest& t, MediaPermitContext& c) {
         c.ControllerRelease = t.Envelope("qs-link", 4, {{"qs-companion", 8}});
       }},
      {"controller release not a release",
       [](MediaPermitTest&, MediaPermitContext& c) {
         c.ControllerRelease = base::Bytes(16, 0x01);
       }},
      {"bindings swapped",
       [](MediaPermitTest&, MediaPermitContext& c) { std::swap(c.Target, c.Controller); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    MediaPermitContext pc = context;
    change(*this, pc);
    auto permit = Sign(pc);
    EXPECT_RESULT_ERROR(permit, ErrMediaSession);
    EXPECT_EQ(testkit::ErrorOf(permit).Message(), "authenticated Media session scope unavailable");
  }
  EXPECT_TRUE(Sign(context));

  // A session refuses a request naming another pair than its own.
  auto session = ASSERT_VALUE(s->MediaSessionForChannel(&ctx, key, Now()));
  auto foreign = Request(kNowSeconds - 10, kNowSeconds + 290, kTarget, kController);
  EXPECT_RESULT_ERROR(
      session.SignPermit(&ctx, foreign, context, targetKey.privateKey.view(), Now()),
      ErrMediaSession);
}

}  // namespace
}  // namespace attachsupervisor
