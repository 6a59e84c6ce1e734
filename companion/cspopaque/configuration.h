// The OPAQUE configuration the link uses (one of RFC 9807's configurations) and
// its serialised form.
//
// The algorithms are fixed: OPRF ristretto255-SHA512, 3DH over ristretto255,
// HKDF-SHA-512, HMAC-SHA-512 and SHA-512. The key-stretching function is the
// identity for the link login and Argon2id (ksf.h) for the password bootstrap,
// whose context carries a whole offer and so may be up to 65535 bytes (the
// preamble's two-byte length); the link keeps its 2048-byte bound. The
// serialised form is six one-byte algorithm identifiers, the context length as
// two big-endian bytes, then the context; it is what the configuration
// self-check round-trips.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace testkit {
class OpaqueConfigurationPeer;
}  // namespace testkit

namespace cspopaque {

inline constexpr std::size_t kMaxContextSize = 2048;
// The bound of an Argon2id configuration's context.
inline constexpr std::size_t kMaxStretchedContextSize = 65535;

inline const base::FixedError ErrContextBounds{"bounded non-empty OPAQUE context required"};
inline const base::FixedError ErrConfigurationSelfCheck{
    "explicit OPAQUE configuration self-check failed"};
inline const base::FixedError ErrConfigurationEncoding{"OPAQUE configuration encoding rejected"};

// Algorithm identifiers of the serialised form. Each slot has exactly one value.
enum class OprfId : std::uint8_t { kRistretto255Sha512 = 0x01 };
enum class AkeGroupId : std::uint8_t { kRistretto255 = 0x01 };
enum class KdfId : std::uint8_t { kHkdfSha512 = 0x01 };
enum class MacId : std::uint8_t { kHmacSha512 = 0x01 };
enum class HashId : std::uint8_t { kSha512 = 0x01 };
enum class KsfId : std::uint8_t { kIdentity = 0x01, kArgon2id = 0x02 };

class Configuration {
 public:
  // Builds the configuration for `context` (copied): refuses an empty context or
  // one above 2048 bytes (ErrContextBounds), then requires that Serialize() is
  // exactly 8 bytes longer than the context and Deserialize() gives back an equal
  // configuration (ErrConfigurationSelfCheck).
  static base::Result<Configuration> Make(base::ByteView context);

  // The same with Argon2id key stretching and a context of 1..65535 bytes
  // (ErrContextBounds otherwise).
  static base::Result<Configuration> MakeStretched(base::ByteView context);

  // The serialised form described above.
  base::Bytes Serialize() const;

  // Strict inverse of Serialize: every identifier must be the one known value, the
  // length must match the rest exactly and the context must be 1..2048 bytes
  // (1..65535 under Argon2id).
  // Error: ErrConfigurationEncoding.
  static base::Result<Configuration> Deserialize(base::ByteView encoded);

  base::ByteView context() const { return context_; }
  KsfId ksf() const { return ksf_; }

  friend bool operator==(const Configuration&, const Configuration&) = default;

 private:
  // Builds the context-free configuration that Make refuses, to run the
  // exchange against outside peers that offer no context; defined only in test
  // code.
  friend class testkit::OpaqueConfigurationPeer;
  Configuration() = default;
  static base::Result<Configuration> make(base::ByteView context, KsfId ksf);

  OprfId oprf_ = OprfId::kRistretto255Sha512;
  AkeGroupId akeGroup_ = AkeGroupId::kRistretto255;
  KdfId kdf_ = KdfId::kHkdfSha512;
  MacId mac_ = MacId::kHmacSha512;
  HashId hash_ = HashId::kSha512;
  KsfId ksf_ = KsfId::kIdentity;
  base::Bytes context_;
};

}  // namespace cspopaque
