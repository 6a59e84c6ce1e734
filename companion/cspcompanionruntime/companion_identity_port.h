// The companion identity read in the form the product curl host's package
// port asks for (ProductCurlPackage::companionIdentityMaterial): the package
// plugs this function into that port.
#pragma once

#include <mutex>

#include "base/error.h"
#include "companion/cspcompanionruntime/product_curl_host.h"
#include "companion/cspvault/store.h"

namespace cspcompanionruntime {

// companionIdentityMaterial (companion_identity.h) handed over as the port's
// value: the key moves into Secret, the binding is the reader's own copy.
// Errors: those of companionIdentityMaterial.
base::Result<CompanionIdentityMaterial> productCompanionIdentityMaterial(
    const cspvault::Store& vault, std::mutex* authority);

}  // namespace cspcompanionruntime
