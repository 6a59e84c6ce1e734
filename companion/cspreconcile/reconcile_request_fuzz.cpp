// -max_len=8300: just above the signed request bound (8192 bytes).
//
// Arbitrary bytes as a signed reconciliation request, and as a request body
// signed here so that the body rules are reached. A request that verifies must
// hold 1 to 16 references in strictly increasing canonical order.
#include <cstddef>
#include <cstdint>

#include "companion/cspreconcile/cspreconcile_testing.h"

namespace {

using namespace cspreconcile;

const base::crypto::Ed25519KeyPair& Agent() {
  static const base::crypto::Ed25519KeyPair key = fixture::AgentKey();
  return key;
}

void Check(base::ByteView input) {
  auto request = VerifyRequest(input, fixture::Now(), Agent().publicKey, fixture::kTranscript,
                               fixture::kAgentFingerprint, fixture::kCompanionFingerprint);
  if (!request) return;
  const auto& refs = request->body.Candidates;
  if (refs.empty() || refs.size() > kMaxReferences) __builtin_trap();
  for (std::size_t i = 1; i < refs.size(); ++i)
    if (compareCandidateReferences(refs[i - 1], refs[i]) != std::strong_ordering::less)
      __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  Check(input);
  if (size == 0 || size > kMaxRequest) return 0;
  auto signature = base::crypto::Ed25519Sign(Agent().privateKey.view(), input);
  if (!signature) return 0;
  auto wrapped = cspwire::Marshal(SignedRequest{input, base::ByteView(*signature)});
  if (wrapped) Check(*wrapped);
  return 0;
}
