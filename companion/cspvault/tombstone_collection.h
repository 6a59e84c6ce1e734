// Collection of the tombstones one owner is responsible for, in the batches
// the store accepts at once.
#pragma once

#include <functional>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/store.h"

namespace cspvault {

// Drops every tombstone of `manifest` whose purpose `owned` accepts, each with
// `retentionDeadline`, through store.CollectGarbage in batches of at most
// kMaxEligibilities, in manifest order. A tombstone id that is not 32 bytes is
// named as the zero id (which CollectGarbage refuses). Commits nothing when no
// tombstone is accepted.
//
// Errors: the first error of CollectGarbage; the batches before it stay
// collected.
base::Error CollectOwnedTombstones(Store& store, const ManifestPlaintext& manifest,
                                   const std::function<bool(const Purpose&)>& owned,
                                   base::WallTime retentionDeadline, base::WallTime now);

}  // namespace cspvault
