#include "companion/cspreconcile/rules.h"

#include <algorithm>

#include "companion/cspreconcile/reconcile.h"

namespace cspreconcile {
namespace internal {

bool validReference(const CandidateReference& r) {
  return nonZero(r.Digest, 32) && nonZero(r.EnrollmentID, 32) &&
         inGenerationRange(r.CredentialGeneration) && nonZero(r.CredentialIdentifier, 32) &&
         nonZero(r.LoginHandle, 32);
}

bool validCandidate(const Candidate& c) {
  const base::ByteView ids[] = {c.EnrollmentID,
                                c.CredentialIdentifier,
                                c.LoginHandle,
                                c.OfferID,
                                c.EnrollmentTranscriptHash,
                                c.AttachmentID,
                                c.ServerSetupID,
                                c.ClientCommitNonce,
                                c.ConsentRecordHash,
                                c.EffectiveGrantDigest,
                                c.BindingRecordHash,
                                c.UploadHash,
                                c.PreparedRequestSHA256,
                                c.PreparedUploadSHA256};
  const base::ByteView hashes[] = {c.RegistrationRequestHash, c.ResponseHash,
                                   c.RegistrationRecordHash};
  auto bounded = [](base::ByteView b, std::size_t max) { return !b.empty() && b.size() <= max; };
  return std::all_of(std::begin(ids), std::end(ids),
                     [](base::ByteView b) { return nonZero(b, 32); }) &&
         std::all_of(std::begin(hashes), std::end(hashes),
                     [](base::ByteView b) { return nonZero(b, 64); }) &&
         nonZero(c.BootGeneration, 16) && inGenerationRange(c.CredentialGeneration) &&
         inGenerationRange(c.ServerSetupGeneration) &&
         bounded(c.EnrollmentContext, kMaxEnrollmentContext) &&
         bounded(c.PreparedBindingContext, kMaxPreparedBindingContext) &&
         bounded(c.RouteSet, kMaxRouteSet);
}

bool validActiveGraph(const ActiveGraph& g) {
  return inGenerationRange(g.Generation) && nonZero(g.CredentialIdentifier, 32) &&
         nonZero(g.LoginHandle, 32) && nonZero(g.EnrollmentID, 32) && nonZero(g.AttachmentID, 32) &&
         nonZero(g.BootGeneration, 16) && absentOrNonZero32(g.ConsentRecordID) &&
         absentOrNonZero32(g.AuditRecordID) && nonZero(g.BindingRecordHash, 32) &&
         nonZero(g.ChannelSlotID, 32) && absentOrNonZero32(g.RegistrationRecordID) &&
         absentOrNonZero32(g.BindingRecordID) && absentOrNonZero32(g.ReceiptRecordID) &&
         absentOrNonZero32(g.AttachmentStateID);
}

bool emptyActiveGraph(const ActiveGraph& g) {
  return g.Generation == 0 && g.CredentialIdentifier.empty() && g.LoginHandle.empty() &&
         g.EnrollmentID.empty() && g.AttachmentID.empty() && g.BootGeneration.empty() &&
         g.ConsentRecordID.empty() && g.AuditRecordID.empty() && g.BindingRecordHash.empty() &&
         g.ChannelSlotID.empty() && g.RegistrationRecordID.empty() && g.BindingRecordID.empty() &&
         g.ReceiptRecordID.empty() && g.AttachmentStateID.empty();
}

bool validRequestBody(const RequestBody& b, base::WallTime now) {
  if (b.Domain != kRequestDomain || b.Version != 1 || b.Kind != kRequestKind ||
      !nonZero(b.TranscriptHash, 32) || !nonZero(b.Challenge, 32) ||
      !nonZero(b.AgentFingerprint, 32) || !nonZero(b.CompanionFingerprint, 32) ||
      !validWindow(b.IssuedAtMS, b.DeadlineMS, now))
    return false;
  const auto& refs = b.Candidates;
  if (refs.empty() || refs.size() > kMaxReferences) return false;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (!validReference(refs[i])) return false;
    if (i > 0 && compareCandidateReferences(refs[i - 1], refs[i]) != std::strong_ordering::less)
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (sameBytes(refs[i].Digest, refs[j].Digest) ||
          sameBytes(refs[i].EnrollmentID, refs[j].EnrollmentID) ||
          sameBytes(refs[i].CredentialIdentifier, refs[j].CredentialIdentifier) ||
          sameBytes(refs[i].LoginHandle, refs[j].LoginHandle))
        return false;
    }
  }
  return true;
}

bool sameIdentity(const Candidate& c, const CandidateReference& r) {
  return c.CredentialGeneration == r.CredentialGeneration &&
         sameBytes(c.EnrollmentID, r.EnrollmentID) &&
         sameBytes(c.CredentialIdentifier, r.CredentialIdentifier) &&
         sameBytes(c.LoginHandle, r.LoginHandle);
}

}  // namespace internal

bool validWindow(std::uint64_t issuedAtMS, std::uint64_t deadlineMS, base::WallTime now) {
  auto t = now.UnixMillis();
  if (!t || *t < 0) return false;
  const auto nowMS = static_cast<std::uint64_t>(*t);
  return issuedAtMS != 0 && issuedAtMS < deadlineMS && deadlineMS - issuedAtMS <= kMaxWindowMS &&
         deadlineMS >= nowMS && issuedAtMS <= nowMS + kMaxIssuerAheadMS;
}

std::strong_ordering compareCandidateReferences(const CandidateReference& a,
                                                const CandidateReference& b) {
  if (auto c = a.CredentialGeneration <=> b.CredentialGeneration; c != 0) return c;
  auto bytes = [](base::ByteView x, base::ByteView y) {
    return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
  };
  if (auto c = bytes(a.EnrollmentID, b.EnrollmentID); c != 0) return c;
  return bytes(a.Digest, b.Digest);
}

ActiveGraph activeGraphFromCredential(const cspcredentialhead::Graph& g) {
  return ActiveGraph{g.Generation,      g.CredentialIdentifier, g.LoginHandle,
                     g.EnrollmentID,    g.AttachmentID,         g.BootGeneration,
                     g.ConsentRecordID, g.AuditRecordID,        g.BindingRecordHash,
                     g.ChannelSlotID,   g.RegistrationRecordID, g.BindingRecordID,
                     g.ReceiptRecordID, g.AttachmentStateID};
}

base::Result<cspcredentialhead::Graph> ActiveGraph::CredentialGraph() const {
  if (!internal::validActiveGraph(*this)) return base::Fail(ErrActiveGraph);
  cspcredentialhead::Graph g;
  g.Generation = Generation;
  g.CredentialIdentifier = CredentialIdentifier;
  g.LoginHandle = LoginHandle;
  g.EnrollmentID = EnrollmentID;
  g.AttachmentID = AttachmentID;
  g.BootGeneration = BootGeneration;
  g.ConsentRecordID = ConsentRecordID;
  g.AuditRecordID = AuditRecordID;
  g.BindingRecordHash = BindingRecordHash;
  g.ChannelSlotID = ChannelSlotID;
  g.RegistrationRecordID = RegistrationRecordID;
  g.BindingRecordID = BindingRecordID;
  g.ReceiptRecordID = ReceiptRecordID;
  g.AttachmentStateID = AttachmentStateID;
  return g;
}

}  // namespace cspreconcile
