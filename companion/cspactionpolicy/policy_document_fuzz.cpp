// Decodes arbitrary policy documents: an accepted document is one that
// validates on its own, lists operations and functions in strictly ascending
// order, and keeps its budget within the document's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "companion/cspactionpolicy/policy.h"
#include "fuzz/support/seeds.h"

namespace {

// A document at the byte bound and one byte past it; each seed is checked to
// be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string minimal =
      R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"FULL_ACCESS",)"
      R"("operations":["session_status"],"remaining_ms":28800000,"remaining_actions":10000})";
  const std::string at = fuzzsupport::SpacedTo(minimal, cspactionpolicy::kMaxDocumentBytes);
  const std::string past = fuzzsupport::SpacedTo(minimal, cspactionpolicy::kMaxDocumentBytes + 1);
  if (!cspactionpolicy::Decode(base::AsBytes(at)) || cspactionpolicy::Decode(base::AsBytes(past)))
    std::abort();
  seeds.Add("minimal-at-bound", base::AsBytes(at));
  seeds.Add("minimal-past-bound", base::AsBytes(past));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = cspactionpolicy::Decode(base::ByteView(data, size));
  if (!snapshot) return 0;
  if (snapshot->validate()) std::abort();
  if (snapshot->Operations.empty() ||
      snapshot->Operations.size() > cspactionpolicy::kMaxOperations ||
      snapshot->Functions.size() > snapshot->Operations.size())
    std::abort();
  if (snapshot->RemainingMS < 1 || snapshot->RemainingMS > cspactionpolicy::kMaxRemainingMS ||
      snapshot->RemainingActions < 1 ||
      snapshot->RemainingActions > cspactionpolicy::kMaxRemainingActions)
    std::abort();
  return 0;
}
