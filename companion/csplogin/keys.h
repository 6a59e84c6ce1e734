// The login key schedule: from the 64-byte OPAQUE session secret and the login
// transcript hash to the channel identifier, the two direction keys and the two
// confirmation keys.
//
//   PRK = HKDF-Extract-SHA512(salt = transcript hash, ikm = session secret)
//   out = HKDF-Expand-SHA512(PRK, label ‖ 0x00 ‖ transcript hash, size)
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"

namespace csplogin {

// The login role of one end: 0 the controller (initiator, "agent_" messages),
// 1 the companion (target, responder, "companion_" messages). Other values are
// refused wherever a role is taken.
using Role = std::uint8_t;
inline constexpr Role kRoleController = 0;
inline constexpr Role kRoleTarget = 1;

inline constexpr std::string_view kChannelIDLabel{"QS link_login_v1 channel id\0", 28};
inline constexpr std::string_view kI2RKeyLabel{"QS link_login_v1 i2r key\0", 25};
inline constexpr std::string_view kR2IKeyLabel{"QS link_login_v1 r2i key\0", 25};
inline constexpr std::string_view kAgentConfirmationLabel{"QS link_login_v1 agent confirmation\0",
                                                          36};
inline constexpr std::string_view kCompanionConfirmationLabel{
    "QS link_login_v1 companion confirmation\0", 40};

// The key schedule's output for one login attempt. Prints as "[redacted]".
struct Derived {
  std::array<std::uint8_t, 32> ChannelID{};
  base::SecretBytes InitiatorToResponder;   // 32: controller -> companion records
  base::SecretBytes ResponderToInitiator;   // 32: companion -> controller records
  base::SecretBytes AgentConfirmation;      // 64: agent finished and ack MACs
  base::SecretBytes CompanionConfirmation;  // 64: reconciliation, ready, committed MACs

  Derived Clone() const;
  // Wipes every key and the channel identifier.
  void Clear();
};

void PrintTo(const Derived& d, std::ostream* os);

// Derives the login keys. Errors: "64-byte OPAQUE secret and login transcript
// required"; HKDF errors unchanged. PRK and intermediate buffers are wiped on
// every exit; on error nothing is returned.
base::Result<Derived> Derive(base::ByteView sessionSecret, base::ByteView transcriptHash);

// The login transcript hash (LoginTranscript's inputs, in the same order).
// Errors: LoginTranscript's, unchanged.
base::Result<base::crypto::Digest64> Transcript(
    base::ByteView intentBody, base::ByteView intentSignature, base::ByteView ke1,
    base::ByteView offerBody, base::ByteView offerSignature, base::ByteView ke2, base::ByteView ke3,
    base::ByteView clientIdentity, base::ByteView serverIdentity, base::ByteView context);

}  // namespace csplogin
