#include "companion/cmd/qs-companion/mobilehost/mobile_detach_worker.h"

#include <string>

#include "base/classic_json.h"
#include "companion/cmd/qs-companion/mobilelane/lane_ids.h"

namespace mobilehost {
namespace {

bool validJSON(std::string_view text) {
  return !text.empty() && base::ReadClassicJSON(text).has_value();
}

}  // namespace

base::Error serveMobileProductDetachControl(
    const base::Context& ctx, const std::shared_ptr<mobileProductProcess>& process,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane) {
  for (;;) {
    auto control = lane->ReceiveDetachControl(ctx);
    if (!control) return base::Wrap(control.error(), ErrMobileDetachLaneFailed.Message());
    if (!mobilelane::ValidLaneIdentifier(control->CorrelationID) || !validJSON(control->Payload)) {
      return ErrMobileDetachBinding;
    }
    const std::string payload = control->Payload;
    auto response = process->handleDetach(ctx, payload);
    if (!response) return response.error();
    if (!validJSON(*response)) return ErrMobileDetachResponse;
    const std::string reply = *response;
    if (base::Error err = lane->ReplyDetachControl(ctx, control->CorrelationID, reply)) {
      return base::Wrap(err, ErrMobileDetachResponseFailed.Message());
    }
  }
}

bool awaitMobileProductDetach(const base::Context& ctx,
                              const std::shared_ptr<mobileProductProcess>& process,
                              base::ContinuousClock& clock) {
  if (!process) return false;
  if (process->mobileDetached()) return true;
  if (!process->mobileDetachInProgress()) return false;
  base::CancelableContext limit = base::WithTimeout(ctx, kMobileDetachWait, clock);
  bool detached = false;
  for (;;) {
    // WaitFor is true once the limit (or ctx) has ended.
    if (limit.ctx.WaitFor(kMobileDetachTick, clock)) {
      detached = process->mobileDetached();
      break;
    }
    if (process->mobileDetached()) {
      detached = true;
      break;
    }
    if (!process->mobileDetachInProgress()) break;
  }
  limit.cancel();
  return detached;
}

}  // namespace mobilehost
