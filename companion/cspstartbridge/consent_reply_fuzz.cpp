// Feeds arbitrary bytes to the two readers of phone replies. Properties of an
// accepted reply: within its bound, correlation members that are digest
// texts, an approval whose options keep every rule and hash to its digest, a
// terminal decision without options, and a commit result whose code is empty
// exactly when it was accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/cspstartbridge/messages.h"
#include "fuzz/support/input.h"

using fuzzsupport::Require;
namespace sb = cspstartbridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = sb::decodeDecision(text)) {
    Require(size <= sb::kMaxControlBytes, "reply within its bound");
    Require(sb::validDigest(d->AttemptNonce), "nonce is a digest text");
    Require(d->Code.size() <= 128, "code bound");
    if (d->Outcome == sb::kOutcomeApproved) {
      Require(!sb::validateOptions(d->EffectiveOptions), "approved options valid");
      Require(sb::effectiveOptionsDigest(d->EffectiveOptions) == d->EffectiveDigest,
              "digest binds the options");
      Require(d->Code.empty(), "no code on an approval");
    } else {
      Require(d->EffectiveDigest.empty(), "no digest on a terminal decision");
    }
  }
  if (auto c = sb::decodeCommitResult(text)) {
    Require(sb::validDigest(c->AttemptNonce) && sb::validDigest(c->EffectiveDigest),
            "correlation members are digest texts");
    Require(c->Accepted == c->Code.empty(), "code exactly on a refusal");
  }
  return 0;
}
