// Feeds arbitrary bytes to the checks of every login message that arrives from
// a peer: binds, agent finished and ack, and the companion's messages as the
// controller checks them. The seeds are valid messages under these fixed keys,
// so the fuzzer starts past the MAC checks.
#include <cstddef>
#include <cstdint>

#include "companion/csplogin/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::Bytes hash(64, 0x7A);
  static const base::Bytes key(64, 0x4B);
  static const base::Bytes publicKey(32, 0x09);
  static const base::Bytes ba(10, 0xBA), bc(10, 0xBC), fa(10, 0xFA), r(10, 0x0E), y(10, 0x0D);
  base::ByteView m(data, size);
  (void)csplogin::VerifyBind(csplogin::kRoleController, m, hash, publicKey);
  (void)csplogin::VerifyAgentFinished(key, m, hash, ba, bc);
  (void)csplogin::VerifyAgentAck(key, m, hash, ba, bc, fa, r, y);
  if (auto body = csplogin::VerifyReconciliation(key, m, hash, ba, bc, fa))
    if (body->Validate(hash)) __builtin_trap();
  (void)csplogin::VerifyCompanionReady(key, m, hash, ba, bc, fa, r);
  (void)csplogin::VerifyCompanionCommitted(key, m, hash, ba, bc, fa, r, y, y);
  // Bodies reach the rules directly too.
  csplogin::ReconciliationBody body;
  if (!cspwire::UnmarshalExact(m, body)) (void)body.Validate(hash);
  return 0;
}
