// The OPAQUE identities and context that bind one enrolled credential to a realm,
// a controller, a companion and a server setup, and the credential identifier
// derived from them.
//
// The three documents are deterministic CBOR maps (cspwire::Marshal); their
// encoded bytes are what the OPAQUE exchange uses as client identity, server
// identity and context, so a peer must use the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspopaque {

inline const base::FixedError ErrBindingInputs{"invalid OPAQUE binding inputs"};
inline const base::FixedError ErrBindingBounds{
    "OPAQUE identity or context exceeds protocol bounds"};
inline const base::FixedError ErrBindingEncoding{"OPAQUE binding encoding rejected"};
inline const base::FixedError ErrBindingSemantics{"OPAQUE binding semantics rejected"};
inline const base::FixedError ErrCredentialIdentifier{"OPAQUE credential identifier mismatch"};

inline constexpr std::size_t kMaxBindingContextSize = 2048;

// The OPAQUE client identity of a controller.
struct ClientIdentity {
  std::string Domain;  // "QS Link OPAQUE client v1"
  std::string Realm;
  base::NullableBytes Fingerprint;  // 32 bytes: the controller's identity key
  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&ClientIdentity::Domain>(1),
                               cspwire::Field<&ClientIdentity::Realm>(2),
                               cspwire::Field<&ClientIdentity::Fingerprint>(3));
  }
};

// The OPAQUE server identity of the companion.
struct ServerIdentity {
  std::string Domain;  // "QS Link OPAQUE server v1"
  std::string Realm;
  base::NullableBytes Fingerprint;  // 32 bytes: the companion's identity key
  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&ServerIdentity::Domain>(1),
                               cspwire::Field<&ServerIdentity::Realm>(2),
                               cspwire::Field<&ServerIdentity::Fingerprint>(3));
  }
};

// The OPAQUE context of one enrolled credential.
struct Context {
  std::string Domain;      // "QS Link OPAQUE context v1"
  std::string Profile;     // "link_opaque_pop_v1"
  std::string Suite;       // the 96-character suite
  std::string ClientRole;  // "controller"
  std::string ServerRole;  // "target"
  std::string Realm;
  std::uint64_t CredentialGeneration = 0;
  base::NullableBytes EnrollmentTranscript;  // 32 bytes
  std::uint64_t ServerSetupGeneration = 0;
  base::NullableBytes ServerSetupID;  // 32 bytes
  static constexpr auto CborFields() {
    return cspwire::CborRecord(
        cspwire::Field<&Context::Domain>(1), cspwire::Field<&Context::Profile>(2),
        cspwire::Field<&Context::Suite>(3), cspwire::Field<&Context::ClientRole>(4),
        cspwire::Field<&Context::ServerRole>(5), cspwire::Field<&Context::Realm>(6),
        cspwire::Field<&Context::CredentialGeneration>(7),
        cspwire::Field<&Context::EnrollmentTranscript>(8),
        cspwire::Field<&Context::ServerSetupGeneration>(9),
        cspwire::Field<&Context::ServerSetupID>(10));
  }
};

// The identities of one credential as the OPAQUE exchange uses them.
struct Binding {
  base::Bytes ClientIdentity;  // encoded ClientIdentity, 1..512 bytes
  base::Bytes ServerIdentity;  // encoded ServerIdentity, 1..512 bytes
  base::Bytes Context;         // encoded Context, 1..2048 bytes
  std::array<std::uint8_t, 32> CredentialIdentifier{};

  // Checks, in order: sizes and exact decoding of the three maps
  // (ErrBindingEncoding); literals, the realm rule, equal realms, 32-byte
  // fingerprints, transcript and setup ID, generations in 1..2^63-1
  // (ErrBindingSemantics); the credential identifier recomputed and compared in
  // constant time (ErrCredentialIdentifier).
  base::Error Validate() const;
};

// First 32 bytes of SHA-512("QS Link OPAQUE credential id v1" ‖ 0x00 ‖ client
// identity ‖ server identity ‖ context).
std::array<std::uint8_t, 32> CredentialIdentifierFor(base::ByteView clientIdentity,
                                                     base::ByteView serverIdentity,
                                                     base::ByteView context);

// The encoded ServerIdentity {"QS Link OPAQUE server v1", realm, fingerprint}, as
// a server setup is generated for. ErrBindingInputs for a realm that breaks the
// realm rule or a fingerprint that is not 32 bytes.
base::Result<base::Bytes> EncodeServerIdentity(std::string_view realm,
                                               base::ByteView companionFingerprint);

// Builds and validates the binding of a credential. Inputs: the realm (realm
// rule), the controller's and the companion's fingerprints, the credential
// generation, the enrollment transcript hash, the server setup's generation and
// ID; fingerprints, transcript and ID exactly 32 bytes, generations 1..2^63-1
// (else ErrBindingInputs). ErrBindingBounds when an encoded identity exceeds 512
// bytes or the context 2048. Encoder errors are returned unchanged. On any error
// the result holds no binding.
base::Result<Binding> BuildBinding(std::string_view realm, base::ByteView clientFingerprint,
                                   base::ByteView serverFingerprint,
                                   std::uint64_t credentialGeneration,
                                   base::ByteView enrollmentTranscript,
                                   std::uint64_t serverSetupGeneration,
                                   base::ByteView serverSetupID);

}  // namespace cspopaque
