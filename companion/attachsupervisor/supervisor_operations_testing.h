// Test support for the supervisor's attachment operations (tests only): a
// cooperative admission authority double, a consent persistence that counts
// its commits, and the steps that take a controller from proposal to a bound
// channel through the public operations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {

// Answers `refusal` (no error when empty) and keeps what it was shown.
class FakeCooperativeAuthority final : public CooperativeAdmissionAuthority {
 public:
  base::Error AuthorizeAdditionalAttachment(
      const BootGeneration& boot, const AttachmentProposal&, const EffectiveConsent* consent,
      const std::vector<AttachmentOverview>& overviews) override {
    std::lock_guard lock(mu);
    ++calls;
    lastBoot = boot;
    lastConsentAddress = consent;
    lastConsent = consent ? std::optional<EffectiveConsent>(*consent) : std::nullopt;
    lastOverviews = overviews.size();
    return refusal;
  }
  std::mutex mu;
  base::Error refusal;
  int calls = 0;
  BootGeneration lastBoot;
  const EffectiveConsent* lastConsentAddress = nullptr;
  std::optional<EffectiveConsent> lastConsent;
  std::size_t lastOverviews = 0;
};

class CountingConsentPersistence final : public cspsupervisor::ConsentPersistence {
 public:
  base::Error CommitConsent(const cspsupervisor::ConsentRecord&, base::ByteView, const Hash32&,
                            const cspsupervisor::ConsentAudit&) override {
    ++consents;
    return base::Error();
  }
  base::Error CommitDenial(const cspsupervisor::ConsentAudit&) override {
    ++denials;
    return base::Error();
  }
  std::atomic<int> consents{0};
  std::atomic<int> denials{0};
};

namespace testing_util {

// Proposed and authenticated: "AWAITING_LOCAL_Y" holding kTranscript.
inline std::shared_ptr<AttachmentContext> ProposeAwaiting(CompanionSupervisor& s) {
  auto a = s.Propose(SampleProposal());
  EXPECT_TRUE(a) << testkit::ErrorOf(a);
  if (!a) return nullptr;
  EXPECT_FALSE(s.BeginAuthentication((*a)->ID));
  EXPECT_FALSE(s.AuthenticationComplete((*a)->ID, kTranscript));
  return *a;
}

struct Admitted {
  std::shared_ptr<AttachmentContext> Attachment;
  EffectiveConsent Consent;
};

// Proposed, authenticated and authorized with the full request and the
// maintenance time Now(): "AUTHORIZED_AWAITING_CHANNEL".
inline Admitted AdmitAuthorized(CompanionSupervisor& s) {
  Admitted out;
  out.Attachment = ProposeAwaiting(s);
  if (!out.Attachment) return out;
  const base::WallTime maintenance[] = {Now()};
  auto consent = s.Authorize(out.Attachment->ID, FullRequest(), maintenance);
  EXPECT_TRUE(consent) << testkit::ErrorOf(consent);
  if (consent) out.Consent = *consent;
  return out;
}

// A fresh channel `id` of the admitted attachment on `route`.
inline std::shared_ptr<Channel> NewChannel(const Admitted& a, std::uint8_t id,
                                           Route route = Route::kDirectCompanion) {
  ChannelBinding binding{a.Consent.ConsentRecordHash, a.Consent.GrantHash,
                         a.Attachment->Proposal.ControllerIdentity, a.Consent.TranscriptHash};
  return std::make_shared<Channel>(ChannelID(Filled<16>(id)), a.Attachment->ID,
                                   a.Attachment->BootGeneration, route, binding);
}

// The direct admission of the curl runtime: reserve (generation 1),
// HANDSHAKING, bind; the slot is Filled(id).
inline std::shared_ptr<Channel> Connect(CompanionSupervisor& s, const Admitted& a, std::uint8_t id,
                                        Route route = Route::kDirectCompanion) {
  auto c = NewChannel(a, id, route);
  const ChannelSlotID slot(Filled<32>(id));
  EXPECT_FALSE(s.ReserveChannel(a.Attachment->ID, c, slot, 1));
  EXPECT_FALSE(s.AdvanceChannel(a.Attachment->ID, c->ID, ChannelState::kHandshaking));
  EXPECT_FALSE(s.BindChannel(a.Attachment->ID, c->ID));
  return c;
}

}  // namespace testing_util
}  // namespace attachsupervisor
