// Fuzzes the decoders of the join confirmation messages a peer sends.
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "companion/cspjoin/confirm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  static const base::Bytes hash(32, 0x5a);
  static const base::Bytes key(32, 0xa1);
  static const base::Bytes publicKey(32, 0x01);
  (void)cspjoin::DecodeBind(cspjoin::RoleAgent, input, hash, publicKey);
  (void)cspjoin::VerifyAgentFinished(key, input, hash, input, input);
  (void)cspjoin::VerifyAgentReadyAck(key, input, hash, input, input, input, input);
  return 0;
}
