// Channel commits: the slot at its new generation, the credential head moved
// or activated, and what the login supersedes deleted, in one transaction.
#include <vector>

#include "base/hash.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/login_errors.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/login_internal.h"
#include "companion/cspsupervisor/vault_journal_internal.h"
#include "companion/cspsupervisor/vault_login_store.h"

namespace cspsupervisor {

using namespace login_internal;
using journal_internal::Unchanged;

namespace {

bool CommitFieldsSet(const csplogin::DurableCommit& c) {
  using base::crypto::IsAllZero;
  return !IsAllZero(c.LoginHandle) && !IsAllZero(c.LoginIntentID) && !IsAllZero(c.LoginOfferID) &&
         !IsAllZero(c.AttachmentID) && !IsAllZero(c.ChannelSlotID) &&
         !IsAllZero(c.BootGeneration) && !IsAllZero(c.TranscriptHash) &&
         !IsAllZero(c.ConsentRecordHash) && !IsAllZero(c.EffectiveGrantDigest) &&
         c.ChannelGeneration != 0 && c.ChannelGeneration == c.ExpectedChannelGeneration + 1;
}

// The slot as the commit expects to find it: absent for a new slot, else at
// the expected generation of the same attachment and login handle.
bool SlotAsExpected(const cspvault::Store& store, const csplogin::DurableCommit& c) {
  auto read = store.GetChecked(channelSlotID(c.ChannelSlotID));
  if (!read) return false;
  if (c.ExpectedChannelGeneration == 0) return !*read;
  if (!*read || (*read)->AAD.Purpose.text() != kChannelSlotKind.Purpose) return false;
  vaultChannelSlot slot;
  return !cspwire::UnmarshalExact((*read)->Plaintext.view(), slot) &&
         slot.Domain == kChannelSlotKind.Domain &&
         slot.ChannelGeneration == c.ExpectedChannelGeneration &&
         CtSame(slot.AttachmentID, c.AttachmentID) && CtSame(slot.ChannelSlotID, c.ChannelSlotID) &&
         CtSame(slot.LoginHandle, c.LoginHandle);
}

vaultChannelSlot SlotOf(const csplogin::DurableCommit& c, std::uint64_t atMS) {
  vaultChannelSlot s;
  s.Domain = std::string(kChannelSlotKind.Domain);
  s.LoginHandle = base::NullableBytes(base::ByteView(c.LoginHandle));
  s.AttachmentID = base::NullableBytes(base::ByteView(c.AttachmentID));
  s.ChannelSlotID = base::NullableBytes(base::ByteView(c.ChannelSlotID));
  s.ChannelGeneration = c.ChannelGeneration;
  s.BootGeneration = base::NullableBytes(base::ByteView(c.BootGeneration));
  s.TranscriptHash = base::NullableBytes(base::ByteView(c.TranscriptHash));
  s.ConsentRecordHash = base::NullableBytes(base::ByteView(c.ConsentRecordHash));
  s.EffectiveGrantDigest = base::NullableBytes(base::ByteView(c.EffectiveGrantDigest));
  s.LoginIntentID = base::NullableBytes(base::ByteView(c.LoginIntentID));
  s.LoginOfferID = base::NullableBytes(base::ByteView(c.LoginOfferID));
  s.CommittedAtMS = atMS;
  return s;
}

}  // namespace

struct VaultLoginStore::Committer {
  EnrollmentGraphInputs in;
  const csplogin::DurableCommit& c;
  base::WallTime now;
  cspvault::Transaction tx;
  // Deleted records that nothing names any more once the commit stands: their
  // tombstones are dropped right after it. The old active graph's records are
  // not among them: the head keeps that graph as retired, and the next
  // generation's start collects it.
  std::vector<cspvault::TombstoneEligibility> collect;

  void expectAndDelete(const cspvault::RecordID& id, const cspvault::LoadedRecord& r) {
    tx.Deletes.push_back(id);
    tx.Expectations.push_back(Unchanged(id, r));
  }
  void expectDeleteAndCollect(const cspvault::RecordID& id, const cspvault::LoadedRecord& r) {
    expectAndDelete(id, r);
    collect.push_back({id, r.AAD.Purpose, kImmediateRetention});
  }

  // Steps after the slot put; the transaction is complete on success.
  base::Error build() {
    const cspvault::Store& store = *in.Vault;
    auto binding = findBinding(store, c.LoginHandle);
    if (!binding) return ErrSlotBinding;
    const cspenroll::OpaqueBindingRecord& b = binding->Record;
    const auto bindingHash = base::crypto::Sha256(binding->Bytes);
    auto consent = findConsent(store, b.ConsentRecordHash);
    if (!consent || !CtSame(b.ConsentRecordHash, c.ConsentRecordHash) ||
        !CtSame(b.EffectiveGrantDigest, c.EffectiveGrantDigest))
      return ErrSlotAuthorization;

    auto head =
        loadCompanionCredentialHead(store, b.Realm, b.AgentFingerprint, b.CompanionFingerprint);
    if (!head) return ErrChannelHead;
    cspcredentialhead::Head& h = head->Head;
    if (!head->Exists) {
      // A binding enrolled before credential heads: its generation-1 graph,
      // reduced to the records it still has, becomes the pending one.
      if (b.CredentialGeneration != 1) return ErrLegacyGeneration;
      const ConsentRecord& cr = consent->Record;
      const cspvault::RecordID consentID = consentRecordID(cr.AttachmentID, cr.BootGeneration);
      auto audit = findCredentialAuditID(store, cr.AttachmentID, b.ConsentRecordHash);
      if (!audit || base::crypto::IsAllZero(*audit)) return ErrLegacyAudit;
      h.Pending =
          companionPendingGraph(bindingHash, b, Fixed<32>(cr.AttachmentID), consentID, *audit);
      retainExistingCompanionGraphRecords(store, h.Pending);
    }

    const bool planSawHead = c.CredentialHeadRecordGeneration != 0;
    if (planSawHead != head->Exists ||
        (head->Exists && (head->Loaded.AAD.RecordGeneration != c.CredentialHeadRecordGeneration ||
                          !CtSame(head->Loaded.Digest, c.CredentialHeadCommittedDigest))) ||
        (!head->Exists && !base::crypto::IsAllZero(c.CredentialHeadCommittedDigest)))
      return ErrHeadChanged;

    const bool pending = h.Pending.Generation != 0;
    cspcredentialhead::Graph selected = pending ? h.Pending : h.Active;
    if (selected.Generation != b.CredentialGeneration ||
        !CtSame(selected.LoginHandle, b.LoginHandle) ||
        !CtSame(selected.BindingRecordHash, bindingHash) || (pending && h.Retired.Generation != 0))
      return ErrHeadBinding;

    auto enrollment =
        normalLoginEnrollmentAttachment(in, consent->Bytes.view(), now, c.RecoveryStatus == 1,
                                        *binding, consent->Record, c.BootGeneration);
    const bool retiring = !base::crypto::IsAllZero(c.RetiredAttachmentID);
    if (!enrollment || enrollment->RetiredAttachmentID != c.RetiredAttachmentID ||
        (enrollment->Found && enrollment->AttachmentID != c.AttachmentID) ||
        c.RecoveryStatus >= 2 || (c.RecoveryStatus == 1 && !retiring) ||
        (c.RecoveryStatus == 0 && retiring && enrollment->Found) ||
        (retiring && c.RetiredAttachmentID == c.AttachmentID))
      return ErrChannelEnrollment;

    if (retiring) {
      const cspvault::RecordID stateID = enrollmentStateID(c.RetiredAttachmentID, b.BootGeneration);
      const cspvault::RecordID receiptID = RecordIDOf(kAuthorizedReceiptKind, {b.EnrollmentID});
      auto state = ReadKind(store, stateID, kEnrollmentStateKind);
      auto receipt = ReadKind(store, receiptID, kAuthorizedReceiptKind);
      if (!state || !receipt) return ErrRetirementGraph;
      expectDeleteAndCollect(stateID, *state);
      expectDeleteAndCollect(receiptID, *receipt);
      if (Same(selected.AttachmentStateID, stateID))
        selected.AttachmentStateID = base::NullableBytes();
      if (Same(selected.ReceiptRecordID, receiptID))
        selected.ReceiptRecordID = base::NullableBytes();
    }

    if (pending && h.Active.Generation != 0) {
      const auto listed = companionGraphRecords(h.Active);
      std::vector<cspvault::RecordID> ids;
      for (const auto& e : listed) ids.push_back(e.RecordID);
      auto records = store.GetMany(ids);
      if (!records || records->size() < listed.size()) return ErrRetiredGraphUnavailable;
      for (const auto& e : listed) {
        auto it = records->find(e.RecordID);
        if (it == records->end()) return ErrRetiredGraphUnavailable;
        if (it->second.AAD.Purpose.text() != e.Purpose.text()) return ErrRetiredGraphRejected;
        expectAndDelete(e.RecordID, it->second);
        std::erase_if(collect, [&](const auto& c) { return c.RecordID == e.RecordID; });
        if (e.Purpose.text() == kConsentAuditKind.Purpose &&
            h.ArchiveAudit(h.Active.Generation, e.RecordID, it->second.Digest))
          return ErrRetiredAuditArchive;
      }
    }

    if (!pending && head->Exists && h.Active.ChannelSlotID.size() == 32 &&
        !Same(h.Active.ChannelSlotID, c.ChannelSlotID)) {
      const cspvault::RecordID previous = channelSlotID(h.Active.ChannelSlotID);
      auto slot = getManifestRecord(store, previous, kChannelSlotKind.Purpose);
      if (!slot) return ErrPreviousSlot;
      expectDeleteAndCollect(previous, *slot);
    }

    if (!(head->Exists && !pending && Same(h.Active.ChannelSlotID, c.ChannelSlotID))) {
      selected.AttachmentID = base::NullableBytes(base::ByteView(c.AttachmentID));
      selected.BootGeneration = base::NullableBytes(base::ByteView(c.BootGeneration));
      selected.ChannelSlotID = base::NullableBytes(base::ByteView(c.ChannelSlotID));
      if (pending) {
        h.Retired = std::move(h.Active);
        h.Pending = {};
      }
      h.Active = std::move(selected);
      auto encoded = cspcredentialhead::Encode(h);
      if (!encoded) return ErrActivatedHead;
      base::SecretBytes plaintext(*encoded);
      base::Wipe(*encoded);
      tx.Puts.push_back({head->ID, cspvault::Purpose(kCredentialHeadKind.Purpose),
                         kCredentialHeadKind.SchemaVersion, std::move(plaintext)});
      tx.Expectations.push_back(head->Expect());
    }
    return deduplicateCredentialTransaction(tx);
  }
};

base::Error VaultLoginStore::CommitChannel(const csplogin::DurableCommit& commit) {
  std::lock_guard lock(persistence_->mu_);
  if (!CommitFieldsSet(commit)) return ErrSlotCommit;
  const cspvault::Store& store = persistence_->store_;
  if (!SlotAsExpected(store, commit)) return ErrSlotCAS;

  const base::WallTime now = clock_->Now();
  auto nowMS = now.UnixMillis();
  if (now.IsZero() || !nowMS || *nowMS < 0) return ErrSlotCommit;
  auto slot = cspwire::Marshal(SlotOf(commit, static_cast<std::uint64_t>(*nowMS)));
  if (!slot) return slot.error();
  Committer committer{graphInputs(), commit, now, {}, {}};
  committer.tx.Puts.push_back({channelSlotID(commit.ChannelSlotID),
                               cspvault::Purpose(kChannelSlotKind.Purpose),
                               kChannelSlotKind.SchemaVersion, base::SecretBytes(*slot)});
  committer.tx.Timestamp = now;
  if (base::Error err = committer.build()) return err;
  if (base::Error err = persistence_->commit_(committer.tx)) return err;
  // Without this every fresh slot would leave one tombstone more, until the
  // manifest's bound refuses every deleting commit of the vault.
  if (committer.collect.empty()) return base::Error();
  return persistence_->store_.CollectGarbage(committer.collect, now);
}

}  // namespace cspsupervisor
