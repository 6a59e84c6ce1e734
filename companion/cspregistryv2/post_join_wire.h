// The post-join rendezvous wire: after a join each party asks the registry
// ("post_join_rendezvous_ticket") for a single-use relay ticket for one route
// of the companion's signed route set, and later hands proof and ticket to
// the security relay in a PostJoinRelayRegistration.
//
//   proof    {1 Body, 2 Signature}, Body a PostJoinRendezvousProofBody, signed
//            by the requester over kPostJoinProofSigningLabel (33 bytes) ‖ Body
//   request  PostJoinRendezvousRequest {proof bytes, their SHA-256}
//   success  PostJoinRendezvousSuccess {signed ticket bytes, their SHA-256}
//   ticket   {1 Body, 2 Signature}, Body a PostJoinRelayTicketBody, signed by
//            the registry over kPostJoinTicketSigningLabel (29 bytes) ‖ Body
//
// No field is ever omitted. A proof body's RetryRelease is always a byte
// string (empty without a release, never null); a ticket body's
// RetryReleaseSHA256 is null without a release. A release is present exactly
// for a "controller" on the "status2_normal_retry" route.
//
// Every function is pure and reports one fixed text per check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kPostJoinProofDomain = "QS post-Join rendezvous proof v1";
inline constexpr std::string_view kPostJoinProofSigningLabel{"QS post-Join rendezvous proof v1\0",
                                                             33};
inline constexpr std::string_view kPostJoinRequestDomain =
    "QS post-Join rendezvous ticket request v1";
inline constexpr std::string_view kPostJoinSuccessDomain =
    "QS post-Join rendezvous ticket response v1";
inline constexpr std::string_view kPostJoinTicketDomain = "QS post-Join Relay ticket v1";
inline constexpr std::string_view kPostJoinTicketSigningLabel{"QS post-Join Relay ticket v1\0", 29};
inline constexpr std::string_view kPostJoinRegistrationDomain =
    "QS post-Join Relay registration v1";
inline constexpr std::uint64_t kPostJoinVersion = 1;

inline constexpr std::size_t kMaxPostJoinCapability = 4352;
inline constexpr std::size_t kMaxPostJoinBinding = 1024;
inline constexpr std::size_t kMaxPostJoinRetryRelease = 3072;
inline constexpr std::size_t kMaxPostJoinProofBody = 11264;
inline constexpr std::size_t kMaxPostJoinProof = 11456;
inline constexpr std::size_t kMaxPostJoinTicketBody = 4096;
inline constexpr std::size_t kMaxPostJoinTicket = 4288;
inline constexpr std::size_t kMaxPostJoinResult = 6144;
inline constexpr std::size_t kMaxPostJoinRegistration = 20480;
inline constexpr std::uint64_t kMaxPostJoinLifetimeMS = 30000;

inline const base::FixedError ErrPostJoinProofBody{"post-Join rendezvous proof body rejected"};
inline const base::FixedError ErrPostJoinProofBindings{
    "post-Join rendezvous proof bindings rejected"};
inline const base::FixedError ErrPostJoinRequest{"post-Join rendezvous request rejected"};
inline const base::FixedError ErrPostJoinRequestDigest{
    "post-Join rendezvous request digest rejected"};
inline const base::FixedError ErrPostJoinProof{"post-Join rendezvous proof rejected"};
inline const base::FixedError ErrPostJoinSuccess{"post-Join rendezvous success rejected"};
inline const base::FixedError ErrPostJoinSuccessDigest{
    "post-Join rendezvous success digest rejected"};
inline const base::FixedError ErrPostJoinRelayTicket{"post-Join Relay ticket rejected"};
inline const base::FixedError ErrPostJoinRelayTicketBody{"post-Join Relay ticket body rejected"};
inline const base::FixedError ErrPostJoinRelayTicketRelease{
    "post-Join Relay ticket release rejected"};
inline const base::FixedError ErrPostJoinResponsePayload{"post-Join response payload rejected"};
inline const base::FixedError ErrPostJoinTicket{"post-Join ticket rejected"};
inline const base::FixedError ErrPostJoinTicketBody{"post-Join ticket body rejected"};
inline const base::FixedError ErrPostJoinTicketSignature{"post-Join ticket signature rejected"};
inline const base::FixedError ErrPostJoinBinding{"post-Join binding rejected"};
inline const base::FixedError ErrPostJoinRequesterProof{"post-Join requester proof rejected"};
inline const base::FixedError ErrPostJoinRequesterBinding{"post-Join requester binding rejected"};
inline const base::FixedError ErrPostJoinRequesterSignature{
    "post-Join requester signature rejected"};
inline const base::FixedError ErrPostJoinRelayRegistration{"post-Join Relay registration rejected"};

// True when a release belongs to this pair of roles.
bool postJoinReleaseRequired(std::string_view requesterRole, std::string_view routeRole);

struct PostJoinRendezvousProofBody {
  std::string Domain;                    // kPostJoinProofDomain
  std::uint64_t Version = 0;             // 1
  std::string Audience;                  // the registry audience
  std::string RequesterRole;             // "endpoint" or "controller"
  std::string RouteRole;                 // kRouteRolePrimaryLogin or kRouteRoleStatus2Retry
  base::NullableBytes Capability;        // 1..4352: the route's signed capability
  base::NullableBytes CapabilitySHA256;  // SHA-256 of Capability
  base::NullableBytes RequesterBinding;  // 1..1024: canonical CBOR of a Binding
  base::NullableBytes TargetBinding;     // 1..1024
  base::NullableBytes Challenge;         // 1..1024: canonical CBOR of an IdentityChallenge
  base::NullableBytes RetryRelease;      // 0..3072, never null
  std::uint64_t IssuedAtMS = 0;          // not 0
  std::uint64_t ExpiresAtMS = 0;         // after IssuedAtMS, at most 30000 ms later

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = PostJoinRendezvousProofBody;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Version>(2), Field<&B::Audience>(3),
                               Field<&B::RequesterRole>(4), Field<&B::RouteRole>(5),
                               Field<&B::Capability>(6), Field<&B::CapabilitySHA256>(7),
                               Field<&B::RequesterBinding>(8), Field<&B::TargetBinding>(9),
                               Field<&B::Challenge>(10), Field<&B::RetryRelease>(11),
                               Field<&B::IssuedAtMS>(12), Field<&B::ExpiresAtMS>(13));
  }
  friend bool operator==(const PostJoinRendezvousProofBody&,
                         const PostJoinRendezvousProofBody&) = default;

  // ErrPostJoinProofBody for a field rule, then ErrPostJoinProofBindings for
  // the capability digest or the release rule.
  base::Error Validate() const;
};

// {1 Body, 2 Signature} for the signed proof and the signed ticket.
struct PostJoinSigned {
  base::NullableBytes Body;
  base::NullableBytes Signature;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&PostJoinSigned::Body>(1),
                               Field<&PostJoinSigned::Signature>(2));
  }
};
using PostJoinRendezvousProof = PostJoinSigned;
using PostJoinRelayTicket = PostJoinSigned;

struct PostJoinRendezvousRequest {
  std::string Domain;               // kPostJoinRequestDomain
  std::uint64_t Version = 0;        // 1
  base::NullableBytes Proof;        // 1..11456: an encoded PostJoinRendezvousProof
  base::NullableBytes ProofSHA256;  // its SHA-256

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = PostJoinRendezvousRequest;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Proof>(3),
                               Field<&R::ProofSHA256>(4));
  }

  // In order: ErrPostJoinRequest, ErrPostJoinRequestDigest, ErrPostJoinProof,
  // ErrPostJoinProofBody (any failure of the proof body). The signature is
  // not verified.
  base::Error Validate() const;
};

struct PostJoinRendezvousSuccess {
  std::string Domain;                // kPostJoinSuccessDomain
  std::uint64_t Version = 0;         // 1
  base::NullableBytes SignedTicket;  // 1..4288: an encoded PostJoinRelayTicket
  base::NullableBytes TicketSHA256;  // its SHA-256

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = PostJoinRendezvousSuccess;
    return cspwire::CborRecord(Field<&S::Domain>(1), Field<&S::Version>(2),
                               Field<&S::SignedTicket>(3), Field<&S::TicketSHA256>(4));
  }

  // In order: ErrPostJoinSuccess, ErrPostJoinSuccessDigest,
  // ErrPostJoinRelayTicket, ErrPostJoinRelayTicketBody (the ticket body's own
  // text is not passed on). The signature is not verified.
  base::Error Validate() const;
};

struct PostJoinRelayTicketBody {
  std::string Domain;                                // kPostJoinTicketDomain
  std::uint64_t Version = 0;                         // 1
  std::string Audience;                              // the registry audience
  base::NullableBytes RegistryKeyID;                 // 4
  base::NullableBytes ProofSHA256;                   // 5
  base::NullableBytes CapabilitySHA256;              // 6
  std::string RequesterRole;                         // 7
  std::string RouteRole;                             // 8
  base::NullableBytes RouteAuthorityID;              // 9
  base::NullableBytes RouteHandle;                   // 10
  base::NullableBytes AgentBindingSHA256;            // 11
  base::NullableBytes CompanionBindingSHA256;        // 12
  base::NullableBytes RetryReleaseSHA256;            // 13: null without a release
  std::uint64_t ArtifactRootEpoch = 0;               // 14
  base::NullableBytes ArtifactRootKeyID;             // 15
  base::NullableBytes ArtifactUpdateSHA256;          // 16
  base::NullableBytes ArtifactBuildID;               // 17
  std::string ArtifactChannel;                       // 18
  std::uint64_t ServiceManifestRevision = 0;         // 19
  base::NullableBytes ServiceManifestSHA256;         // 20
  std::uint64_t RegistryBundleRevision = 0;          // 21
  base::NullableBytes RegistryBundleSHA256;          // 22
  base::NullableBytes RelayEndpointID;               // 23
  base::NullableBytes RegistryEndpointID;            // 24
  base::NullableBytes PreparedBindingContextSHA256;  // 25
  base::NullableBytes TicketID;                      // 26
  std::uint64_t Generation = 0;                      // 27: 1..4
  std::uint64_t IssuedAtMS = 0;                      // 28
  std::uint64_t ExpiresAtMS = 0;                     // 29

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = PostJoinRelayTicketBody;
    return cspwire::CborRecord(
        Field<&T::Domain>(1), Field<&T::Version>(2), Field<&T::Audience>(3),
        Field<&T::RegistryKeyID>(4), Field<&T::ProofSHA256>(5), Field<&T::CapabilitySHA256>(6),
        Field<&T::RequesterRole>(7), Field<&T::RouteRole>(8), Field<&T::RouteAuthorityID>(9),
        Field<&T::RouteHandle>(10), Field<&T::AgentBindingSHA256>(11),
        Field<&T::CompanionBindingSHA256>(12), Field<&T::RetryReleaseSHA256>(13),
        Field<&T::ArtifactRootEpoch>(14), Field<&T::ArtifactRootKeyID>(15),
        Field<&T::ArtifactUpdateSHA256>(16), Field<&T::ArtifactBuildID>(17),
        Field<&T::ArtifactChannel>(18), Field<&T::ServiceManifestRevision>(19),
        Field<&T::ServiceManifestSHA256>(20), Field<&T::RegistryBundleRevision>(21),
        Field<&T::RegistryBundleSHA256>(22), Field<&T::RelayEndpointID>(23),
        Field<&T::RegistryEndpointID>(24), Field<&T::PreparedBindingContextSHA256>(25),
        Field<&T::TicketID>(26), Field<&T::Generation>(27), Field<&T::IssuedAtMS>(28),
        Field<&T::ExpiresAtMS>(29));
  }
  friend bool operator==(const PostJoinRelayTicketBody&, const PostJoinRelayTicketBody&) = default;

  // Fields 1..12 and 14..29 (ErrPostJoinRelayTicketBody), then field 13
  // (ErrPostJoinRelayTicketRelease).
  base::Error Validate() const;
};

struct PostJoinRelayRegistration {
  std::string Domain;                      // kPostJoinRegistrationDomain
  std::uint64_t Version = 0;               // 1
  std::string RequesterRole;               // "endpoint" or "controller"
  std::string RouteRole;                   // a route role
  base::NullableBytes Proof;               // 1..11456
  base::NullableBytes Ticket;              // 1..4288
  base::NullableBytes CapabilitySHA256;    // 32, not zero
  base::NullableBytes RetryReleaseSHA256;  // 32: all zero without a release

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = PostJoinRelayRegistration;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2),
                               Field<&R::RequesterRole>(3), Field<&R::RouteRole>(4),
                               Field<&R::Proof>(5), Field<&R::Ticket>(6),
                               Field<&R::CapabilitySHA256>(7), Field<&R::RetryReleaseSHA256>(8));
  }
};

// Signed material prints as a fixed description only.
void PrintTo(const PostJoinRelayTicketBody& body, std::ostream* os);
void PrintTo(const PostJoinRelayRegistration& registration, std::ostream* os);
void PrintTo(const PostJoinRendezvousProofBody& body, std::ostream* os);

struct DecodedPostJoinSuccess {
  PostJoinRendezvousSuccess Success;
  PostJoinRelayTicketBody Ticket;
};

// A result of 1..6144 bytes that passes Validate (else
// ErrPostJoinResponsePayload), its exact ticket (ErrPostJoinTicket) and valid
// ticket body (ErrPostJoinTicketBody).
base::Result<DecodedPostJoinSuccess> decodePostJoinSuccess(base::ByteView result);

// ErrPostJoinTicketSignature for every failure, the key id compared before
// any signature work.
base::Error verifyPostJoinTicketSignature(base::ByteView signedTicket, base::ByteView keyID,
                                          base::ByteView publicKey);

// 1..1024 bytes, exact and valid; else ErrPostJoinBinding.
base::Result<cspidentity::Binding> decodeBindingExact(base::ByteView bytes);

// The registry's check of a "post_join_rendezvous_ticket" payload: a valid
// request whose proof body names `audience` (ErrPostJoinRequesterProof), a
// requester binding that decodes (ErrPostJoinRequesterBinding) and a proof
// signature by it (ErrPostJoinRequesterSignature). Returns the requester.
base::Result<cspidentity::Binding> verifyPostJoinRequesterSignature(base::ByteView payload,
                                                                    std::string_view audience);

// ErrPostJoinRelayRegistration for any rule.
base::Error validatePostJoinRelayRegistration(const PostJoinRelayRegistration& registration);
// Validates and encodes (1..20480 bytes); fills in nothing.
base::Result<base::Bytes> EncodePostJoinRelayRegistration(
    const PostJoinRelayRegistration& registration);

// A copy whose 17 byte fields have storage of their own; an empty byte field
// becomes absent.
PostJoinRelayTicketBody clonePostJoinRelayTicketBody(const PostJoinRelayTicketBody& body);
// Zeros the 17 byte fields, then resets the record; a null pointer is left alone.
void clearPostJoinRelayTicketBody(PostJoinRelayTicketBody* body);

}  // namespace cspregistryv2
