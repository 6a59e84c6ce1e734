#include "companion/cspsessionhosts/cooperative_admission.h"

#include <chrono>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/null_when_empty.h"

namespace cspsessionhosts {
namespace {

using cspsupervisor::ClassificationList;
using cspsupervisor::TextList;

// Every key is written; a byte string without its source (no consent) is
// null, as is every empty list.
struct cooperativeDigestCandidate {
  std::string Name;
  std::uint64_t PublicID = 0;
  base::NullableBytes Identity;
  std::string Realm;
  std::string Profile;
  base::NullableBytes RequestedGrant;
  std::uint64_t ReconnectWindowMS = 0;
  std::uint64_t ProposalExpiryMS = 0;
  base::NullableBytes ConsentRecord;
  base::NullableBytes EffectiveGrant;
  std::uint64_t GrantVersion = 0;
  base::NullableBytes Transcript;
  std::uint64_t AuthorizedAtMS = 0;
  std::string Privilege;
  TextList Capabilities;
  TextList SupervisorRights;
  TextList RevocationRights;
  TextList GlobalRights;
  std::string Lifetime;
  std::uint64_t AuthorizationExpiryMS = 0;
  base::NullableBytes EndpointIdentity;
  base::NullableBytes CompanionIdentity;
  std::uint64_t CompanionPublicID = 0;
  std::string CompanionName;
  std::string Workspace;
  TextList AllowedRoots;
  cspsupervisor::ResourceQuota Quota;
  std::uint64_t IdleWindowMS = 0;
  std::uint64_t ResumptionWindowMS = 0;
  ClassificationList Classifications;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = cooperativeDigestCandidate;
    return cspwire::CborRecord(
        Field<&R::Name>(1), Field<&R::PublicID>(2), Field<&R::Identity>(3), Field<&R::Realm>(4),
        Field<&R::Profile>(5), Field<&R::RequestedGrant>(6), Field<&R::ReconnectWindowMS>(7),
        Field<&R::ProposalExpiryMS>(8), Field<&R::ConsentRecord>(9), Field<&R::EffectiveGrant>(10),
        Field<&R::GrantVersion>(11), Field<&R::Transcript>(12), Field<&R::AuthorizedAtMS>(13),
        Field<&R::Privilege>(14), Field<&R::Capabilities>(15), Field<&R::SupervisorRights>(16),
        Field<&R::RevocationRights>(17), Field<&R::GlobalRights>(18), Field<&R::Lifetime>(19),
        Field<&R::AuthorizationExpiryMS>(20), Field<&R::EndpointIdentity>(21),
        Field<&R::CompanionIdentity>(22), Field<&R::CompanionPublicID>(23),
        Field<&R::CompanionName>(24), Field<&R::Workspace>(25), Field<&R::AllowedRoots>(26),
        Field<&R::Quota>(27), Field<&R::IdleWindowMS>(28), Field<&R::ResumptionWindowMS>(29),
        Field<&R::Classifications>(30));
  }
};

struct cooperativeDigestActive {
  base::NullableBytes ID;
  std::string State;
  std::string Name;
  std::uint64_t PublicID = 0;
  std::string Profile;
  std::string Privilege;
  TextList Capabilities;
  TextList SupervisorRights;
  TextList RevocationRights;
  TextList GlobalRights;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = cooperativeDigestActive;
    return cspwire::CborRecord(Field<&R::ID>(1), Field<&R::State>(2), Field<&R::Name>(3),
                               Field<&R::PublicID>(4), Field<&R::Profile>(5),
                               Field<&R::Privilege>(6), Field<&R::Capabilities>(7),
                               Field<&R::SupervisorRights>(8), Field<&R::RevocationRights>(9),
                               Field<&R::GlobalRights>(10));
  }
};

struct cooperativeDigestEnvelope {
  std::string Domain;
  base::NullableBytes Boot;
  std::uint64_t SettingsRevision = 0;
  cooperativeDigestCandidate Candidate;
  std::vector<cooperativeDigestActive> Active;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = cooperativeDigestEnvelope;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Boot>(2),
                               Field<&R::SettingsRevision>(3), Field<&R::Candidate>(4),
                               Field<&R::Active>(5));
  }
};

// Whole milliseconds, any remainder dropped; a negative duration (never
// valid in a proposal or consent) counts as 0.
std::uint64_t WholeMillis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Unix milliseconds, 0 when unset (or before 1970, which no expiry is).
std::uint64_t UnixMillisOrZero(base::WallTime t) {
  const auto ms = t.UnixMillis();
  return !ms || *ms < 0 ? 0 : static_cast<std::uint64_t>(*ms);
}

template <std::size_t N>
base::NullableBytes Bytes(const std::array<std::uint8_t, N>& a) {
  return base::NullableBytes(base::ByteView(a));
}

cooperativeDigestCandidate DigestCandidate(const cspsupervisor::EffectiveConsent* consent,
                                           const attachsupervisor::AttachmentProposal& proposal) {
  cooperativeDigestCandidate c;
  c.Name = proposal.ControllerName;
  c.PublicID = proposal.ControllerPublicID.value();
  c.Identity = Bytes(proposal.ControllerIdentity);
  c.Realm = proposal.Realm.text();
  c.Profile = proposal.Profile;
  c.RequestedGrant = Bytes(proposal.RequestedGrantHash);
  c.ReconnectWindowMS = WholeMillis(proposal.ReconnectWindow);
  c.ProposalExpiryMS = UnixMillisOrZero(proposal.AuthorizationExpiry);
  if (consent == nullptr) return c;
  const auto& k = *consent;
  c.ConsentRecord = Bytes(k.ConsentRecordHash);
  c.EffectiveGrant = Bytes(k.GrantHash);
  c.GrantVersion = k.GrantVersion;
  c.Transcript = Bytes(k.TranscriptHash);
  c.AuthorizedAtMS = UnixMillisOrZero(k.AuthorizedAt);
  c.Privilege = k.PrivilegeLevel;
  c.Capabilities = k.Capabilities;
  c.SupervisorRights = k.SupervisorRights;
  c.RevocationRights = k.RevocationRights;
  c.GlobalRights = k.GlobalResourceRights;
  c.Lifetime = k.Lifetime;
  c.AuthorizationExpiryMS = UnixMillisOrZero(k.AuthorizationExpiry);
  c.EndpointIdentity = Bytes(k.EndpointIdentity);
  c.CompanionIdentity = Bytes(k.CompanionIdentity);
  c.CompanionPublicID = k.CompanionPublicID.value();
  c.CompanionName = k.CompanionName;
  c.Workspace = k.Workspace;
  c.AllowedRoots = k.AllowedRoots;
  c.Quota = k.Quota;
  c.IdleWindowMS = WholeMillis(k.IdleWindow);
  c.ResumptionWindowMS = WholeMillis(k.ResumptionWindow);
  c.Classifications = k.Classifications;
  return c;
}

cooperativeDigestActive DigestActive(const attachsupervisor::AttachmentOverview& o) {
  cooperativeDigestActive a;
  a.ID = base::NullableBytes(o.ID.view());
  a.State = std::string(attachsupervisor::String(o.State));
  a.Name = o.ControllerName;
  a.PublicID = o.ControllerPublicID.value();
  a.Profile = o.Profile;
  a.Privilege = o.PrivilegeLevel;
  a.Capabilities = o.Capabilities;
  a.SupervisorRights = o.SupervisorRights;
  a.RevocationRights = o.RevocationRights;
  a.GlobalRights = o.GlobalResourceRights;
  return a;
}

}  // namespace

CooperativeCandidateOverview cooperativeCandidateOverview(
    const cspsupervisor::EffectiveConsent* consent, const attachsupervisor::BootGeneration& boot,
    const attachsupervisor::AttachmentID& id,
    const attachsupervisor::AttachmentProposal& proposal) {
  CooperativeCandidateOverview o;
  o.AttachmentID = id.bytes();
  o.BootGeneration = boot.bytes();
  o.ControllerName = proposal.ControllerName;
  o.ControllerPublicID = proposal.ControllerPublicID.value();
  o.ControllerIdentity = proposal.ControllerIdentity;
  o.Realm = proposal.Realm.text();
  o.Profile = proposal.Profile;
  o.RequestedGrantHash = proposal.RequestedGrantHash;
  o.ReconnectWindow = proposal.ReconnectWindow;
  if (consent == nullptr) return o;
  const auto& k = *consent;
  o.EffectiveGrantHash = k.GrantHash;
  o.ConsentRecordHash = k.ConsentRecordHash;
  o.ConsentTranscriptHash = k.TranscriptHash;
  o.GrantVersion = k.GrantVersion;
  o.PrivilegeLevel = k.PrivilegeLevel;
  o.EndpointIdentity = k.EndpointIdentity;
  o.CompanionIdentity = k.CompanionIdentity;
  o.CompanionPublicID = k.CompanionPublicID.value();
  o.CompanionName = k.CompanionName;
  o.Capabilities = k.Capabilities;
  o.Workspace = k.Workspace;
  o.AllowedRoots = k.AllowedRoots;
  o.Quota = k.Quota;
  o.IdleWindow = k.IdleWindow;
  o.ResumptionWindow = k.ResumptionWindow;
  o.SupervisorRights = k.SupervisorRights;
  o.RevocationRights = k.RevocationRights;
  o.GlobalResourceRights = k.GlobalResourceRights;
  o.Classifications = k.Classifications;
  o.Lifetime = k.Lifetime;
  o.AuthorizationExpiry = k.AuthorizationExpiry;
  o.AuthorizedAt = k.AuthorizedAt;
  return o;
}

CooperativeCandidateOverview cloneCooperativeCandidateOverview(
    const CooperativeCandidateOverview& overview) {
  // Every member is a value (std::vector copies element by element).
  return overview;
}

base::Result<Hash32> cooperativeAdmissionDigest(
    std::uint64_t settingsRevision, const cspsupervisor::EffectiveConsent* consent,
    const std::vector<attachsupervisor::AttachmentOverview>& active,
    const attachsupervisor::BootGeneration& boot,
    const attachsupervisor::AttachmentProposal& proposal) {
  if (boot.IsZero() || settingsRevision == 0 || active.empty() || active.size() > 2)
    return base::Fail(ErrCooperativeBinding);
  cooperativeDigestEnvelope e;
  e.Domain = std::string(kCooperativeDigestDomain);
  e.Boot = base::NullableBytes(boot.view());
  e.SettingsRevision = settingsRevision;
  e.Candidate = DigestCandidate(consent, proposal);
  for (const auto& o : active) e.Active.push_back(DigestActive(o));
  auto encoded = cspwire::Marshal(e);
  if (!encoded) return base::Fail(encoded.error());
  return base::crypto::Sha256(*encoded);
}

base::Result<std::shared_ptr<const CooperativeAdmissionConfirmation>>
cooperativeAdmissionAuthority::prepare(
    const cspsupervisor::EffectiveConsent* consent,
    const std::vector<attachsupervisor::AttachmentOverview>& active,
    const attachsupervisor::BootGeneration& boot,
    const attachsupervisor::AttachmentProposal& proposal) {
  if (active.empty() || active.size() > 2) return base::Fail(ErrCooperativePromptNotCurrent);
  auto digest = cooperativeAdmissionDigest(settingsRevision_, consent, active, boot, proposal);
  if (!digest) return base::Fail(digest.error());
  Hash32 nonce{};
  random_.Fill(nonce);
  auto confirmation = std::make_shared<const CooperativeAdmissionConfirmation>(this, nonce);
  const base::ContinuousTime now = clock_.Now();
  std::lock_guard lock(mu_);
  sweepLocked(now);
  if (pending_.size() >= kMaxPendingCooperative) return base::Fail(ErrCooperativeTooManyPrompts);
  pending_[nonce] = {confirmation, *digest, now + kCooperativeConfirmationLife, false};
  return confirmation;
}

base::Error cooperativeAdmissionAuthority::confirm(
    const std::shared_ptr<const CooperativeAdmissionConfirmation>& confirmation) {
  if (!confirmation || confirmation->authority() != this ||
      base::crypto::IsAllZero(confirmation->nonce()))
    return ErrCooperativeConfirmationRejected;
  const base::ContinuousTime now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = pending_.find(confirmation->nonce());
  if (it == pending_.end() || it->second.capability != confirmation)
    return ErrCooperativeConfirmationRejected;
  if (it->second.confirmed || !(it->second.expiresAt > now)) {
    pending_.erase(it);
    return ErrCooperativeConfirmationRejected;
  }
  it->second.confirmed = true;
  return base::Error();
}

base::Error cooperativeAdmissionAuthority::AuthorizeAdditionalAttachment(
    const attachsupervisor::BootGeneration& boot,
    const attachsupervisor::AttachmentProposal& proposal,
    const cspsupervisor::EffectiveConsent* consent,
    const std::vector<attachsupervisor::AttachmentOverview>& overviews) {
  auto digest = cooperativeAdmissionDigest(settingsRevision_, consent, overviews, boot, proposal);
  if (!digest) return digest.error();
  const base::ContinuousTime now = clock_.Now();
  std::lock_guard lock(mu_);
  sweepLocked(now);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.confirmed && base::crypto::ConstantTimeEqual(it->second.digest, *digest)) {
      pending_.erase(it);
      return base::Error();
    }
  }
  return ErrCooperativeNotConfirmed;
}

void cooperativeAdmissionAuthority::close() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

void cooperativeAdmissionAuthority::sweepLocked(base::ContinuousTime now) {
  std::erase_if(pending_, [now](const auto& entry) { return !(entry.second.expiresAt > now); });
}

}  // namespace cspsessionhosts
