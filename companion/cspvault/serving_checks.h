// Questions an owner of records asks before it reads or commits: is the vault
// serving, and its manifest read while it is.
#pragma once

#include "base/error.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/store.h"

namespace cspvault {

// Nothing when `store` serves reads now; otherwise the error a checked read
// answers (ErrVaultClosed, ErrPublicationOutcomeUnknown, ErrReentrantCall).
// `probe` is any id that is not all zero: a live record of that id is read and
// dropped.
base::Error CheckServing(const Store& store, const RecordID& probe);

// The manifest of a serving store. Errors: those of CheckServing, before or
// after the read; ErrVaultClosed when the store stopped serving in between
// (the read then gives the zero manifest) and the second check passes.
base::Result<ManifestPlaintext> ServingManifest(const Store& store, const RecordID& probe);

}  // namespace cspvault
