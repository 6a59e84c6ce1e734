// The source claimant of the continuation store: carries the store's claims
// to the phone over the product's control transport.
#include "companion/cspcompanionruntime/mobile_source_claimant.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/mobile_companion_control.h"
#include "companion/cspcompanionruntime/mobile_control_decoding.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"

namespace cspcompanionruntime {
namespace {

inline constexpr std::string_view kClaimResultType =
    "maintenance_continuation_source_claim_result_v1";
inline constexpr std::int64_t kMaxClaimRemainingMS = 28800000;

struct claimAnswer {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::string ClaimID;
  bool Claimed = false;
  std::int64_t RemainingMS = 0;

  static constexpr auto JSONFields() {
    using R = claimAnswer;
    return cspwire::JSONMembers(
        cspwire::JSONMember<&R::Version>("version"), cspwire::JSONMember<&R::Type>("type"),
        cspwire::JSONMember<&R::SessionID>("session_id"),
        cspwire::JSONMember<&R::ControlEpoch>("control_epoch"),
        cspwire::JSONMember<&R::ClaimID>("claim_id"), cspwire::JSONMember<&R::Claimed>("claimed"),
        cspwire::JSONMember<&R::RemainingMS>("remaining_ms"));
  }
};

class boundClaimant final : public cspsessionhosts::maintenanceSourceClaimant {
 public:
  boundClaimant(
      std::string session, std::string epoch,
      std::shared_ptr<cspcompanionrecords::mobileCompanionMaintenanceSourceControl> control)
      : session_(std::move(session)), epoch_(std::move(epoch)), control_(std::move(control)) {}

  base::Result<base::Duration> claimSource(
      const base::Context& ctx, const cspsessionhosts::maintenanceSourceClaim& claim) override {
    cspsessionhosts::maintenanceSourceClaim bound = claim;
    bound.sessionID = session_;
    bound.controlEpoch = epoch_;
    const std::string request = bound.JSON();
    if (!control_ || ctx.Done())
      return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    auto answer = control_->ClaimMaintenanceSource(ctx, request);
    if (!answer || ctx.Done())
      return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    claimAnswer a;
    if (answer->empty() || answer->size() > kMaxMobileControlMessage ||
        decodeMobileCompanionControl(*answer, a) || a.Version != 1 || a.Type != kClaimResultType ||
        a.SessionID != bound.sessionID || a.ControlEpoch != bound.controlEpoch ||
        a.ClaimID != bound.claimID || !a.Claimed || a.RemainingMS < 1 ||
        a.RemainingMS > kMaxClaimRemainingMS)
      return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    return std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(a.RemainingMS));
  }

 private:
  const std::string session_;
  const std::string epoch_;
  const std::shared_ptr<cspcompanionrecords::mobileCompanionMaintenanceSourceControl> control_;
};

}  // namespace

std::shared_ptr<cspsessionhosts::maintenanceSourceClaimant> boundMaintenanceSourceClaimant(
    std::string sessionID, std::string controlEpoch,
    std::shared_ptr<cspcompanionrecords::mobileCompanionMaintenanceSourceControl> control) {
  return std::make_shared<boundClaimant>(std::move(sessionID), std::move(controlEpoch),
                                         std::move(control));
}

}  // namespace cspcompanionruntime
