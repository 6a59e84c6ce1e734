// Failure stages of a registry exchange.
//
// A failed exchange tells its caller where it failed and nothing else: every
// failure point of the exchange and the execution makes a
// registryExecutionFailure from the text of the step that failed. The failure
// always reads "public identity service unavailable"; it carries a short stage
// word and never the cause it stands for, so no peer data or inner error text
// leaves the exchange.
//
//   step text                                   stage
//   "Registry dial"                             "dial"
//   "Registry prewrite check",
//   "Registry request nonce check"              "prewrite"
//   "Registry request write"                    "request"
//   "Registry response length" / "... block" /
//   "... EOF"                                   "response", or the carrier's
//                                               own stage found in the cause
//   "Registry response ... check",
//   "Registry decoded response check"           "response"
//   any other text                              "" (clock, trust, window and
//                                               verification failures)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspregistryv2 {

inline constexpr std::string_view kServiceUnavailableText = "public identity service unavailable";

// The plain refusal of an execution before its exchange starts.
inline const base::FixedError ErrServiceUnavailable{kServiceUnavailableText};

// Exchange step texts.
inline constexpr std::string_view kStepPreparedLifetime = "prepared request lifetime";
inline constexpr std::string_view kStepCurrentBundle = "current trust bundle";
inline constexpr std::string_view kStepAttemptWindow = "attempt window";
inline constexpr std::string_view kStepResponseVerification = "Registry response verification";
inline constexpr std::string_view kStepFinalFreshness = "Registry final freshness check";
inline constexpr std::string_view kStepDial = "Registry dial";
inline constexpr std::string_view kStepPrewrite = "Registry prewrite check";
inline constexpr std::string_view kStepNonce = "Registry request nonce check";
inline constexpr std::string_view kStepWrite = "Registry request write";
inline constexpr std::string_view kStepLength = "Registry response length";
inline constexpr std::string_view kStepLengthCheck = "Registry response length check";
inline constexpr std::string_view kStepBlock = "Registry response block";
inline constexpr std::string_view kStepBlockCheck = "Registry response block check";
inline constexpr std::string_view kStepEOF = "Registry response EOF";
inline constexpr std::string_view kStepEOFCheck = "Registry response EOF check";
inline constexpr std::string_view kStepDecodedCheck = "Registry decoded response check";

// The failure of one exchange step. Immutable.
class registryExecutionFailure : public base::ErrorDetail {
 public:
  registryExecutionFailure(std::string stage, std::string responseDetail)
      : stage_(std::move(stage)), responseDetail_(std::move(responseDetail)) {}
  std::string Message() const override { return std::string(kServiceUnavailableText); }
  const std::string& stage() const { return stage_; }
  const std::string& responseDetail() const { return responseDetail_; }

 private:
  std::string stage_;
  std::string responseDetail_;
};

// True for the 14 stage words an exchange failure may carry: "dial",
// "request", "prewrite", "response" and the ten of the HTTPS carrier.
bool validExchangeStage(std::string_view stage);

// A new registryExecutionFailure for the step text (table above); the cause
// is consulted only for the carrier's stage of the three reading steps and is
// not kept.
base::Error safeRegistryExecutionFailureCause(std::string_view step, const base::Error& cause);

// The stage of the first registryExecutionFailure in `err` and everything it
// wraps or joins, when it is one of the 14 words; "" otherwise.
std::string RegistryExecutionFailureStage(const base::Error& err);

// The carrier's failure stage carried by `cause`, or "". Plain TCP carries
// none; the HTTPS carrier's stage words are read from its failures.
std::string carrierFailureStage(const base::Error& cause);

}  // namespace cspregistryv2
