// The customer runtime policy packet: the plaintext of a join's policy frame.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspjoinflow {

inline constexpr std::size_t kMaxPolicyFramePayload = 4400;
inline constexpr std::size_t kMaxPolicyPlaintext = 4300;
inline constexpr std::size_t kMaxPolicyCompact = 4096;

struct customerRuntimePacket {
  std::string Domain;   // exactly "Telvora Join customer runtime policy v1"
  std::string Compact;  // the compact token, 1 to 4096 bytes

  static constexpr auto CborFields() {
    using P = customerRuntimePacket;
    return cspwire::CborRecord(cspwire::Field<&P::Domain>(1), cspwire::Field<&P::Compact>(2));
  }
};

// Decodes a policy plaintext exactly and checks its rules: at most 4300
// bytes, the domain byte for byte, a compact token of 1 to 4096 bytes.
// Returns the token. Errors: "customer runtime policy packet rejected" (the
// manager reports its own step text instead).
base::Result<std::string> DecodeCustomerRuntimePacket(base::ByteView plaintext);

// The encoded packet for `compact` (agents and tests).
base::Result<base::Bytes> EncodeCustomerRuntimePacket(std::string_view compact);

}  // namespace cspjoinflow
