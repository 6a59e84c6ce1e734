#include "companion/cmd/qs-companion/producthost/product_host_policy.h"

#include "companion/cspcompanionruntime/runtime.h"

namespace producthost {

bool productHostPolicyConsistent(const cspcompanionruntime::Runtime* runtime) {
  if (runtime == nullptr) return true;
  const cspcompanionrecords::Settings& settings = runtime->Settings();
  return settings.CooperativePilot == (settings.MaximumAttachments > 1);
}

}  // namespace producthost
