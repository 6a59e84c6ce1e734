#include "companion/cspregistryv2/time_reference_error.h"

#include "companion/cspregistryv2/registry_execution_stage.h"

namespace cspregistryv2 {

std::string TimeReferenceError::Message() const {
  if (kind_ == kTimeKindNetwork)
    return "Connection blocked: fresh Registry time could not be reached. Check the network and "
           "Registry availability, then retry.";
  if (kind_ == kTimeKindResponse)
    return "Connection blocked: the Registry time response could not be authenticated as a fresh "
           "answer to this request. Retry; no device-clock fallback was used.";
  if (kind_ == kTimeKindAuthority)
    return "Connection blocked: the trusted Registry time authority is unavailable or outside its "
           "validity period. Check the current signed app package and Registry configuration.";
  if (kind_ == kTimeKindCancelled)
    return "Connection preparation cancelled before fresh Registry time was acquired.";
  if (kind_ == kTimeKindFreshness)
    return "Connection blocked: the Registry time exchange exceeded its safe lifetime or its local "
           "timer became unreliable. Retry with a fresh request.";
  if (kind_ == kTimeKindLocalClock)
    return "Connection blocked: the local continuous timer is unavailable. Restart the app; "
           "changing the device's displayed time is not a remedy.";
  return "Connection blocked: a fresh authenticated Registry time reference could not be "
         "prepared. Retry.";
}

base::Error newTimeReferenceError(std::string_view kind) {
  return base::Error::Typed(std::make_shared<TimeReferenceError>(std::string(kind), ""));
}

base::Error timeReferenceNetworkFailure(const base::Error& err) {
  return base::Error::Typed(std::make_shared<TimeReferenceError>(
      std::string(kTimeKindNetwork), RegistryExecutionFailureStage(err)));
}

}  // namespace cspregistryv2
