// The coherent read of the mobile detach records and the check of their
// graph.
#include <set>

#include "base/ct.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspvault/purpose.h"

namespace cspendpointcatalog {
namespace {

using cspvault::LoadedRecord;
using cspvault::RecordID;

bool sameID(base::ByteView a, const RecordID& b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// An "audit_log" schema-1 record read as a detach audit; nullopt for the
// supervisor's and any other layout. A record that names the detach audit
// domain must be a valid detach audit at its own identifier.
base::Result<std::optional<MobileDetachAuditRecord>> detachAudit(const RecordID& id,
                                                                 const LoadedRecord& rec) {
  if (rec.AAD.Purpose.text() != kPurposeAuditLog ||
      rec.AAD.SchemaVersion != kSchemaMobileDetachAudit)
    return std::nullopt;
  std::string domain;
  if (!cspvault::LeadingDomain(rec.Plaintext.view(), domain) || domain != kMobileDetachAuditDomain)
    return std::nullopt;
  MobileDetachAuditRecord audit;
  if (cspwire::UnmarshalExact(rec.Plaintext.view(), audit) || ValidateMobileDetachAudit(audit) ||
      !base::crypto::ConstantTimeEqual(
          id, MobileDetachAuditRecordID(audit.AttemptID, audit.Transition)))
    return base::Fail(ErrMobileAuditRecord);
  return audit;
}

struct graphCounts {
  std::size_t consumptions = 0;  // every consumption record of the vault
  std::size_t unindexedAudits = 0;
};

const MobileDetachAuditIndexEntry* findEntry(const MobileDetachAuditIndex& index,
                                             const RecordID& id) {
  for (const auto& e : index.Entries)
    if (base::crypto::ConstantTimeEqual(e.RecordID, id)) return &e;
  return nullptr;
}

const MobileDetachAuditRecord* findAudit(const MobileDetachVaultSnapshot& s,
                                         const MobileDetachAttemptID& attempt,
                                         std::string_view transition) {
  auto it = s.Audits.find(MobileDetachAuditRecordID(attempt, transition));
  return it == s.Audits.end() ? nullptr : &it->second;
}

struct auditSlot {
  std::string_view transition;
  std::string_view status;
  bool boundToState = false;
};

base::Error requireSlot(const MobileDetachVaultSnapshot& s, const auditSlot& slot) {
  const MobileDetachStateRecord& state = *s.StateRecord;
  const RecordID id = MobileDetachAuditRecordID(state.AttemptID, slot.transition);
  const MobileDetachAuditIndexEntry* entry = findEntry(*s.AuditIndex, id);
  if (!entry || entry->AttemptID != state.AttemptID || entry->Transition != slot.transition ||
      entry->Status != slot.status)
    return ErrMobileAuditMissing;
  if (slot.status != kAuditCommitted) return base::Error();
  const MobileDetachAuditRecord* audit = findAudit(s, state.AttemptID, slot.transition);
  if (!audit || audit->AttemptID != state.AttemptID || audit->Transition != slot.transition ||
      audit->BootGeneration != state.BootGeneration || audit->TargetDigest != state.TargetDigest ||
      audit->CommittedAtMS != entry->CommittedAtMS)
    return ErrMobileAuditAuthority;
  if (slot.boundToState && audit->CommittedAtMS != state.CommittedAtMS) return ErrMobileAuditTime;
  return base::Error();
}

base::Error validateRequiredMobileDetachAudits(const MobileDetachVaultSnapshot& s) {
  const MobileDetachStateRecord& state = *s.StateRecord;
  auto notLater = [&](std::string_view transition) {
    const MobileDetachAuditRecord* a = findAudit(s, state.AttemptID, transition);
    return a && a->CommittedAtMS <= state.CommittedAtMS;
  };
  std::array<auditSlot, 2> slots;
  if (state.State == kMobileDetachOpen) {
    if (!notLater(kReturnCommitted)) return ErrMobileReturnAuthority;
    slots = {auditSlot{kReturnCommitted, kAuditCommitted, false},
             auditSlot{kReturnOpened, kAuditCommitted, true}};
  } else if (state.State == kMobileDetachCleanupPending) {
    slots = {auditSlot{kDetachCommitted, kAuditCommitted, false},
             auditSlot{kCleanupCompleted, kAuditReserved, false}};
  } else if (state.State == kMobileDetachDetached) {
    if (!notLater(kDetachCommitted)) return ErrMobileCleanupPredates;
    slots = {auditSlot{kDetachCommitted, kAuditCommitted, false},
             auditSlot{kCleanupCompleted, kAuditCommitted, true}};
  } else if (state.State == kMobileDetachReturning) {
    slots = {auditSlot{kReturnCommitted, kAuditCommitted, true},
             auditSlot{kReturnOpened, kAuditReserved, false}};
  } else {
    return ErrMobilePersistentState;
  }
  for (const auditSlot& slot : slots)
    if (base::Error err = requireSlot(s, slot)) return err;
  return base::Error();
}

base::Error validateMobileDetachVaultGraph(const MobileDetachVaultSnapshot& s,
                                           const graphCounts& counts) {
  if (counts.consumptions > kMaxMobileDetachConsumptions) return ErrMobileConsumptionLimit;
  if (!s.StateRecord) {
    if (s.AuditIndex || counts.consumptions > 0 || !s.Audits.empty() || counts.unindexedAudits > 0)
      return ErrMobileNoState;
    return base::Error();
  }
  if (!s.AuditIndex) return ErrMobileNoIndex;
  for (const MobileDetachAuditIndexEntry& e : s.AuditIndex->Entries) {
    if (mobileDetachManifestTombstoned(s.Manifest, e.RecordID)) return ErrMobileIndexTombstoned;
    auto audit = s.Audits.find(e.RecordID);
    if (e.Status == kAuditReserved && audit != s.Audits.end()) return ErrMobileReservedExists;
    if (e.Status == kAuditCommitted &&
        (audit == s.Audits.end() || audit->second.AttemptID != e.AttemptID ||
         audit->second.Transition != e.Transition ||
         audit->second.CommittedAtMS != e.CommittedAtMS))
      return ErrMobileCommittedMismatch;
  }
  for (const auto& [id, audit] : s.Audits)
    if (!findEntry(*s.AuditIndex, id)) return ErrMobileUnindexedAudit;
  if (counts.unindexedAudits > 0) return ErrMobileUnindexedAudit;

  const MobileDetachStateRecord& state = *s.StateRecord;
  if (state.State == kMobileDetachCleanupPending || state.State == kMobileDetachDetached) {
    const MobileDetachAuditRecord* detach = findAudit(s, state.AttemptID, kDetachCommitted);
    const bool effectOnly = state.State == kMobileDetachCleanupPending && state.CleanupBitmap == 0;
    if (!detach || detach->CommittedAtMS > state.CommittedAtMS ||
        (effectOnly && detach->CommittedAtMS != state.CommittedAtMS))
      return ErrMobileEffectTime;
    for (const MobileDetachTarget& t : state.Targets) {
      auto c =
          s.Consumptions.find(MobileDetachConsumptionRecordID(t.AttachmentID, t.BootGeneration));
      if (c == s.Consumptions.end() || c->second.DetachConsumedThrough != t.ConfirmationSequence ||
          c->second.LastCommittedAttemptID != state.AttemptID ||
          c->second.LastTargetDigest != state.TargetDigest ||
          c->second.UpdatedAtMS != detach->CommittedAtMS)
        return ErrMobileConsumptionMismatch;
    }
  }
  return validateRequiredMobileDetachAudits(s);
}

// One attempt of the coherent read. nullopt asks for another attempt: the
// index listed records this read did not include, or changed during the scan;
// `listed` then holds the identifiers to include next.
base::Result<std::optional<MobileDetachVaultSnapshot>> loadOnce(const cspvault::Store& store,
                                                                std::vector<RecordID>& listed) {
  const RecordID stateID = MobileDetachStateRecordID();
  const RecordID indexID = MobileDetachAuditIndexRecordID();
  std::vector<RecordID> ids{stateID, indexID};
  ids.insert(ids.end(), listed.begin(), listed.end());
  const std::set<RecordID> requested(ids.begin(), ids.end());
  const std::array<cspvault::RecordClass, 2> classes{
      cspvault::RecordClass{cspvault::Purpose(kPurposeMobileDetachState), kSchemaMobileDetachState},
      cspvault::RecordClass{cspvault::Purpose(kPurposeMobileDetachConsumption),
                            kSchemaMobileDetachConsumption}};
  // Consumption records beyond the bound are counted, not taken, so that a
  // full index and too many consumptions still fit the read's bound and the
  // graph check names the fault.
  graphCounts counts;
  auto selector = [&](const RecordID&, const LoadedRecord& rec) -> base::Result<bool> {
    if (rec.AAD.Purpose.text() != kPurposeMobileDetachConsumption) return true;
    return ++counts.consumptions <= kMaxMobileDetachConsumptions;
  };
  auto read = store.GetManySelected(ids, classes, selector);
  if (!read) return base::Fail(ErrMobileCoherentRead);

  // The audit records the index lists belong in this same read.
  std::vector<RecordID> nowListed;
  if (auto it = read->Records.find(indexID); it != read->Records.end()) {
    // Only a valid index names records to read; any other is refused below.
    MobileDetachAuditIndex index;
    if (it->second.AAD.Purpose.text() == kPurposeAuditLog &&
        it->second.AAD.SchemaVersion == kSchemaMobileDetachAuditIndex &&
        !cspwire::UnmarshalExact(it->second.Plaintext.view(), index) &&
        !ValidateMobileDetachAuditIndex(index, it->second.AAD.RecordGeneration))
      for (const auto& e : index.Entries) nowListed.push_back(e.RecordID);
  }
  for (const RecordID& id : nowListed) {
    if (!requested.contains(id)) {
      listed = std::move(nowListed);
      return std::nullopt;
    }
  }

  MobileDetachVaultSnapshot out;
  out.Manifest = read->Manifest;
  for (const RecordID& id : {stateID, indexID}) {
    if (mobileDetachManifestTombstoned(out.Manifest, id))
      return base::Fail(ErrMobileFixedTombstoned);
    if (mobileDetachManifestLists(out.Manifest, id) != read->Records.contains(id))
      return base::Fail(ErrMobileFixedIncoherent);
  }
  // Records of these purposes under other schema versions are not offered to
  // the class read; the manifest still names them.
  for (const cspvault::ManifestEntry& e :
       out.Manifest.Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() == kPurposeMobileDetachState &&
        (!sameID(e.RecordID.view(), stateID) || e.SchemaVersion != kSchemaMobileDetachState))
      return base::Fail(ErrMobileStateBinding);
    if (e.Purpose.text() == kPurposeMobileDetachConsumption &&
        e.SchemaVersion != kSchemaMobileDetachConsumption)
      return base::Fail(ErrMobileConsumptionSchema);
  }

  for (auto& [id, rec] : read->Records) {
    const std::string& purpose = rec.AAD.Purpose.text();
    const bool fixed = id == stateID || id == indexID;
    if (id == indexID) {
      if (purpose != kPurposeAuditLog) return base::Fail(ErrMobileFixedPurpose);
      if (rec.AAD.SchemaVersion != kSchemaMobileDetachAuditIndex || out.AuditIndex)
        return base::Fail(ErrMobileIndexBinding);
      MobileDetachAuditIndex index;
      if (cspwire::UnmarshalExact(rec.Plaintext.view(), index) ||
          ValidateMobileDetachAuditIndex(index, rec.AAD.RecordGeneration))
        return base::Fail(ErrMobileAuditIndex);
      out.AuditIndex = std::move(index);
      out.AuditIndexLoaded = std::move(rec);
    } else if (purpose == kPurposeAuditLog && !fixed) {
      auto audit = detachAudit(id, rec);
      if (!audit) return base::Fail(audit.error());
      if (*audit) {
        out.Audits.emplace(id, std::move(**audit));
        out.AuditsLoaded.emplace(id, std::move(rec));
      }
    } else if (purpose == kPurposeMobileDetachState) {
      if (id != stateID || rec.AAD.SchemaVersion != kSchemaMobileDetachState || out.StateRecord)
        return base::Fail(ErrMobileStateBinding);
      MobileDetachStateRecord state;
      if (cspwire::UnmarshalExact(rec.Plaintext.view(), state) || ValidateMobileDetachState(state))
        return base::Fail(ErrMobileStateRecord);
      if (state.StateGeneration != rec.AAD.RecordGeneration)
        return base::Fail(ErrMobileStateGeneration);
      out.StateRecord = std::move(state);
      out.StateLoaded = std::move(rec);
    } else if (purpose == kPurposeMobileDetachConsumption && !fixed) {
      if (rec.AAD.SchemaVersion != kSchemaMobileDetachConsumption)
        return base::Fail(ErrMobileConsumptionSchema);
      MobileDetachConsumptionRecord c;
      if (cspwire::UnmarshalExact(rec.Plaintext.view(), c) || ValidateMobileDetachConsumption(c) ||
          !base::crypto::ConstantTimeEqual(
              id, MobileDetachConsumptionRecordID(c.AttachmentID, c.BootGeneration)))
        return base::Fail(ErrMobileConsumptionRecord);
      if (out.Consumptions.contains(id)) return base::Fail(ErrMobileDuplicateConsumption);
      out.Consumptions.emplace(id, std::move(c));
      out.ConsumptionsLoaded.emplace(id, std::move(rec));
    } else if (fixed) {
      return base::Fail(ErrMobileFixedPurpose);
    }
  }

  // Detach audits the index does not list: a scan of the shared purpose in
  // bounded batches, reading each record's domain before anything else, so
  // the supervisor's audits never count against the coherent read.
  std::vector<RecordID> batch;
  auto flush = [&]() -> base::Error {
    if (batch.empty()) return base::Error();
    auto got = store.GetMany(batch);
    batch.clear();
    if (!got) return ErrMobileCoherentRead;
    for (const auto& [id, rec] : *got) {
      auto audit = detachAudit(id, rec);
      if (!audit) return audit.error();
      if (*audit) ++counts.unindexedAudits;
    }
    return base::Error();
  };
  for (const cspvault::ManifestEntry& e :
       out.Manifest.Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
    if (e.Purpose.text() != kPurposeAuditLog || e.SchemaVersion != kSchemaMobileDetachAudit ||
        e.RecordID.size() != 32)
      continue;
    RecordID id{};
    std::copy(e.RecordID.view().begin(), e.RecordID.view().end(), id.begin());
    if (requested.contains(id)) continue;
    batch.push_back(id);
    if (batch.size() == cspvault::kMaxGetMany)
      if (base::Error err = flush()) return base::Fail(err);
  }
  if (base::Error err = flush()) return base::Fail(err);

  // Every writer of a detach audit also rewrites the index: an index still as
  // read means the scan saw the audits of the same state.
  auto index = store.GetChecked(indexID);
  if (!index) return base::Fail(ErrMobileCoherentRead);
  const bool hadIndex = out.AuditIndex.has_value();
  const bool unchanged =
      hadIndex == index->has_value() &&
      (!hadIndex || ((*index)->AAD.RecordGeneration == out.AuditIndexLoaded.AAD.RecordGeneration &&
                     (*index)->Digest == out.AuditIndexLoaded.Digest));
  if (!unchanged) {
    listed = std::move(nowListed);
    return std::nullopt;
  }
  if (base::Error err = validateMobileDetachVaultGraph(out, counts)) return base::Fail(err);
  return out;
}

}  // namespace

base::Result<MobileDetachVaultSnapshot> LoadMobileDetachVaultSnapshot(
    const cspvault::Store& store) {
  if (!store.present()) return base::Fail(ErrMobileVaultUnavailable);
  std::vector<RecordID> listed;
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto once = loadOnce(store, listed);
    if (!once) return base::Fail(once.error());
    if (*once) return std::move(**once);
  }
  return base::Fail(ErrMobileCoherentRead);
}

}  // namespace cspendpointcatalog
