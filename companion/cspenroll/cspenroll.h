// The enrollment records, their validation chain and route-set profile, the
// authorized receipt and the acknowledgement MAC.
#pragma once

#include "companion/cspenroll/errors.h"
#include "companion/cspenroll/receipt.h"
#include "companion/cspenroll/records.h"
#include "companion/cspenroll/validate.h"
