// The product's queries on its Mobile detach control: the owner's
// authenticated control messages, whether the Mobile is detached or on its
// way, and the invalidation of a prepared direct detach.
#include "companion/csplocalpackage/mobile_companion_product.h"

#include <memory>
#include <string>
#include <string_view>

#include "companion/cspcompanionruntime/mobile_detach_control.h"

namespace csplocalpackage {

base::Result<std::string> MobileCompanionProduct::HandleAuthenticatedMobileOwnerControl(
    const base::Context& ctx, std::string_view message,
    const cspsessionhosts::LocalHandoverMediaConsent& consent) {
  auto use = beginContextUse(ctx);
  if (!use.package) return base::Fail(ErrMobileCompanionDetachControlUnavailable);
  auto detach = openDetach();
  if (!detach) {
    use.release();
    return base::Fail(ErrMobileCompanionDetachControlUnavailable);
  }
  auto answer = detach->handleOwnerControl(use.ctx, message, consent);
  detach.reset();
  use.release();
  return answer;
}

bool MobileCompanionProduct::MobileDetached() {
  auto detach = openDetach();
  return detach && detach->snapshot().State == attachsupervisor::MobileGateState::kDetached;
}

bool MobileCompanionProduct::MobileDetachInProgress() {
  auto detach = openDetach();
  if (!detach) return false;
  using attachsupervisor::MobileGateState;
  auto state = detach->snapshot().State;
  return state == MobileGateState::kClosing || state == MobileGateState::kCommittedCleanupPending ||
         state == MobileGateState::kDetached;
}

bool MobileCompanionProduct::InvalidatePreparedDirectDetach(const base::Context& ctx) {
  if (ctx.Done()) return false;
  auto detach = openDetach();
  return detach && detach->invalidatePreparedDirectDetach(ctx);
}

}  // namespace csplocalpackage
