#include "companion/attachsupervisor/consent_authority.h"

#include <optional>

#include "base/ct.h"
#include "companion/cspwire/cbor.h"

namespace attachsupervisor {
namespace {

using base::crypto::ConstantTimeEqual;
using base::crypto::IsAllZero;
using cspsupervisor::EffectiveConsent;

constexpr std::size_t kMaxCompanionName = 80;

// Unix milliseconds of a time that is set and not before 1970.
std::optional<std::uint64_t> UnixMillisSince1970(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

bool GrantFieldsValid(const AttachmentProposal& proposal, const ConsentRequest& r) {
  const bool timesValid =
      UnixMillisSince1970(r.AuthorizedAt).has_value() &&
      (r.AuthorizationExpiry.IsZero() || UnixMillisSince1970(r.AuthorizationExpiry).has_value());
  return !IsAllZero(r.EndpointIdentity) && !IsAllZero(r.CompanionIdentity) && r.GrantVersion != 0 &&
         !r.CompanionPublicID.Validate() && !r.Realm.Validate() && r.Realm == proposal.Realm &&
         !r.CompanionName.empty() && r.CompanionName.size() <= kMaxCompanionName &&
         !r.Workspace.empty() && !r.PrivilegeLevel.empty() && !r.CanonicalGrant.empty() &&
         r.CanonicalGrant.size() <= cspsupervisor::kMaxCanonicalGrant &&
         r.ReconnectWindow >= base::Duration::zero() && r.ReconnectWindow <= kMaxReconnectWindow &&
         r.IdleWindow >= base::Duration::zero() && r.ResumptionWindow >= base::Duration::zero() &&
         timesValid;
}

bool ListsValid(const ConsentRequest& r) {
  using cspsupervisor::kMaxConsentCapabilities;
  using cspsupervisor::kMaxConsentRights;
  using cspsupervisor::sortedUniqueStrings;
  return sortedUniqueStrings(r.EffectiveCapabilities, kMaxConsentCapabilities) &&
         sortedUniqueStrings(r.AllowedRoots, kMaxConsentRights) &&
         sortedUniqueStrings(r.SupervisorRights, kMaxConsentRights) &&
         sortedUniqueStrings(r.RevocationRights, kMaxConsentRights) &&
         sortedUniqueStrings(r.GlobalResourceRights, kMaxConsentRights) &&
         cspsupervisor::sortedClassifications(r.Classifications);
}

base::NullableBytes Bytes(base::ByteView v) { return base::NullableBytes(v); }

EffectiveConsent EffectiveOf(const ConsentRequest& r, const Hash32& recordHash,
                             const Hash32& grantHash, const Hash32& transcript) {
  EffectiveConsent e;
  e.ConsentRecordHash = recordHash;
  e.GrantHash = grantHash;
  e.GrantVersion = r.GrantVersion;
  e.TranscriptHash = transcript;
  e.AuthorizedAt = r.AuthorizedAt;
  e.EndpointIdentity = r.EndpointIdentity;
  e.CompanionIdentity = r.CompanionIdentity;
  e.CompanionPublicID = r.CompanionPublicID;
  e.CompanionName = r.CompanionName;
  e.Capabilities = r.EffectiveCapabilities;
  e.Workspace = r.Workspace;
  e.AllowedRoots = r.AllowedRoots;
  e.Quota = r.Quota;
  e.PrivilegeLevel = r.PrivilegeLevel;
  e.IdleWindow = r.IdleWindow;
  e.ResumptionWindow = r.ResumptionWindow;
  e.SupervisorRights = r.SupervisorRights;
  e.RevocationRights = r.RevocationRights;
  e.GlobalResourceRights = r.GlobalResourceRights;
  e.Classifications = r.Classifications;
  e.Lifetime = r.Lifetime;
  e.AuthorizationExpiry = r.AuthorizationExpiry;
  return e;
}

}  // namespace

base::Result<BuiltConsentRecord> buildConsentRecord(const AttachmentContext& attachment,
                                                    const Hash32& transcript,
                                                    const ConsentRequest& request) {
  const AttachmentProposal& p = attachment.Proposal;
  const ConsentRequest& r = request;
  if (!GrantFieldsValid(p, r)) return base::Fail(ErrEffectiveLocalGrant);
  if (!Parse<AuthorizationLifetime>(r.Lifetime)) return base::Fail(ErrAuthorizationLifetime);
  if (r.Lifetime == String(AuthorizationLifetime::kBounded) && r.AuthorizationExpiry.IsZero())
    return base::Fail(ErrBoundedExpiryMissing);
  if (!ListsValid(r)) return base::Fail(ErrCanonicalGrantLists);
  auto grantHash = cspsupervisor::EffectiveGrantDigest(r.CanonicalGrant);
  if (!grantHash) return base::Fail(grantHash.error());

  BuiltConsentRecord out;
  out.GrantHash = *grantHash;
  ConsentRecord& c = out.Record;
  c.Domain = std::string(cspsupervisor::kConsentRecordDomain);
  c.AttachmentID = Bytes(attachment.ID);
  c.BootGeneration = Bytes(attachment.BootGeneration);
  c.ControllerName = p.ControllerName;
  c.ControllerIdentity = Bytes(p.ControllerIdentity);
  c.EndpointIdentity = Bytes(r.EndpointIdentity);
  c.CompanionIdentity = Bytes(r.CompanionIdentity);
  c.Profile = p.Profile;
  c.RequestedGrantHash = Bytes(p.RequestedGrantHash);
  c.EffectiveCapabilities = r.EffectiveCapabilities;
  c.GrantVersion = r.GrantVersion;
  c.Workspace = r.Workspace;
  c.AllowedRoots = r.AllowedRoots;
  c.Quota = r.Quota;
  c.PrivilegeLevel = r.PrivilegeLevel;
  c.Lifetime = r.Lifetime;
  c.AuthorizationExpiryMS = UnixMillisSince1970(r.AuthorizationExpiry).value_or(0);
  c.IdleWindowMS = cspsupervisor::durationMilliseconds(r.IdleWindow);
  c.ReconnectWindowMS = cspsupervisor::durationMilliseconds(r.ReconnectWindow);
  c.ResumptionWindowMS = cspsupervisor::durationMilliseconds(r.ResumptionWindow);
  c.SupervisorRights = r.SupervisorRights;
  c.RevocationRights = r.RevocationRights;
  c.GlobalResourceRights = r.GlobalResourceRights;
  c.Classifications = r.Classifications;
  c.GrantHash = Bytes(*grantHash);
  c.TranscriptHash = Bytes(transcript);
  c.AuthorizedAtMS = *UnixMillisSince1970(r.AuthorizedAt);
  c.Realm = r.Realm;
  c.ControllerPublicID = p.ControllerPublicID;
  c.CompanionPublicID = r.CompanionPublicID;
  c.CompanionName = r.CompanionName;
  return out;
}

base::Result<PreparedConsent> prepareConsent(const AttachmentContext* attachment,
                                             const ConsentRequest& request) {
  if (attachment == nullptr || attachment->State() != AttachmentState::kAwaitingLocalY)
    return base::Fail(ErrConsentNotPending);
  const std::optional<Hash32> transcript = attachment->pendingTranscript();
  if (!transcript) return base::Fail(ErrTranscriptNotPending);
  auto built = buildConsentRecord(*attachment, *transcript, request);
  if (!built) return base::Fail(built.error());
  auto encoded = cspwire::Marshal(built->Record);
  if (!encoded) return base::Fail(encoded.error());

  PreparedConsent out;
  out.Hash = cspsupervisor::consentRecordDigest(*encoded);
  out.Encoded = std::move(*encoded);
  out.Record = std::move(built->Record);
  out.Audit = {attachment->ID.bytes(), std::string(cspsupervisor::kAuditAuthorized), "",
               request.AuthorizedAt};
  out.Effective = EffectiveOf(request, out.Hash, built->GrantHash, *transcript);
  return out;
}

// Holds the authority's mutex for one decision, or refuses a decision taken
// from inside another on the same thread.
class LocalConsentAuthority::Decision {
 public:
  explicit Decision(LocalConsentAuthority& a) : a_(a) {
    if (a_.owner_.load() == std::this_thread::get_id()) return;
    lock_ = std::unique_lock(a_.mu_);
    a_.owner_.store(std::this_thread::get_id());
  }
  ~Decision() {
    if (lock_) a_.owner_.store(std::thread::id());
  }
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;

  bool held() const { return lock_.owns_lock(); }

 private:
  LocalConsentAuthority& a_;
  std::unique_lock<std::mutex> lock_;
};

base::Result<EffectiveConsent> LocalConsentAuthority::Authorize(AttachmentContext* attachment,
                                                                const ConsentRequest& request) {
  return authorizeWithApply(
      attachment, [attachment](const EffectiveConsent& c) { return attachment->authorize(c); },
      request);
}

base::Result<EffectiveConsent> LocalConsentAuthority::authorizeWithApply(
    AttachmentContext* attachment, const ConsentApply& apply, const ConsentRequest& request) {
  Decision decision(*this);
  if (!decision.held()) return base::Fail(ErrConsentReentered);
  if (!apply) return base::Fail(ErrConsentApplyRequired);
  auto prepared = prepareConsent(attachment, request);
  if (!prepared) return base::Fail(prepared.error());
  if (base::Error err = persistence_.CommitConsent(prepared->Record, prepared->Encoded,
                                                   prepared->Hash, prepared->Audit))
    return base::Fail(err);
  if (apply(prepared->Effective)) return base::Fail(ErrConsentCommittedRecovery);
  return std::move(prepared->Effective);
}

base::Error LocalConsentAuthority::Deny(AttachmentContext* attachment, std::string_view reason,
                                        base::WallTime at) {
  return denyWithApply(attachment, reason, at,
                       [attachment, reason] { return attachment->deny(reason); });
}

base::Error LocalConsentAuthority::denyWithApply(AttachmentContext* attachment,
                                                 std::string_view reason, base::WallTime at,
                                                 const DenialApply& apply) {
  Decision decision(*this);
  if (!decision.held()) return ErrConsentReentered;
  if (attachment == nullptr || attachment->State() != AttachmentState::kAwaitingLocalY ||
      reason.empty() || at.IsZero() || !apply)
    return ErrLocalDenial;
  const cspsupervisor::ConsentAudit audit{
      attachment->ID.bytes(), std::string(cspsupervisor::kAuditDenied), std::string(reason), at};
  if (base::Error err = persistence_.CommitDenial(audit)) return err;
  if (apply()) return ErrDenialCommittedRecovery;
  return base::Error();
}

base::Result<PreparedConsent> LocalConsentAuthority::prepareEnrollment(
    AttachmentContext* attachment, const ConsentPersist& persist, const ConsentApply& apply,
    const ConsentRequest& request) {
  Decision decision(*this);
  if (!decision.held()) return base::Fail(ErrConsentReentered);
  if (!persist || !apply) return base::Fail(ErrEnrollmentPersistenceRequired);
  auto prepared = prepareConsent(attachment, request);
  if (!prepared) return base::Fail(prepared.error());
  if (base::Error err = persist(cspsupervisor::clonePreparedConsent(*prepared)))
    return base::Fail(err);
  if (apply(prepared->Effective)) return base::Fail(ErrPendingEnrollmentRecovery);
  return cspsupervisor::clonePreparedConsent(*prepared);
}

base::Error LocalConsentAuthority::finalizeEnrollment(AttachmentContext* attachment,
                                                      const ConsentPersist& persist,
                                                      const ConsentApply& apply,
                                                      const PreparedConsent& prepared) {
  Decision decision(*this);
  if (!decision.held()) return ErrConsentReentered;
  if (attachment == nullptr ||
      attachment->State() != AttachmentState::kConsentConfirmedPendingEnrolment || !persist ||
      !apply || IsAllZero(prepared.Hash) ||
      !ConstantTimeEqual(prepared.Effective.ConsentRecordHash, prepared.Hash) ||
      IsAllZero(prepared.Effective.TranscriptHash))
    return ErrEnrollmentFinalization;
  if (base::Error err = persist(cspsupervisor::clonePreparedConsent(prepared))) return err;
  if (apply(prepared.Effective)) return ErrEnrollmentCommittedRecovery;
  return base::Error();
}

std::unique_ptr<LocalConsentAuthority> NewLocalConsentAuthority(
    cspsupervisor::ConsentPersistence& persistence) {
  return std::make_unique<LocalConsentAuthority>(persistence);
}

}  // namespace attachsupervisor
