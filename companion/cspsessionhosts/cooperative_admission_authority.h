// Cooperative admission: the authority that lets a second or third controller
// attach only after the local person confirmed a warning naming the
// controllers already attached, and the candidate projection every consent
// prompt of the session hosts shows.
//
// The protocol is three single-use steps:
//
//   prepare    binds into one digest what the person is about to see (the
//              candidate's proposal and consent, the active attachments in
//              the order given, the boot generation, the settings revision)
//              and hands out a confirmation that stays pending for 120 s
//   confirm    after the person accepted, marks that very confirmation
//              confirmed; a second confirm withdraws it
//   authorize  the supervisor (holding its lock) computes the digest again
//              from its own state; one confirmed, unexpired entry with an
//              equal digest is consumed and the attachment admitted
//
// Anything the person saw that changes in between (another controller
// arriving or leaving, an active controller's state or rights, the consent,
// the boot, the settings revision) makes authorize refuse.
//
// The 120 s are counted on the continuous clock from prepare: a wall clock
// set back cannot keep a confirmation alive longer.
//
// Locks: `mu_` guards the pending table only. The digest and the nonce are
// made before it is taken, and nothing outside the authority runs while it
// is held, so the supervisor lock comes before it.
//
//   cooperativeAdmissionAuthority authority(settings.Revision);
//   auto confirmation = authority.prepare(&consent, overviews, boot, proposal);
//   ... the person accepts ...
//   authority.confirm(*confirmation);
//   supervisor->ProposeWithAdmissionConsent(proposal, consent);  // authorizes
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspsessionhosts/cooperative_admission.h"

namespace cspsessionhosts {

class cooperativeAdmissionAuthority final : public attachsupervisor::CooperativeAdmissionAuthority {
 public:
  // `clock` and `random` outlive the authority.
  explicit cooperativeAdmissionAuthority(
      std::uint64_t settingsRevision, base::ContinuousClock& clock = base::SystemContinuousClock(),
      base::Random& random = base::SystemRandom())
      : settingsRevision_(settingsRevision), clock_(clock), random_(random) {}

  cooperativeAdmissionAuthority(const cooperativeAdmissionAuthority&) = delete;
  cooperativeAdmissionAuthority& operator=(const cooperativeAdmissionAuthority&) = delete;

  // A pending confirmation for 120 s. Errors: ErrCooperativePromptNotCurrent
  // (active list not 1 or 2 long); the digest's; ErrCooperativeTooManyPrompts
  // (8 unexpired pending). A failure leaves no entry behind.
  base::Result<std::shared_ptr<const CooperativeAdmissionConfirmation>> prepare(
      const cspsupervisor::EffectiveConsent* consent,
      const std::vector<attachsupervisor::AttachmentOverview>& active,
      const attachsupervisor::BootGeneration& boot,
      const attachsupervisor::AttachmentProposal& proposal);

  // Marks that very confirmation confirmed. ErrCooperativeConfirmationRejected
  // for an absent one, another authority's, an all-zero nonce, no entry, a
  // copy; a second confirm or one at or after expiry also deletes the entry.
  base::Error confirm(const std::shared_ptr<const CooperativeAdmissionConfirmation>& confirmation);

  // Consumes one unexpired confirmed entry with the same digest (expired
  // ones are swept). Errors: the digest's; ErrCooperativeNotConfirmed.
  base::Error AuthorizeAdditionalAttachment(
      const attachsupervisor::BootGeneration& boot,
      const attachsupervisor::AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent* consent,
      const std::vector<attachsupervisor::AttachmentOverview>& overviews) override;

  // Drops every pending entry.
  void close();

  std::uint64_t settingsRevision() const { return settingsRevision_; }

 private:
  struct pendingCooperativeConfirmation {
    std::shared_ptr<const CooperativeAdmissionConfirmation> capability;
    Hash32 digest{};
    base::ContinuousTime expiresAt;
    bool confirmed = false;
  };

  void sweepLocked(base::ContinuousTime now);

  const std::uint64_t settingsRevision_;
  base::ContinuousClock& clock_;
  base::Random& random_;

  std::mutex mu_;
  std::map<Hash32, pendingCooperativeConfirmation> pending_;  // under mu_
};

}  // namespace cspsessionhosts
