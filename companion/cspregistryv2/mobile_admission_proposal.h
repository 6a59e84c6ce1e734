// The Mobile admission proposal: the one record that every party of a phone's
// relay rendezvous carries byte for byte. It names the phone (the target), the
// channel, the security relay, the relay route and the route revision the
// phone's next publication replaces, and the registry context the phone is
// admitted under.
//
//   proposal  {1 Domain, 2 Version 1, 3 Context, 4 Target (a Binding map),
//              5 Channel, 6 SecurityRelay (a FixedServiceEndpoint map),
//              7 ExpectedRouteRevision, 8 RouteID}
//   context   {1 RegistryAudience, 2 RegistryScopeID, 3 ManifestSHA256,
//              4 MobileReleaseSHA256}
//
// An encoded proposal is 1 to 8192 bytes. Everything here is pure; every
// failure is ErrMobileAdmissionProposal and leaves no partial value.
//
//   auto proposal = ParseMobileAdmissionProposal(bytes);   // exact, then Validate
//   auto digest = proposal->Digest();                      // SHA-256 of Encode()
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMobileAdmissionProposalDomain =
    "DA Roroza Relay admission proposal v1";
inline constexpr std::uint64_t kMobileAdmissionProposalVersion = 1;
inline constexpr std::size_t kMaxMobileAdmissionProposal = 8192;

inline const base::FixedError ErrMobileAdmissionProposal{"Mobile admission proposal rejected"};

struct MobileAdmissionContext {
  std::string RegistryAudience;             // a valid realm text
  base::NullableBytes RegistryScopeID;      // 32, not all zero
  base::NullableBytes ManifestSHA256;       // 32, not all zero
  base::NullableBytes MobileReleaseSHA256;  // 32, not all zero: the phone's release statement

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = MobileAdmissionContext;
    return cspwire::CborRecord(Field<&C::RegistryAudience>(1), Field<&C::RegistryScopeID>(2),
                               Field<&C::ManifestSHA256>(3), Field<&C::MobileReleaseSHA256>(4));
  }
  friend bool operator==(const MobileAdmissionContext&, const MobileAdmissionContext&) = default;
};

struct MobileAdmissionProposal {
  std::string Domain;  // kMobileAdmissionProposalDomain
  std::uint64_t Version = 0;
  MobileAdmissionContext Context;
  cspidentity::Binding Target;                            // kind "mobile"
  std::string Channel;                                    // "test" or "production"
  cspconnectioninfo::FixedServiceEndpoint SecurityRelay;  // a relay endpoint with its node key
  std::uint64_t ExpectedRouteRevision = 0;                // below 2^63 - 1: room for the next one
  base::NullableBytes RouteID;                            // 32, not all zero

  // Every rule, in order: label and version, the audience's realm check, the
  // three context digests, the target binding of kind "mobile", the channel
  // (exact case), the revision, the route id, the relay's node key digest,
  // and the relay endpoint's own check for the channel as a
  // "relay_frame_service_v2" endpoint. ErrMobileAdmissionProposal.
  base::Error Validate() const;
  // Validate, then the deterministic encoding of 1 to 8192 bytes.
  // ErrMobileAdmissionProposal.
  base::Result<base::Bytes> Encode() const;
  // SHA-256 of Encode(); fails as Encode fails.
  base::Result<std::array<std::uint8_t, 32>> Digest() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = MobileAdmissionProposal;
    return cspwire::CborRecord(Field<&P::Domain>(1), Field<&P::Version>(2), Field<&P::Context>(3),
                               Field<&P::Target>(4), Field<&P::Channel>(5),
                               Field<&P::SecurityRelay>(6), Field<&P::ExpectedRouteRevision>(7),
                               Field<&P::RouteID>(8));
  }
};

// 1 to 8192 bytes that decode exactly into a proposal which passes Validate.
// ErrMobileAdmissionProposal.
base::Result<MobileAdmissionProposal> ParseMobileAdmissionProposal(base::ByteView encoded);

}  // namespace cspregistryv2
