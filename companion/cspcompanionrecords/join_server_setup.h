// The check that a Join host's OPAQUE server setup serves this companion and
// nothing else, before the host enrols any credential with it.
#pragma once

#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspopaque/server_setup.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrJoinServerSetupRejected{
    "Companion Join Host OPAQUE identity binding rejected"};

// Loads the public part of setup.SecretBytes (the loader wipes the loaded key
// material) and accepts only when the loaded ID equals setup.ID, its realm is
// the companion's, its generation is not 0, its companion fingerprint is the
// binding's and its server identity decodes exactly to
// {1: "QS Link OPAQUE server v1", 2: the companion's realm, 3: the companion's
// fingerprint}. Else ErrJoinServerSetupRejected.
base::Error validateJoinServerSetup(const cspidentity::Binding& companion,
                                    const cspopaque::ServerSetup& setup);

}  // namespace cspcompanionrecords
