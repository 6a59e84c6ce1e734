#include "base/ed25519.h"
#include "companion/cspreconcile/reconcile.h"
#include "companion/cspreconcile/rules.h"

namespace cspreconcile {
namespace {

using base::ByteView;
using base::Error;
using internal::nonZero;
using internal::sameBytes;

// The snapshot rules; the decoded head on success.
base::Result<cspcredentialhead::Head> decodeHeadSnapshot(const HeadSnapshot& s,
                                                         bool generationRequired) {
  if (s.Head.empty() || s.Head.size() > kMaxHead ||
      (s.RecordGeneration == 0) != s.CommittedDigest.empty() ||
      (generationRequired && s.RecordGeneration == 0) ||
      (!s.CommittedDigest.empty() && !nonZero(s.CommittedDigest, 32)))
    return base::Fail(ErrResponse);
  auto head = cspcredentialhead::Decode(s.Head);
  if (!head) return base::Fail(ErrResponse);
  auto again = cspcredentialhead::Encode(*head);
  if (!again || !sameBytes(*again, s.Head)) return base::Fail(ErrResponse);
  return head;
}

bool sameGraph(const ActiveGraph& a, const ActiveGraph& b) {
  auto x = cspwire::Marshal(a);
  auto y = cspwire::Marshal(b);
  return x && y && *x == *y;
}

bool validOutcome(const Outcome& o, const CandidateReference& ref, std::uint64_t closedThrough,
                  const cspcredentialhead::Head& after) {
  if (!sameBytes(o.CandidateDigest, ref.Digest)) return false;  // an outcome substitution
  if (o.State == kStateActiveCommitted) {
    return internal::validActiveGraph(o.Active) &&
           o.Active.Generation == ref.CredentialGeneration &&
           sameBytes(o.Active.EnrollmentID, ref.EnrollmentID) &&
           sameBytes(o.Active.CredentialIdentifier, ref.CredentialIdentifier) &&
           sameBytes(o.Active.LoginHandle, ref.LoginHandle) &&
           sameGraph(o.Active, activeGraphFromCredential(after.Active));
  }
  if (o.State == kStateDefinitelyNotApplied || o.State == kStatePendingCleared)
    return internal::emptyActiveGraph(o.Active) && ref.CredentialGeneration <= closedThrough;
  return false;
}

Error validateResponseBody(const ResponseBody& b, const RequestBody& request,
                           ByteView requestDigest, base::WallTime now) {
  if (b.Domain != kResponseDomain || b.Version != 1 || b.Kind != kResponseKind ||
      !nonZero(b.TranscriptHash, 32) || !nonZero(b.Challenge, 32) ||
      !nonZero(b.RequestSHA256, 32) || !nonZero(b.AgentFingerprint, 32) ||
      !nonZero(b.CompanionFingerprint, 32) || !validWindow(b.IssuedAtMS, b.DeadlineMS, now))
    return ErrResponse;
  if (b.DeadlineMS != request.DeadlineMS || !sameBytes(b.TranscriptHash, request.TranscriptHash) ||
      !sameBytes(b.Challenge, request.Challenge) ||
      !sameBytes(b.AgentFingerprint, request.AgentFingerprint) ||
      !sameBytes(b.CompanionFingerprint, request.CompanionFingerprint) ||
      !base::crypto::ConstantTimeEqual(b.RequestSHA256, requestDigest))
    return ErrResponse;
  if (b.Outcomes.size() != request.Candidates.size()) return ErrResponse;
  auto before = decodeHeadSnapshot(b.HeadBefore, false);
  auto after = decodeHeadSnapshot(b.HeadAfter, true);
  if (!before || !after || b.HeadBefore.RecordGeneration >= b.HeadAfter.RecordGeneration ||
      after->ClosedThroughGeneration != b.ClosedThrough ||
      !before->Matches(after->Realm, b.AgentFingerprint, b.CompanionFingerprint) ||
      !after->Matches(after->Realm, b.AgentFingerprint, b.CompanionFingerprint))
    return ErrResponse;
  for (std::size_t i = 0; i < b.Outcomes.size(); ++i)
    if (!validOutcome(b.Outcomes[i], request.Candidates[i], b.ClosedThrough, *after))
      return ErrResponse;
  return Error();
}

}  // namespace

base::Result<base::Bytes> NewResponse(const HeadSnapshot& before, const VerifiedRequest& request,
                                      const HeadSnapshot& after, std::span<const Outcome> outcomes,
                                      base::WallTime now, ByteView companionPrivateKey) {
  auto t = now.UnixMillis();
  if (companionPrivateKey.size() != base::crypto::kEd25519PrivateKeySize || !t || *t < 0 ||
      request.body.DeadlineMS < static_cast<std::uint64_t>(*t))
    return base::Fail(ErrResponse);
  auto afterHead = decodeHeadSnapshot(after, true);
  if (!afterHead) return base::Fail(ErrResponse);

  ResponseBody body;
  body.Domain = std::string(kResponseDomain);
  body.Version = 1;
  body.Kind = std::string(kResponseKind);
  body.TranscriptHash = request.body.TranscriptHash;
  body.Challenge = request.body.Challenge;
  body.RequestSHA256 = base::NullableBytes(ByteView(request.digest));
  body.HeadBefore = before;
  body.HeadAfter = after;
  body.ClosedThrough = afterHead->ClosedThroughGeneration;
  body.IssuedAtMS = static_cast<std::uint64_t>(*t);
  body.DeadlineMS = request.body.DeadlineMS;
  body.AgentFingerprint = request.body.AgentFingerprint;
  body.CompanionFingerprint = request.body.CompanionFingerprint;
  body.Outcomes.assign(outcomes.begin(), outcomes.end());
  // A terminal outcome carries the empty graph, which has one wire form (its
  // byte fields null); a graph that is empty only by size is written as that.
  for (Outcome& o : body.Outcomes)
    if (o.State != kStateActiveCommitted && internal::emptyActiveGraph(o.Active))
      o.Active = ActiveGraph{};
  if (validateResponseBody(body, request.body, request.digest, now)) return base::Fail(ErrResponse);

  auto encoded = cspwire::Marshal(body);
  if (!encoded) return base::Fail(encoded.error());
  auto signature = base::crypto::Ed25519Sign(companionPrivateKey, *encoded);
  if (!signature) {
    base::Wipe(*encoded);
    return base::Fail(ErrResponse);
  }
  SignedResponse wrapper{base::NullableBytes(ByteView(*encoded)),
                         base::NullableBytes(ByteView(*signature))};
  auto wrapped = cspwire::Marshal(wrapper);
  base::Wipe(*encoded);
  base::Wipe(wrapper.Body.mutable_bytes());
  if (!wrapped) return base::Fail(ErrResponse);
  if (wrapped->size() > kMaxResponse) {
    base::Wipe(*wrapped);
    return base::Fail(ErrResponse);
  }
  return wrapped;
}

}  // namespace cspreconcile
