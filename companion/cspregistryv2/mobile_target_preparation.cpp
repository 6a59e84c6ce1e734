#include "companion/cspregistryv2/mobile_target_preparation.h"

#include <array>
#include <memory>

namespace cspregistryv2 {
namespace {

constexpr std::array<std::string_view, 16> kWords = {
    "",
    "input",
    "time",
    "node",
    "scope",
    "proposal",
    "binding",
    "owner_lookup",
    "owner_binding",
    "final_binding",
    "owner_challenge_prepare",
    "owner_challenge_exchange",
    "owner_proof",
    "owner_lookup_prepare",
    "owner_route_exchange",
    "owner_metadata",
};

bool ownerStep(const base::ErrorDetail* d) {
  auto* e = dynamic_cast<const MobileTargetPreparationError*>(d);
  return e && e->code() >= kMobileStageOwnerChallengePrepare &&
         e->code() <= kMobileStageOwnerMetadata;
}

}  // namespace

std::string_view MobileTargetPreparationError::Stage() const {
  if (stage_ >= kWords.size()) return {};
  if (stage_ == kMobileStageOwnerLookup) {
    // The owned route lookup says which of its own steps failed.
    if (auto* inner = static_cast<const MobileTargetPreparationError*>(
            base::FindDetail(cause_, ownerStep)))
      return inner->Stage();
  }
  return kWords[stage_];
}

base::Error NewMobileTargetPreparationError(std::uint8_t stage, base::Error cause) {
  auto detail = std::make_shared<const MobileTargetPreparationError>(stage, cause);
  return base::Error::Typed(std::move(detail), cause);
}

std::string_view MobileTargetPreparationStage(const base::Error& err) {
  auto* e = base::As<MobileTargetPreparationError>(err);
  return e ? e->Stage() : std::string_view();
}

}  // namespace cspregistryv2
