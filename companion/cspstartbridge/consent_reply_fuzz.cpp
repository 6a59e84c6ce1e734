// Feeds arbitrary bytes to the two readers of phone replies. Properties of an
// accepted reply: within its bound, correlation members that are digest
// texts, an approval whose options keep every rule and hash to its digest, a
// terminal decision without options, and a commit result whose code is empty
// exactly when it was accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/cspstartbridge/messages.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;
namespace sb = cspstartbridge;

namespace {

// An approval and a commit result at the reply bound and one byte past it;
// each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string approved =
      R"({"version":1,"type":"external_companion_start_decision",)"
      R"("operation_ref":"op_MTExMTExMTExMTExMTExMQ",)"
      R"("attempt_nonce":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","outcome":"approved",)"
      R"("effective":{"target_os":"windows","console_start":false,"ocr_layout_detection":true,)"
      R"("artifact_source":"automatic","return_profile":"automatic","target_network":"",)"
      R"("internet_sharing":false,"authorization_mode":"bounded",)"
      R"("capabilities":["operation.observe"],"lifetime_seconds":3600,)"
      R"("keep_mobile_connected":false},)"
      R"("effective_digest":"oV5XeMi5JMh290jw24tuGJUSzw_zDqE8kToHVD5a3Kg"})";
  const std::string result =
      R"({"version":1,"type":"external_companion_start_commit_result",)"
      R"("operation_ref":"op_MTExMTExMTExMTExMTExMQ",)"
      R"("attempt_nonce":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc",)"
      R"("effective_digest":"oV5XeMi5JMh290jw24tuGJUSzw_zDqE8kToHVD5a3Kg","accepted":true,)"
      R"("code":""})";
  const std::string atDecision = fuzzsupport::SpacedTo(approved, sb::kMaxControlBytes);
  const std::string atResult = fuzzsupport::SpacedTo(result, sb::kMaxControlBytes);
  const std::string pastDecision = fuzzsupport::SpacedTo(approved, sb::kMaxControlBytes + 1);
  const std::string pastResult = fuzzsupport::SpacedTo(result, sb::kMaxControlBytes + 1);
  Require(sb::decodeDecision(atDecision) && !sb::decodeDecision(pastDecision) &&
              sb::decodeCommitResult(atResult) && !sb::decodeCommitResult(pastResult),
          "bound seeds");
  seeds.Add("approved-at-bound", base::AsBytes(atDecision));
  seeds.Add("approved-past-bound", base::AsBytes(pastDecision));
  seeds.Add("commit-result-at-bound", base::AsBytes(atResult));
  seeds.Add("commit-result-past-bound", base::AsBytes(pastResult));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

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
