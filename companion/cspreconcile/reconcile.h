// The prepared enrollment reconciliation protocol: verifying the agent's signed
// request and evidence, checking the candidate batch, and signing the
// companion's response.
//
//   join runtime:     VerifyRequest -> VerifyCandidateEvidence (once per
//                     reference) -> ValidateCandidateBatch -> hand the
//                     candidates to the vault records
//   vault records:    ValidateCandidateBatch, CandidateDigest, classify,
//                     commit the head, activeGraphFromCredential, NewResponse
//
// Canonical order of references: CredentialGeneration (smaller first), then
// EnrollmentID, then Digest, both as unsigned bytes (a prefix first). A request
// lists them strictly increasing, with no shared Digest, EnrollmentID,
// CredentialIdentifier or LoginHandle.
//
// Validity window of issue time I and deadline D at time T: T set and not
// before 1970; I not 0; I < D; D - I <= 300000; D >= T; I <= T + 30000.
//
// A request whose deadline lies more than 300000 ms after the companion's time
// verifies (the agent's clock may run 30 s ahead) but can never be answered:
// NewResponse issues at the companion's time and its own window then fails.
// Callers check D >= now and D - now <= 300000 before committing anything.
//
// Pure functions on the caller's task; results that accompany an error are
// never handed out.
#pragma once

#include <compare>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspreconcile/records.h"

namespace cspreconcile {

inline const base::FixedError ErrRequest{"prepared reconciliation request rejected"};
inline const base::FixedError ErrEvidence{"prepared reconciliation evidence rejected"};
inline const base::FixedError ErrEvidenceSubstitution{
    "prepared reconciliation evidence substitution"};
inline const base::FixedError ErrCandidateBatch{"prepared reconciliation candidate batch rejected"};
inline const base::FixedError ErrCandidate{"prepared reconciliation candidate rejected"};
inline const base::FixedError ErrResponse{"prepared reconciliation response rejected"};
inline const base::FixedError ErrActiveGraph{"active reconciliation graph rejected"};

// A request that verified: its body and the SHA-256 of the whole signed
// request as received.
struct VerifiedRequest {
  RequestBody body;
  Digest digest{};
};

// The validity window above.
bool validWindow(std::uint64_t issuedAtMS, std::uint64_t deadlineMS, base::WallTime now);

// Canonical order of two references.
std::strong_ordering compareCandidateReferences(const CandidateReference& a,
                                                const CandidateReference& b);

// Checks the signed request (1..8192 bytes, exact wrapper, 64-byte signature by
// `agentKey` over the body), the body rules and window at `now`, and the
// transcript hash and fingerprints against the expected values (constant
// time). ErrRequest on any failure.
base::Result<VerifiedRequest> VerifyRequest(base::ByteView signedRequest, base::WallTime now,
                                            base::ByteView agentKey, base::ByteView transcriptHash,
                                            base::ByteView agentFingerprint,
                                            base::ByteView companionFingerprint);

// Checks one signed evidence message (1..28672 bytes) by `agentKey`, bound to
// the request digest, and its candidate (at most 24576 bytes, exact, rules).
// ErrEvidence for those; ErrEvidenceSubstitution when the genuine evidence
// carries a candidate the request does not list with the same digest,
// generation, enrollment, credential identifier and login handle.
base::Result<Candidate> VerifyCandidateEvidence(base::ByteView signedEvidence,
                                                base::ByteView agentKey,
                                                const VerifiedRequest& request);

// The candidates stand in exactly the request's order and match its references
// (count 1..16, digest, generation, enrollment, credential identifier, login
// handle). ErrCandidateBatch.
base::Error ValidateCandidateBatch(std::span<const Candidate> candidates,
                                   const RequestBody& request);

// The candidate rules, then SHA-256 of its encoding (at most 24576 bytes; the
// encoding is wiped). ErrCandidate.
base::Result<Digest> CandidateDigest(const Candidate& candidate);

// Builds, checks and signs the response with the companion's 64-byte Ed25519
// private key (its public half must match its seed), issued at `now`. Returns
// the encoded SignedResponse (at most 32768 bytes). ErrResponse for any rule a
// response must satisfy (among them: an after snapshot without a record
// generation, generations that do not grow, heads of another pairing, an
// outcome that does not match its reference or the after head, a terminal
// outcome above ClosedThrough or with active fields, a deadline already passed
// or more than 300000 ms away); the body encoder's own error unchanged.
base::Result<base::Bytes> NewResponse(const HeadSnapshot& before, const VerifiedRequest& request,
                                      const HeadSnapshot& after, std::span<const Outcome> outcomes,
                                      base::WallTime now, base::ByteView companionPrivateKey);

// The head graph as an ActiveGraph, copied field for field without checks.
ActiveGraph activeGraphFromCredential(const cspcredentialhead::Graph& graph);

}  // namespace cspreconcile
