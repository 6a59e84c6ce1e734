// Account presentation packages, the account service's reply that carries one,
// and the fragments a package travels in during a join.
#pragma once

#include "companion/csppresentation/assembler.h"  // IWYU pragma: export
#include "companion/csppresentation/package.h"    // IWYU pragma: export
#include "companion/csppresentation/response.h"   // IWYU pragma: export
