#include "companion/cspsessionhosts/maintenance_matchers.h"

#include <algorithm>
#include <array>

#include "companion/cspidentity/public_id.h"

namespace cspsessionhosts {
namespace {

using attachsupervisor::AttachmentState;

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

bool validPublicID(std::uint64_t id) {
  return id >= cspidentity::kMinPublicID && id <= cspidentity::kMaxPublicID;
}

bool sameList(const std::vector<std::string>& got, std::initializer_list<std::string_view> want) {
  return std::equal(got.begin(), got.end(), want.begin(), want.end());
}

bool maintenanceCapabilities(const std::vector<std::string>& got) {
  return std::equal(got.begin(), got.end(), std::begin(kMaintenanceCapabilities),
                    std::end(kMaintenanceCapabilities));
}

bool maintenanceClassifications(const std::vector<cspsupervisor::CapabilityClassification>& got) {
  return std::equal(
      got.begin(), got.end(), std::begin(kMaintenanceClassifications),
      std::end(kMaintenanceClassifications),
      [](const cspsupervisor::CapabilityClassification& g, const MaintenanceClassification& w) {
        return g.Capability == w.Capability && g.Class == w.Class;
      });
}

// The states of an attachment that still takes part in cooperative work.
bool liveCooperativeState(AttachmentState s) {
  switch (s) {
    case AttachmentState::kDetached:
    case AttachmentState::kProposed:
    case AttachmentState::kConnected:
    case AttachmentState::kAuthenticating:
    case AttachmentState::kAwaitingLocalY:
    case AttachmentState::kAuthorizedAwaitingChannel:
    case AttachmentState::kAuthorizedAwaitingAgentAck:
    case AttachmentState::kConsentConfirmedPendingEnrolment:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool maintenanceProductCandidateMatches(cspcompanionrecords::MaintenanceInstant authorizedAt,
                                        cspcompanionrecords::MaintenanceInstant expiresAt,
                                        std::string_view profile,
                                        const CooperativeCandidateOverview& c) {
  const auto digest = maintenanceGrantDigest();
  if (!digest) return false;
  if (allZero(c.BootGeneration) || c.ControllerName.empty() || c.ControllerPublicID == 0 ||
      allZero(c.ControllerIdentity) || c.ControllerFingerprint != c.ControllerIdentity)
    return false;
  if (c.Realm.empty() || c.Profile != profile || c.RequestedGrantHash != *digest ||
      c.EffectiveGrantHash != *digest || allZero(c.ConsentTranscriptHash))
    return false;
  if (allZero(c.EndpointIdentity) || allZero(c.CompanionIdentity) || c.CompanionPublicID == 0 ||
      c.CompanionName.empty())
    return false;
  if (c.GrantVersion != kMaintenanceGrantVersion || c.PrivilegeLevel != "user" ||
      c.Workspace != kMaintenanceWorkspace || !maintenanceCapabilities(c.Capabilities) ||
      !sameList(c.AllowedRoots, {kMaintenanceWorkspace}))
    return false;
  if (c.Lifetime != "bounded" || !(c.Quota == kMaintenanceQuota) ||
      c.IdleWindow != kMaintenanceIdleWindow || c.ReconnectWindow != kMaintenanceReconnectWindow ||
      c.ResumptionWindow != base::Duration{0} || !c.SupervisorRights.empty() ||
      !c.RevocationRights.empty() || !c.GlobalResourceRights.empty() ||
      !maintenanceClassifications(c.Classifications))
    return false;
  const auto at = maintenanceWallTime(authorizedAt);
  const auto until = maintenanceWallTime(expiresAt);
  if (c.AuthorizationExpiry == until && c.AuthorizedAt == at) return true;
  // A Login carries the window its attachment was granted at Join, which an
  // earlier run may have set. It is admitted only while that window still
  // holds at this run's start and ends no later than this run's window, so a
  // Login never gains time the current window does not allow.
  if (profile != kMaintenanceLoginProfile || c.AuthorizedAt.IsZero() ||
      c.AuthorizationExpiry.IsZero() || at.IsZero() || until.IsZero())
    return false;
  return c.AuthorizedAt <= at && c.AuthorizationExpiry > at && c.AuthorizationExpiry <= until;
}

bool MaintenanceProductJoinCandidateMatches(cspcompanionrecords::MaintenanceInstant authorizedAt,
                                            cspcompanionrecords::MaintenanceInstant expiresAt,
                                            const CooperativeCandidateOverview& candidate) {
  if (!allZero(candidate.AttachmentID) || !allZero(candidate.ConsentRecordHash)) return false;
  return maintenanceProductCandidateMatches(authorizedAt, expiresAt, kMaintenanceJoinProfile,
                                            candidate);
}

bool MaintenanceProductLoginCandidateMatches(cspcompanionrecords::MaintenanceInstant authorizedAt,
                                             cspcompanionrecords::MaintenanceInstant expiresAt,
                                             const CooperativeCandidateOverview& candidate) {
  if (allZero(candidate.AttachmentID) || allZero(candidate.ConsentRecordHash)) return false;
  return maintenanceProductCandidateMatches(authorizedAt, expiresAt, kMaintenanceLoginProfile,
                                            candidate);
}

bool MaintenanceProductReconciliationOfferMatches(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt, const cspjoinflow::OfferSummary& offer) {
  const auto digest = maintenanceGrantDigest();
  if (!digest || offer.Mode != kReconcilePreparedMode) return false;
  if (allZero(offer.OfferID) || !validPublicID(offer.AgentPublicID.value()) ||
      offer.AgentDisplayName.empty() || allZero(offer.AgentFingerprint))
    return false;
  if (!validPublicID(offer.CompanionPublicID.value()) || offer.CompanionDisplayName.empty() ||
      allZero(offer.CompanionFingerprint))
    return false;
  if (offer.RequestedGrantDigest != *digest || offer.EffectiveGrantDigest != *digest) return false;
  const auto at = maintenanceWallTime(authorizedAt);
  const auto until = maintenanceWallTime(expiresAt);
  if (at.IsZero() || until.IsZero()) return false;
  const auto start = cspjoinflow::Time::FromWallTime(at);
  const auto end = cspjoinflow::Time::FromWallTime(until);
  // Orderings with a zero time are false, so an offer without expiry fails.
  return offer.ExpiresAt > start && offer.ExpiresAt <= end;
}

bool MaintenanceProductCooperativePromptMatches(const CooperativeAdmissionPrompt* prompt,
                                                const CooperativeCandidateOverview& expected) {
  if (prompt == nullptr || !prompt->Confirmation) return false;
  const auto& o = prompt->Overview;
  if (!o.Enabled || (o.MaximumAttachments != 2 && o.MaximumAttachments != 3) ||
      !o.SecondControllerWarningRequired || o.WarningCode != kCooperativeWarningCode)
    return false;
  const auto active = o.ActiveAttachments.size();
  if (active < 1 || active >= static_cast<std::size_t>(o.MaximumAttachments)) return false;
  if (!(prompt->Candidate == expected)) return false;
  return std::all_of(o.ActiveAttachments.begin(), o.ActiveAttachments.end(), [](const auto& a) {
    return !a.ID.IsZero() && !a.ControllerName.empty() &&
           validPublicID(a.ControllerPublicID.value()) && !a.Profile.empty() &&
           liveCooperativeState(a.State);
  });
}

}  // namespace cspsessionhosts
