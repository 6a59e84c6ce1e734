// The mobile detach records: identifiers, the target digest and the record
// validators.
#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"

namespace cspendpointcatalog {

using internal::allZero;
using internal::kZero;

namespace {

constexpr std::uint64_t kMax53 = kMaxConfirmationNumber;

bool inTimeRange(std::uint64_t t) { return t >= 1 && t <= kMaxMobileDetachTime; }

}  // namespace

cspvault::RecordID MobileDetachStateRecordID() {
  return endpointVaultRecordID("DA roroza detach state record id v1", {});
}
cspvault::RecordID MobileDetachAuditIndexRecordID() {
  return endpointVaultRecordID("DA roroza detach audit index id v1", {});
}
cspvault::RecordID MobileDetachAuditRecordID(const MobileDetachAttemptID& attempt,
                                             std::string_view transition) {
  return endpointVaultRecordID("DA roroza detach audit record id v1",
                               {attempt, base::AsBytes(transition)});
}
cspvault::RecordID MobileDetachConsumptionRecordID(const AttachmentID& attachment,
                                                   const BootGeneration& boot) {
  return endpointVaultRecordID("DA roroza detach consumption record id v1", {attachment, boot});
}

bool validMobileDetachTargets(std::span<const MobileDetachTarget> targets, bool allowEmpty) {
  if (targets.size() > kMaxMobileDetachTargets) return false;
  if (targets.empty()) return allowEmpty;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const MobileDetachTarget& t = targets[i];
    if (allZero(t.AttachmentID) || allZero(t.BootGeneration) || allZero(t.ChannelSlotID))
      return false;
    if (t.ChannelGeneration < 1 || t.ChannelGeneration > kMax53) return false;
    if (t.CatalogVersion > kMax53) return false;
    if (allZero(t.CatalogDigest) || allZero(t.ConfirmationEpoch)) return false;
    if (t.ConfirmationSequence < 1 || t.ConfirmationSequence > kMax53) return false;
    if (i > 0 && !(targets[i - 1].AttachmentID < t.AttachmentID)) return false;
  }
  return true;
}

base::Result<Digest> MobileDetachTargetDigest(std::span<const MobileDetachTarget> targets) {
  if (!validMobileDetachTargets(targets, true)) return base::Fail(ErrMobileTargetSet);
  const std::vector<MobileDetachTarget> set(targets.begin(), targets.end());
  auto encoded = cspwire::Marshal(set);
  if (!encoded) return base::Fail(encoded.error());
  base::crypto::Sha256Hasher h;
  h.Update(base::AsBytes(std::string_view("DA roroza detach target set v1")));
  h.Update(kZero);
  h.Update(*encoded);
  return h.Final();
}

bool validMobileDetachAuditTransition(std::string_view t) {
  return t == kDetachCommitted || t == kCleanupCompleted || t == kReturnCommitted ||
         t == kReturnOpened;
}

bool validMobileDetachCleanupPrefix(std::uint64_t bitmap) {
  return bitmap == 0 || bitmap == 1 || bitmap == 3 || bitmap == 7 || bitmap == 15;
}

std::optional<MobileDetachProductCleanupStep> cleanupPrefixNext(std::uint64_t bitmap) {
  switch (bitmap) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 3:
      return 2;
    case 7:
      return 3;
    default:
      return std::nullopt;
  }
}

base::Error ValidateMobileDetachState(const MobileDetachStateRecord& s) {
  if (s.Domain != kMobileDetachStateDomain || allZero(s.BootGeneration) || allZero(s.AttemptID) ||
      !inTimeRange(s.StateGeneration) || s.CommittedAtMS > kMaxMobileDetachTime ||
      s.CleanupVersion != 1 || !validMobileDetachTargets(s.Targets, true))
    return ErrMobileState;
  auto digest = MobileDetachTargetDigest(s.Targets);
  if (!digest || !base::crypto::ConstantTimeEqual(*digest, s.TargetDigest))
    return ErrMobileTargetDigest;
  for (const MobileDetachTarget& t : s.Targets)
    if (t.BootGeneration != s.BootGeneration) return ErrMobileTargetBoot;
  const bool timed = s.CommittedAtMS != 0;
  if (s.State == kMobileDetachOpen) {
    if (s.CleanupBitmap != 0 || !timed) return ErrMobileOpenCleanupBits;
  } else if (s.State == kMobileDetachDetached) {
    if (s.Targets.empty() || s.CleanupBitmap != kMobileDetachCleanupDone || !timed)
      return ErrMobileClosedState;
  } else if (s.State == kMobileDetachReturning) {
    if (s.CleanupBitmap != kMobileDetachCleanupDone || !timed) return ErrMobileClosedState;
  } else if (s.State == kMobileDetachCleanupPending) {
    const std::uint64_t b = s.CleanupBitmap;
    if (s.Targets.empty() || !(b == 0 || b == 1 || b == 3 || b == 7) || !timed)
      return ErrMobilePendingState;
  } else {
    return ErrMobileStateToken;
  }
  return base::Error();
}

base::Error ValidateMobileDetachAuditIndex(const MobileDetachAuditIndex& index,
                                           std::uint64_t recordGeneration) {
  if (index.Domain != kMobileDetachAuditIndexDomain || index.IndexGeneration == 0 ||
      index.IndexGeneration != recordGeneration ||
      index.Entries.size() > kMaxMobileDetachAuditEntries)
    return ErrMobileAuditIndex;
  for (std::size_t i = 0; i < index.Entries.size(); ++i) {
    const MobileDetachAuditIndexEntry& e = index.Entries[i];
    if (allZero(e.RecordID) || allZero(e.AttemptID) ||
        !validMobileDetachAuditTransition(e.Transition) ||
        !base::crypto::ConstantTimeEqual(e.RecordID,
                                         MobileDetachAuditRecordID(e.AttemptID, e.Transition)) ||
        (i > 0 && !(index.Entries[i - 1].RecordID < e.RecordID)))
      return ErrMobileAuditIndexEntry;
    if (e.Status == kAuditCommitted) {
      if (!inTimeRange(e.CommittedAtMS) ||
          e.CommittedAtMS > kMaxMobileDetachTime - kMobileDetachRetentionMS ||
          e.RetentionNotBeforeMS != e.CommittedAtMS + kMobileDetachRetentionMS)
        return ErrMobileAuditRetention;
    } else if (e.Status == kAuditReserved) {
      if (e.CommittedAtMS != 0 || e.RetentionNotBeforeMS != 0) return ErrMobileReservedTime;
    } else {
      return ErrMobileAuditStatus;
    }
  }
  return base::Error();
}

base::Error ValidateMobileDetachAudit(const MobileDetachAuditRecord& a) {
  if (a.Domain != kMobileDetachAuditDomain || allZero(a.AttemptID) || allZero(a.BootGeneration) ||
      !validMobileDetachAuditTransition(a.Transition) || allZero(a.TargetDigest) ||
      !inTimeRange(a.CommittedAtMS))
    return ErrMobileAuditRecord;
  return base::Error();
}

base::Error ValidateMobileDetachConsumption(const MobileDetachConsumptionRecord& c) {
  const bool consumed = c.DetachConsumedThrough != 0;
  if (c.Domain != kMobileDetachConsumptionDomain || allZero(c.AttachmentID) ||
      allZero(c.BootGeneration) || c.DetachConsumedThrough > kMax53 ||
      !inTimeRange(c.UpdatedAtMS) || consumed == allZero(c.LastCommittedAttemptID) ||
      consumed == allZero(c.LastTargetDigest))
    return ErrMobileConsumptionRecord;
  return base::Error();
}

void SortMobileDetachAuditEntries(std::vector<MobileDetachAuditIndexEntry>& entries) {
  std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.RecordID < b.RecordID; });
}

bool mobileDetachManifestTombstoned(const cspvault::ManifestPlaintext& manifest,
                                    const cspvault::RecordID& id) {
  if (!manifest.Tombstones) return false;
  for (const cspvault::Tombstone& t : *manifest.Tombstones)
    if (t.RecordID.size() == id.size() && base::crypto::ConstantTimeEqual(t.RecordID.view(), id))
      return true;
  return false;
}

bool mobileDetachManifestLists(const cspvault::ManifestPlaintext& manifest,
                               const cspvault::RecordID& id) {
  if (!manifest.Entries) return false;
  for (const cspvault::ManifestEntry& e : *manifest.Entries)
    if (e.RecordID.size() == id.size() && base::crypto::ConstantTimeEqual(e.RecordID.view(), id))
      return true;
  return false;
}

cspvault::Expectation mobileDetachVaultExpectation(const cspvault::RecordID& id,
                                                   const cspvault::LoadedRecord& loaded) {
  return expectLoaded(id, loaded);
}

MobileDetachVaultSnapshot emptyMobileDetachSnapshot() { return MobileDetachVaultSnapshot{}; }

bool companionAvailable(const std::vector<Entry>& entries) {
  return std::ranges::any_of(entries, [](const Entry& e) {
    return e.Endpoint == "companion" && e.State == kStateAvailable;
  });
}

bool mobileDetachCatalogEligible(const std::vector<Entry>& entries) {
  return std::ranges::any_of(entries, [](const Entry& e) {
    return e.Endpoint == "mobile" && (e.State == kStateAvailable || e.State == kStateDegraded);
  });
}

}  // namespace cspendpointcatalog
