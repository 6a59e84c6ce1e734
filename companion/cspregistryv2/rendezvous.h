// Relay registration proofs and tickets.
//
// Before a party registers at a security relay for a connection, it asks the
// registry ("rendezvous_ticket") with a proof signed by its identity key and
// gets back a ticket signed by the registry. Both are {1 Body, 2 Signature}:
//
//   proof   Body 1..3072 bytes, whole 1..4096; signed over
//           kRendezvousProofSigningLabel (31 bytes) ‖ Body
//   ticket  Body 1..2048 bytes, whole 1..3072; signed over
//           kRelayTicketSigningLabel (32 bytes) ‖ Body, by the registry key the
//           body names
//
// All functions are pure; every failure gives the function's own one text
// and empty results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kRendezvousProofDomain = "QS Relay registration proof v2";
inline constexpr std::string_view kRendezvousProofSigningLabel{"QS Relay registration proof v2\0",
                                                               31};
inline constexpr std::string_view kRelayTicketDomain = "QS Relay registration ticket v2";
inline constexpr std::string_view kRelayTicketSigningLabel{"QS Relay registration ticket v2\0", 32};
inline constexpr std::uint64_t kRendezvousVersion = 2;
using cspidentity::kRoleController;
using cspidentity::kRoleEndpoint;
using cspidentity::validRendezvousRole;

inline constexpr std::size_t kMaxRendezvousProof = 4096;
inline constexpr std::size_t kMaxRendezvousProofBody = 3072;
inline constexpr std::size_t kMaxRelayTicket = 3072;
inline constexpr std::size_t kMaxRelayTicketBody = 2048;
inline constexpr std::size_t kMaxRendezvousBinding = 1024;
inline constexpr std::uint64_t kMaxRelayTicketLifetimeMS = 30000;

inline const base::FixedError ErrRendezvousProofSigning{
    "Relay registration proof signing rejected"};
inline const base::FixedError ErrRendezvousProofBody{"Relay registration proof body rejected"};
inline const base::FixedError ErrRendezvousProof{"Relay registration proof rejected"};
inline const base::FixedError ErrRelayTicket{"Relay registration ticket rejected"};

// {1 Body, 2 Signature}, for proofs and tickets alike.
struct RendezvousRegistrationProof {
  base::NullableBytes Body;
  base::NullableBytes Signature;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = RendezvousRegistrationProof;
    return cspwire::CborRecord(Field<&P::Body>(1), Field<&P::Signature>(2));
  }
};
using RelayRegistrationTicket = RendezvousRegistrationProof;

struct RendezvousRegistrationBody {
  std::string Domain;                          // kRendezvousProofDomain
  std::uint64_t Version = 0;                   // 2
  std::string Role;                            // "endpoint" or "controller"
  base::NullableBytes ConnectionInfoID;        // 32, not all zero
  base::NullableBytes RouteHandle;             // 32, not all zero
  base::NullableBytes ServiceManifestSHA256;   // 32
  base::NullableBytes RelayEndpointID;         // 32
  base::NullableBytes CompanionBindingSHA256;  // 32: SHA-256 of CompanionBinding
  base::NullableBytes RequesterBinding;        // 1..1024: canonical CBOR of a Binding
  base::NullableBytes CompanionBinding;        // 1..1024: canonical CBOR of a Binding
  IdentityChallenge Challenge;                 // "rendezvous_endpoint" or "_controller"
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;  // after IssuedAtMS

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = RendezvousRegistrationBody;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Version>(2), Field<&B::Role>(3),
                               Field<&B::ConnectionInfoID>(4), Field<&B::RouteHandle>(5),
                               Field<&B::ServiceManifestSHA256>(6), Field<&B::RelayEndpointID>(7),
                               Field<&B::CompanionBindingSHA256>(8), Field<&B::RequesterBinding>(9),
                               Field<&B::CompanionBinding>(10), Field<&B::Challenge>(11),
                               Field<&B::IssuedAtMS>(12), Field<&B::ExpiresAtMS>(13));
  }
  friend bool operator==(const RendezvousRegistrationBody&,
                         const RendezvousRegistrationBody&) = default;
};

struct RelayRegistrationTicketBody {
  std::string Domain;                          // kRelayTicketDomain
  std::uint64_t Version = 0;                   // 2
  std::string RegistryAudience;                // a valid realm text
  base::NullableBytes RegistryKeyID;           // 32: the key that signed
  base::NullableBytes RegistrationProofHash;   // 32: SHA-256 of the encoded proof
  std::string Role;                            // the proof's
  base::NullableBytes ConnectionInfoID;        // 32, not all zero
  base::NullableBytes RouteHandle;             // 32, not all zero
  base::NullableBytes ServiceManifestSHA256;   // 32
  base::NullableBytes RelayEndpointID;         // 32
  base::NullableBytes CompanionBindingSHA256;  // 32
  base::NullableBytes RequesterBindingSHA256;  // 32: SHA-256 of the proof's RequesterBinding
  base::NullableBytes TicketID;                // 32, not all zero
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;  // after IssuedAtMS, at most 30000 ms later

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = RelayRegistrationTicketBody;
    return cspwire::CborRecord(
        Field<&T::Domain>(1), Field<&T::Version>(2), Field<&T::RegistryAudience>(3),
        Field<&T::RegistryKeyID>(4), Field<&T::RegistrationProofHash>(5), Field<&T::Role>(6),
        Field<&T::ConnectionInfoID>(7), Field<&T::RouteHandle>(8),
        Field<&T::ServiceManifestSHA256>(9), Field<&T::RelayEndpointID>(10),
        Field<&T::CompanionBindingSHA256>(11), Field<&T::RequesterBindingSHA256>(12),
        Field<&T::TicketID>(13), Field<&T::IssuedAtMS>(14), Field<&T::ExpiresAtMS>(15));
  }
  friend bool operator==(const RelayRegistrationTicketBody&,
                         const RelayRegistrationTicketBody&) = default;

  // The ticket body rules; the error carries no detail (its callers report
  // their own text).
  base::Error validate() const;
};

// A proof body with its two decoded bindings.
struct VerifiedRendezvousProof {
  RendezvousRegistrationBody Body;
  cspidentity::Binding Requester;
  cspidentity::Binding Companion;
};

// Proofs and tickets print as a fixed description only.
void PrintTo(const VerifiedRendezvousProof& proof, std::ostream* os);
void PrintTo(const RendezvousRegistrationBody& body, std::ostream* os);
void PrintTo(const RelayRegistrationTicketBody& body, std::ostream* os);

// The proof body rules in order: shape, both bindings exact and valid in one
// realm with a companion of kind "companion" and a challenge for the
// requester, the companion digest, and the role rule ("endpoint": the
// requester is the companion itself and the action "rendezvous_endpoint";
// "controller": an agent and "rendezvous_controller").
base::Result<VerifiedRendezvousProof> validateRendezvousBody(
    const RendezvousRegistrationBody& body);

// Signs `body` with the requester's 64-byte private key (seed ‖ public key).
// ErrRendezvousProofSigning when the body is invalid or the key's seed does
// not derive the requester's IdentityKey; ErrRendezvousProofBody when the
// body does not encode to 1..3072 bytes; ErrRendezvousProof when the proof
// does not encode to 1..4096 bytes.
base::Result<base::Bytes> SignRendezvousProof(base::ByteView privateKey,
                                              const RendezvousRegistrationBody& body);

// The proof's body and bindings when the proof is exact, its challenge names
// `audience`, the body is valid and the requester signed it; else
// ErrRendezvousProof.
base::Result<VerifiedRendezvousProof> VerifyRendezvousProof(base::ByteView proof,
                                                            std::string_view audience);

// The ticket body when the ticket is exact, valid, for `audience`, names
// `keyID` and is signed by `publicKey`; else ErrRelayTicket.
base::Result<RelayRegistrationTicketBody> VerifyRelayTicket(base::ByteView ticket,
                                                            std::string_view audience,
                                                            base::ByteView keyID,
                                                            base::ByteView publicKey);

// True when the ticket answers exactly this proof: its hash, role,
// connection, route, manifest, relay, companion and requester digests, and a
// window inside the proof's and the proof challenge's.
bool ticketMatchesProof(base::ByteView proof, const RelayRegistrationTicketBody& ticket,
                        const RendezvousRegistrationBody& body);

// All 15 fields equal.
bool sameRelayTicketBody(const RelayRegistrationTicketBody& a,
                         const RelayRegistrationTicketBody& b);

}  // namespace cspregistryv2
