// The attachment state machine: proposal checks, the one transition table,
// consent completeness, the channel candidate, the windows and the registry.
#include "companion/attachsupervisor/attachment_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using S = AttachmentState;

base::WallTime Ms(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

const base::WallTime kDetachedAt = Ms(1750000100000);

std::shared_ptr<AttachmentContext> New(AttachmentProposal p = SampleProposal(),
                                       AttachmentID id = SampleAttachmentID()) {
  auto a = newAttachment(id, SampleBoot(), std::move(p));
  EXPECT_TRUE(a) << a.error();
  return a ? *a : nullptr;
}

// A context brought to `state` through its own transitions, holding
// CompleteConsent() from authorization on, with its resource record filled.
std::shared_ptr<AttachmentContext> Reach(S state, AttachmentID id = SampleAttachmentID()) {
  const auto consent = CompleteConsent();
  auto a = New(SampleProposal(), id);
  auto step = [&](base::Error err) { EXPECT_FALSE(err) << err << " reaching " << String(state); };
  AttachmentContextTestPeer::FillResources(*a);
  if (state == S::kProposed) return a;
  step(a->beginAuthentication());
  if (state == S::kAuthenticating) return a;
  step(a->authenticationComplete(kTranscript));
  switch (state) {
    case S::kAwaitingLocalY:
      return a;
    case S::kDenied:
      step(a->deny("declined"));
      return a;
    case S::kConsentConfirmedPendingEnrolment:
    case S::kAuthorizedAwaitingAgentAck:
      step(a->confirmEnrollmentConsent(consent));
      if (state == S::kAuthorizedAwaitingAgentAck) step(a->enrollmentCommitted(consent));
      return a;
    default:
      break;
  }
  step(a->authorize(consent));
  switch (state) {
    case S::kAuthorizedAwaitingChannel:
      return a;
    case S::kEnded:
    case S::kRevoked:
    case S::kFailedClosed:
      step(a->terminate(state, "ended for the test"));
      return a;
    default:
      break;
  }
  step(a->bindChannel(ChannelFor(*a, consent, 1)));
  if (state == S::kConnected) return a;
  step(a->detach(kDetachedAt));
  if (state == S::kDetached) return a;
  EXPECT_TRUE(a->expireDetached(ASSERT_VALUE(kDetachedAt.Add(120s))));
  EXPECT_EQ(state, S::kExpired);
  return a;
}

// One event applied to a context: no error (the event applied) or its
// refusal; expireDetached reports false as its refusal.
struct Event {
  const char* name;
  base::Error refusal;
  std::function<base::Error(AttachmentContext&)> apply;
  std::map<S, S> allowed;  // from -> to
};

const base::Error kNoChange = base::Error::Fixed("no change");

std::vector<Event> Events() {
  const auto consent = CompleteConsent();
  const std::map<S, S> everyActive = {{S::kProposed, S::kRevoked},
                                      {S::kAuthenticating, S::kRevoked},
                                      {S::kAwaitingLocalY, S::kRevoked},
                                      {S::kConsentConfirmedPendingEnrolment, S::kRevoked},
                                      {S::kAuthorizedAwaitingAgentAck, S::kRevoked},
                                      {S::kAuthorizedAwaitingChannel, S::kRevoked},
                                      {S::kConnected, S::kRevoked},
                                      {S::kDetached, S::kRevoked}};
  return {
      {"beginAuthentication",
       ErrStateTransition,
       [](AttachmentContext& a) { return a.beginAuthentication(); },
       {{S::kProposed, S::kAuthenticating}}},
      {"authenticationComplete",
       ErrStateTransition,
       [](AttachmentContext& a) { return a.authenticationComplete(kTranscript); },
       {{S::kAuthenticating, S::kAwaitingLocalY}}},
      {"authorize",
       ErrAttachmentConsent,
       [consent](AttachmentContext& a) { return a.authorize(consent); },
       {{S::kAwaitingLocalY, S::kAuthorizedAwaitingChannel}}},
      {"confirmEnrollmentConsent",
       ErrPendingEnrollmentConsent,
       [consent](AttachmentContext& a) { return a.confirmEnrollmentConsent(consent); },
       {{S::kAwaitingLocalY, S::kConsentConfirmedPendingEnrolment}}},
      {"enrollmentCommitted",
       ErrCommittedEnrollmentConsent,
       [consent](AttachmentContext& a) { return a.enrollmentCommitted(consent); },
       {{S::kConsentConfirmedPendingEnrolment, S::kAuthorizedAwaitingAgentAck}}},
      {"agentAuthorizedAck",
       ErrAgentAuthorizedAck,
       [](AttachmentContext& a) { return a.agentAuthorizedAck(); },
       {{S::kAuthorizedAwaitingAgentAck, S::kAuthorizedAwaitingChannel}}},
      {"deny",
       ErrAttachmentDenial,
       [](AttachmentContext& a) { return a.deny("declined"); },
       {{S::kAwaitingLocalY, S::kDenied}}},
      {"bindChannel",
       ErrNotAuthorizedForChannel,
       [consent](AttachmentContext& a) { return a.bindChannel(ChannelFor(a, consent, 9)); },
       {{S::kAuthorizedAwaitingChannel, S::kConnected},
        {S::kConnected, S::kConnected},
        {S::kDetached, S::kConnected}}},
      {"detach",
       ErrAttachmentDetach,
       [](AttachmentContext& a) { return a.detach(ASSERT_VALUE(kDetachedAt.Add(1s))); },
       {{S::kConnected, S::kDetached}}},
      {"channelClosed of the bound channel",
       kNoChange,
       [](AttachmentContext& a) {
         const S before = a.State();
         a.channelClosed(ASSERT_VALUE(kDetachedAt.Add(1s)), ChannelID(Filled<16>(1)));
         return a.State() == before ? kNoChange : base::Error();
       },
       {{S::kConnected, S::kDetached}}},
      {"terminate", ErrTerminalTransition,
       [](AttachmentContext& a) { return a.terminate(S::kRevoked, "revoked"); }, everyActive},
      {"expireDetached",
       kNoChange,
       [](AttachmentContext& a) {
         return a.expireDetached(ASSERT_VALUE(kDetachedAt.Add(1h))) ? base::Error() : kNoChange;
       },
       {{S::kDetached, S::kExpired}}},
  };
}

// Every event in every state: the allowed ones reach their target, every
// other one fails with the event's text and leaves the context exactly as it
// was (state, consent, channels, window, reason, resources, clock).
TEST(AttachmentTransitions, OneTableOverEveryStateAndEvent) {
  for (const Event& e : Events()) {
    for (std::size_t i = 0; i < kAttachmentStateCount; ++i) {
      const S from = static_cast<S>(i);
      SCOPED_TRACE(testing::Message() << e.name << " in " << String(from));
      auto a = Reach(from);
      ASSERT_EQ(a->State(), from);
      const ContextFields before = AttachmentContextTestPeer::Fields(*a);
      const base::Error err = e.apply(*a);
      if (auto it = e.allowed.find(from); it != e.allowed.end()) {
        EXPECT_FALSE(err) << err;
        EXPECT_EQ(a->State(), it->second);
      } else {
        EXPECT_ERROR(err, e.refusal);
        EXPECT_EQ(AttachmentContextTestPeer::Fields(*a), before);
      }
    }
  }
}

TEST(AttachmentTransitions, SideEffectsOfTheTerminalMoves) {
  auto denied = Reach(S::kDenied);
  auto fields = AttachmentContextTestPeer::Fields(*denied);
  EXPECT_TRUE(fields.Consent.has_value());  // deny keeps the transcript
  EXPECT_EQ(fields.Consent->TranscriptHash, kTranscript);
  EXPECT_FALSE(denied->Consent().has_value());
  EXPECT_EQ(fields.TerminalReason, "declined");
  EXPECT_TRUE(fields.Resources.Workspace.empty());

  auto connected = Reach(S::kConnected);
  auto channel = ChannelFor(*connected, CompleteConsent(), 2);
  ASSERT_FALSE(connected->bindChannel(channel));
  ASSERT_FALSE(connected->terminate(S::kEnded, "session_end"));
  fields = AttachmentContextTestPeer::Fields(*connected);
  EXPECT_FALSE(fields.Consent.has_value());
  EXPECT_EQ(fields.Channels, 0u);
  EXPECT_EQ(channel->State(), ChannelState::kClosed);
  EXPECT_EQ(fields.TerminalReason, "session_end");
  EXPECT_TRUE(fields.Resources.Workspace.empty());
  EXPECT_EQ(fields.Resources.QueueID, (std::array<std::uint8_t, 16>{}));

  auto expired = Reach(S::kExpired);
  fields = AttachmentContextTestPeer::Fields(*expired);
  EXPECT_EQ(fields.TerminalReason, "reconnect_window_expired");
  EXPECT_FALSE(fields.Consent.has_value());
}

TEST(AttachmentTransitions, TerminateRefusesNonTerminalTargetsAndEmptyReasons) {
  auto a = Reach(S::kConnected);
  EXPECT_ERROR(a->terminate(S::kConnected, "reason"), ErrTerminalTransition);
  EXPECT_ERROR(a->terminate(S::kEnded, ""), ErrTerminalTransition);
  ASSERT_FALSE(a->terminate(S::kFailedClosed, "fault"));
  EXPECT_ERROR(a->terminate(S::kEnded, "again"), ErrTerminalTransition);
}

TEST(AttachmentTransitions, EndDetachedSessionEndsOnlyADetachedAttachment) {
  for (S state : {S::kAuthorizedAwaitingChannel, S::kConnected, S::kRevoked}) {
    auto a = Reach(state);
    const ContextFields before = AttachmentContextTestPeer::Fields(*a);
    EXPECT_FALSE(ASSERT_VALUE(a->endDetachedSession("session_ended"))) << static_cast<int>(state);
    EXPECT_EQ(AttachmentContextTestPeer::Fields(*a), before) << static_cast<int>(state);
  }
  auto detached = Reach(S::kConnected);
  detached->channelClosed(kDetachedAt, ChannelID(Filled<16>(1)));
  ASSERT_EQ(detached->State(), S::kDetached);
  const ContextFields before = AttachmentContextTestPeer::Fields(*detached);
  EXPECT_RESULT_ERROR(detached->endDetachedSession(""), ErrTerminalTransition);
  EXPECT_EQ(AttachmentContextTestPeer::Fields(*detached), before);
  EXPECT_TRUE(ASSERT_VALUE(detached->endDetachedSession("session_ended")));
  const ContextFields ended = AttachmentContextTestPeer::Fields(*detached);
  EXPECT_EQ(detached->State(), S::kEnded);
  EXPECT_EQ(ended.TerminalReason, "session_ended");
  EXPECT_FALSE(ended.Consent.has_value());
}

TEST(AttachmentTransitions, TranscriptIsCheckedFirstAndConsentByEveryByte) {
  auto proposed = New();
  EXPECT_ERROR(proposed->authenticationComplete(Hash32{}), ErrTranscriptMissing);

  auto a = Reach(S::kAwaitingLocalY);
  for (std::size_t i : {std::size_t(0), std::size_t(17), std::size_t(31)}) {
    auto consent = CompleteConsent();
    consent.TranscriptHash[i] ^= 0x01;
    EXPECT_ERROR(a->authorize(consent), ErrAttachmentConsent);
    EXPECT_ERROR(a->confirmEnrollmentConsent(consent), ErrPendingEnrollmentConsent);
  }
  EXPECT_EQ(a->State(), S::kAwaitingLocalY);
  EXPECT_EQ(a->pendingTranscript(), kTranscript);
}

TEST(AttachmentTransitions, EnrollmentCommittedNeedsTheHeldHashes) {
  for (int field = 0; field < 3; ++field) {
    auto a = Reach(S::kConsentConfirmedPendingEnrolment);
    auto consent = CompleteConsent();
    Hash32& h = field == 0   ? consent.ConsentRecordHash
                : field == 1 ? consent.GrantHash
                             : consent.TranscriptHash;
    h[4] ^= 0x80;
    EXPECT_ERROR(a->enrollmentCommitted(consent), ErrCommittedEnrollmentConsent) << field;
  }
}

TEST(AttachmentProposal, Checks) {
  struct Case {
    const char* name;
    std::function<void(AttachmentProposal&)> change;
    base::Error want;  // no error: accepted
  };
  const Case cases[] = {
      {"valid", [](AttachmentProposal&) {}, base::Error()},
      {"empty name", [](AttachmentProposal& p) { p.ControllerName.clear(); },
       ErrAttachmentProposal},
      {"public ID 99999999",
       [](AttachmentProposal& p) { p.ControllerPublicID = cspidentity::PublicID(99999999); },
       ErrAttachmentProposal},
      {"public ID 1000000000",
       [](AttachmentProposal& p) { p.ControllerPublicID = cspidentity::PublicID(1000000000); },
       ErrAttachmentProposal},
      {"public ID 100000000",
       [](AttachmentProposal& p) { p.ControllerPublicID = cspidentity::PublicID(100000000); },
       base::Error()},
      {"public ID 999999999",
       [](AttachmentProposal& p) { p.ControllerPublicID = cspidentity::PublicID(999999999); },
       base::Error()},
      {"zero identity", [](AttachmentProposal& p) { p.ControllerIdentity = {}; },
       ErrAttachmentProposal},
      {"bad realm", [](AttachmentProposal& p) { p.Realm = cspidentity::Realm(" example"); },
       ErrAttachmentProposal},
      {"empty profile", [](AttachmentProposal& p) { p.Profile.clear(); }, ErrAttachmentProposal},
      {"zero grant hash", [](AttachmentProposal& p) { p.RequestedGrantHash = {}; },
       ErrAttachmentProposal},
      {"window 300 s", [](AttachmentProposal& p) { p.ReconnectWindow = 300s; }, base::Error()},
      {"window 300 s + 1 ns", [](AttachmentProposal& p) { p.ReconnectWindow = 300s + 1ns; },
       ErrReconnectWindow},
      {"window -1 ns", [](AttachmentProposal& p) { p.ReconnectWindow = -1ns; }, ErrReconnectWindow},
  };
  for (const Case& c : cases) {
    AttachmentProposal p = SampleProposal();
    c.change(p);
    auto a = newAttachment(SampleAttachmentID(), SampleBoot(), p);
    if (c.want) {
      EXPECT_RESULT_ERROR(a, c.want) << c.name;
    } else {
      ASSERT_TRUE(a) << c.name << ": " << a.error();
      EXPECT_EQ((*a)->State(), S::kProposed);
    }
  }
  EXPECT_EQ(New()->Proposal.ReconnectWindow, 120s);
}

TEST(AttachmentConsent, CompletenessForEveryCaller) {
  struct Case {
    const char* name;
    std::function<void(cspsupervisor::EffectiveConsent&)> change;
    bool complete;
  };
  const Case cases[] = {
      {"complete", [](auto&) {}, true},
      {"zero record hash", [](auto& c) { c.ConsentRecordHash = {}; }, false},
      {"zero grant hash", [](auto& c) { c.GrantHash = {}; }, false},
      {"grant version 0", [](auto& c) { c.GrantVersion = 0; }, false},
      {"no authorization time", [](auto& c) { c.AuthorizedAt = {}; }, false},
      {"other lifetime", [](auto& c) { c.Lifetime = "forever"; }, false},
      {"bounded without expiry", [](auto& c) { c.AuthorizationExpiry = {}; }, false},
      {"until revocation without expiry",
       [](auto& c) {
         c.Lifetime = "until_local_revocation";
         c.AuthorizationExpiry = {};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto consent = CompleteConsent();
    c.change(consent);
    auto a = Reach(S::kAwaitingLocalY);
    auto b = Reach(S::kAwaitingLocalY);
    auto restored =
        restoreAuthorizedAttachment(SampleAttachmentID(), SampleBoot(), SampleProposal(), consent);
    if (c.complete) {
      EXPECT_FALSE(a->authorize(consent));
      EXPECT_FALSE(b->confirmEnrollmentConsent(consent));
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ((*restored)->State(), S::kAuthorizedAwaitingChannel);
    } else {
      EXPECT_ERROR(a->authorize(consent), ErrAttachmentConsent);
      EXPECT_ERROR(b->confirmEnrollmentConsent(consent), ErrPendingEnrollmentConsent);
      EXPECT_RESULT_ERROR(restored, ErrDurableAuthorization);
    }
  }
  auto noTranscript = CompleteConsent();
  noTranscript.TranscriptHash = {};
  EXPECT_RESULT_ERROR(restoreAuthorizedAttachment(SampleAttachmentID(), SampleBoot(),
                                                  SampleProposal(), noTranscript),
                      ErrDurableAuthorization);
  auto badProposal = SampleProposal();
  badProposal.Profile.clear();
  EXPECT_RESULT_ERROR(restoreAuthorizedAttachment(SampleAttachmentID(), SampleBoot(), badProposal,
                                                  CompleteConsent()),
                      ErrAttachmentProposal);
}

TEST(AttachmentConsent, CopiesShareNothingWithTheHeldConsent) {
  auto a = Reach(S::kAuthorizedAwaitingChannel);
  auto copy = a->Consent();
  ASSERT_TRUE(copy);
  copy->Capabilities[0] = "changed";
  EXPECT_EQ(a->Consent()->Capabilities[0], "exec.run");
}

TEST(ChannelCandidate, ChecksInOrder) {
  const auto consent = CompleteConsent();
  auto a = Reach(S::kAuthorizedAwaitingChannel);
  EXPECT_FALSE(a->validateChannelCandidate(ChannelFor(*a, consent, 3)));
  EXPECT_ERROR(Reach(S::kAwaitingLocalY)->validateChannelCandidate(ChannelFor(*a, consent, 3)),
               ErrNotAuthorizedForChannel);
  EXPECT_ERROR(a->validateChannelCandidate(nullptr), ErrChannelSubstitution);

  auto otherBoot = std::make_shared<Channel>(
      ChannelID(Filled<16>(4)), a->ID, BootGeneration(Filled<16>(0x99)), Route::kDirectCompanion,
      ChannelBinding{consent.ConsentRecordHash, consent.GrantHash, a->Proposal.ControllerIdentity,
                     kTranscript});
  EXPECT_ERROR(a->validateChannelCandidate(otherBoot), ErrChannelSubstitution);
  auto otherAttachment =
      std::make_shared<Channel>(ChannelID(Filled<16>(4)), AttachmentID(Filled<32>(0x77)),
                                a->BootGeneration, Route::kDirectCompanion, otherBoot->Binding);
  EXPECT_ERROR(a->validateChannelCandidate(otherAttachment), ErrChannelSubstitution);
  EXPECT_ERROR(a->bindChannel(ChannelFor(*a, consent, 5, ChannelState::kDraining)),
               ErrChannelSubstitution);
  EXPECT_ERROR(a->bindChannel(ChannelFor(*a, consent, 5, ChannelState::kClosed)),
               ErrChannelSubstitution);
  // A candidate that is not yet bound passes the check but cannot be bound.
  auto handshaking = ChannelFor(*a, consent, 6, ChannelState::kHandshaking);
  EXPECT_FALSE(a->validateChannelCandidate(handshaking));
  EXPECT_ERROR(a->bindChannel(handshaking), ErrChannelSubstitution);

  for (int field = 0; field < 3; ++field) {
    ChannelBinding b{consent.ConsentRecordHash, consent.GrantHash, a->Proposal.ControllerIdentity,
                     kTranscript};
    Hash32& h = field == 0 ? b.ConsentRecordHash : field == 1 ? b.GrantHash : b.ControllerIdentity;
    h[31] ^= 0x01;
    auto c = std::make_shared<Channel>(ChannelID(Filled<16>(7)), a->ID, a->BootGeneration,
                                       Route::kViaMobile, b);
    EXPECT_ERROR(a->validateChannelCandidate(c), ErrChannelConsentBinding) << field;
  }
  // The transcript of the binding is not compared.
  ChannelBinding b{consent.ConsentRecordHash, consent.GrantHash, a->Proposal.ControllerIdentity,
                   Filled<32>(0xEE)};
  auto c = std::make_shared<Channel>(ChannelID(Filled<16>(8)), a->ID, a->BootGeneration,
                                     Route::kViaMobile, b);
  EXPECT_FALSE(a->validateChannelCandidate(c));
  EXPECT_EQ(a->State(), S::kAuthorizedAwaitingChannel);
}

TEST(ChannelCandidate, TheRegistryIsTheLastCheck) {
  const auto consent = CompleteConsent();
  auto a = Reach(S::kAuthorizedAwaitingChannel);
  auto channel = ChannelFor(*a, consent, 3);
  ASSERT_FALSE(a->bindChannel(channel));
  const ContextFields before = AttachmentContextTestPeer::Fields(*a);
  EXPECT_ERROR(a->bindChannel(channel), ErrDuplicateChannel);
  EXPECT_EQ(AttachmentContextTestPeer::Fields(*a), before);
}

TEST(AttachmentWindows, ReconnectWindowEndsExactlyAtItsEnd) {
  auto a = Reach(S::kDetached);  // detached at kDetachedAt with the default 120 s
  const base::WallTime end = ASSERT_VALUE(kDetachedAt.Add(120s));
  EXPECT_FALSE(a->detachedExpiryDue(ASSERT_VALUE(end.Add(-1ms))));
  EXPECT_FALSE(a->expireDetached(ASSERT_VALUE(end.Add(-1ms))));
  EXPECT_TRUE(a->detachedExpiryDue(end));
  // Bound again after the window but before the expiry: connected once more.
  ASSERT_FALSE(a->bindChannel(ChannelFor(*a, CompleteConsent(), 2)));
  EXPECT_EQ(a->State(), S::kConnected);
  EXPECT_EQ(AttachmentContextTestPeer::Fields(*a).DetachedUntil, base::WallTime());

  auto b = Reach(S::kDetached);
  EXPECT_TRUE(b->expireDetached(end));
  EXPECT_EQ(b->State(), S::kExpired);
}

TEST(AttachmentWindows, AWindowInFractionsOfAMillisecondEndsNoEarlier) {
  auto p = SampleProposal();
  p.ReconnectWindow = 1500us;
  auto a = New(p);
  const auto consent = CompleteConsent();
  ASSERT_FALSE(a->beginAuthentication());
  ASSERT_FALSE(a->authenticationComplete(kTranscript));
  ASSERT_FALSE(a->authorize(consent));
  ASSERT_FALSE(a->bindChannel(ChannelFor(*a, consent, 1)));
  ASSERT_FALSE(a->detach(kDetachedAt));
  EXPECT_FALSE(a->expireDetached(ASSERT_VALUE(kDetachedAt.Add(1ms))));
  EXPECT_TRUE(a->expireDetached(ASSERT_VALUE(kDetachedAt.Add(2ms))));
}

TEST(AttachmentWindows, ChannelClosedDetachesOnlyAfterTheLastChannel) {
  const auto consent = CompleteConsent();
  auto a = Reach(S::kConnected);  // channel 1
  ASSERT_FALSE(a->bindChannel(ChannelFor(*a, consent, 2)));
  a->channelClosed(kDetachedAt, ChannelID(Filled<16>(1)));
  EXPECT_EQ(a->State(), S::kConnected);
  a->channelClosed(kDetachedAt, ChannelID(Filled<16>(2)));
  EXPECT_EQ(a->State(), S::kDetached);
  EXPECT_EQ(AttachmentContextTestPeer::Fields(*a).DetachedUntil,
            ASSERT_VALUE(kDetachedAt.Add(120s)));
  const ContextFields detached = AttachmentContextTestPeer::Fields(*a);
  a->channelClosed(ASSERT_VALUE(kDetachedAt.Add(5s)), ChannelID(Filled<16>(2)));
  EXPECT_EQ(AttachmentContextTestPeer::Fields(*a), detached);
}

TEST(AttachmentWindows, MaintenanceExpiry) {
  const auto consent = CompleteConsent();  // bounded, expiry 1750000600000
  auto a = Reach(S::kAuthorizedAwaitingChannel);
  EXPECT_TRUE(a->maintenanceExpired(base::WallTime()));
  EXPECT_TRUE(a->maintenanceExpired(consent.AuthorizationExpiry));
  EXPECT_FALSE(a->maintenanceExpired(ASSERT_VALUE(consent.AuthorizationExpiry.Add(-1ms))));

  auto until = Reach(S::kAwaitingLocalY);
  auto revocable = consent;
  revocable.Lifetime = "until_local_revocation";
  ASSERT_FALSE(until->authorize(revocable));
  EXPECT_FALSE(until->maintenanceExpired(Ms(std::numeric_limits<std::int64_t>::max())));
  EXPECT_TRUE(until->maintenanceExpired(base::WallTime()));

  EXPECT_FALSE(Reach(S::kRevoked)->maintenanceExpired(base::WallTime()));
  EXPECT_FALSE(Reach(S::kProposed)->maintenanceExpired(base::WallTime()));
}

// The two projections' epochs lie about 115 days apart, so a reading tells
// which clock answered however long the test takes.
TEST(AttachmentMaintenance, TheFirstClockStays) {
  auto first = cspcontinuous::NewProjection([] { return Ms(1750000000000); });
  auto second = cspcontinuous::NewProjection([] { return Ms(1760000000000); });
  ASSERT_TRUE(first && second);
  auto a = New();
  EXPECT_FALSE(a->maintenanceTime().has_value());
  EXPECT_FALSE(a->maintenanceClock());
  EXPECT_EQ(a->installMaintenance(*first), *first);
  EXPECT_EQ(a->installMaintenance(*second), *first);
  const base::WallTime reading = a->maintenanceTime().value();
  EXPECT_FALSE(reading < Ms(1750000000000));
  EXPECT_TRUE(reading < Ms(1755000000000));
  EXPECT_TRUE(a->maintenanceClock()() < Ms(1755000000000));
}

TEST(AttachmentSnapshot, OnlyConnectedInItsOwnBoot) {
  auto a = Reach(S::kConnected);
  auto snapshot = a->connectedSnapshot(SampleBoot());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->ID, SampleAttachmentID());
  EXPECT_EQ(snapshot->Consent.Capabilities, std::vector<std::string>{"exec.run"});
  EXPECT_FALSE(a->connectedSnapshot(BootGeneration(Filled<16>(0x01))));
  EXPECT_FALSE(Reach(S::kDetached)->connectedSnapshot(SampleBoot()));
}

TEST(AttachmentRegistry, AddGetRemoveAndActiveCount) {
  AttachmentRegistry registry;
  EXPECT_ERROR(registry.Add(nullptr), ErrAttachmentRegistryInput);
  std::vector<std::shared_ptr<AttachmentContext>> filed;
  const S states[] = {S::kProposed, S::kDetached, S::kDenied, S::kConnected, S::kExpired};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    filed.push_back(
        Reach(states[i], AttachmentID(Filled<32>(static_cast<std::uint8_t>(0x10 + i)))));
    ASSERT_FALSE(registry.Add(filed.back()));
  }
  EXPECT_EQ(registry.ActiveCount(), 3u);  // proposed, detached, connected
  EXPECT_EQ(registry.Snapshot().size(), 5u);
  EXPECT_ERROR(registry.Add(filed[0]), ErrDuplicateAttachment);

  auto impostor = newAttachment(filed[1]->ID, SampleBoot(), SampleProposal());
  ASSERT_TRUE(impostor);
  EXPECT_ERROR(registry.Add(*impostor), ErrDuplicateAttachment);
  EXPECT_FALSE(registry.Remove(filed[1]->ID, *impostor));
  EXPECT_EQ(registry.Get(filed[1]->ID), filed[1]);
  EXPECT_FALSE(registry.Remove(AttachmentID(), filed[1]));
  EXPECT_FALSE(registry.Remove(filed[1]->ID, nullptr));
  EXPECT_TRUE(registry.Remove(filed[1]->ID, filed[1]));
  EXPECT_EQ(registry.Get(filed[1]->ID), nullptr);
  EXPECT_EQ(registry.ActiveCount(), 2u);
}

TEST(ChannelStates, TheTransitionTable) {
  using C = ChannelState;
  const std::map<C, std::vector<C>> allowed = {
      {C::kAbsent, {C::kConnecting, C::kClosed}},
      {C::kConnecting, {C::kHandshaking, C::kClosed}},
      {C::kHandshaking, {C::kBound, C::kClosed}},
      {C::kBound, {C::kDegraded, C::kDraining, C::kClosed}},
      {C::kDegraded, {C::kBound, C::kDraining, C::kClosed}},
      {C::kDraining, {C::kClosed}},
      {C::kClosed, {}}};
  // The shortest path to each state from "ABSENT".
  const std::map<C, std::vector<C>> path = {
      {C::kAbsent, {}},
      {C::kConnecting, {C::kConnecting}},
      {C::kHandshaking, {C::kConnecting, C::kHandshaking}},
      {C::kBound, {C::kConnecting, C::kHandshaking, C::kBound}},
      {C::kDegraded, {C::kConnecting, C::kHandshaking, C::kBound, C::kDegraded}},
      {C::kDraining, {C::kConnecting, C::kHandshaking, C::kBound, C::kDraining}},
      {C::kClosed, {C::kClosed}}};
  for (const auto& [from, steps] : path) {
    for (int t = 0; t < 7; ++t) {
      const C to = static_cast<C>(t);
      Channel c(ChannelID(Filled<16>(1)), SampleAttachmentID(), SampleBoot(),
                Route::kDirectCompanion, {});
      for (C s : steps) ASSERT_FALSE(c.transition(s));
      const auto& ok = allowed.at(from);
      const bool want = std::find(ok.begin(), ok.end(), to) != ok.end();
      const base::Error err = c.transition(to);
      if (want) {
        EXPECT_FALSE(err) << String(from) << " -> " << String(to);
        EXPECT_EQ(c.State(), to);
      } else {
        EXPECT_ERROR(err, ErrChannelStateTransition) << String(from) << " -> " << String(to);
        EXPECT_EQ(c.State(), from);
      }
    }
  }
}

TEST(ChannelRegistry, HoldsOnlyBoundChannels) {
  auto a = Reach(S::kAuthorizedAwaitingChannel);
  ChannelRegistry r;
  EXPECT_ERROR(r.Add(nullptr), ErrUnboundChannel);
  EXPECT_ERROR(r.Add(ChannelFor(*a, CompleteConsent(), 1, ChannelState::kHandshaking)),
               ErrUnboundChannel);
  auto bound = ChannelFor(*a, CompleteConsent(), 2);
  ASSERT_FALSE(r.Add(bound));
  EXPECT_ERROR(r.Add(bound), ErrDuplicateChannel);
  auto closed = ChannelFor(*a, CompleteConsent(), 3);
  ASSERT_FALSE(r.Add(closed));
  ASSERT_FALSE(closed->transition(ChannelState::kClosed));
  EXPECT_EQ(r.Count(), 2u);
  r.CloseAll();  // one already closed: no refusal surfaces
  EXPECT_EQ(r.Count(), 0u);
  EXPECT_EQ(bound->State(), ChannelState::kClosed);
  r.Remove(ChannelID(Filled<16>(2)));  // nothing held: nothing happens
}

}  // namespace
}  // namespace attachsupervisor
