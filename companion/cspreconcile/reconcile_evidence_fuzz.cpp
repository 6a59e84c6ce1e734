// -max_len=28800: just above the signed evidence bound (28672 bytes).
//
// Arbitrary bytes as signed evidence for a fixed request, and as a candidate
// carried in evidence signed here, so that the candidate rules and the
// substitution check are reached. A candidate that comes back must be one the
// request lists and must digest without failing.
#include <cstddef>
#include <cstdint>

#include "companion/cspreconcile/cspreconcile_testing.h"

namespace {

using namespace cspreconcile;

struct Setting {
  base::crypto::Ed25519KeyPair agent = fixture::AgentKey();
  VerifiedRequest request =
      VerifyRequest(fixture::SignBody(fixture::Request(fixture::Candidates()), agent),
                    fixture::Now(), agent.publicKey, fixture::kTranscript,
                    fixture::kAgentFingerprint, fixture::kCompanionFingerprint)
          .value();
};

const Setting& Get() {
  static const Setting setting;
  return setting;
}

void Check(base::ByteView input) {
  const Setting& s = Get();
  auto candidate = VerifyCandidateEvidence(input, s.agent.publicKey, s.request);
  if (!candidate) return;
  if (!CandidateDigest(*candidate)) __builtin_trap();
  std::vector<Candidate> one{*candidate};
  (void)ValidateCandidateBatch(one, s.request.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  Check(input);
  if (size > kMaxCandidate) return 0;
  const Setting& s = Get();
  CandidateEvidenceBody body{std::string(kEvidenceDomain), 1, std::string(kEvidenceKind),
                             base::ByteView(s.request.digest), input};
  Check(fixture::SignBody(body, s.agent));
  return 0;
}
