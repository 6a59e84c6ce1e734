#include "companion/cmd/qs-companion/mobilehost/mobile_local_lifecycle.h"

namespace mobilehost {

mobilelane::MobileLocalLifecycleView connectionMobileLocalLifecycle::View() const {
  const commandbase::connectionLocalView v = lifecycle_->localView();
  return {.AdmissionGeneration = v.admissionGeneration,
          .Active = v.active,
          .Parked = v.parked,
          .Ended = v.ended,
          .Seen = v.seen};
}

}  // namespace mobilehost
