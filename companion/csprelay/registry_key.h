// The registry signing key that the relay's bound acknowledgements are
// checked against: the bundle's preferred key.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "companion/cspidentity/registry_trust.h"

namespace csprelay {

// The 32-byte public key of the first key of `bundle` whose KeyID equals the
// bundle's PreferredKeyID (constant time) and whose PublicKey is exactly 32
// bytes. ErrChannelUnavailable when there is none.
base::Result<std::array<std::uint8_t, 32>> preferredRegistryKey(
    const cspidentity::RegistryTrustBundle& bundle);

}  // namespace csprelay
