#include "companion/cmd/qs-companion/mobile_local_lifecycle.h"

namespace qscompanion {

mobilelane::MobileLocalLifecycleView connectionMobileLocalLifecycle::View() const {
  const connectionLocalView v = lifecycle_->localView();
  return {.AdmissionGeneration = v.admissionGeneration,
          .Active = v.active,
          .Parked = v.parked,
          .Ended = v.ended,
          .Seen = v.seen};
}

}  // namespace qscompanion
