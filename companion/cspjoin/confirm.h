// Join confirmation messages: the proof-of-possession binds and the three key
// confirmations that follow the Noise step, each the plaintext of one sealed
// transport frame.
//
// In the order sent:
//   1 agent -> companion   BindMessage "agent_bind"            Ed25519 by the agent key
//   2 companion -> agent   BindMessage "companion_bind"        Ed25519 by the companion key
//   3 agent -> companion   ConfirmationMessage "agent_finished"    MAC over 1, 2
//   4 companion -> agent   ConfirmationMessage "companion_ready"   MAC over 1, 2, 3
//   5 agent -> companion   ConfirmationMessage "agent_ready_ack"   MAC over 1..4
//
// A bind signs its role's label and the transcript hash; a confirmation is
// HMAC-SHA256(key, label ‖ transcript hash ‖ SHA-256(earlier messages)), the
// earlier messages being their plaintext encodings exactly as sent. None of
// these functions keeps state or reads a random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "companion/cspjoin/transport.h"
#include "companion/cspwire/cbor.h"

namespace cspjoin {

inline constexpr std::string_view kAgentBindKind = "agent_bind";
inline constexpr std::string_view kCompanionBindKind = "companion_bind";
inline constexpr std::string_view kAgentFinishedKind = "agent_finished";
inline constexpr std::string_view kCompanionReadyKind = "companion_ready";
inline constexpr std::string_view kAgentReadyAckKind = "agent_ready_ack";

inline constexpr std::string_view kControllerPoPLabel{"QS link_join_v1 PoP\0controller\0", 31};
inline constexpr std::string_view kTargetPoPLabel{"QS link_join_v1 PoP\0target\0", 27};
inline constexpr std::string_view kAgentFinishedLabel{"QS link_join_v1 agent finished\0", 31};
inline constexpr std::string_view kCompanionReadyLabel{"QS link_join_v1 companion ready\0", 32};
inline constexpr std::string_view kAgentReadyAckLabel{"QS link_join_v1 agent ready ack\0", 32};

inline const base::FixedError ErrPoPInputs{"bounded PoP inputs required"};
inline const base::FixedError ErrPoPRole{"invalid PoP role"};
inline const base::FixedError ErrPoPBind{"PoP bind message rejected"};
inline const base::FixedError ErrPoPSignature{"PoP signature rejected"};
inline const base::FixedError ErrConfirmationInputs{"bounded confirmation inputs required"};
inline const base::FixedError ErrConfirmationMessage{"bounded confirmation message required"};
inline const base::FixedError ErrKeyConfirmation{"join key confirmation rejected"};

struct BindMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes Signature;

  static constexpr auto CborFields() {
    using M = BindMessage;
    return cspwire::CborRecord(cspwire::Field<&M::Version>(1), cspwire::Field<&M::Profile>(2),
                               cspwire::Field<&M::Suite>(3), cspwire::Field<&M::Kind>(4),
                               cspwire::Field<&M::TranscriptHash>(5),
                               cspwire::Field<&M::Signature>(6));
  }
};

struct ConfirmationMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes MAC;

  static constexpr auto CborFields() {
    using M = ConfirmationMessage;
    return cspwire::CborRecord(cspwire::Field<&M::Version>(1), cspwire::Field<&M::Profile>(2),
                               cspwire::Field<&M::Suite>(3), cspwire::Field<&M::Kind>(4),
                               cspwire::Field<&M::TranscriptHash>(5), cspwire::Field<&M::MAC>(6));
  }
};

// The bind of `role`, signed with its 64-byte Ed25519 private key.
// Errors: ErrPoPInputs (hash not 32 or key not 64 bytes), ErrPoPRole.
base::Result<base::Bytes> EncodeBind(Role role, base::ByteView transcriptHash,
                                     base::ByteView privateKey);
// As above with a key checked when it was made. Errors: ErrPoPInputs (hash not
// 32 bytes), ErrPoPRole.
base::Result<base::Bytes> EncodeBind(Role role, base::ByteView transcriptHash,
                                     const base::crypto::Ed25519SigningKey& key);

// Checks the bind of `role` against the transcript hash and the signer's
// public key. Errors: ErrPoPInputs; the exact decoder's error; ErrPoPBind (a
// field rule, including the kind and a transcript hash compared in constant
// time, or a role other than 0 or 1); ErrPoPSignature.
base::Error DecodeBind(Role role, base::ByteView message, base::ByteView transcriptHash,
                       base::ByteView publicKey);

// Companion side.
// Errors of the Verify functions: ErrConfirmationInputs (a key or the hash not
// 32 bytes); the exact decoder's error; ErrKeyConfirmation.
base::Error VerifyAgentFinished(base::ByteView agentConfirmation, base::ByteView message3,
                                base::ByteView transcriptHash, base::ByteView message1,
                                base::ByteView message2);
// Errors: ErrConfirmationInputs.
base::Result<base::Bytes> EncodeCompanionReady(base::ByteView companionConfirmation,
                                               base::ByteView transcriptHash,
                                               base::ByteView message1, base::ByteView message2,
                                               base::ByteView message3);
base::Error VerifyAgentReadyAck(base::ByteView agentConfirmation, base::ByteView message5,
                                base::ByteView transcriptHash, base::ByteView message1,
                                base::ByteView message2, base::ByteView message3,
                                base::ByteView message4);

// Agent side: the same rows of the table with the roles swapped.
base::Result<base::Bytes> EncodeAgentFinished(base::ByteView agentConfirmation,
                                              base::ByteView transcriptHash,
                                              base::ByteView message1, base::ByteView message2);
base::Error VerifyCompanionReady(base::ByteView companionConfirmation, base::ByteView message4,
                                 base::ByteView transcriptHash, base::ByteView message1,
                                 base::ByteView message2, base::ByteView message3);
base::Result<base::Bytes> EncodeAgentReadyAck(base::ByteView agentConfirmation,
                                              base::ByteView transcriptHash,
                                              base::ByteView message1, base::ByteView message2,
                                              base::ByteView message3, base::ByteView message4);

}  // namespace cspjoin
