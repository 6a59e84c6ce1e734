// Route capabilities checked without the companion's private key or its
// connection information.
//
// Registry side: VerifyRegistryCapability proves a signed capability under the
// key that must have signed it, Projection gives the view a Registry request
// needs (body, the artifact service authority the body implies, capability
// digest), and VerifyRegistryRetryRelease proves a status-2 retry release
// against a verified retry capability.
//
// Historical evidence: VerifyHistoricalRouteEvidence proves that a stored route
// set, enrollment context and prepared binding context of an earlier
// enrollment belong together and to a pair of identity bindings, and returns
// the facts a caller compares with what it holds.
//
// Each operation reports only its own fixed texts; the reasons of the
// decoders and verifiers underneath stay inside. Everything here is stateless
// and every returned record is a deep copy (its byte strings own their
// storage), so results may be kept and shared freely.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/capability.h"
#include "companion/csppostjoin/context.h"

namespace csppostjoin {

inline const base::FixedError ErrRegistryCapabilityVerification{
    "Registry capability verification rejected"};
inline const base::FixedError ErrRegistryCapabilityAuthorityUnavailable{
    "Registry capability authority unavailable"};
inline const base::FixedError ErrRegistryCapabilityAuthority{
    "Registry capability authority rejected"};
inline const base::FixedError ErrRegistryCapabilityServiceAuthority{
    "Registry capability service authority rejected"};
inline const base::FixedError ErrRegistryRetryRelease{"Registry retry release rejected"};
inline const base::FixedError ErrRegistryRetryReleaseCapability{
    "Registry retry release capability rejected"};
inline const base::FixedError ErrRegistryRetryReleaseBinding{
    "Registry retry release binding rejected"};
inline const base::FixedError ErrRegistryRetryReleaseSignature{
    "Registry retry release signature rejected"};
inline const base::FixedError ErrHistoricalIdentity{"historical post-Join identity rejected"};
inline const base::FixedError ErrHistoricalEvidence{"historical post-Join evidence rejected"};
inline const base::FixedError ErrHistoricalIdentityBinding{
    "historical post-Join identity binding rejected"};
inline const base::FixedError ErrHistoricalContextBinding{
    "historical post-Join context binding rejected"};

// What a Registry request needs of one verified capability.
struct RegistryCapabilityProjection {
  RouteCapabilityBody Body;
  ArtifactServiceAuthority Authority;  // rebuilt from Body
  csppostjoin::Digest Digest{};        // SHA-256 of the signed envelope
};

// One verified capability; immutable, never serialised. Empty when
// default-made.
class RegistryVerifiedCapability {
 public:
  RegistryVerifiedCapability() = default;
  explicit RegistryVerifiedCapability(verifiedCapability capability)
      : capability_(std::move(capability)) {}

  // The body (decoded again), its artifact service authority and the digest.
  // Errors: ErrRegistryCapabilityAuthorityUnavailable without a capability;
  // ErrRegistryCapabilityAuthority when the body does not decode;
  // ErrRegistryCapabilityServiceAuthority when the rebuilt authority is
  // invalid.
  base::Result<RegistryCapabilityProjection> Projection() const;

  const verifiedCapability& capability() const { return capability_; }

 private:
  verifiedCapability capability_;
};

// Verifies a signed capability envelope under `signerKey` exactly as a route
// set's capability is verified. Any failure: ErrRegistryCapabilityVerification.
base::Result<RegistryVerifiedCapability> VerifyRegistryCapability(base::ByteView envelope,
                                                                  base::ByteView signerKey);

// Proves a signed status-2 retry release, in order: the key is the
// capability's signer (ErrRegistryRetryRelease), the capability projects and
// is a retry capability (ErrRegistryRetryReleaseCapability), the envelope is
// well formed (ErrRegistryRetryRelease), the body names this capability, its
// route and parties and `nowMS` lies within its lifetime, which ends no later
// than the capability (ErrRegistryRetryReleaseBinding), the signature
// verifies (ErrRegistryRetryReleaseSignature). Returns SHA-256 of `release`
// exactly as passed in.
base::Result<Digest> VerifyRegistryRetryRelease(base::ByteView release,
                                                const RegistryVerifiedCapability& capability,
                                                base::ByteView signerKey, std::uint64_t nowMS);

// The facts a stored route set proves.
struct HistoricalRouteEvidence {
  Digest RouteSetSHA256{};
  base::Bytes AttachmentID;  // from the enrollment context
  EnrollmentContext Enrollment;
  PreparedBindingContext PreparedBinding;
};

// Errors, in order: ErrHistoricalIdentity (bindings invalid, wrong kinds or
// realms), ErrHistoricalEvidence (records that do not decode, a route set not
// signed by the companion's identity key), ErrHistoricalIdentityBinding (the
// contexts name other identities or another attachment),
// ErrHistoricalContextBinding (a capability does not match the contexts).
base::Result<HistoricalRouteEvidence> VerifyHistoricalRouteEvidence(
    base::ByteView enrollmentContext, base::ByteView preparedBinding, base::ByteView routeSet,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion);

// The artifact service authority a capability body implies.
ArtifactServiceAuthority artifactAuthorityFromCapability(const RouteCapabilityBody& body);

// SHA-256 of the binding's deterministic encoding; 32 zero bytes when it
// cannot be encoded.
Digest digestBinding(const cspidentity::Binding& binding);

}  // namespace csppostjoin
