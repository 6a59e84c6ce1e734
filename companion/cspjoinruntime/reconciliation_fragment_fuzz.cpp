// -max_len=50000: four plaintext fragments near their 16368-byte bound, each
// with a 2-byte length in front.
//
// Arbitrary bytes as the plaintexts of up to four fragments, sealed with a
// real join transport and read back as one evidence blob. A blob the reader
// accepts must fit its bound and hash to what its fragments announced.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/hash.h"
#include "base/random.h"
#include "companion/cspjoin/handshake.h"
#include "companion/cspjoinruntime/reconciliation_blob.h"
#include "companion/cspwire/frame.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspjoinruntime;

struct Transports {
  std::unique_ptr<cspjoin::Transport> agent, companion;
};

// A fresh pair for every input: a transport closes on a failed open.
Transports Pair(const base::Bytes& t0) {
  auto agent = cspjoin::NewHandshake(cspjoin::RoleAgent, t0, base::SystemRandom());
  auto companion = cspjoin::NewHandshake(cspjoin::RoleCompanion, t0, base::SystemRandom());
  if (!agent || !companion) __builtin_trap();
  auto m1 = (*agent)->WriteMessage1();
  if (!m1 || (*companion)->ReadMessage1(*m1)) __builtin_trap();
  auto m2 = (*companion)->WriteMessage2();
  if (!m2) __builtin_trap();
  auto agentPair = (*agent)->ReadMessage2(m2->message);
  if (!agentPair) __builtin_trap();
  auto a = (*agentPair)->ExportAndRekey();
  auto c = m2->pair->ExportAndRekey();
  if (!a || !c) __builtin_trap();
  return {a->TakeTransport(), c->TakeTransport()};
}

const base::Bytes kT0(32, 0x70);
const base::Bytes kRequest(32, 0x5A);

// The fragment plaintexts of an evidence blob of `size` bytes, each behind
// its two-byte length, as the target reads them.
base::Bytes EvidenceInput(std::size_t size) {
  const base::Bytes blob(size, 'e');
  const auto digest = base::crypto::Sha256(blob);
  const std::size_t count = (size + kFragmentPayload - 1) / kFragmentPayload;
  base::Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    auto fragment = encodeReconciliationFragment(kBlobEvidence, kRequest, digest, blob, i, count);
    if (!fragment) __builtin_trap();
    const base::Bytes field = fuzzsupport::FieldOf(*fragment);
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

// The fragments in `data`, sealed and read back as one evidence blob.
base::Result<base::SecretBytes> ReadEvidence(const std::uint8_t* data, std::size_t size) {
  Transports t = Pair(kT0);
  base::MemoryWriter wire;
  std::size_t at = 0;
  for (int i = 0; i < 4 && at + 2 <= size; ++i) {
    const std::size_t n =
        std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    auto sealed = t.agent->Encrypt(base::ByteView(data + at, n), kT0);
    at += n;
    if (!sealed) continue;
    if (cspwire::WriteFrame(&wire, cspwire::KindJoinTransport, *sealed)) continue;
  }
  base::MemoryReader in(wire.bytes());
  return readReconciliationBlob(&in, t.companion.get(), kT0, kBlobEvidence, kRequest,
                                kMaxEvidenceBlob);
}

// Evidence at the largest blob and one byte past it; each seed is checked to
// be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const base::Bytes at = EvidenceInput(kMaxEvidenceBlob),
                    past = EvidenceInput(kMaxEvidenceBlob + 1);
  if (!ReadEvidence(at.data(), at.size()) || ReadEvidence(past.data(), past.size()))
    __builtin_trap();
  seeds.Add("evidence-at-bound", at);
  seeds.Add("evidence-past-bound", past);
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blob = ReadEvidence(data, size);
  if (blob && (blob->empty() || blob->size() > kMaxEvidenceBlob)) __builtin_trap();
  return 0;
}
