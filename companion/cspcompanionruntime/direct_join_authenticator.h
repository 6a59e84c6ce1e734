// The Join host's intent authentication for joins that arrive inside an
// authenticated LAN password bootstrap. No Registry is asked: the password
// channel vouches for the controller's key, so the intent must be signed by
// the key it carries, name this companion, come from a genuine "qs-link"
// release and describe a binding whose fingerprint it states.
//
// The authenticated binding's authority effect lasts only while the Join's
// context (which carries the bootstrap's mark) lives and the intent has not
// expired at the runtime's current time.
//
// A join that did not arrive through the bootstrap (no mark) is never
// authenticated here; nor is an intent the runtime's maintenance
// continuations know.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspsessionhosts/join_host.h"  // ErrMaintenanceContinuationUnavailable
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/runtime_continuations.h"

namespace cspcompanionruntime {

inline const base::FixedError ErrDirectJoinAuthorityUnavailable{
    "direct Join password authority unavailable"};
inline const base::FixedError ErrDirectJoinIntentRejected{"direct Join intent rejected"};
inline const base::FixedError ErrDirectJoinPartnerRejected{"direct Join partner rejected"};
inline const base::FixedError ErrDirectJoinAgentIdentityRejected{
    "direct Join Agent identity rejected"};
inline const base::FixedError ErrDirectJoinIdentityProjectionRejected{
    "direct Join identity projection rejected"};
inline const base::FixedError ErrDirectJoinAuthorityExpired{
    "direct Join password authority expired"};

// The maintenance continuation store's reservation of a join intent (the
// runtime's store, maintenanceContinuationStore::reserve).
using maintenanceContinuationReserve =
    std::function<base::Result<cspsessionhosts::maintenanceContinuationReservation>(
        base::ByteView intent, base::WallTime intentTime, const cspidentity::Binding& controller)>;

struct DirectJoinAuthority {
  // The runtime's current time (UTC); a zero reading ends every effect.
  std::function<base::WallTime()> Now;
  // The companion's identity; the authenticator wipes the key at once.
  std::function<base::Result<cspcompanionrecords::CompanionIdentityMaterial>()> CompanionIdentity;
  std::shared_ptr<const cspproductadmission::Admission> Admission;
  maintenanceContinuationReserve Reserve;
  std::shared_ptr<cspcompanionrecords::productJoinResolver> Resolver;
};

// The authenticator; the first failure ends it:
//   no bootstrap mark, an ended context or a zero intent time:
//     ErrDirectJoinAuthorityUnavailable;
//   an intent that does not decode and verify, a time field of 2^63 ms or
//     more, or one that expired before the intent time: ErrDirectJoinIntentRejected;
//   no companion identity, another realm or companion public ID, a release
//     the admission does not accept as "qs-link": ErrDirectJoinPartnerRejected;
//   the agent public ID's parse error, unchanged;
//   a binding that cannot be built or whose fingerprint is not the intent's
//     (equal lengths, constant time): ErrDirectJoinAgentIdentityRejected;
//   an intent the continuation store knows, or its failure:
//     ErrMaintenanceContinuationUnavailable;
//   the binding or the resolver refusing it: ErrDirectJoinIdentityProjectionRejected.
// The binding's effect fails with ErrDirectJoinAuthorityExpired once the
// Join's context lost its mark or ended, the runtime's time is zero, or the
// intent expired before that time.
cspsessionhosts::JoinIntentAuthenticator directJoinIntentAuthenticator(
    DirectJoinAuthority authority);

}  // namespace cspcompanionruntime
