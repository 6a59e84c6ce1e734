// Signed route sets: the "primary_login" and "status2_normal_retry"
// capabilities of one attachment, signed by one key, sharing every binding
// field (the 23-field capability tuple) and differing only in route
// identifiers, role and times.
//
// Wire form {1 Domain, 2 Version, 3 Primary, 4 Retry}, each capability nested
// as its envelope map, byte for byte its own envelope encoding, so every
// capability digest can be recomputed from the route set bytes. A route set's
// digest is plain SHA-256 of its encoding. A verified route set re-encodes to
// exactly the bytes it was verified from.
//
// A parent-bound route set is one whose capabilities were also checked against
// the issued connection information: each lives exactly
// min(IssuedAtMS + 120 s, parent expiry). Values are immutable and shared by
// reference; all operations are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppostjoin/capability.h"
#include "companion/cspwire/cbor.h"

namespace csppostjoin {

inline constexpr std::string_view kRouteSetDomain = "QS post-Join Relay route set v1";
inline constexpr std::size_t kMaxRouteSet = 9216;

inline const base::FixedError ErrRouteSetSigner{"post-Join route-set signer rejected"};
inline const base::FixedError ErrRouteSet{"post-Join route set rejected"};
inline const base::FixedError ErrRouteSetKey{"post-Join route-set key rejected"};
inline const base::FixedError ErrRouteSetTuple{"post-Join route-set tuple rejected"};
inline const base::FixedError ErrParentRouteContext{"post-Join parent route context rejected"};
inline const base::FixedError ErrRouteSetParentBinding{
    "post-Join route set parent binding rejected"};

struct routeSetWire {
  std::string Domain;         // kRouteSetDomain
  std::uint64_t Version = 0;  // 1
  routeCapabilityEnvelope Primary;
  routeCapabilityEnvelope Retry;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = routeSetWire;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Primary>(3),
                               Field<&R::Retry>(4));
  }
};

struct verifiedRouteSetState {
  base::Bytes encoded;
  Digest digest{};  // SHA-256 of encoded
  verifiedCapability primary;
  verifiedCapability retry;
};

// Read access shared by the two route set handles; empty views and
// capabilities when there is no route set.
class routeSetHandle {
 public:
  bool present() const { return state_ != nullptr; }
  base::ByteView encoded() const;
  base::ByteView digest() const;
  verifiedCapability primary() const;
  verifiedCapability retry() const;

 protected:
  routeSetHandle() = default;
  explicit routeSetHandle(std::shared_ptr<const verifiedRouteSetState> state)
      : state_(std::move(state)) {}

 private:
  std::shared_ptr<const verifiedRouteSetState> state_;
};

// A route set whose two capabilities verified under one key; empty when
// default-made.
class verifiedRouteSet : public routeSetHandle {
 public:
  verifiedRouteSet() = default;
  explicit verifiedRouteSet(std::shared_ptr<const verifiedRouteSetState> state)
      : routeSetHandle(std::move(state)) {}
};

// What a route set is bound to: the issued connection information's
// identifier, route handle and expiry, and the earliest issue time a
// capability may carry (Unix milliseconds).
struct parentRouteContext {
  base::NullableBytes ConnectionInfoID;  // 32
  base::NullableBytes RouteHandle;       // 32
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t ExpiresAtMS = 0;
};

// The same four fields as a verified route set.
using parentBoundRouteSetState = verifiedRouteSetState;

class PreparedRouteSet;

// A verified route set that also matched its parent connection information.
// Made only by validateRouteSetAgainstParent, and by RestorePreparedRouteSet
// for a set it verified again from stored bytes under the companion's key and
// checked against its stored contexts (restoration does not have the
// connection information to bind it once more); empty when default-made.
class parentBoundRouteSet : public routeSetHandle {
 public:
  parentBoundRouteSet() = default;

 private:
  explicit parentBoundRouteSet(std::shared_ptr<const parentBoundRouteSetState> state)
      : routeSetHandle(std::move(state)) {}
  // A copy of `routeSet`, taken as bound; empty for an empty set.
  static parentBoundRouteSet restored(const verifiedRouteSet& routeSet);

  friend base::Result<parentBoundRouteSet> validateRouteSetAgainstParent(
      const verifiedRouteSet& routeSet, const parentRouteContext& parent);
  friend base::Result<PreparedRouteSet> RestorePreparedRouteSet(base::ByteView routeSet,
                                                                base::ByteView enrollmentContext,
                                                                base::ByteView preparedBinding,
                                                                base::ByteView artifactAuthority,
                                                                base::ByteView companionPublicKey);
};

// The 23 binding fields both capabilities of a route set share, compared by
// their deterministic encoding.
struct capabilityTuple {
  std::string Audience;
  base::NullableBytes ParentConnectionInfoID;
  base::NullableBytes ParentEnvelopeSHA256;
  base::NullableBytes JoinTranscriptSHA256;
  base::NullableBytes EnrollmentID;
  base::NullableBytes AttachmentID;
  base::NullableBytes AgentBindingSHA256;
  base::NullableBytes CompanionBindingSHA256;
  base::NullableBytes EnrollmentContextSHA256;
  base::NullableBytes EffectiveGrantSHA256;
  std::uint64_t RegistryBundleRevision = 0;
  base::NullableBytes RegistryBundleSHA256;
  std::uint64_t ServiceManifestRevision = 0;
  base::NullableBytes ServiceManifestSHA256;
  base::NullableBytes RelayEndpointID;
  base::NullableBytes RegistryEndpointID;
  std::uint64_t ArtifactRootEpoch = 0;
  base::NullableBytes ArtifactRootKeyID;
  base::NullableBytes ArtifactUpdateSHA256;
  base::NullableBytes PreferredRegistryKeyID;
  base::NullableBytes ArtifactBuildID;
  std::string ArtifactChannel;
  base::NullableBytes PreparedBindingContextSHA256;

  static capabilityTuple Of(const RouteCapabilityBody& body);

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = capabilityTuple;
    return cspwire::CborRecord(
        Field<&T::Audience>(1), Field<&T::ParentConnectionInfoID>(2),
        Field<&T::ParentEnvelopeSHA256>(3), Field<&T::JoinTranscriptSHA256>(4),
        Field<&T::EnrollmentID>(5), Field<&T::AttachmentID>(6), Field<&T::AgentBindingSHA256>(7),
        Field<&T::CompanionBindingSHA256>(8), Field<&T::EnrollmentContextSHA256>(9),
        Field<&T::EffectiveGrantSHA256>(10), Field<&T::RegistryBundleRevision>(11),
        Field<&T::RegistryBundleSHA256>(12), Field<&T::ServiceManifestRevision>(13),
        Field<&T::ServiceManifestSHA256>(14), Field<&T::RelayEndpointID>(15),
        Field<&T::RegistryEndpointID>(16), Field<&T::ArtifactRootEpoch>(17),
        Field<&T::ArtifactRootKeyID>(18), Field<&T::ArtifactUpdateSHA256>(19),
        Field<&T::PreferredRegistryKeyID>(20), Field<&T::ArtifactBuildID>(21),
        Field<&T::ArtifactChannel>(22), Field<&T::PreparedBindingContextSHA256>(23));
  }
};

// The four route identifiers pairwise different, and none equal to the
// primary's ParentConnectionInfoID, EnrollmentID or AttachmentID.
bool allRouteIdentifiersDistinct(const RouteCapabilityBody& primary,
                                 const RouteCapabilityBody& retry);
// The two tuples encode to the same bytes (an encoding failure is unequal).
bool sameCapabilityTuple(const RouteCapabilityBody& primary, const RouteCapabilityBody& retry);
// Roles, distinct identifiers, same tuple. ErrRouteSetTuple.
base::Error validateRouteSetBodies(const RouteCapabilityBody& primary,
                                   const RouteCapabilityBody& retry);

// Assembles the route set of two verified capabilities. ErrRouteSetSigner for a
// missing capability or two signers; ErrRouteSet when the bodies fail their
// checks or the set cannot be encoded; the envelope decoder's error.
base::Result<verifiedRouteSet> encodeRouteSet(const verifiedCapability& primary,
                                              const verifiedCapability& retry);

// Verifies a route set encoding under `publicKey`: ErrRouteSetKey for a key not
// of 32 bytes; ErrRouteSet for a malformed set, a wrong label or version, body
// checks that fail or bytes that do not re-encode identically; the capability
// errors of either capability.
base::Result<verifiedRouteSet> verifyRouteSet(base::ByteView encoded, base::ByteView publicKey);

// Copies the encoding and computes its digest.
verifiedRouteSet newVerifiedRouteSet(base::ByteView encoded, const verifiedCapability& primary,
                                     const verifiedCapability& retry);

// True when the body names the parent, was issued no earlier than NotBeforeMS,
// uses neither route identifier equal to the parent's route handle and expires
// exactly at min(IssuedAtMS + 120000, parent ExpiresAtMS).
bool capabilityMatchesParent(const RouteCapabilityBody& body, const parentRouteContext& parent);

// ErrParentRouteContext for a missing route set or a malformed parent (zero or
// equal identifiers, NotBeforeMS outside 1..2^63-1, ExpiresAtMS not after it or
// above 2^63-1); ErrRouteSetParentBinding when either capability does not match.
base::Result<parentBoundRouteSet> validateRouteSetAgainstParent(const verifiedRouteSet& routeSet,
                                                                const parentRouteContext& parent);

}  // namespace csppostjoin
