#include "companion/cspsupervisor/credential_graph.h"

#include <algorithm>
#include <map>

#include "base/ct.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_records.h"
#include "companion/cspvault/purpose.h"
#include "companion/cspwire/cbor.h"

namespace cspsupervisor {
namespace {

using cspcredentialhead::Graph;
using cspcredentialhead::Head;

bool Same(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

base::NullableBytes Copy(base::ByteView b) { return base::NullableBytes(b); }
base::NullableBytes Copy(const cspvault::RecordID& id) {
  return base::NullableBytes(base::ByteView(id));
}

cspvault::RecordID ToID(base::ByteView b) {
  cspvault::RecordID id{};
  if (b.size() == id.size()) std::copy(b.begin(), b.end(), id.begin());
  return id;
}

cspvault::RecordID SlotRecordID(base::ByteView slotID) {
  return RecordIDOf(kChannelSlotKind, {slotID});
}

}  // namespace

cspvault::Expectation LoadedHead::Expect() const {
  if (!Exists) return {ID, false, 0, {}};
  return {ID, true, Loaded.AAD.RecordGeneration, Loaded.Digest};
}

cspvault::RecordID companionHeadID(std::string_view realm, base::ByteView agentFingerprint,
                                   base::ByteView companionFingerprint) {
  return cspcredentialhead::RecordID(cspcredentialhead::kCompanionRole, realm, agentFingerprint,
                                     companionFingerprint);
}

base::Result<LoadedHead> loadCompanionCredentialHead(const cspvault::Store& store,
                                                     std::string_view realm,
                                                     base::ByteView agentFingerprint,
                                                     base::ByteView companionFingerprint) {
  LoadedHead out;
  out.ID = companionHeadID(realm, agentFingerprint, companionFingerprint);
  auto read = store.GetChecked(out.ID);
  if (!read) return base::Fail(read.error());
  if (!*read) {
    out.Head = Head::New(realm, agentFingerprint, companionFingerprint);
    return out;
  }
  cspvault::LoadedRecord& loaded = **read;
  auto head = cspcredentialhead::Decode(loaded.Plaintext.view());
  const bool ok = head && loaded.AAD.Purpose.text() == kCredentialHeadKind.Purpose &&
                  loaded.AAD.SchemaVersion == kCredentialHeadKind.SchemaVersion &&
                  Same(loaded.AAD.RecordID.view(), out.ID) && head->Realm == realm &&
                  head->Matches(realm, agentFingerprint, companionFingerprint);
  if (!ok) return base::Fail(ErrCredentialHeadRejected);
  out.Head = std::move(*head);
  out.Loaded = std::move(loaded);
  out.Exists = true;
  return out;
}

base::Result<cspvault::Expectation> requireUncommittedCredentialGeneration(
    const cspvault::Store& store, std::string_view realm, base::ByteView agentFingerprint,
    base::ByteView companionFingerprint, std::uint64_t generation) {
  auto loaded = loadCompanionCredentialHead(store, realm, agentFingerprint, companionFingerprint);
  if (!loaded || generation == 0 || loaded->Head.ClosedThroughGeneration >= generation ||
      loaded->Head.Pending.Generation != 0)
    return base::Fail(ErrGenerationNotOpen);
  auto next = cspcredentialhead::NextGeneration(loaded->Head);
  if (!next || *next != generation) return base::Fail(ErrGenerationNotOpen);
  return loaded->Expect();
}

Graph companionPendingGraph(base::ByteView bindingRecordHash,
                            const cspenroll::OpaqueBindingRecord& record,
                            base::ByteView attachmentID, base::ByteView consentRecordID,
                            base::ByteView auditRecordID) {
  Graph g;
  g.Generation = record.CredentialGeneration;
  g.CredentialIdentifier = record.CredentialIdentifier;
  g.LoginHandle = record.LoginHandle;
  g.EnrollmentID = record.EnrollmentID;
  g.AttachmentID = Copy(attachmentID);
  g.BootGeneration = record.BootGeneration;
  g.ConsentRecordID = Copy(consentRecordID);
  if (!base::crypto::IsAllZero(auditRecordID)) g.AuditRecordID = Copy(auditRecordID);
  g.BindingRecordHash = Copy(bindingRecordHash);
  g.RegistrationRecordID =
      Copy(RecordIDOf(kOpaqueRegistrationKind, {record.CredentialIdentifier.view()}));
  g.BindingRecordID = Copy(RecordIDOf(kOpaqueBindingKind, {record.CredentialIdentifier.view()}));
  g.ReceiptRecordID = Copy(RecordIDOf(kAuthorizedReceiptKind, {record.EnrollmentID.view()}));
  g.AttachmentStateID =
      Copy(RecordIDOf(kEnrollmentStateKind, {attachmentID, record.BootGeneration.view()}));
  return g;
}

bool sameCredentialGraph(const Graph& a, const Graph& b) {
  return a.Generation == b.Generation && Same(a.CredentialIdentifier, b.CredentialIdentifier) &&
         Same(a.LoginHandle, b.LoginHandle) && Same(a.EnrollmentID, b.EnrollmentID) &&
         Same(a.AttachmentID, b.AttachmentID) && Same(a.BootGeneration, b.BootGeneration) &&
         Same(a.ConsentRecordID, b.ConsentRecordID) && Same(a.AuditRecordID, b.AuditRecordID) &&
         Same(a.BindingRecordHash, b.BindingRecordHash) && Same(a.ChannelSlotID, b.ChannelSlotID) &&
         Same(a.RegistrationRecordID, b.RegistrationRecordID) &&
         Same(a.BindingRecordID, b.BindingRecordID) && Same(a.ReceiptRecordID, b.ReceiptRecordID) &&
         Same(a.AttachmentStateID, b.AttachmentStateID);
}

std::vector<cspvault::TombstoneEligibility> companionGraphRecords(const Graph& g) {
  std::vector<cspvault::TombstoneEligibility> out;
  if (g.Generation == 0) return out;
  auto add = [&](base::ByteView id, const RecordKind& kind) {
    if (id.size() == 32)
      out.push_back({ToID(id), cspvault::Purpose(kind.Purpose), kImmediateRetention});
  };
  add(g.RegistrationRecordID, kOpaqueRegistrationKind);
  add(g.BindingRecordID, kOpaqueBindingKind);
  add(g.ReceiptRecordID, kAuthorizedReceiptKind);
  add(g.AttachmentStateID, kEnrollmentStateKind);
  add(g.ConsentRecordID, kConsentRecordKind);
  if (g.ChannelSlotID.size() == 32) add(SlotRecordID(g.ChannelSlotID), kChannelSlotKind);
  add(g.AuditRecordID, kConsentAuditKind);
  return out;
}

void retainExistingCompanionGraphRecords(const cspvault::Store& store, Graph& g) {
  if (!store.present() || g.Generation == 0) return;
  auto keep = [&](base::ByteView id, const RecordKind& kind) {
    auto read = store.GetChecked(ToID(id));
    // A failed read is not an absent record: the name stays. The plaintext
    // goes (wiped) with the read at once.
    return !read || (*read && (*read)->AAD.Purpose.text() == kind.Purpose);
  };
  auto trim = [&](base::NullableBytes& field, const RecordKind& kind) {
    if (field.size() == 32 && !keep(field, kind)) field = base::NullableBytes();
  };
  trim(g.RegistrationRecordID, kOpaqueRegistrationKind);
  trim(g.BindingRecordID, kOpaqueBindingKind);
  trim(g.ReceiptRecordID, kAuthorizedReceiptKind);
  trim(g.AttachmentStateID, kEnrollmentStateKind);
  trim(g.ConsentRecordID, kConsentRecordKind);
  trim(g.AuditRecordID, kConsentAuditKind);
  if (g.ChannelSlotID.size() == 32 && !keep(SlotRecordID(g.ChannelSlotID), kChannelSlotKind))
    g.ChannelSlotID = base::NullableBytes();
}

base::Result<cspvault::RecordID> findCredentialAuditID(const cspvault::Store& store,
                                                       base::ByteView attachmentID,
                                                       base::ByteView consentHash) {
  // A closed or blocked vault must not read as "no audit".
  if (auto probe = store.GetChecked(RecordIDOf(kConsentAuditKind, {})); !probe)
    return base::Fail(ErrCredentialAuditUnavailable);
  const cspvault::ManifestPlaintext manifest = store.Manifest();
  if (manifest.TransactionGeneration == 0) return base::Fail(ErrCredentialAuditUnavailable);
  std::optional<cspvault::RecordID> found;
  const std::vector<cspvault::ManifestEntry> entries =
      manifest.Entries.value_or(std::vector<cspvault::ManifestEntry>{});
  for (const cspvault::ManifestEntry& entry : entries) {
    if (entry.Purpose.text() != kConsentAuditKind.Purpose || entry.RecordID.size() != 32) continue;
    const cspvault::RecordID id = ToID(entry.RecordID);
    auto read = store.GetChecked(id);
    if (!read || !*read) return base::Fail(ErrCredentialAuditUnavailable);
    const cspvault::LoadedRecord& loaded = **read;
    // Reconciliation and catalog audits share the purpose under their own
    // layouts; only a record that names the consent audit domain is read as one.
    std::string domain;
    if (!cspvault::LeadingDomain(loaded.Plaintext.view(), domain) ||
        domain != kConsentAuditKind.Domain)
      continue;
    vaultConsentAudit audit;
    if (loaded.AAD.Purpose.text() != kConsentAuditKind.Purpose ||
        loaded.AAD.SchemaVersion != kConsentAuditKind.SchemaVersion ||
        cspwire::UnmarshalExact(loaded.Plaintext.view(), audit))
      return base::Fail(ErrCredentialAuditRejected);
    if (!Same(audit.Attachment, attachmentID) || !Same(audit.ConsentHash, consentHash)) continue;
    if (found) return base::Fail(ErrDuplicateCredentialAudit);
    found = id;
  }
  return found.value_or(cspvault::RecordID{});
}

base::Error deduplicateCredentialTransaction(cspvault::Transaction& tx) {
  std::vector<cspvault::RecordID> deletes;
  for (const auto& id : tx.Deletes)
    if (std::ranges::find(deletes, id) == deletes.end()) deletes.push_back(id);
  std::vector<cspvault::Expectation> expectations;
  for (const auto& e : tx.Expectations) {
    auto it = std::ranges::find_if(expectations,
                                   [&](const auto& kept) { return kept.RecordID == e.RecordID; });
    if (it == expectations.end()) {
      expectations.push_back(e);
      continue;
    }
    if (it->Exists != e.Exists || it->RecordGeneration != e.RecordGeneration ||
        it->CommittedDigest != e.CommittedDigest)
      return ErrCredentialTransactionExpectation;
  }
  tx.Deletes = std::move(deletes);
  tx.Expectations = std::move(expectations);
  return base::Error();
}

}  // namespace cspsupervisor
