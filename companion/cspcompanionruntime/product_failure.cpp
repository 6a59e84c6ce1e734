#include "companion/cspcompanionruntime/product_failure.h"

namespace cspcompanionruntime {

// No safe categories are recognised yet: every cause gives the label.
base::Error productE2EJoinError(std::string_view label, const base::Error&) {
  return base::Error::Fixed(label);
}

}  // namespace cspcompanionruntime
