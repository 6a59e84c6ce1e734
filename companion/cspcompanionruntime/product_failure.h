// The user-safe error of a product join: what a person may see of a failed
// join, never the inner text of a peer's or a store's failure.
#pragma once

#include <string_view>

#include "base/error.h"

namespace cspcompanionruntime {

// The cause's safe category when it has one, else an error with the label's
// text.
base::Error productE2EJoinError(std::string_view label, const base::Error& cause);

}  // namespace cspcompanionruntime
