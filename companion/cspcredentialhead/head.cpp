#include "companion/cspcredentialhead/head.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"

namespace cspcredentialhead {
namespace {

using base::ByteView;
using base::Error;

bool EmptyOr32(const base::NullableBytes& b) { return b.empty() || b.size() == 32; }

bool InGenerationRange(std::uint64_t g) { return g >= 1 && g <= kMaxGeneration; }

// The graph rules, with the channel slot required (active, retired) or absent
// (pending).
Error validateGraph(const Graph& g, bool channelSlotRequired) {
  bool ok = InGenerationRange(g.Generation) && g.CredentialIdentifier.size() == 32 &&
            g.LoginHandle.size() == 32 && g.EnrollmentID.size() == 32 &&
            g.AttachmentID.size() == 32 && g.BootGeneration.size() == 16 &&
            EmptyOr32(g.ConsentRecordID) && EmptyOr32(g.AuditRecordID) &&
            g.BindingRecordHash.size() == 32 && EmptyOr32(g.RegistrationRecordID) &&
            EmptyOr32(g.BindingRecordID) && EmptyOr32(g.ReceiptRecordID) &&
            EmptyOr32(g.AttachmentStateID) &&
            (channelSlotRequired ? g.ChannelSlotID.size() == 32 : g.ChannelSlotID.empty());
  return ok ? Error() : ErrGraphRules;
}

// Different lengths are different values; equal lengths compare in constant time.
bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

void AppendPart(base::crypto::Sha256Hasher& h, ByteView part) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = part.size();
  for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<std::uint8_t>(n);
  h.Update(length);
  h.Update(part);
}

std::array<std::uint8_t, 8> BigEndian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

void UpdateLabel(base::crypto::Sha256Hasher& h, std::string_view label) {
  h.Update(base::AsBytes(label));
  const std::uint8_t zero = 0;
  h.Update(ByteView(&zero, 1));
}

// The largest of the active and retired generations and the closure.
std::uint64_t HighestUsed(const Head& h) {
  return std::max({h.Active.Generation, h.Retired.Generation, h.ClosedThroughGeneration});
}

}  // namespace

bool Graph::Empty() const {
  return Generation == 0 && CredentialIdentifier.empty() && LoginHandle.empty() &&
         EnrollmentID.empty() && AttachmentID.empty() && BootGeneration.empty() &&
         ConsentRecordID.empty() && AuditRecordID.empty() && BindingRecordHash.empty() &&
         ChannelSlotID.empty() && RegistrationRecordID.empty() && BindingRecordID.empty() &&
         ReceiptRecordID.empty() && AttachmentStateID.empty();
}

Head Head::New(std::string_view realm, ByteView agentFingerprint, ByteView companionFingerprint) {
  Head h;
  h.Domain = std::string(kDomain);
  h.Realm = std::string(realm);
  h.AgentFingerprint = base::NullableBytes(agentFingerprint);
  h.CompanionFingerprint = base::NullableBytes(companionFingerprint);
  return h;
}

Error Head::Validate() const {
  if (Domain != kDomain || Realm.empty() || Realm.size() > kMaxRealmBytes ||
      AgentFingerprint.size() != 32 || CompanionFingerprint.size() != 32)
    return ErrIdentity;
  if ((Active.Generation == 0 && !Active.Empty()) || (Pending.Generation == 0 && !Pending.Empty()))
    return ErrEmptyGraph;
  if (Retired.Generation == 0 && !Retired.Empty()) return ErrEmptyGraph;
  const bool hasActive = Active.Generation != 0;
  const bool hasPending = Pending.Generation != 0;
  const bool hasRetired = Retired.Generation != 0;
  if ((hasActive && validateGraph(Active, true)) || (hasPending && validateGraph(Pending, false)))
    return ErrGraph;
  if (hasRetired && validateGraph(Retired, true)) return ErrRetiredGraph;
  if (ClosedThroughGeneration > kMaxGeneration) return ErrGeneration;
  if (hasPending) {
    std::uint64_t m = HighestUsed(*this);
    if (m >= kMaxGeneration || Pending.Generation != m + 1) return ErrGeneration;
  }
  if (hasActive && hasPending &&
      (SameBytes(Active.CredentialIdentifier, Pending.CredentialIdentifier) ||
       SameBytes(Active.LoginHandle, Pending.LoginHandle)))
    return ErrReplacementIdentity;
  if (hasRetired && (!hasActive || Retired.Generation >= Active.Generation))
    return ErrRetiredGeneration;
  if ((AuditArchiveCount == 0) != AuditArchiveDigest.empty() || !EmptyOr32(AuditArchiveDigest) ||
      RecentAudits.size() > kMaxRecentAudits ||
      AuditArchiveCount > kMaxGeneration - RecentAudits.size())
    return ErrAuditArchive;
  if (!RecentAudits.empty() && RecentAudits.front().Sequence != AuditArchiveCount + 1)
    return ErrAuditSequence;
  for (std::size_t i = 0; i < RecentAudits.size(); ++i) {
    const AuditReference& a = RecentAudits[i];
    bool ok = InGenerationRange(a.Sequence) && InGenerationRange(a.CredentialGeneration) &&
              a.RecordID.size() == 32 && a.Digest.size() == 32 &&
              (i == 0 || a.Sequence == RecentAudits[i - 1].Sequence + 1);
    if (!ok) return ErrAuditReference;
  }
  return Error();
}

base::Result<std::uint64_t> Head::GenerationHighWater() const {
  if (Validate()) return base::Fail(ErrHead);
  return std::max(HighestUsed(*this), Pending.Generation);
}

Error Head::CloseThrough(std::uint64_t generation) {
  if (!InGenerationRange(generation) || Validate()) return ErrClosure;
  if (Pending.Generation != 0 && generation >= Pending.Generation) return ErrClosure;
  ClosedThroughGeneration = std::max(ClosedThroughGeneration, generation);
  return Validate();
}

Error Head::ArchiveAudit(std::uint64_t generation, ByteView recordID, ByteView digest) {
  // A 32-byte length is required too: a shorter value could never pass Validate
  // and would only surface at the next Encode, far from its cause.
  if (generation == 0 || recordID.size() != 32 || digest.size() != 32 ||
      base::crypto::IsAllZero(recordID) || base::crypto::IsAllZero(digest))
    return ErrAuditReference;
  const std::uint64_t n = RecentAudits.size();
  const std::uint64_t c = AuditArchiveCount;
  if (n > kMaxGeneration || c > kMaxGeneration - n || n + c >= kMaxGeneration ||
      generation > kMaxGeneration)
    return ErrAuditExhausted;
  AuditReference entry;
  entry.Sequence = n + c + 1;
  entry.CredentialGeneration = generation;
  entry.RecordID = base::NullableBytes(recordID);
  entry.Digest = base::NullableBytes(digest);
  RecentAudits.push_back(std::move(entry));
  if (RecentAudits.size() > kMaxRecentAudits) {
    const AuditReference& oldest = RecentAudits.front();
    base::crypto::Sha256Hasher h;
    UpdateLabel(h, kAuditArchiveLabel);
    AppendPart(h, AuditArchiveDigest.view());
    AppendPart(h, BigEndian(oldest.Sequence));
    AppendPart(h, BigEndian(oldest.CredentialGeneration));
    AppendPart(h, oldest.RecordID.view());
    AppendPart(h, oldest.Digest.view());
    auto folded = h.Final();
    AuditArchiveDigest = base::NullableBytes(ByteView(folded));
    ++AuditArchiveCount;
    RecentAudits.erase(RecentAudits.begin());
  }
  return Error();
}

bool Head::Matches(std::string_view realm, ByteView agentFingerprint,
                   ByteView companionFingerprint) const {
  // Evaluate every comparison so the time does not say which part differed.
  bool realmEqual = Realm == realm;
  bool agentEqual = SameBytes(AgentFingerprint.view(), agentFingerprint);
  bool companionEqual = SameBytes(CompanionFingerprint.view(), companionFingerprint);
  return realmEqual & agentEqual & companionEqual;
}

base::Result<base::Bytes> Encode(const Head& head) {
  if (Error err = head.Validate()) return base::Fail(err);
  return cspwire::Marshal(head);
}

base::Result<Head> Decode(ByteView encoded) {
  Head head;
  if (cspwire::UnmarshalExact(encoded, head) || head.Validate()) return base::Fail(ErrHead);
  return head;
}

base::Result<std::uint64_t> NextGeneration(const Head& head) {
  if (head.Validate() || head.Pending.Generation != 0) return base::Fail(ErrGenerationUnavailable);
  std::uint64_t m = HighestUsed(head);
  if (m >= kMaxGeneration) return base::Fail(ErrGenerationUnavailable);
  return m + 1;
}

std::array<std::uint8_t, 32> RecordID(std::string_view role, std::string_view realm,
                                      ByteView agentFingerprint, ByteView companionFingerprint) {
  base::crypto::Sha256Hasher h;
  UpdateLabel(h, kRecordIDLabel);
  AppendPart(h, base::AsBytes(role));
  AppendPart(h, base::AsBytes(realm));
  AppendPart(h, agentFingerprint);
  AppendPart(h, companionFingerprint);
  return h.Final();
}

}  // namespace cspcredentialhead
