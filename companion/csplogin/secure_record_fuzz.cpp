// Splits arbitrary bytes as a login secure record payload and opens them with a
// fresh channel: nothing but the sealed records of the peer may be accepted.
#include <cstddef>
#include <cstdint>

#include "companion/csplogin/secure_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  if (auto decoded = cspwire::DecodeLoginSecurePayload(input)) {
    if (decoded->header.Validate()) __builtin_trap();
    if (decoded->ciphertext.size() != decoded->header.CiphertextLength) __builtin_trap();
    if (decoded->ciphertext.size() + cspwire::kSecureHeaderSize != size) __builtin_trap();
  }
  static const base::Bytes hash(64, 0x7A);
  static const csplogin::Derived keys = csplogin::Derive(base::Bytes(64, 0x5E), hash).value();
  auto channel = csplogin::NewSecureChannel(csplogin::kRoleTarget, hash, keys).value();
  auto opened = channel->Open(input);
  if (!opened && !channel->closed()) __builtin_trap();
  return 0;
}
