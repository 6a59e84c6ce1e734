// The checks that prove a stored enrollment whole before anything trusts it:
// the enrollment state record's own metadata, the route set a post-join
// enrollment persisted, and the cross-check of every stored piece of the
// enrollment against every other (state, OPAQUE binding record, consent
// record, registration exchange, registration record, upload hash, authorized
// receipt, acknowledgement state).
//
// They only read, and run under the VaultPersistence mutex of their caller.
// Each stage reports its own fixed text (login_errors.h), never the text of
// the decoder or check beneath it. The deadline of an enrollment awaiting its
// acknowledgement is compared with the time by the callers, not here.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspenroll/records.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/prepared_route_set.h"
#include "companion/cspvault/store.h"

namespace cspsupervisor {

// Restores the signed route set a post-join enrollment persisted, with its
// bound contexts, for the companion's 32-byte public key. The post-join route
// authority provides it; without one, a state that carries route fields does
// not restore.
using RouteSetRestorer = std::function<base::Result<std::unique_ptr<PreparedRouteSet>>(
    base::ByteView routeSet, base::ByteView enrollmentContext, base::ByteView preparedBinding,
    base::ByteView artifactAuthority, base::ByteView companionPublic)>;

// What every graph check reads besides the records themselves.
struct EnrollmentGraphInputs {
  const cspvault::Store* Vault = nullptr;
  base::ByteView CompanionPublic;  // Ed25519, 32 bytes
  const RouteSetRestorer* Restorer = nullptr;
};

// The state's domain and identifier sizes, then `id` equal to its own
// identifier. Errors: ErrStateMetadata; ErrStateRecordID.
base::Error validateEnrollmentStateRecordMetadata(base::ByteView id, const vaultEnrollmentState& s);

struct RestoredRouteState {
  std::unique_ptr<PreparedRouteSet> Routes;  // null for a plain enrollment
  bool Present = false;
};

// None of the six route fields set: a plain enrollment (Present false).
// Otherwise all six, the digest over the route set, the restored set and its
// contexts matching the enrollment field by field. Errors: ErrRouteFields;
// ErrRouteRestore.
base::Result<RestoredRouteState> restoreEnrollmentRouteState(
    const EnrollmentGraphInputs& in, const vaultEnrollmentState& s,
    const cspenroll::OpaqueBindingRecord& b);

// The twelve stages in order; the first failure ends it with its stage's
// text (ErrGraphBinding ... ErrGraphTransition). `consentBytes` is the stored
// encoding of `c`.
base::Error validateEnrollmentStateGraph(const EnrollmentGraphInputs& in,
                                         base::ByteView consentBytes, const vaultEnrollmentState& s,
                                         const cspenroll::OpaqueBindingRecord& b,
                                         const ConsentRecord& c);

// The enrollment consent that a binding record answers, built from its own
// fields (no route set).
cspenroll::EnrollmentConsent bindingEnrollmentConsent(const cspenroll::OpaqueBindingRecord& b);

}  // namespace cspsupervisor
