// The background context of this package's tests, shared by its fixtures.
#pragma once

#include "base/context.h"

namespace accountapi::testing {

inline const base::Context kBg = base::Context::Background();

}  // namespace accountapi::testing
