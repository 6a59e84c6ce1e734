// Fuzzes the Noise responder with arbitrary message 1 bytes: the message is
// read, and when it is accepted message 2 is written and the keys exported.
#include <cstddef>
#include <cstdint>

#include "base/testing/scripted_random.h"
#include "companion/cspjoin/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const base::Bytes t0(64, 0x30);
  base::ScriptedRandom random;
  auto hs = cspjoin::NewHandshake(cspjoin::RoleCompanion, t0, random).value();
  if (hs->ReadMessage1(base::ByteView(data, size))) return 0;
  auto m2 = hs->WriteMessage2();
  if (m2) (void)m2->pair->ExportAndRekey();
  return 0;
}
