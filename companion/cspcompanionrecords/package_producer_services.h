// What the producer authority of an open package runs on: the companion
// identity record read from the package's vault, the package's registry
// trust store on Registry time, its authority lock and the issuance store's
// clock sample.
//
// The identity read takes no lock: the producer authority calls it with the
// package's authority lock held (producer_registration.h), the lock that
// creation of the record takes too (companion_identity.h).
#pragma once

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/random.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspcompanionrecords/producer_registration.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspvault/store.h"

namespace cspcompanionrecords {

// With the package's authority lock held: the companion identity record of
// `vault`, decoded by decodeLocalCompanionIdentity (the caller owns the key
// copy). Errors: ErrProducerIdentityUnavailable when no record is stored or
// the vault is absent, closed or cannot be read; the decoding's.
base::Result<CompanionIdentityMaterial> readProducerIdentityLocked(const cspvault::Store& vault);

// The producer authority's services over a package's parts. `vault` and
// `issuance` must outlive the authority; `trustStore` is copied (it is a
// handle on the vault's trust records).
producerRegistrationServices packageProducerServices(const cspvault::Store& vault,
                                                     const cspregistrytrust::Store& trustStore,
                                                     std::shared_ptr<std::mutex> authority,
                                                     const connectionIssuanceStore* issuance,
                                                     base::Random* random);

}  // namespace cspcompanionrecords
