// The product admission the bootstrap servers present and check: the
// packaged companion's verified release with the manufacturer root keys.
#pragma once

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/updatecheck/update_check.h"
#include "companion/cspproductadmission/admission.h"

namespace productbootstrap {

// The admission for `now`. Errors: the source's unchanged;
// cspproductadmission::ErrAdmissionUnavailable (a release without product or
// with release 0, no root key); cspproductadmission::ErrManufacturerRoot (a
// key that is not 32 bytes). The keys the source returned are overwritten
// with zeros in every case; the admission holds copies.
base::Result<cspproductadmission::Admission> packagedCompanionBootstrapAdmission(
    updatecheck::PackagedProductReleaseSource& source, base::WallTime now);

}  // namespace productbootstrap
