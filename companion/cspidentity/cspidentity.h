// Public identities: public IDs, realms, bindings and the ownership proofs
// signed for the registry; the registry trust bundle and registry-signed
// bodies; the join binding lookup. All operations are pure except the join
// lookup verifier, which remembers the requests whose answers it accepted.
#pragma once

#include "companion/cspidentity/account_authority.h"     // IWYU pragma: export
#include "companion/cspidentity/account_document.h"      // IWYU pragma: export
#include "companion/cspidentity/binding.h"               // IWYU pragma: export
#include "companion/cspidentity/identity_text.h"         // IWYU pragma: export
#include "companion/cspidentity/join_lookup.h"           // IWYU pragma: export
#include "companion/cspidentity/join_lookup_verifier.h"  // IWYU pragma: export
#include "companion/cspidentity/ownership.h"             // IWYU pragma: export
#include "companion/cspidentity/public_id.h"             // IWYU pragma: export
#include "companion/cspidentity/registry_bodies.h"       // IWYU pragma: export
#include "companion/cspidentity/registry_trust.h"        // IWYU pragma: export
