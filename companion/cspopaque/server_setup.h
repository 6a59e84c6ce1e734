// The companion's OPAQUE server setup: its AKE key pair and OPRF seed, generated
// once per realm and companion identity, stored by callers as the vault record
// "opaque_server_setup", and loaded only for the length of one use.
//
// Stored form: ServerSetupSecret, a deterministic CBOR map {1: encoded
// ServerSetupPublic, 2: private scalar, 3: OPRF seed}. The setup's ID is SHA-256
// over "QS Link OPAQUE server setup id v1", one zero byte and the encoded public
// half. Every load checks the whole setup (literals, realm, generation, public key
// against private scalar) and wipes the key material before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspwire/cbor.h"

namespace cspopaque {

inline const base::FixedError ErrSetupInputs{"invalid OPAQUE server setup inputs"};
inline const base::FixedError ErrSetupPrivateScalar{"invalid OPAQUE server private scalar"};
inline const base::FixedError ErrSetupSecret{"OPAQUE server setup secret rejected"};
inline const base::FixedError ErrSetupPublic{"OPAQUE server setup public rejected"};
inline const base::FixedError ErrSetupScalar{"OPAQUE server private scalar rejected"};
inline const base::FixedError ErrSetupMismatch{"OPAQUE server public/private mismatch"};
inline const base::FixedError ErrSetupSelfCheck{"OPAQUE server material self-check failed"};
inline const base::FixedError ErrSetupBinding{"OPAQUE server identity does not match binding"};
// serverFor wraps the server's refusal of the key material in this text.
inline constexpr std::string_view kSetupRejectedText = "OPAQUE server setup rejected";

inline constexpr std::size_t kMaxPublicSetupSize = 2048;
inline constexpr std::size_t kSetupIDSize = 32;
using SetupID = std::array<std::uint8_t, kSetupIDSize>;

// Public half of a server setup.
struct ServerSetupPublic {
  std::string Domain;   // "QS Link OPAQUE server setup public v1"
  std::string Profile;  // "link_opaque_pop_v1"
  std::string Suite;    // the 96-character suite
  std::string Realm;
  base::NullableBytes CompanionFingerprint;  // 32 bytes
  std::uint64_t Generation = 0;
  base::NullableBytes PublicKey;       // 32 bytes: ristretto255 AKE public key
  base::NullableBytes ServerIdentity;  // 1..512 bytes: encoded ServerIdentity served
  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&ServerSetupPublic::Domain>(1),
                               cspwire::Field<&ServerSetupPublic::Profile>(2),
                               cspwire::Field<&ServerSetupPublic::Suite>(3),
                               cspwire::Field<&ServerSetupPublic::Realm>(4),
                               cspwire::Field<&ServerSetupPublic::CompanionFingerprint>(5),
                               cspwire::Field<&ServerSetupPublic::Generation>(6),
                               cspwire::Field<&ServerSetupPublic::PublicKey>(7),
                               cspwire::Field<&ServerSetupPublic::ServerIdentity>(8));
  }
};

// The stored form's map. This package writes and reads it with its own wiping
// codec (no unwiped copy of the key is left on the heap); the record is declared
// here so the form stays the one cspwire::Marshal would write.
struct ServerSetupSecret {
  base::NullableBytes PublicSetup;  // encoded ServerSetupPublic, 1..2048 bytes
  base::NullableBytes PrivateKey;   // 32 bytes: non-zero ristretto255 scalar
  base::NullableBytes OPRFSeed;     // 64 bytes
  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&ServerSetupSecret::PublicSetup>(1),
                               cspwire::Field<&ServerSetupSecret::PrivateKey>(2),
                               cspwire::Field<&ServerSetupSecret::OPRFSeed>(3));
  }
};

// A generated setup.
struct ServerSetup {
  base::Bytes PublicBytes;        // encoded ServerSetupPublic
  base::SecretBytes SecretBytes;  // encoded ServerSetupSecret: what callers store
  SetupID ID{};
};

// What a load tells callers: the public fields and the setup ID.
struct LoadedServerSetup {
  ServerSetupPublic Public;
  SetupID ID{};
};

// Generates a setup: a random non-zero scalar and 64 random bytes of OPRF seed from
// `random`, then the encoding. Errors: ErrSetupInputs (realm rule, 32-byte
// fingerprint, server identity 1..512 bytes, generation 1..2^63-1), encoder errors.
// The scalar and seed buffers are wiped on every exit.
base::Result<ServerSetup> GenerateServerSetup(std::string_view realm,
                                              base::ByteView companionFingerprint,
                                              base::ByteView serverIdentity,
                                              std::uint64_t generation,
                                              base::Random& random = base::SystemRandom());

// Loads and checks the whole stored setup, then wipes its key material. Errors, in
// order of the checks: ErrSetupSecret, ErrSetupPublic, ErrSetupScalar,
// ErrSetupMismatch, the configuration's error, ErrSetupSelfCheck. Decoding is exact,
// so re-encoding the returned Public gives the stored public bytes.
base::Result<LoadedServerSetup> LoadServerSetupPublic(base::ByteView storedSecret);

// Validates `binding`, loads the setup and checks that it serves the binding (realm,
// generation, setup ID, companion fingerprint, server identity bytes), then wipes
// the key material. Errors: the binding's, the load's, ErrSetupBinding, or
// "OPAQUE server setup rejected: <cause>".
base::Result<LoadedServerSetup> ValidateServerSetup(base::ByteView storedSecret,
                                                    const Binding& binding);

// SHA-256("QS Link OPAQUE server setup id v1" ‖ 0x00 ‖ publicBytes).
SetupID ServerSetupIDFor(base::ByteView publicBytes);

}  // namespace cspopaque
