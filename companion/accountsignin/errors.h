// The account errors this package returns: the subsystem's fixed values
// (accountnative/errors.h), compared by identity and returned bare.
#pragma once

#include "companion/accountnative/errors.h"

namespace accountsignin {

using accountnative::ErrAuthenticationRejected;
using accountnative::ErrContextChanged;
using accountnative::ErrServiceUnavailable;
using accountnative::ErrTimeUnavailable;

}  // namespace accountsignin
