#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspreconcile/reconcile.h"
#include "companion/cspreconcile/rules.h"

namespace cspreconcile {
namespace {

using base::ByteView;
using internal::nonZero;
using internal::sameBytes;

// Decodes a wrapper of at most `limit` bytes and checks its signature by `key`
// over the body bytes.
bool openSigned(ByteView data, std::size_t limit, ByteView key, cspwire::Envelope& out) {
  if (data.empty() || data.size() > limit || key.size() != 32) return false;
  if (cspwire::UnmarshalExact(data, out)) return false;
  return out.Signature.size() == 64 && base::crypto::Ed25519Verify(key, out.Body, out.Signature);
}

}  // namespace

base::Result<VerifiedRequest> VerifyRequest(ByteView signedRequest, base::WallTime now,
                                            ByteView agentKey, ByteView transcriptHash,
                                            ByteView agentFingerprint,
                                            ByteView companionFingerprint) {
  auto t = now.UnixMillis();
  if (!t || *t < 0) return base::Fail(ErrRequest);
  SignedRequest wrapper;
  if (!openSigned(signedRequest, kMaxRequest, agentKey, wrapper)) return base::Fail(ErrRequest);
  VerifiedRequest verified;
  if (cspwire::UnmarshalExact(wrapper.Body, verified.body) ||
      !internal::validRequestBody(verified.body, now))
    return base::Fail(ErrRequest);
  // All three comparisons run before the result is used.
  bool expected = base::crypto::ConstantTimeEqual(verified.body.TranscriptHash, transcriptHash);
  expected =
      base::crypto::ConstantTimeEqual(verified.body.AgentFingerprint, agentFingerprint) && expected;
  expected =
      base::crypto::ConstantTimeEqual(verified.body.CompanionFingerprint, companionFingerprint) &&
      expected;
  if (!expected) return base::Fail(ErrRequest);
  verified.digest = base::crypto::Sha256(signedRequest);
  return verified;
}

base::Result<Candidate> VerifyCandidateEvidence(ByteView signedEvidence, ByteView agentKey,
                                                const VerifiedRequest& request) {
  if (!nonZero(request.digest, 32)) return base::Fail(ErrEvidence);
  SignedCandidateEvidence wrapper;
  if (!openSigned(signedEvidence, kMaxEvidence, agentKey, wrapper)) return base::Fail(ErrEvidence);
  CandidateEvidenceBody body;
  if (cspwire::UnmarshalExact(wrapper.Body, body) || body.Domain != kEvidenceDomain ||
      body.Version != 1 || body.Kind != kEvidenceKind ||
      !base::crypto::ConstantTimeEqual(body.RequestSHA256, request.digest))
    return base::Fail(ErrEvidence);
  Candidate candidate;
  if (body.Candidate.size() > kMaxCandidate || cspwire::UnmarshalExact(body.Candidate, candidate) ||
      !internal::validCandidate(candidate))
    return base::Fail(ErrEvidence);
  auto digest = CandidateDigest(candidate);
  if (!digest) return base::Fail(ErrEvidence);
  for (const auto& ref : request.body.Candidates) {
    if (base::crypto::ConstantTimeEqual(ref.Digest, *digest) &&
        internal::sameIdentity(candidate, ref))
      return candidate;
  }
  return base::Fail(ErrEvidenceSubstitution);
}

base::Error ValidateCandidateBatch(std::span<const Candidate> candidates,
                                   const RequestBody& request) {
  const auto& refs = request.Candidates;
  if (candidates.size() != refs.size() || candidates.empty() || candidates.size() > kMaxReferences)
    return ErrCandidateBatch;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto digest = CandidateDigest(candidates[i]);
    if (!digest || !base::crypto::ConstantTimeEqual(*digest, refs[i].Digest) ||
        !internal::sameIdentity(candidates[i], refs[i]))
      return ErrCandidateBatch;
  }
  return base::Error();
}

base::Result<Digest> CandidateDigest(const Candidate& candidate) {
  if (!internal::validCandidate(candidate)) return base::Fail(ErrCandidate);
  auto encoded = cspwire::Marshal(candidate);
  if (!encoded || encoded->size() > kMaxCandidate) {
    if (encoded) base::Wipe(*encoded);
    return base::Fail(ErrCandidate);
  }
  Digest digest = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);
  return digest;
}

}  // namespace cspreconcile
