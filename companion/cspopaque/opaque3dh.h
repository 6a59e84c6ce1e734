// OPAQUE-3DH (RFC 9807) over ristretto255 with SHA-512: message encodings, the
// 3DH key schedule and the server of the protocol.
//
// The server answers registration requests and KE1 messages for one configuration
// (configuration.h) once it holds valid key material: the AKE key pair, the
// 64-byte OPRF seed from which each credential's OPRF key is derived, and the
// server identity. Every element taken from a message is decoded strictly
// (group.h: non-canonical encodings and the identity are refused), and every
// Diffie-Hellman result is checked not to be the identity.
//
// Randomness (masking nonce, server nonce, key share seed, drawn in that order) comes
// from a caller-given base::Random so that published test vectors can be
// reproduced with base::ScriptedRandom.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspopaque/configuration.h"
#include "companion/cspopaque/group.h"
#include "companion/cspopaque/oprf.h"

namespace cspopaque {

inline constexpr std::size_t kNonceSize = 32;                        // Nn
inline constexpr std::size_t kKeyshareSeedSize = 32;                 // Nseed
inline constexpr std::size_t kHashSize = 64;                         // Nh = Nx
inline constexpr std::size_t kMacSize = 64;                          // Nm
inline constexpr std::size_t kServerOprfSeedSize = 64;               // the server's seed, Nh bytes
inline constexpr std::size_t kEnvelopeSize = kNonceSize + kMacSize;  // 96
inline constexpr std::size_t kRegistrationRequestSize = kElementSize;                   // 32
inline constexpr std::size_t kRegistrationResponseSize = 2 * kElementSize;              // 64
inline constexpr std::size_t kRegistrationRecordSize = 32 + kHashSize + kEnvelopeSize;  // 192
inline constexpr std::size_t kMaskedResponseSize = kElementSize + kEnvelopeSize;        // 128
inline constexpr std::size_t kCredentialResponseSize =
    kElementSize + kNonceSize + kMaskedResponseSize;                               // 192
inline constexpr std::size_t kKE1Size = kElementSize + kNonceSize + kElementSize;  // 96
inline constexpr std::size_t kKE2Size =
    kCredentialResponseSize + kNonceSize + kElementSize + kMacSize;  // 320
inline constexpr std::size_t kKE3Size = kMacSize;                    // 64
inline constexpr std::size_t kSessionKeySize = kHashSize;            // 64

inline const base::FixedError ErrMessageLength{"OPAQUE message length rejected"};
inline const base::FixedError ErrIdentityLength{"OPAQUE identity too long"};
inline const base::FixedError ErrKeyMaterial{"OPAQUE server key material rejected"};
inline const base::FixedError ErrNoKeyMaterial{"OPAQUE server has no key material"};
inline const base::FixedError ErrClientAuthentication{"OPAQUE client authentication failed"};
inline const base::FixedError ErrServerAuthentication{"OPAQUE server authentication failed"};

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// ---- Messages -------------------------------------------------------------------

struct RegistrationRequest {
  Element blindedMessage;
};
// Exactly 32 bytes holding a valid element (ErrMessageLength, ErrInvalidElement).
base::Result<RegistrationRequest> ParseRegistrationRequest(base::ByteView encoded);

struct RegistrationRecord {
  Element clientPublicKey;
  base::SecretBytes maskingKey;  // 64 bytes
  std::array<std::uint8_t, kEnvelopeSize> envelope;
  base::Bytes Serialize() const;
};
// Exactly 192 bytes whose client public key is a valid element.
base::Result<RegistrationRecord> ParseRegistrationRecord(base::ByteView encoded);

struct KE1 {
  Element blindedMessage;
  Nonce clientNonce;
  Element clientPublicKeyshare;
  base::Bytes Serialize() const;
};
// Exactly 96 bytes; both elements valid.
base::Result<KE1> ParseKE1(base::ByteView encoded);

struct KE3 {
  Mac clientMac;
};
// Exactly 64 bytes.
base::Result<KE3> ParseKE3(base::ByteView encoded);

// ---- Key schedule (shared with the client) ---------------------------------------

// Expand-Label of RFC 9807 section 6.4.2.1 with HKDF-SHA-512: "OPAQUE-" is prefixed
// to `label`; `context` is at most 255 bytes.
base::Result<base::SecretBytes> ExpandLabel(base::ByteView secret, std::string_view label,
                                            base::ByteView context, std::size_t length);

// The preamble: "OPAQUEv1-", then the length-prefixed context, client identity,
// KE1, the length-prefixed server identity, the credential response, the server
// nonce and the server key share. Identities and context must be at most 65535
// bytes (ErrIdentityLength).
base::Result<base::Bytes> Preamble(base::ByteView context, base::ByteView clientIdentity,
                                   base::ByteView ke1, base::ByteView serverIdentity,
                                   base::ByteView credentialResponse, base::ByteView serverNonce,
                                   base::ByteView serverKeyshare);

struct DerivedKeys {
  base::SecretBytes serverMacKey;  // Km2
  base::SecretBytes clientMacKey;  // Km3
  base::SecretBytes sessionKey;
};
// DeriveKeys of RFC 9807 section 6.4.2.2.
base::Result<DerivedKeys> DeriveKeys(base::ByteView ikm, base::ByteView preamble);

// DeriveKeyPair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair").
base::Result<KeyPair> DeriveDiffieHellmanKeyPair(base::ByteView seed);

// Expand(maskingKey, nonce ‖ "CredentialResponsePad", 128).
base::Result<base::SecretBytes> CredentialResponsePad(base::ByteView maskingKey,
                                                      base::ByteView maskingNonce);

// ---- Server ---------------------------------------------------------------------

// What a server needs: the AKE private scalar, its public key, the OPRF seed and the
// server identity (empty: the protocol's default, the public key).
struct KeyMaterial {
  base::SecretBytes privateKey;  // 32 bytes
  Element publicKey{};
  base::SecretBytes oprfSeed;  // 64 bytes
  base::Bytes serverIdentity;

  // privateKey × base point (ErrInvalidScalar for a scalar that is not
  // canonical and non-zero). Loading a setup checks the public key against it
  // more than once; the product is kept with a copy of the scalar bytes it was
  // computed for, so asking again for the same bytes multiplies nothing, while
  // any other bytes are multiplied anew.
  base::Result<Element> DerivedPublicKey() const;

  // Zeroes the private scalar, the seed and the scalar kept with the product,
  // and releases them.
  void Wipe();

 private:
  mutable base::SecretBytes derivedFor_;  // the scalar of derived_, or empty
  mutable Element derived_{};
};

// The server's state between KE2 and the finish.
struct ServerOutput {
  base::SecretBytes expectedClientMac;  // 64 bytes
  base::SecretBytes sessionKey;         // 64 bytes
  void Wipe();
};

struct KE2Result {
  base::Bytes ke2;  // 320 bytes
  ServerOutput output;
};

class Server {
 public:
  explicit Server(Configuration config) : config_(std::move(config)) {}
  ~Server() { WipeKeyMaterial(); }
  // A moved-from server holds no key material.
  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The implementation's check of key material: a canonical non-zero private
  // scalar, a public key that decodes and equals scalar × base point (compared in
  // constant time), a 64-byte OPRF seed and a server identity of at most 65535
  // bytes. Error: ErrKeyMaterial.
  static base::Error CheckKeyMaterial(const KeyMaterial& material);

  // Checks `material` and installs it. On failure the given material is wiped and
  // the server keeps what it had.
  base::Error SetKeyMaterial(KeyMaterial&& material);

  bool HasKeyMaterial() const { return material_.has_value(); }

  // Zeroes the private scalar and OPRF seed of the installed material and detaches
  // it. Harmless without material.
  void WipeKeyMaterial();

  const Configuration& configuration() const { return config_; }

  // CreateRegistrationResponse: evaluated element ‖ server public key (64 bytes).
  // The credential's OPRF key is derived from the OPRF seed and
  // `credentialIdentifier`. Errors: ErrNoKeyMaterial, ErrDeriveKeyPair and the
  // group's errors.
  base::Result<base::Bytes> RegistrationResponse(const RegistrationRequest& request,
                                                 base::ByteView credentialIdentifier) const;

  // GenerateKE2 for `ke1` and the client's record. `clientIdentity` empty means the
  // client's public key. The context is the configuration's. Randomness is drawn
  // from `random`: masking nonce, server nonce, key share seed.
  base::Result<KE2Result> GenerateKE2(const KE1& ke1, const RegistrationRecord& record,
                                      base::ByteView credentialIdentifier,
                                      base::ByteView clientIdentity, base::Random& random) const;

  // ServerFinish: compares the client MAC with the expected one in constant time
  // and returns a copy of the session key. Error: ErrClientAuthentication.
  static base::Result<base::SecretBytes> Finish(const KE3& ke3, const ServerOutput& output);

 private:
  // The credential's OPRF private key; its public key is never needed here.
  base::Result<base::SecretBytes> OprfKey(base::ByteView credentialIdentifier) const;

  Configuration config_;
  std::optional<KeyMaterial> material_;
};

}  // namespace cspopaque
