// Connection information and the trust documents behind it.
#pragma once

#include "companion/cspconnectioninfo/artifact_profile.h"      // IWYU pragma: export
#include "companion/cspconnectioninfo/authority_material.h"    // IWYU pragma: export
#include "companion/cspconnectioninfo/bootstrap_trust.h"       // IWYU pragma: export
#include "companion/cspconnectioninfo/ca_certificate_time.h"   // IWYU pragma: export
#include "companion/cspconnectioninfo/candidate_descriptor.h"  // IWYU pragma: export
#include "companion/cspconnectioninfo/clock_validity.h"        // IWYU pragma: export
#include "companion/cspconnectioninfo/connection_body.h"       // IWYU pragma: export
#include "companion/cspconnectioninfo/connection_copy.h"       // IWYU pragma: export
#include "companion/cspconnectioninfo/delegation_bytes.h"      // IWYU pragma: export
#include "companion/cspconnectioninfo/endpoint.h"              // IWYU pragma: export
#include "companion/cspconnectioninfo/ip_address.h"            // IWYU pragma: export
#include "companion/cspconnectioninfo/producer_trust.h"        // IWYU pragma: export
#include "companion/cspconnectioninfo/registry_delegation.h"   // IWYU pragma: export
#include "companion/cspconnectioninfo/registry_selection.h"    // IWYU pragma: export
#include "companion/cspconnectioninfo/routing_manifest.h"      // IWYU pragma: export
#include "companion/cspconnectioninfo/security_node.h"         // IWYU pragma: export
#include "companion/cspconnectioninfo/time_bootstrap.h"        // IWYU pragma: export
#include "companion/cspconnectioninfo/tls_profile.h"           // IWYU pragma: export
#include "companion/cspconnectioninfo/trust_scope.h"           // IWYU pragma: export
