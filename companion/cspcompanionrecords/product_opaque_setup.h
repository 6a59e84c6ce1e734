// The product side's reader of the companion's OPAQUE server setup.
//
// The supervisor's persistence stores a setup as the vault record
// "opaque_server_setup" (schema 1, plaintext the complete encoded setup) under
// productOpaqueSetupRecordID(setup ID) when an enrolment that used it
// commits. This reader finds the companion's newest valid setup, checks every
// setup record it meets on the way (those of other companions too), and makes
// a fresh generation-1 setup, not stored, when there is none.
//
//   auto setup = loadOrCreateProductServerSetup(vault, companionBinding);
//   ... serve the Join or Login with *setup ...
//   clearProductServerSetup(&*setup);
//
// Nothing is cached: every call reads the vault again, so two calls before
// the supervisor stores a fresh setup make two different ones. Runs on the
// caller's task; reads go through the vault's own concurrency.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspvault/store.h"

namespace cspcompanionrecords {

inline constexpr std::string_view kProductOpaqueSetupPurpose = "opaque_server_setup";
inline constexpr std::uint64_t kProductOpaqueSetupSchema = 1;
inline constexpr std::string_view kProductOpaqueSetupIDLabel = "QS vault OPAQUE server setup id v1";

inline const base::FixedError ErrProductOpaqueSetupUnavailable{
    "portable Companion OPAQUE setup unavailable"};
inline const base::FixedError ErrProductOpaqueIdentityUnavailable{
    "portable Companion OPAQUE identity unavailable"};
inline const base::FixedError ErrProductOpaqueSetupNamespace{
    "portable Companion OPAQUE setup namespace rejected"};
inline const base::FixedError ErrProductOpaqueSetupRejected{
    "portable Companion OPAQUE setup rejected"};
inline const base::FixedError ErrProductOpaqueSetupCreation{
    "portable Companion OPAQUE setup creation failed"};

// SHA-256 over the 34-byte label, one zero byte, the 8-byte big-endian length
// 32 and the setup ID.
cspvault::RecordID productOpaqueSetupRecordID(const cspopaque::SetupID& setupID);

// The companion's newest stored setup, or a fresh generation-1 one that is
// not stored (drawn from `random`). `vault` is the package's, passed only
// while the package's Runtime holds one too.
//
// Walks the manifest in its order; for each "opaque_server_setup" entry:
// ErrProductOpaqueSetupNamespace (id not 32 bytes, schema not 1);
// ErrProductOpaqueSetupUnavailable (the record cannot be read, or its
// authenticated purpose, schema or id differ from the entry's);
// ErrProductOpaqueSetupRejected (the setup does not load or re-encode, its ID
// is zero or not the one the record id derives from, generation 0, its
// server identity not exactly {"QS Link OPAQUE server v1", its realm, its
// companion fingerprint}, or a second setup of one (realm, fingerprint) with
// the same generation). Setups of another realm or fingerprint are checked
// and then skipped. Other errors: ErrProductOpaqueSetupUnavailable (absent
// vault; a binding that does not validate or is not of kind "companion",
// before the vault is read); ErrProductOpaqueIdentityUnavailable;
// ErrProductOpaqueSetupCreation. Every plaintext copy and re-encoded public
// part is wiped after use, and on failure the best setup found so far.
base::Result<cspopaque::ServerSetup> loadOrCreateProductServerSetup(
    const cspvault::Store& vault, const cspidentity::Binding& binding,
    base::Random& random = base::SystemRandom());

// Overwrites both byte strings with zeros, then zeroes the whole value (the
// ID included). Does nothing for null.
void clearProductServerSetup(cspopaque::ServerSetup* setup);

}  // namespace cspcompanionrecords
