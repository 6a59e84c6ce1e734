// What the Login host projects from the login runtime's admission candidate
// before it decides whether to ask the local person: the attachment proposal
// and effective consent the supervisor would hold, and the candidate overview
// a prompt shows. A candidate that cannot be projected is never shown.
#pragma once

#include <tuple>

#include "base/error.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/join_approvals.h"  // kLoginProfile
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

inline const base::FixedError ErrLoginCandidateRejected{
    "Login cooperative admission candidate rejected"};
inline const base::FixedError ErrLoginControllerFingerprint{
    "Login controller fingerprint rejected"};
inline const base::FixedError ErrLoginConsentProjection{"Login consent projection rejected"};

// The proposal (controller fingerprint as ControllerIdentity, the
// authorization's profile and windows) and the effective consent (the
// candidate's consent record and grant hashes, the authorization's values,
// lists copied). ErrLoginCandidateRejected unless the attachment ID,
// controller identity, consent record and effective grant hashes are not all
// zero, the profile is "link_login_v1", the authorization's profile is not
// empty and its consent transcript hash is not all zero;
// ErrLoginControllerFingerprint when the fingerprint cannot be made.
base::Result<std::tuple<attachsupervisor::AttachmentProposal, cspsupervisor::EffectiveConsent>>
supervisorAdmissionCandidate(const csploginflow::AdmissionCandidate& candidate);

struct LoginCandidateProjection {
  attachsupervisor::AttachmentProposal Proposal;
  cspsupervisor::EffectiveConsent Consent;
  CooperativeCandidateOverview Overview;
};

// supervisorAdmissionCandidate, then the overview for `boot` and the
// candidate's attachment, Profile = the candidate's and ControllerFingerprint
// = the proposal's controller identity. ErrLoginConsentProjection when the
// candidate is refused or `boot` is all zero.
base::Result<LoginCandidateProjection> authenticatedLoginCandidateOverview(
    const attachsupervisor::BootGeneration& boot,
    const csploginflow::AdmissionCandidate& candidate);

// True when one of the overview's active attachments has `id`.
bool overviewContainsAttachment(const CooperativeAdmissionOverview& overview,
                                const attachsupervisor::AttachmentID& id);

}  // namespace cspsessionhosts
