// Consent records and their audits: written once, never changed.
#include "base/ct.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_records.h"

namespace cspsupervisor {
namespace {

using base::crypto::ConstantTimeEqual;
using base::crypto::IsAllZero;

constexpr std::size_t kMaxNameBytes = 80;
constexpr std::uint64_t kMaxTimeMS = std::uint64_t(1) << 63;  // exclusive

bool ValidPublicID(cspidentity::PublicID id) { return !id.Validate(); }

bool NameLength(const std::string& name) { return !name.empty() && name.size() <= kMaxNameBytes; }

base::SecretBytes Secret(const base::Bytes& bytes) { return base::SecretBytes(bytes); }

}  // namespace

base::Result<EncodedAudit> encodeVaultAudit(const ConsentAudit& audit, const Hash32& consentHash) {
  auto ms = audit.At.UnixMillis();
  if (IsAllZero(audit.AttachmentID) || audit.Action.empty() || !ms || *ms < 0)
    return base::Fail(ErrVaultAudit);
  vaultConsentAudit record{std::string(kConsentAuditKind.Domain),
                           base::NullableBytes(base::ByteView(audit.AttachmentID)),
                           audit.Action,
                           audit.Reason,
                           static_cast<std::uint64_t>(*ms),
                           base::NullableBytes(base::ByteView(consentHash))};
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return base::Fail(encoded.error());
  EncodedAudit out{Secret(*encoded), RecordIDOf(kConsentAuditKind, {*encoded})};
  base::Wipe(*encoded);
  return out;
}

base::Error VaultPersistence::CommitConsent(const ConsentRecord& record, base::ByteView encoded,
                                            const Hash32& hash, const ConsentAudit& audit) {
  std::lock_guard lock(mu_);
  if (encoded.empty() || audit.Action != kAuditAuthorized || audit.At.IsZero() ||
      record.AttachmentID.size() != audit.AttachmentID.size() ||
      !ConstantTimeEqual(record.AttachmentID, audit.AttachmentID))
    return ErrConsentPersistence;
  const cspvault::RecordID id = consentRecordID(audit.AttachmentID, record.BootGeneration);
  auto existing = read(id);
  if (!existing) return existing.error();
  if (*existing) return ErrConsentExists;
  auto encodedAudit = encodeVaultAudit(audit, hash);
  if (!encodedAudit) return encodedAudit.error();
  auto existingAudit = read(encodedAudit->ID);
  if (!existingAudit) return existingAudit.error();
  if (*existingAudit) return ErrConsentAuditExists;

  cspvault::Transaction tx;
  tx.Puts.push_back({id, cspvault::Purpose(kConsentRecordKind.Purpose),
                     kConsentRecordKind.SchemaVersion, base::SecretBytes(encoded)});
  tx.Puts.push_back({encodedAudit->ID, cspvault::Purpose(kConsentAuditKind.Purpose),
                     kConsentAuditKind.SchemaVersion, std::move(encodedAudit->Plaintext)});
  tx.Timestamp = audit.At;
  return commit_(tx);
}

base::Error VaultPersistence::CommitDenial(const ConsentAudit& audit) {
  std::lock_guard lock(mu_);
  if (audit.Action != kAuditDenied || audit.Reason.empty() || audit.At.IsZero())
    return ErrDenialPersistence;
  auto encodedAudit = encodeVaultAudit(audit, Hash32{});
  if (!encodedAudit) return encodedAudit.error();
  auto existing = read(encodedAudit->ID);
  if (!existing) return existing.error();
  if (*existing) return ErrDenialAuditExists;

  cspvault::Transaction tx;
  tx.Puts.push_back({encodedAudit->ID, cspvault::Purpose(kConsentAuditKind.Purpose),
                     kConsentAuditKind.SchemaVersion, std::move(encodedAudit->Plaintext)});
  tx.Timestamp = audit.At;
  return commit_(tx);
}

base::Error validateConsentRecordMetadata(base::ByteView id, const ConsentRecord& r) {
  auto sized = [](const base::NullableBytes& b, std::size_t n) { return b.size() == n; };
  const bool ok = r.Domain == kConsentRecordDomain && sized(r.AttachmentID, 32) &&
                  sized(r.BootGeneration, 16) && sized(r.ControllerIdentity, 32) &&
                  sized(r.EndpointIdentity, 32) && sized(r.CompanionIdentity, 32) &&
                  sized(r.RequestedGrantHash, 32) && sized(r.GrantHash, 32) &&
                  sized(r.TranscriptHash, 32) && !r.Profile.empty() && !r.Workspace.empty() &&
                  !r.PrivilegeLevel.empty() && r.GrantVersion != 0 && r.AuthorizedAtMS != 0 &&
                  r.AuthorizedAtMS < kMaxTimeMS && r.AuthorizationExpiryMS < kMaxTimeMS &&
                  NameLength(r.ControllerName) && NameLength(r.CompanionName) &&
                  !r.Realm.Validate() && ValidPublicID(r.ControllerPublicID) &&
                  ValidPublicID(r.CompanionPublicID) &&
                  (r.Lifetime == kLifetimeUntilLocalRevocation ||
                   (r.Lifetime == kLifetimeBounded && r.AuthorizationExpiryMS != 0)) &&
                  sortedUniqueStrings(r.EffectiveCapabilities, kMaxConsentCapabilities) &&
                  sortedUniqueStrings(r.AllowedRoots, kMaxConsentRights) &&
                  sortedUniqueStrings(r.SupervisorRights, kMaxConsentRights) &&
                  sortedUniqueStrings(r.RevocationRights, kMaxConsentRights) &&
                  sortedUniqueStrings(r.GlobalResourceRights, kMaxConsentRights) &&
                  sortedClassifications(r.Classifications);
  if (!ok) return ErrConsentMetadata;
  const cspvault::RecordID want = consentRecordID(r.AttachmentID, r.BootGeneration);
  if (!ConstantTimeEqual(id, want)) return ErrConsentRecordID;
  return base::Error();
}

}  // namespace cspsupervisor
