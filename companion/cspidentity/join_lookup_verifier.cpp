#include "companion/cspidentity/join_lookup_verifier.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/fields.h"

namespace cspidentity {
namespace {

std::uint64_t BigEndian64(base::ByteView b) {
  std::uint64_t v = 0;
  for (std::uint8_t byte : b) v = v << 8 | byte;
  return v;
}

}  // namespace

base::Result<std::unique_ptr<JoinLookupResponseVerifier>> NewJoinLookupResponseVerifier(
    const RegistryTrustBundle& bundle, std::uint64_t minimumRevision, base::WallTime now) {
  if (bundle.ValidateAt(now, minimumRevision)) return base::Fail(ErrJoinLookupTrust);
  return std::unique_ptr<JoinLookupResponseVerifier>(
      new JoinLookupResponseVerifier(bundle, minimumRevision));
}

const RegistryTrustKey* JoinLookupResponseVerifier::bundleKey(base::ByteView keyID,
                                                              base::WallTime at) const {
  for (const RegistryTrustKey& key : bundle_.Keys)
    if (base::crypto::ConstantTimeEqual(key.KeyID, keyID) &&
        timeWithin(at, key.NotBeforeMS, key.NotAfterMS))
      return &key;
  return nullptr;
}

base::Error JoinLookupResponseVerifier::Verify(base::ByteView signedRequest,
                                               base::ByteView signedResponse,
                                               const Binding& expectedSubject, base::WallTime now) {
  auto decoded = DecodeJoinBindingLookupRequest(signedRequest);
  if (!decoded) return ErrJoinLookupResponse;
  const JoinBindingLookupRequest& request = decoded->Request;
  if (expectedSubject.Validate() || !expectedSubject.Equal(decoded->Subject))
    return ErrJoinLookupResponse;
  if (now.IsZero() || bundle_.ValidateAt(now, minimumRevision_)) return ErrJoinLookupResponse;
  if (signedResponse.empty() || signedResponse.size() > kMaxJoinLookupEnvelope ||
      request.RegistryKeyID.size() != 32 ||
      !base::crypto::ConstantTimeEqual(request.RegistryKeyID, bundle_.PreferredKeyID))
    return ErrJoinLookupResponse;

  SignedJoinBindingLookupResponse envelope;
  EnvelopeWipe wipe(envelope);
  JoinBindingLookupResponse response;
  if (cspwire::UnmarshalExact(signedResponse, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > kMaxJoinLookupBody || envelope.Signature.size() != 64 ||
      cspwire::UnmarshalExact(envelope.Body, response) || response.Version != 1 ||
      response.Profile != kJoinLookupProfile)
    return ErrJoinLookupResponse;
  if (response.Purpose != request.Purpose || response.RegistryAudience != request.RegistryAudience)
    return ErrJoinLookupResponse;
  if (response.RegistryKeyID.size() != 32 || response.RequestHash.size() != 32 ||
      response.RequesterNonce.size() != 32 || response.SubjectHash.size() != 32 ||
      response.Status != 1 || response.SubjectGeneration.size() != 8)
    return ErrJoinLookupResponse;

  auto nowMS = now.UnixMillis();
  if (response.IssuedAtMS > cspwire::kMaxProtocolTime ||
      response.ExpiresAtMS > cspwire::kMaxProtocolTime ||
      response.ExpiresAtMS < response.IssuedAtMS ||
      response.ExpiresAtMS - response.IssuedAtMS > kMaxJoinLookupLifetimeMS ||
      response.IssuedAtMS < request.IssuedAtMS || response.ExpiresAtMS > request.ExpiresAtMS ||
      !withinLookupClock(now, response.IssuedAtMS) || !nowMS || *nowMS < 0 ||
      response.ExpiresAtMS < static_cast<std::uint64_t>(*nowMS))
    return ErrJoinLookupResponse;

  const auto requestHash = base::crypto::Sha256(signedRequest);
  const auto subjectHash = base::crypto::Sha256(request.SubjectBinding);
  // All four comparisons run, whatever the first one says.
  int bound = 1;
  bound &= int(base::crypto::ConstantTimeEqual(response.RequestHash, requestHash));
  bound &= int(base::crypto::ConstantTimeEqual(response.RegistryKeyID, request.RegistryKeyID));
  bound &= int(base::crypto::ConstantTimeEqual(response.RequesterNonce, request.Nonce));
  bound &= int(base::crypto::ConstantTimeEqual(response.SubjectHash, subjectHash));
  if (!bound || BigEndian64(response.SubjectGeneration) != expectedSubject.Generation)
    return ErrJoinLookupResponse;

  const auto issuedAt = base::WallTime::FromUnixMillis(std::int64_t(response.IssuedAtMS));
  const RegistryTrustKey* key = bundleKey(response.RegistryKeyID, issuedAt);
  if (key == nullptr) return ErrJoinLookupResponse;
  if (!cspwire::verifyLabelled(key->PublicKey, kJoinLookupResponseLabel, envelope.Body,
                               envelope.Signature))
    return ErrJoinLookupResponse;

  const auto expiresAt = base::WallTime::FromUnixMillis(std::int64_t(response.ExpiresAtMS));
  std::lock_guard lock(mu_);
  // An answer is still valid in its expiry millisecond, so its entry must
  // outlive that millisecond or the same answer would be accepted again.
  std::erase_if(consumed_, [&](const auto& entry) { return entry.second < now; });
  if (consumed_.contains(requestHash)) return ErrJoinLookupConsumed;
  consumed_.emplace(requestHash, expiresAt);
  return {};
}

}  // namespace cspidentity
