// Cooperative admission's values: the candidate projection every consent
// prompt of the session hosts shows, the overview a host shows before a
// further controller is admitted, the single-use confirmation and the digest
// that binds what the person saw. The authority that hands confirmations out
// and consumes them is cooperative_admission_authority.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspsupervisor/consent_records.h"

namespace attachsupervisor {
struct AttachmentProposal;
}  // namespace attachsupervisor

namespace cspsessionhosts {

inline const base::FixedError ErrCooperativePromptNotCurrent{
    "cooperative admission prompt is not current"};
inline const base::FixedError ErrCooperativeTooManyPrompts{
    "too many cooperative admission prompts"};
inline const base::FixedError ErrCooperativeConfirmationRejected{
    "cooperative admission confirmation rejected"};
inline const base::FixedError ErrCooperativeAuthorityUnavailable{
    "cooperative admission authority unavailable"};
inline const base::FixedError ErrCooperativeNotConfirmed{
    "cooperative admission was not locally confirmed"};
inline const base::FixedError ErrCooperativeBinding{"cooperative admission binding rejected"};

inline constexpr std::string_view kCooperativeDigestDomain = "QS cooperative admission v1";
inline constexpr std::string_view kCooperativeWarningCode = "cooperative_same_user_not_isolated";
inline constexpr base::Duration kCooperativeConfirmationLife = std::chrono::seconds(120);
inline constexpr std::size_t kMaxPendingCooperative = 8;

using Hash32 = cspsupervisor::Hash32;

// What a consent prompt shows of one candidate. Built by
// cooperativeCandidateOverview; every list is the overview's own.
struct CooperativeCandidateOverview {
  Hash32 AttachmentID{};  // all zero for a candidate that is not yet an attachment
  std::array<std::uint8_t, 16> BootGeneration{};
  std::string ControllerName;
  std::uint64_t ControllerPublicID = 0;
  Hash32 ControllerIdentity{};
  Hash32 ControllerFingerprint{};  // left zero here; the Join and Login hosts set it
  std::string Realm;
  std::string Profile;
  Hash32 RequestedGrantHash{};
  Hash32 EffectiveGrantHash{};
  Hash32 ConsentRecordHash{};
  Hash32 ConsentTranscriptHash{};
  std::uint64_t GrantVersion = 0;
  std::string PrivilegeLevel;
  Hash32 EndpointIdentity{};
  Hash32 CompanionIdentity{};
  std::uint64_t CompanionPublicID = 0;
  std::string CompanionName;
  std::vector<std::string> Capabilities;
  std::string Workspace;
  std::vector<std::string> AllowedRoots;
  cspsupervisor::ResourceQuota Quota;
  base::Duration IdleWindow{};
  base::Duration ReconnectWindow{};
  base::Duration ResumptionWindow{};
  std::vector<std::string> SupervisorRights;
  std::vector<std::string> RevocationRights;
  std::vector<std::string> GlobalResourceRights;
  std::vector<cspsupervisor::CapabilityClassification> Classifications;
  std::string Lifetime;
  base::WallTime AuthorizationExpiry;
  base::WallTime AuthorizedAt;

  // Field by field; a std::vector has no absent state, so an empty list and
  // an absent one compare equal.
  friend bool operator==(const CooperativeCandidateOverview&,
                         const CooperativeCandidateOverview&) = default;
};

// The identifiers and the proposal's fields, and with a consent its fields
// (lists copied); without one the rest keep their zero values. The
// proposal's own AuthorizationExpiry is not used.
CooperativeCandidateOverview cooperativeCandidateOverview(
    const cspsupervisor::EffectiveConsent* consent, const attachsupervisor::BootGeneration& boot,
    const attachsupervisor::AttachmentID& id, const attachsupervisor::AttachmentProposal& proposal);

// A deep copy: every list copied, an empty list stays empty.
CooperativeCandidateOverview cloneCooperativeCandidateOverview(
    const CooperativeCandidateOverview& overview);

// What a host shows before a further controller is admitted.
struct CooperativeAdmissionOverview {
  bool Enabled = false;  // the settings' cooperative pilot
  int MaximumAttachments = 0;
  std::vector<attachsupervisor::AttachmentOverview> ActiveAttachments;
  // Enabled, at least one active attachment, fewer than MaximumAttachments.
  bool SecondControllerWarningRequired = false;
  std::string WarningCode;  // kCooperativeWarningCode when the warning is required
};

class cooperativeAdmissionAuthority;

// The single-use capability prepare hands out. Only the very object handed
// out confirms: a copy carries the same nonce but is refused.
class CooperativeAdmissionConfirmation {
 public:
  CooperativeAdmissionConfirmation(const cooperativeAdmissionAuthority* authority, Hash32 nonce)
      : authority_(authority), nonce_(nonce) {}
  const cooperativeAdmissionAuthority* authority() const { return authority_; }
  const Hash32& nonce() const { return nonce_; }

 private:
  const cooperativeAdmissionAuthority* authority_;
  Hash32 nonce_;
};

struct CooperativeAdmissionPrompt {
  CooperativeAdmissionOverview Overview;
  CooperativeCandidateOverview Candidate;
  std::shared_ptr<const CooperativeAdmissionConfirmation> Confirmation;
};

// SHA-256 over the deterministic CBOR envelope of the candidate, the active
// attachments (in the order given), the boot generation and the settings
// revision. ErrCooperativeBinding for an all-zero boot, revision 0, or an
// active list that is empty or longer than 2; the encoder's error.
base::Result<Hash32> cooperativeAdmissionDigest(
    std::uint64_t settingsRevision, const cspsupervisor::EffectiveConsent* consent,
    const std::vector<attachsupervisor::AttachmentOverview>& active,
    const attachsupervisor::BootGeneration& boot,
    const attachsupervisor::AttachmentProposal& proposal);

}  // namespace cspsessionhosts
