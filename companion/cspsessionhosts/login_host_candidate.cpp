#include "companion/cspsessionhosts/login_host_candidate.h"

#include <chrono>

#include "base/ct.h"
#include "companion/cspwire/join.h"

namespace cspsessionhosts {

namespace {

base::WallTime localTime(std::uint64_t ms) {
  if (ms == 0 || ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return base::WallTime();
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

base::Duration window(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMax ? kMax : ms));
}

}  // namespace

base::Result<std::tuple<attachsupervisor::AttachmentProposal, cspsupervisor::EffectiveConsent>>
supervisorAdmissionCandidate(const csploginflow::AdmissionCandidate& c) {
  const auto& a = c.Authorization;
  if (base::crypto::IsAllZero(c.AttachmentID) || base::crypto::IsAllZero(c.ControllerIdentity) ||
      base::crypto::IsAllZero(c.ConsentRecordHash) ||
      base::crypto::IsAllZero(c.EffectiveGrantHash) || c.Profile != kLoginProfile ||
      a.Profile.empty() || base::crypto::IsAllZero(a.ConsentTranscriptHash))
    return base::Fail(ErrLoginCandidateRejected);
  auto fingerprint = cspwire::JoinFingerprint(c.ControllerIdentity);
  if (!fingerprint) return base::Fail(ErrLoginControllerFingerprint);

  attachsupervisor::AttachmentProposal p;
  p.ControllerName = c.ControllerName;
  p.ControllerPublicID = c.ControllerPublicID;
  p.ControllerIdentity = *fingerprint;
  p.Realm = cspidentity::Realm(c.Realm);
  p.Profile = a.Profile;
  p.RequestedGrantHash = c.RequestedGrantHash;
  p.ReconnectWindow = window(a.ReconnectWindowMS);
  p.AuthorizationExpiry = localTime(a.AuthorizationExpiryMS);

  cspsupervisor::EffectiveConsent e;
  e.ConsentRecordHash = c.ConsentRecordHash;
  e.GrantHash = c.EffectiveGrantHash;
  e.GrantVersion = a.GrantVersion;
  e.TranscriptHash = a.ConsentTranscriptHash;
  e.AuthorizedAt = localTime(a.AuthorizedAtMS);
  e.EndpointIdentity = a.EndpointIdentity;
  e.CompanionIdentity = a.CompanionIdentity;
  e.CompanionPublicID = a.CompanionPublicID;
  e.CompanionName = a.CompanionName;
  e.Capabilities = std::vector<std::string>(a.EffectiveCapabilities);
  e.Workspace = a.Workspace;
  e.AllowedRoots = std::vector<std::string>(a.AllowedRoots);
  e.Quota = {a.Quota.MaximumProcesses, a.Quota.MaximumQueuedCalls, a.Quota.MaximumOutputBytes,
             a.Quota.MaximumArtifactBytes};
  e.PrivilegeLevel = a.PrivilegeLevel;
  e.IdleWindow = window(a.IdleWindowMS);
  e.ResumptionWindow = window(a.ResumptionWindowMS);
  e.SupervisorRights = std::vector<std::string>(a.SupervisorRights);
  e.RevocationRights = std::vector<std::string>(a.RevocationRights);
  e.GlobalResourceRights = std::vector<std::string>(a.GlobalResourceRights);
  for (const auto& cls : a.Classifications)
    e.Classifications.push_back({cls.Capability, cls.Class});
  e.Lifetime = a.Lifetime;
  e.AuthorizationExpiry = p.AuthorizationExpiry;
  return std::tuple{std::move(p), std::move(e)};
}

base::Result<LoginCandidateProjection> authenticatedLoginCandidateOverview(
    const attachsupervisor::BootGeneration& boot,
    const csploginflow::AdmissionCandidate& candidate) {
  auto projected = supervisorAdmissionCandidate(candidate);
  if (!projected || boot.IsZero()) return base::Fail(ErrLoginConsentProjection);
  auto& [proposal, consent] = *projected;
  LoginCandidateProjection out;
  out.Overview = cooperativeCandidateOverview(
      &consent, boot, attachsupervisor::AttachmentID(candidate.AttachmentID), proposal);
  out.Overview.Profile = candidate.Profile;
  out.Overview.ControllerFingerprint = proposal.ControllerIdentity;
  out.Proposal = std::move(proposal);
  out.Consent = std::move(consent);
  return out;
}

bool overviewContainsAttachment(const CooperativeAdmissionOverview& overview,
                                const attachsupervisor::AttachmentID& id) {
  for (const auto& a : overview.ActiveAttachments)
    if (a.ID == id) return true;
  return false;
}

}  // namespace cspsessionhosts
