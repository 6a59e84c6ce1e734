#include "companion/cspsupervisor/login_graph.h"

#include "base/hash.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/login_errors.h"
#include "companion/cspsupervisor/login_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

using namespace login_internal;

namespace {

std::vector<cspvault::ManifestEntry> EntriesOf(const cspvault::Store& store,
                                               std::string_view purpose) {
  std::vector<cspvault::ManifestEntry> out;
  const cspvault::ManifestPlaintext manifest = store.Manifest();
  if (!manifest.Entries) return out;
  for (const auto& e : *manifest.Entries)
    if (e.Purpose.text() == purpose) out.push_back(e);
  return out;
}

// A manifest entry's record, when it is there with schema 1 and its own
// identifier.
std::optional<cspvault::LoadedRecord> EntryRecord(const cspvault::Store& store,
                                                  const cspvault::ManifestEntry& e,
                                                  const RecordKind& kind) {
  auto r = getManifestRecord(store, e.RecordID.view(), kind.Purpose);
  if (!r || r->AAD.SchemaVersion != kind.SchemaVersion || e.RecordID.size() != 32 ||
      !Same(e.RecordID, r->AAD.RecordID))
    return std::nullopt;
  return r;
}

std::optional<vaultEnrollmentState> EntryState(const cspvault::Store& store,
                                               const cspvault::ManifestEntry& e) {
  auto r = EntryRecord(store, e, kEnrollmentStateKind);
  if (!r) return std::nullopt;
  auto s = decodeEnrollmentState(*r);
  if (!s || validateEnrollmentStateRecordMetadata(e.RecordID.view(), *s)) return std::nullopt;
  return std::move(*s);
}

// The binding's credential is the head's active graph, on a channel, and that
// graph still names the enrollment's state and receipt: the enrollment had
// its first channel (in an earlier boot), and its records stay with the
// credential rather than awaiting one.
bool HeldByActiveGraph(const cspvault::Store& store, const FoundBinding& binding,
                       const cspvault::RecordID& stateID, const cspvault::RecordID& receiptID) {
  const cspenroll::OpaqueBindingRecord& b = binding.Record;
  auto head =
      loadCompanionCredentialHead(store, b.Realm, b.AgentFingerprint, b.CompanionFingerprint);
  if (!head || !head->Exists) return false;
  const cspcredentialhead::Graph& g = head->Head.Active;
  return g.Generation != 0 && g.Generation == b.CredentialGeneration &&
         CtSame(g.CredentialIdentifier, b.CredentialIdentifier) &&
         CtSame(g.LoginHandle, b.LoginHandle) && Same(g.EnrollmentID, b.EnrollmentID) &&
         CtSame(g.BindingRecordHash, base::crypto::Sha256(binding.Bytes)) &&
         g.ChannelSlotID.size() == 32 && Same(g.AttachmentStateID, stateID) &&
         Same(g.ReceiptRecordID, receiptID);
}

}  // namespace

cspvault::RecordID channelSlotID(base::ByteView slot) {
  return RecordIDOf(kChannelSlotKind, {slot});
}

std::optional<cspvault::LoadedRecord> getManifestRecord(const cspvault::Store& store,
                                                        base::ByteView id,
                                                        std::string_view purpose) {
  auto read = store.GetChecked(Fixed<32>(id));
  if (!read || !*read || (*read)->AAD.Purpose.text() != purpose) return std::nullopt;
  return std::move(**read);
}

base::Result<FoundBinding> findBinding(const cspvault::Store& store, base::ByteView loginHandle) {
  std::optional<FoundBinding> match;
  for (const auto& e : EntriesOf(store, kOpaqueBindingKind.Purpose)) {
    auto r = EntryRecord(store, e, kOpaqueBindingKind);
    if (!r) return base::Fail(ErrBindingGraph);
    cspenroll::OpaqueBindingRecord b;
    if (cspwire::UnmarshalExact(r->Plaintext.view(), b) || b.LoginHandle.size() != 32 ||
        b.CredentialIdentifier.size() != 32 ||
        !Same(e.RecordID, RecordIDOf(kOpaqueBindingKind, {b.CredentialIdentifier})))
      return base::Fail(ErrBindingGraph);
    if (!CtSame(b.LoginHandle, loginHandle)) continue;
    if (match) return base::Fail(ErrBindingGraph);
    match = FoundBinding{base::ToBytes(r->Plaintext.view()), std::move(b)};
  }
  if (!match) return base::Fail(ErrBindingUnavailable);
  if (match->Record.Validate(bindingEnrollmentConsent(match->Record)))
    return base::Fail(ErrBindingRejected);
  return std::move(*match);
}

base::Result<FoundConsent> findConsent(const cspvault::Store& store, base::ByteView hash) {
  std::optional<FoundConsent> match;
  for (const auto& e : EntriesOf(store, kConsentRecordKind.Purpose)) {
    auto r = EntryRecord(store, e, kConsentRecordKind);
    if (!r) return base::Fail(ErrConsentGraph);
    ConsentRecord c;
    if (unmarshalConsentRecordExact(r->Plaintext.view(), c) ||
        validateConsentRecordMetadata(e.RecordID.view(), c))
      return base::Fail(ErrConsentGraph);
    if (hash.size() != 32 || !CtSame(consentRecordDigest(r->Plaintext.view()), hash)) continue;
    if (match) return base::Fail(ErrConsentGraph);
    match = FoundConsent{r->Plaintext.Clone(), std::move(c)};
  }
  if (!match) return base::Fail(ErrConsentUnavailable);
  return std::move(*match);
}

base::Result<EnrollmentAttachment> normalLoginEnrollmentAttachment(
    const EnrollmentGraphInputs& in, base::ByteView consentBytes, base::WallTime now,
    bool admitLiveWindow, const FoundBinding& binding, const ConsentRecord& consent,
    base::ByteView boot) {
  const cspenroll::OpaqueBindingRecord& b = binding.Record;
  if (in.Vault == nullptr || b.Validate(bindingEnrollmentConsent(b)) || consentBytes.empty() ||
      boot.size() != 16 || base::crypto::IsAllZero(boot) || now.IsZero())
    return base::Fail(ErrAttachmentQuery);
  auto nowMS = now.UnixMillis();
  if (!nowMS) return base::Fail(ErrAttachmentQuery);

  EnrollmentAttachment out;
  bool matched = false, retired = false;
  std::optional<cspvault::RecordID> earlierBoot;  // its state awaits a channel of another boot
  for (const auto& e : EntriesOf(*in.Vault, kEnrollmentStateKind.Purpose)) {
    auto s = EntryState(*in.Vault, e);
    if (!s) return base::Fail(ErrAttachmentGraph);
    if (!Same(s->EnrollmentID, b.EnrollmentID)) continue;
    if (matched) return base::Fail(ErrDuplicateAttachment);
    matched = true;
    if (validateEnrollmentStateGraph(in, consentBytes, *s, b, consent))
      return base::Fail(ErrAttachmentGraph);
    if (s->State == kStateAwaitingChannel) {
      if (!Same(s->BootGeneration, boot)) {
        earlierBoot = Fixed<32>(e.RecordID.view());
        continue;
      }
      out.Found = true;
      out.AttachmentID = Fixed<32>(s->AttachmentID);
      return out;
    }
    if (s->State != kStateAwaitingAgentAck) return base::Fail(ErrAttachmentState);
    if (s->AckDeadlineMS == 0) return base::Fail(ErrAckDeadlineUnavailable);
    // The deadline's own millisecond is still inside the window.
    if (static_cast<std::int64_t>(s->AckDeadlineMS) >= *nowMS && !admitLiveWindow)
      return base::Fail(ErrAckWindowLive);
    out.RetiredAttachmentID = Fixed<32>(s->AttachmentID);
    retired = true;
  }
  if (!retired) {
    const cspvault::RecordID receiptID = RecordIDOf(kAuthorizedReceiptKind, {b.EnrollmentID});
    auto receipt = in.Vault->GetChecked(receiptID);
    if (!receipt || (*receipt && !(earlierBoot &&
                                   HeldByActiveGraph(*in.Vault, binding, *earlierBoot, receiptID))))
      return base::Fail(ErrRetainedReceipt);
  }
  return out;
}

bool hasCurrentAttachment(const cspvault::Store& store, base::ByteView attachment,
                          base::ByteView boot) {
  int count = 0;
  for (const auto& e : EntriesOf(store, kEnrollmentStateKind.Purpose)) {
    auto r = getManifestRecord(store, e.RecordID.view(), kEnrollmentStateKind.Purpose);
    if (!r) return false;
    auto s = decodeEnrollmentState(*r);
    if (!s || s->Domain != kEnrollmentStateKind.Domain || s->AttachmentID.size() != 32 ||
        s->BootGeneration.size() != 16)
      return false;
    if (Same(s->AttachmentID, attachment) && Same(s->BootGeneration, boot) &&
        s->State == kStateAwaitingChannel)
      ++count;
  }
  if (count > 1) return false;
  if (count == 1) return true;
  for (const auto& e : EntriesOf(store, kChannelSlotKind.Purpose)) {
    auto r = getManifestRecord(store, e.RecordID.view(), kChannelSlotKind.Purpose);
    if (!r) continue;
    vaultChannelSlot slot;
    if (cspwire::UnmarshalExact(r->Plaintext.view(), slot)) continue;
    if (attachment.size() == 32 && boot.size() == 16 && Same(slot.AttachmentID, attachment) &&
        Same(slot.BootGeneration, boot))
      return true;
  }
  return false;
}

base::Result<vaultChannelSlot> loadSlot(const cspvault::Store& store, base::ByteView slot) {
  auto r = getManifestRecord(store, channelSlotID(slot), kChannelSlotKind.Purpose);
  vaultChannelSlot out;
  if (!r || cspwire::UnmarshalExact(r->Plaintext.view(), out) ||
      out.Domain != kChannelSlotKind.Domain)
    return base::Fail(ErrSlotUnavailable);
  return out;
}

std::optional<vaultEnrollmentState> loadEnrollmentState(const cspvault::Store& store,
                                                        const cspvault::RecordID& id) {
  auto r = ReadKind(store, id, kEnrollmentStateKind);
  if (!r) return std::nullopt;
  auto s = decodeEnrollmentState(*r);
  if (!s || validateEnrollmentStateRecordMetadata(id, *s)) return std::nullopt;
  return std::move(*s);
}

}  // namespace cspsupervisor
