// The join Transport: the two rekeyed Noise cipher states that seal and open
// every payload of KindJoinTransport (0x20) frames after the Noise step.
//
// Each frame's associated data is its own 5-byte frame header (0x20 and the
// ciphertext length, big-endian) followed by SHA-256 of the binding, which is
// always T0; so a ciphertext moved to another length, kind or join fails to
// open. Each direction counts its own frames from 0: frames are opened in the
// order they were sealed. Any failed open closes the transport for good.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspjoin/noise.h"

namespace cspjoin {

// The side of a join: the agent is the Noise initiator ("controller" in
// proof-of-possession labels), the companion the responder ("target").
using Role = std::uint8_t;
inline constexpr Role RoleAgent = 0;
inline constexpr Role RoleCompanion = 1;
inline bool validRole(Role role) { return role == RoleAgent || role == RoleCompanion; }

inline constexpr std::size_t kMaxTransportPlaintext = 16368;
inline constexpr std::size_t kMinTransportCiphertext = 16;
inline constexpr std::size_t kMaxTransportCiphertext = 16384;

inline const base::FixedError ErrTransportFrame{"bounded Noise transport frame required"};
inline const base::FixedError ErrTransportUnavailable{"Noise transport unavailable"};
inline const base::FixedError ErrTransportAuthentication{"Noise transport authentication failed"};

class Transport {
 public:
  // `split1` carries agent-to-companion frames, `split2` the reverse; both
  // already rekeyed.
  Transport(Role role, noise::CipherState split1, noise::CipherState split2);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Role role() const { return role_; }

  // Seals `plaintext` (at most 16368 bytes) with the sending state: split2 for
  // the companion, split1 for the agent. Errors: ErrTransportUnavailable when
  // closed or the plaintext is too long (the transport stays open then);
  // ErrTransportFrame for an empty binding and the cipher's errors, both of
  // which close the transport.
  base::Result<base::Bytes> Encrypt(base::ByteView plaintext, base::ByteView binding);

  // Opens `ciphertext` with the receiving state. Errors: ErrTransportUnavailable
  // when closed; ErrTransportFrame for a ciphertext outside 16..16384 bytes or
  // an empty binding; ErrTransportAuthentication. Each error but the first
  // closes the transport.
  base::Result<base::SecretBytes> Decrypt(base::ByteView ciphertext, base::ByteView binding);

  // Marks the transport closed and drops both cipher states. Idempotent.
  void Close();
  bool Closed();

 private:
  // transportAD under mu_, hashing the binding only when it differs from the
  // one before: every frame of a join is bound to the same T0.
  base::Result<std::array<std::uint8_t, 37>> adLocked(std::size_t ciphertextLength,
                                                      base::ByteView binding);

  std::mutex mu_;
  Role role_;
  noise::CipherState split1_;
  noise::CipherState split2_;
  bool closed_ = false;
  base::Bytes binding_;                           // the last binding hashed
  std::array<std::uint8_t, 32> bindingDigest_{};  // its SHA-256
};

// The 37-byte associated data of a transport frame whose ciphertext is
// `ciphertextLength` bytes. Errors: ErrTransportFrame unless the length is 16
// to 16384 and the binding is not empty.
base::Result<std::array<std::uint8_t, 37>> transportAD(std::size_t ciphertextLength,
                                                       base::ByteView binding);

}  // namespace cspjoin
