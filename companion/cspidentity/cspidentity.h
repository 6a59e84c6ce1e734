// Public identities: public IDs, realms, bindings and the ownership proofs
// signed for the registry. All operations are pure and keep no state.
#pragma once

#include "companion/cspidentity/binding.h"        // IWYU pragma: export
#include "companion/cspidentity/identity_text.h"  // IWYU pragma: export
#include "companion/cspidentity/ownership.h"      // IWYU pragma: export
#include "companion/cspidentity/public_id.h"      // IWYU pragma: export
