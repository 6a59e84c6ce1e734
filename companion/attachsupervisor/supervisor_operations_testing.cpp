#include "companion/attachsupervisor/supervisor_operations_testing.h"

namespace attachsupervisor {

base::Error FakeCooperativeAuthority::AuthorizeAdditionalAttachment(
    const BootGeneration& boot, const AttachmentProposal&, const EffectiveConsent* consent,
    const std::vector<AttachmentOverview>& overviews) {
  std::lock_guard lock(mu);
  ++calls;
  lastBoot = boot;
  lastConsentAddress = consent;
  lastConsent = consent ? std::optional<EffectiveConsent>(*consent) : std::nullopt;
  lastOverviews = overviews.size();
  return refusal;
}

namespace testing_util {

// Proposed and authenticated: "AWAITING_LOCAL_Y" holding kTranscript.
std::shared_ptr<AttachmentContext> ProposeAwaiting(CompanionSupervisor& s) {
  auto a = s.Propose(SampleProposal());
  EXPECT_TRUE(a) << testkit::ErrorOf(a);
  if (!a) return nullptr;
  EXPECT_FALSE(s.BeginAuthentication((*a)->ID));
  EXPECT_FALSE(s.AuthenticationComplete((*a)->ID, kTranscript));
  return *a;
}

// Proposed, authenticated and authorized with the full request and the
// maintenance time Now(): "AUTHORIZED_AWAITING_CHANNEL".
Admitted AdmitAuthorized(CompanionSupervisor& s) {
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
std::shared_ptr<Channel> NewChannel(const Admitted& a, std::uint8_t id, Route route) {
  ChannelBinding binding{a.Consent.ConsentRecordHash, a.Consent.GrantHash,
                         a.Attachment->Proposal.ControllerIdentity, a.Consent.TranscriptHash};
  return std::make_shared<Channel>(ChannelID(Filled<16>(id)), a.Attachment->ID,
                                   a.Attachment->BootGeneration, route, binding);
}

// The direct admission of the curl runtime: reserve (generation 1),
// HANDSHAKING, bind; the slot is Filled(id).
std::shared_ptr<Channel> Connect(CompanionSupervisor& s, const Admitted& a, std::uint8_t id,
                                 Route route) {
  auto c = NewChannel(a, id, route);
  const ChannelSlotID slot(Filled<32>(id));
  EXPECT_FALSE(s.ReserveChannel(a.Attachment->ID, c, slot, 1));
  EXPECT_FALSE(s.AdvanceChannel(a.Attachment->ID, c->ID, ChannelState::kHandshaking));
  EXPECT_FALSE(s.BindChannel(a.Attachment->ID, c->ID));
  return c;
}

}  // namespace testing_util
}  // namespace attachsupervisor
