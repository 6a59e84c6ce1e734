// External Registry selections: a Registry chosen from outside (a
// controller's registry setup, the signed-in account's Registry assignment)
// is used only when it verifies against the product trust compiled into this
// build.
//
// Trust in a selection is built in two phases, because the whole selection
// can be judged only at an authenticated Registry time, and that time comes
// from the selection's own time service:
//
//   auto time = NewExternalRegistryTimeClient(selection, wall.Now());
//   if (!time) return time.error();
//   if (auto err = (*time)->Refresh(ctx)) return err;
//   auto bounds = (*time)->Bounds();
//   if (!bounds) return bounds.error();
//   auto trust = VerifyExternalRegistrySelectionAt(selection, bounds->upper);
//
// Both functions check the embedded product trust afresh on every call
// (VerifyEmbedded with the build's own identity and channel, role
// "qs-companion"); nothing is cached. Any failure of the embedded trust or of
// the selection gives the function's one text and no partial trust; no
// detail of the cause is passed on. Pure: safe on any task at once.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrSelectedRegistryAuthority{
    "Companion selected Registry authority rejected"};
inline const base::FixedError ErrSelectedRegistryTimeBootstrap{
    "Companion selected Registry time bootstrap rejected"};

// The whole selection as a Registry bootstrap trust at `at` (normally the
// upper bound of the selection's authenticated Registry time). Every
// failure: ErrSelectedRegistryAuthority.
base::Result<cspconnectioninfo::VerifiedRegistryBootstrapTrust> VerifyExternalRegistrySelectionAt(
    base::ByteView selection, base::WallTime at);

// A time client over the selection's time bootstrap, verified at the local
// wall-clock time `local`. It holds no reference yet (Refresh first). A
// failure of the embedded trust or the time bootstrap:
// ErrSelectedRegistryTimeBootstrap; a failure to build the client from an
// accepted bootstrap: its error unchanged.
base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> NewExternalRegistryTimeClient(
    base::ByteView selection, base::WallTime local);

}  // namespace cspcompanionrecords
