#include "companion/cspregistryv2/client_operations.h"

#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspregistryv2/challenge_failure.h"

namespace cspregistryv2 {
namespace {

// The payload encoding of a kept record, wiped when it goes.
template <typename Record>
struct encodedPayload {
  base::Result<base::Bytes> bytes;
  explicit encodedPayload(const Record& record) : bytes(cspwire::Marshal(record)) {}
  ~encodedPayload() {
    if (bytes) base::Wipe(*bytes);
  }
};

std::shared_ptr<preparedRequest> prepareOperation(const Client& client, std::string_view operation,
                                                  base::ByteView payload) {
  auto prepared = client.prepareWithAccount(operation, payload, "", {});
  return prepared ? *prepared : nullptr;
}

// Executes a matching prepared request; nullopt for a mismatch.
struct executed {
  bool matched = false;
  base::Result<ServiceResponseBody> body = base::Fail(base::Error());
};

template <typename Record>
executed executeMatching(const Client& client, const base::Context& ctx,
                         const std::shared_ptr<preparedRequest>& request,
                         std::string_view operation, const Record& record) {
  executed out;
  {
    encodedPayload<Record> payload(record);
    if (!payload.bytes || !preparedRequestMatches(request.get(), operation, *payload.bytes))
      return out;
  }
  out.matched = true;
  out.body = client.execute(ctx, *request);
  return out;
}

base::Result<cspidentity::Binding> decodeBinding(const ServiceResponseBody& body,
                                                 const cspidentity::Binding& expected) {
  cspidentity::Binding binding;
  if (cspwire::UnmarshalExact(body.Result, binding) || binding.Validate() ||
      !binding.Equal(expected))
    return base::Fail(base::Error::New("binding"));
  return binding;
}

base::Result<VerifiedIdentityBinding> verifiedIdentityBinding(
    const Client& client, const std::shared_ptr<preparedRequest>& request,
    std::string_view operation, const cspidentity::Binding& binding) {
  if (!request || request->owner != &client || (operation != kOpCommit && operation != kOpLookup))
    return base::Fail(ErrVerifiedBindingUnavailable);
  std::lock_guard lock(request->stateMu);
  if (request->request.Operation != operation || request->request.RequestID.size() != 32 ||
      request->encoded.empty() || request->continuousDeadline < 0 ||
      request->continuousHighWater < 0 || request->wallHighWater.IsZero())
    return base::Fail(ErrVerifiedBindingUnavailable);
  VerifiedIdentityBinding v;
  v.verifiedClient = &client;
  v.verifiedBinding = binding;
  v.verifiedOperation = std::string(operation);
  auto digest = base::crypto::Sha256(request->encoded);
  v.verifiedRequestSHA256.assign(digest.begin(), digest.end());
  v.verifiedRequestID = base::ToBytes(request->request.RequestID.view());
  v.verifiedRequestExpiresAtMS = request->request.ExpiresAtMS;
  v.verifiedContinuousDeadline = request->continuousDeadline;
  v.verifiedReceiptWallHighWater = request->wallHighWater;
  v.verifiedReceiptContinuousHighWater = request->continuousHighWater;
  return v;
}

}  // namespace

bool preparedRequestMatches(const preparedRequest* prepared, std::string_view operation,
                            base::ByteView payload) {
  if (!prepared || payload.empty()) return false;
  ServiceRequest record;
  base::Bytes encoded;
  {
    std::lock_guard lock(prepared->stateMu);
    record = prepared->request;
    encoded = prepared->encoded;
  }
  // A plain comparison: the payload is the request's public content, and the
  // relay opening asks before every handshake byte.
  auto same = [&](base::ByteView a) { return std::ranges::equal(a, payload); };
  if (record.Operation != operation || !same(record.Payload)) return false;
  auto parsed = ParseRequest(encoded);
  if (!parsed || parsed->Operation != operation || !same(parsed->Payload)) return false;
  if (!sameServiceRequest(*parsed, record)) return false;
  // The payload check depends on the encoded bytes alone: bytes already
  // found valid need not be checked again.
  const base::crypto::Digest32 digest = base::crypto::Sha256(encoded);
  {
    std::lock_guard lock(prepared->stateMu);
    const auto& known = prepared->validatedEncodingSHA256;
    if (known && base::crypto::ConstantTimeEqual(*known, digest)) return true;
  }
  if (ValidateOperationPayload(*parsed)) return false;
  std::lock_guard lock(prepared->stateMu);
  prepared->validatedEncodingSHA256 = digest;
  return true;
}

// ---- Challenge ----------------------------------------------------------------------

base::Result<PreparedChallenge> PrepareChallenge(const Client& client,
                                                 const cspidentity::Realm& realm,
                                                 std::string_view action,
                                                 cspidentity::PublicID publicID) {
  auto fail = [] { return base::Fail(newChallengeFailure(kChallengeStagePrepare, {})); };
  ChallengeRequest challenge{realm, std::string(action), publicID};
  if (challenge.Validate()) return fail();
  encodedPayload<ChallengeRequest> payload(challenge);
  if (!payload.bytes) return fail();
  auto request = prepareOperation(client, kOpChallenge, *payload.bytes);
  if (!request) return fail();
  return PreparedChallenge{std::move(request), std::move(challenge)};
}

base::Result<PreparedChallenge> PrepareOwnedChallenge(
    const Client& client, const cspidentity::Realm& realm, std::string_view action,
    cspidentity::PublicID publicID, base::ByteView privateKey, const cspidentity::Binding& owner) {
  auto fail = [] { return base::Fail(newOwnershipChallengeFailure()); };
  if (owner.Validate() || !(realm == owner.Realm) || !(publicID == owner.PublicID) ||
      privateKey.size() != 64 || owner.IdentityKey.size() != 32 ||
      !base::crypto::ConstantTimeEqual(privateKey.subspan(32), owner.IdentityKey))
    return fail();
  auto prepared = PrepareChallenge(client, realm, action, publicID);
  if (!prepared) return base::Fail(prepared.error());
  auto ownerBytes = cspwire::Marshal(owner);
  if (!ownerBytes || ownerBytes->empty() || ownerBytes->size() > kMaxOwnerBindingBytes)
    return fail();

  preparedRequest& p = *prepared->request;
  std::lock_guard lock(p.stateMu);
  ServiceRequest amended = p.request;
  amended.OwnerBinding = base::NullableBytes(std::move(*ownerBytes));
  auto unsignedBytes = cspwire::Marshal(amended);
  if (!unsignedBytes) return fail();
  base::Bytes input(kOwnershipSigningLabel.begin(), kOwnershipSigningLabel.end());
  input.insert(input.end(), unsignedBytes->begin(), unsignedBytes->end());
  base::Wipe(*unsignedBytes);
  auto signature = base::crypto::Ed25519Sign(privateKey, input);
  base::Wipe(input);
  if (!signature) return fail();
  amended.OwnerSignature = base::NullableBytes(base::ByteView(*signature));
  auto encoded = EncodeRequest(amended);
  if (!encoded) return fail();
  base::Wipe(p.encoded);
  p.request = std::move(amended);
  p.encoded = std::move(*encoded);
  return prepared;
}

base::Result<IdentityChallenge> ExecuteChallenge(const Client& client, const base::Context& ctx,
                                                 const PreparedChallenge& prepared) {
  auto fail = [](std::string_view stage, const base::Error& cause = {}) {
    return base::Fail(newChallengeFailure(stage, cause));
  };
  if (!prepared.request) return fail(kChallengeStagePrepare);
  auto run = executeMatching(client, ctx, prepared.request, kOpChallenge, prepared.challenge);
  if (!run.matched) return fail(kChallengeStagePrepare);
  if (!run.body) return fail(kChallengeStageTransport, run.body.error());
  const ServiceResponseBody& body = *run.body;
  if (body.Status != kStatusOK) return fail(kChallengeStageSignedStatus);

  ChallengeRequest asked;
  IdentityChallenge challenge;
  ServiceRequest record;
  {
    std::lock_guard lock(prepared.request->stateMu);
    record = prepared.request->request;
  }
  if (cspwire::UnmarshalExact(record.Payload, asked) ||
      cspwire::UnmarshalExact(body.Result, challenge) ||
      challenge.ValidateAtIssue(body.IssuedAtMS) || challenge.Audience != body.Audience ||
      !(challenge.Realm == asked.Realm) || challenge.Action != asked.Action ||
      !(challenge.PublicID == asked.PublicID))
    return fail(kChallengeStageResult);
  return challenge;
}

// ---- Commit ---------------------------------------------------------------------------

base::Result<PreparedCommit> PrepareCommit(const Client& client, const SignedClaim& claim) {
  encodedPayload<SignedClaim> payload(claim);
  if (!payload.bytes) return base::Fail(ErrCommitUnavailable);
  auto request = prepareOperation(client, kOpCommit, *payload.bytes);
  if (!request) return base::Fail(ErrCommitUnavailable);
  return PreparedCommit{std::move(request), claim};
}

base::Result<cspidentity::Binding> ExecuteCommit(const Client& client, const base::Context& ctx,
                                                 const PreparedCommit& prepared) {
  if (!prepared.request) return base::Fail(ErrCommitUnavailable);
  auto run = executeMatching(client, ctx, prepared.request, kOpCommit, prepared.claim);
  if (!run.matched || !run.body || run.body->Status != kStatusOK)
    return base::Fail(ErrCommitUnavailable);
  auto binding = decodeBinding(*run.body, prepared.claim.Binding);
  if (!binding) return base::Fail(ErrCommitUnavailable);
  return binding;
}

base::Result<VerifiedIdentityBinding> ExecuteCommitVerified(const Client& client,
                                                            const base::Context& ctx,
                                                            const PreparedCommit& prepared) {
  auto binding = ExecuteCommit(client, ctx, prepared);
  if (!binding) return base::Fail(binding.error());
  return verifiedIdentityBinding(client, prepared.request, kOpCommit, *binding);
}

// ---- Lookup -------------------------------------------------------------------------------

base::Result<PreparedLookup> PrepareLookup(const Client& client, const SignedLookup& lookup) {
  encodedPayload<SignedLookup> payload(lookup);
  if (!payload.bytes) return base::Fail(ErrLookupUnavailable);
  auto request = prepareOperation(client, kOpLookup, *payload.bytes);
  if (!request) return base::Fail(ErrLookupUnavailable);
  return PreparedLookup{std::move(request), lookup};
}

base::Result<cspidentity::Binding> ExecuteLookup(const Client& client, const base::Context& ctx,
                                                 const PreparedLookup& prepared) {
  if (!prepared.request) return base::Fail(ErrLookupUnavailable);
  auto run = executeMatching(client, ctx, prepared.request, kOpLookup, prepared.lookup);
  if (!run.matched || !run.body) return base::Fail(ErrLookupUnavailable);
  if (run.body->Status != kStatusOK) return base::Fail(ErrLookupRejected);
  auto binding = decodeBinding(*run.body, prepared.lookup.Target);
  if (!binding) return base::Fail(ErrLookupUnavailable);
  return binding;
}

base::Result<VerifiedIdentityBinding> ExecuteLookupVerified(const Client& client,
                                                            const base::Context& ctx,
                                                            const PreparedLookup& prepared) {
  auto binding = ExecuteLookup(client, ctx, prepared);
  if (!binding) return base::Fail(binding.error());
  return verifiedIdentityBinding(client, prepared.request, kOpLookup, *binding);
}

base::Result<VerifiedLookupBindings> ExecuteLookupVerifiedPair(const Client& client,
                                                               const base::Context& ctx,
                                                               const PreparedLookup& prepared) {
  auto target = ExecuteLookup(client, ctx, prepared);
  if (!target) return base::Fail(target.error());
  auto requester =
      verifiedIdentityBinding(client, prepared.request, kOpLookup, prepared.lookup.Requester);
  if (!requester) return base::Fail(requester.error());
  auto verifiedTarget = verifiedIdentityBinding(client, prepared.request, kOpLookup, *target);
  if (!verifiedTarget) return base::Fail(verifiedTarget.error());
  return VerifiedLookupBindings{std::move(*requester), std::move(*verifiedTarget)};
}

// ---- Verified bindings ------------------------------------------------------------------

bool VerifiedIdentityBinding::Matches(const cspidentity::Binding& binding) const {
  return verifiedClient && verifiedBinding.Equal(binding) &&
         (verifiedOperation == kOpCommit || verifiedOperation == kOpLookup);
}

base::Error RequireFreshIdentityBindingAt(const Client& client, base::WallTime now,
                                          std::int64_t reading, const VerifiedIdentityBinding& v,
                                          const cspidentity::Binding& binding) {
  const base::Error& fail = ErrVerifiedBindingUnavailable;
  if (v.verifiedClient != &client || !v.Matches(binding)) return fail;
  if (v.verifiedRequestSHA256.size() != 32 || base::crypto::IsAllZero(v.verifiedRequestSHA256) ||
      v.verifiedRequestID.size() != 32 || base::crypto::IsAllZero(v.verifiedRequestID) ||
      v.verifiedRequestExpiresAtMS == 0 || v.verifiedContinuousDeadline < 0 ||
      v.verifiedReceiptContinuousHighWater < 0 ||
      v.verifiedReceiptContinuousHighWater > v.verifiedContinuousDeadline || now.IsZero())
    return fail;
  auto nowMS = now.UnixMillis();
  if (!nowMS || *nowMS < 0) return fail;
  if (reading < 0 || reading < v.verifiedReceiptContinuousHighWater ||
      reading > v.verifiedContinuousDeadline)
    return fail;
  if (v.verifiedReceiptWallHighWater.IsZero()) return fail;
  auto ahead = v.verifiedReceiptWallHighWater.Since(now);
  if (!ahead || *ahead > kWallRollbackAllowance) return fail;
  if (v.verifiedRequestExpiresAtMS < static_cast<std::uint64_t>(*nowMS)) return fail;
  return {};
}

base::Error RequireCurrentIdentityBinding(const Client& client,
                                          const VerifiedIdentityBinding& verified,
                                          const cspidentity::Binding& binding) {
  if (!client.parts().continuous) return ErrVerifiedBindingUnavailable;
  base::WallTime now = client.wallNow();
  auto reading = client.continuousNow();
  if (!reading || RequireFreshIdentityBindingAt(client, now, *reading, verified, binding))
    return ErrVerifiedBindingUnavailable;
  auto bundle = client.loadCurrentBundle(now);
  if (!bundle || client.requireCurrentBundle(now, *bundle)) return ErrVerifiedBindingUnavailable;
  return {};
}

}  // namespace cspregistryv2
