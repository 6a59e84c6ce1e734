// The failure of preparing a phone target: one fixed text, the stage reached
// when it failed, and the failure itself as its cause (still recognisable by
// identity through base::Is, e.g. the route-absent error).
//
//   return NewMobileTargetPreparationError(kMobileStageOwnerRouteExchange, err);
//   ...
//   MobileTargetPreparationStage(err)   // "owner_route_exchange"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMobileTargetPreparationText =
    "Mobile target preparation unavailable";

// Stage codes; Stage() gives each its word.
inline constexpr std::uint8_t kMobileStageInput = 1;
inline constexpr std::uint8_t kMobileStageTime = 2;
inline constexpr std::uint8_t kMobileStageNode = 3;
inline constexpr std::uint8_t kMobileStageScope = 4;
inline constexpr std::uint8_t kMobileStageProposal = 5;
inline constexpr std::uint8_t kMobileStageBinding = 6;
inline constexpr std::uint8_t kMobileStageOwnerLookup = 7;  // refined by its cause
inline constexpr std::uint8_t kMobileStageOwnerBinding = 8;
inline constexpr std::uint8_t kMobileStageFinalBinding = 9;
inline constexpr std::uint8_t kMobileStageOwnerChallengePrepare = 10;
inline constexpr std::uint8_t kMobileStageOwnerChallengeExchange = 11;
inline constexpr std::uint8_t kMobileStageOwnerProof = 12;
inline constexpr std::uint8_t kMobileStageOwnerLookupPrepare = 13;
inline constexpr std::uint8_t kMobileStageOwnerRouteExchange = 14;
inline constexpr std::uint8_t kMobileStageOwnerMetadata = 15;

class MobileTargetPreparationError : public base::ErrorDetail {
 public:
  MobileTargetPreparationError(std::uint8_t stage, base::Error cause)
      : stage_(stage), cause_(std::move(cause)) {}

  // Always kMobileTargetPreparationText.
  std::string Message() const override { return std::string(kMobileTargetPreparationText); }
  const base::Error& Unwrap() const { return cause_; }
  std::uint8_t code() const { return stage_; }
  // The stage word: "input", "time", "node", "scope", "proposal", "binding",
  // "owner_lookup", "owner_binding", "final_binding",
  // "owner_challenge_prepare", "owner_challenge_exchange", "owner_proof",
  // "owner_lookup_prepare", "owner_route_exchange", "owner_metadata" for
  // codes 1 to 15. Code 7 gives the word of a stage 10 to 15 error found in
  // its cause instead, when there is one. Code 0 and codes above 15: "".
  std::string_view Stage() const;

 private:
  std::uint8_t stage_;
  base::Error cause_;
};

// The typed error (its text kMobileTargetPreparationText), keeping `cause`
// in its chain.
base::Error NewMobileTargetPreparationError(std::uint8_t stage, base::Error cause);

// The stage word of the first MobileTargetPreparationError in `err`'s chain;
// "" when there is none (also for no error).
std::string_view MobileTargetPreparationStage(const base::Error& err);

}  // namespace cspregistryv2
