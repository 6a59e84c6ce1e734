#include "companion/cspregistryv2/mobile_target_preparation.h"

#include <array>
#include <memory>

#include "companion/cspregistryv2/target_route.h"

namespace cspregistryv2 {
namespace {

// Codes 10 to 15 are the owned route lookup's own stages (target_route.h).
constexpr std::array<std::string_view, 10> kWords = {
    "",         "input",   "time",         "node",          "scope",
    "proposal", "binding", "owner_lookup", "owner_binding", "final_binding"};

bool ownerStep(const base::ErrorDetail* d) {
  auto* e = dynamic_cast<const MobileTargetPreparationError*>(d);
  return e && e->code() >= kMobileStageOwnerChallengePrepare &&
         e->code() <= kMobileStageOwnerMetadata;
}

}  // namespace

std::string_view MobileTargetPreparationError::Stage() const {
  if (stage_ > kMobileStageOwnerMetadata) return {};
  if (stage_ >= kMobileStageOwnerChallengePrepare)
    return ownedRouteLookupStageWord(static_cast<ownedRouteLookupStage>(stage_));
  if (stage_ == kMobileStageOwnerLookup) {
    // The owned route lookup says which of its own steps failed.
    if (auto* inner =
            static_cast<const MobileTargetPreparationError*>(base::FindDetail(cause_, ownerStep)))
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
