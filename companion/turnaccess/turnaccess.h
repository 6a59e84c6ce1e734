// Media relay (TURN) access: grants, the credentials bound to one grant, the
// relay node description, and the signed records that admit a media session
// (permit requests, permits, session requests) with their TLS transport
// binding. Every operation is pure and keeps no state.
#pragma once

#include "companion/turnaccess/credentials.h"        // IWYU pragma: export
#include "companion/turnaccess/descriptor.h"         // IWYU pragma: export
#include "companion/turnaccess/grant.h"              // IWYU pragma: export
#include "companion/turnaccess/issuer.h"             // IWYU pragma: export
#include "companion/turnaccess/permit.h"             // IWYU pragma: export
#include "companion/turnaccess/transport_binding.h"  // IWYU pragma: export
