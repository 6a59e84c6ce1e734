// The clean-up adapter of a committed Mobile detach: the product opens its
// package with it, and the detach coordinator hands the phone each clean-up
// step through it, bound by its step name and idempotency key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/mobile_companion_control.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"

namespace cspcompanionruntime {

// The name of clean-up step 0..3, or nothing.
std::optional<std::string_view> mobileDetachCleanupStepName(std::uint32_t step);
// Unpadded base64url of SHA-256 over the label, the attempt and digest in
// unpadded base64url, the clean-up version in decimal and the step name,
// each separated by one zero byte.
std::string mobileDetachCleanupIdempotencyKey(const std::array<std::uint8_t, 32>& attempt,
                                              const std::array<std::uint8_t, 32>& targetDigest,
                                              std::uint64_t cleanupVersion,
                                              std::string_view stepName);

// The adapter the product opens its package with: sends each clean-up step of
// a committed detach to the phone and checks its answer. Returns of the phone
// are never staged through it.
class mobileCompanionDetachProductAdapter final
    : public cspendpointcatalog::MobileDetachProductAdapter {
 public:
  // A null control refuses every step.
  mobileCompanionDetachProductAdapter(
      std::string sessionID, std::string controlEpoch,
      std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control)
      : sessionID_(std::move(sessionID)),
        controlEpoch_(std::move(controlEpoch)),
        control_(std::move(control)) {}

  // Errors: ErrMobileDetachCleanup (unknown step, no control, no or ended
  // context); ErrMobileDetachCleanupAuthority (an all-zero attempt or digest);
  // the send's own; ErrMobileDetachCleanupResponse (an empty or over-long
  // answer); ErrMobileDetachCleanupBinding (any answer that does not bind
  // exactly this step with "applied" true).
  base::Error ApplyMobileDetachCleanup(
      const base::Context* ctx,
      const cspendpointcatalog::MobileDetachProductCleanup& cleanup) override;
  std::uint64_t MobileDetachCleanupVersion() override { return 1; }
  // Always ErrMobileReturnProductControl.
  base::Result<std::shared_ptr<cspendpointcatalog::MobileReturnReadinessLease>> StageMobileReturn(
      const base::Context* ctx, const cspendpointcatalog::BootGeneration& boot) override;

 private:
  const std::string sessionID_;
  const std::string controlEpoch_;
  const std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control_;
};

}  // namespace cspcompanionruntime
