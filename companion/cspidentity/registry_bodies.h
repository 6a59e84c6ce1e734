// Small registry-signed bodies and checks: the Mobile relay registration
// ticket, the security relay node statement and the signature of a relay's
// product acknowledgement. The envelopes around the two bodies are verified by
// their users; here only the bodies' own rules are checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

// The two sides of a relay rendezvous, in every body that names a requester's
// role.
inline constexpr std::string_view kRoleEndpoint = "endpoint";
inline constexpr std::string_view kRoleController = "controller";

// kRoleEndpoint or kRoleController, exactly.
bool validRendezvousRole(std::string_view role);

inline constexpr std::string_view kMobileRelayTicketDomain =
    "DA Roroza Relay registration ticket v2";
inline constexpr std::uint64_t kMobileRelayTicketVersion = 2;
inline constexpr std::uint64_t kMaxMobileRelayTicketLifetimeMS = 30000;

inline constexpr std::string_view kSecurityNodeStatementDomain = "QS Security Relay node trust v1";
inline constexpr std::uint64_t kSecurityNodeStatementVersion = 1;
inline constexpr std::uint64_t kMaxSecurityNodeStatementLifetimeMS = 2678400000;  // 31 days
inline constexpr std::size_t kMaxSecurityNodeEndpointBytes = 3072;

// Ends with one zero byte, which belongs to the label.
inline constexpr std::string_view kRelayProductAcknowledgementLabel{
    "QS Relay product acknowledgement v1\0", 36};

inline const base::FixedError ErrMobileRelayTicket{"Mobile Registry ticket rejected"};
inline const base::FixedError ErrSecurityNodeStatement{"Security node statement rejected"};
inline const base::FixedError ErrSecurityNodeEndpoint{"Security node endpoint encoding rejected"};
inline const base::FixedError ErrRelayProductSignature{"Registry Relay product signature rejected"};

// The registry's ticket for registering the phone route with a relay.
struct RegistryMobileRelayTicketBody {
  std::string Domain;  // kMobileRelayTicketDomain
  std::uint64_t Version = 0;
  std::string RegistryAudience;
  base::NullableBytes RegistryKeyID;
  base::NullableBytes RegistrationProofHash;
  std::string Role;  // "endpoint" or "controller"
  base::NullableBytes ProposalSHA256;
  base::NullableBytes RouteID;
  base::NullableBytes ServiceManifestSHA256;
  base::NullableBytes RelayEndpointID;
  base::NullableBytes TargetBindingSHA256;
  base::NullableBytes RequesterBindingSHA256;
  base::NullableBytes TargetMobileReleaseSHA256;
  base::NullableBytes TicketID;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;  // after IssuedAtMS, at most 30000 ms later

  // Domain, Version 2, an audience per validAudience, Role, the two times
  // (both at most 2^63 - 1, expiry strictly after issue and at most 30000 ms
  // later), then every byte string exactly 32 bytes and not all zero.
  // Errors: ErrMobileRelayTicket.
  base::Error Validate() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = RegistryMobileRelayTicketBody;
    return cspwire::CborRecord(
        Field<&T::Domain>(1), Field<&T::Version>(2), Field<&T::RegistryAudience>(3),
        Field<&T::RegistryKeyID>(4), Field<&T::RegistrationProofHash>(5), Field<&T::Role>(6),
        Field<&T::ProposalSHA256>(7), Field<&T::RouteID>(8), Field<&T::ServiceManifestSHA256>(9),
        Field<&T::RelayEndpointID>(10), Field<&T::TargetBindingSHA256>(11),
        Field<&T::RequesterBindingSHA256>(12), Field<&T::TargetMobileReleaseSHA256>(13),
        Field<&T::TicketID>(14), Field<&T::IssuedAtMS>(15), Field<&T::ExpiresAtMS>(16));
  }
  friend bool operator==(const RegistryMobileRelayTicketBody&,
                         const RegistryMobileRelayTicketBody&) = default;
};

// The registry's statement that a security relay node with a given key and
// endpoint serves an audience.
struct SecurityNodeStatementBody {
  std::string Domain;  // kSecurityNodeStatementDomain
  std::uint64_t Version = 0;
  std::string Audience;
  std::string Channel;  // "production" or "test"
  cspidentity::Realm Realm;
  base::NullableBytes ServiceManifestSHA256;
  base::NullableBytes RegistryKeyID;
  std::string NodeID;  // 1 to 64 of a-z 0-9, later also "-", "." and "_"
  base::NullableBytes NodeKeySHA256;
  std::uint64_t NodeRevision = 0;
  base::NullableBytes EndpointCBOR;  // one deterministic CBOR map with unsigned keys
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t ExpiresAtMS = 0;

  // Every field rule, and NotBeforeMS <= nowMS <= ExpiresAtMS (both ends
  // inclusive): ErrSecurityNodeStatement. Only then EndpointCBOR is decoded
  // exactly as a map from unsigned integers to values of any kind (and then
  // dropped: the endpoint is read by its own users): ErrSecurityNodeEndpoint.
  base::Error ValidateAt(std::uint64_t nowMS) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = SecurityNodeStatementBody;
    return cspwire::CborRecord(
        Field<&S::Domain>(1), Field<&S::Version>(2), Field<&S::Audience>(3), Field<&S::Channel>(4),
        Field<&S::Realm>(5), Field<&S::ServiceManifestSHA256>(6), Field<&S::RegistryKeyID>(7),
        Field<&S::NodeID>(8), Field<&S::NodeKeySHA256>(9), Field<&S::NodeRevision>(10),
        Field<&S::EndpointCBOR>(11), Field<&S::IssuedAtMS>(12), Field<&S::NotBeforeMS>(13),
        Field<&S::ExpiresAtMS>(14));
  }
  friend bool operator==(const SecurityNodeStatementBody&,
                         const SecurityNodeStatementBody&) = default;
};

// kRelayProductAcknowledgementLabel followed by the 32-byte digest: the 68
// bytes a relay signs to acknowledge a product binding.
base::Bytes relayProductAcknowledgementMessage(base::ByteView bindingDigest);

// Checks a relay's pure Ed25519 signature over
// relayProductAcknowledgementMessage(bindingDigest). The digest must be 32
// bytes and not all zero (refused before any signature work), the signature 64
// bytes and the key 32 bytes. Errors: ErrRelayProductSignature.
base::Error VerifyRelayProductAcknowledgementSignature(base::ByteView signature,
                                                       base::ByteView relayPublicKey,
                                                       base::ByteView bindingDigest);

}  // namespace cspidentity
