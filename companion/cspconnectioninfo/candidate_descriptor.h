// The descriptor that names one candidate registry of a company registry
// bootstrap: the registry's audience, realm and signing key, and the endpoint
// to reach it (HTTPS with a TLS profile, never a test endpoint).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kCandidateDescriptorDomain =
    "Telvora Registry candidate descriptor v1";
inline constexpr std::size_t kMaxCandidateDescriptorBytes = 6144;

inline const base::FixedError ErrCandidate{"Registry candidate rejected"};
inline const base::FixedError ErrCandidateKey{"Registry candidate key rejected"};

struct RegistryCandidateDescriptor {
  std::string Domain;             // kCandidateDescriptorDomain
  std::uint64_t Version = 0;      // 1
  std::string Audience;           // a valid realm
  std::string Realm;              // a valid realm
  base::NullableBytes PublicKey;  // 32 bytes, not all zero
  base::NullableBytes KeyID;      // RegistrySigningKeyID(Audience, PublicKey)
  FixedServiceEndpoint Endpoint;  // "https", TLS profile, not "test_loopback"

  static constexpr auto CborFields() {
    using cspwire::Field;
    using D = RegistryCandidateDescriptor;
    return cspwire::CborRecord(Field<&D::Domain>(1), Field<&D::Version>(2), Field<&D::Audience>(3),
                               Field<&D::Realm>(4), Field<&D::PublicKey>(5), Field<&D::KeyID>(6),
                               Field<&D::Endpoint>(7));
  }
  friend bool operator==(const RegistryCandidateDescriptor&,
                         const RegistryCandidateDescriptor&) = default;
};

// Decodes 1 to 6144 bytes exactly and checks every field, the endpoint passing
// validate("production", kServiceRegistry) (ErrCandidate), then that KeyID is
// the audience's key id of PublicKey (ErrCandidateKey).
base::Result<RegistryCandidateDescriptor> ParseRegistryCandidateDescriptor(base::ByteView bytes);

}  // namespace cspconnectioninfo
