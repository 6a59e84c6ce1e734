// What the supervisor's enrollment steps exchange and the texts they raise
// (CompanionSupervisor runs them; supervisor_enrollment.cpp).
//
// Each step writes through the enrollment persistence (the vault) before the
// attachment moves, and moves it only through its own transitions after the
// supervisor has checked again that it is still the one filed in this boot.
// A post-join prepare writes, in this order, ROUTE_SET_PREPARED,
// PRIMARY_ENDPOINT_WAITING, then the consent record with
// CONSENT_CONFIRMED_PENDING_ENROLMENT, and only after the last one moves the
// attachment.
//
// Locks: the prepare and commit steps run inside the local consent
// authority's mutex. In a post-join prepare that mutex is also held across
// the network registration of the primary endpoint: the registration is
// given a context that ends after the route set's registration time-out
// (more than 0, at most 120 s), so every other consent decision of the
// supervisor waits at most that long. The route set authority's lock is not
// held during the registration, and the supervisor lock is never held across
// a persistence or network call.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspenroll/records.h"
#include "companion/cspsupervisor/consent_records.h"

namespace attachsupervisor {

inline const base::FixedError ErrEnrollmentPersistenceUnavailable{
    "enrollment persistence unavailable"};
inline const base::FixedError ErrPostJoinPersistenceUnavailable{
    "post-Join enrollment persistence unavailable"};
inline const base::FixedError ErrEnrollmentSubstitution{"enrollment consent substitution rejected"};
inline const base::FixedError ErrPostJoinSubstitution{
    "post-Join enrollment consent substitution rejected"};
inline const base::FixedError ErrRouteSetPreparation{"post-Join RouteSet preparation rejected"};
inline const base::FixedError ErrRouteSetPersistence{"post-Join RouteSet persistence rejected"};
inline const base::FixedError ErrPrimaryRegistrationExpired{
    "post-Join primary endpoint registration expired"};
inline const base::FixedError ErrPrimaryRegistrationRejected{
    "post-Join primary endpoint registration rejected"};
inline const base::FixedError ErrPrimaryWaitingPersistence{
    "post-Join primary waiting persistence rejected"};
inline const base::FixedError ErrRegistrationResponseUnavailable{
    "registration response unavailable"};
inline const base::FixedError ErrRegistrationStateChanged{"registration attachment state changed"};
inline const base::FixedError ErrRegistrationOldBoot{
    "registration response belongs to an old boot"};
inline const base::FixedError ErrEnrollmentDuplicate{"enrollment duplicate rejected"};
inline const base::FixedError ErrEnrollmentDuplicateOldBoot{
    "enrollment duplicate belongs to an old boot"};
inline const base::FixedError ErrUnexpectedDuplicate{"unexpected enrollment duplicate"};
inline const base::FixedError ErrEnrollmentAckRecovery{
    "enrollment ack committed; attachment requires recovery"};

// The prepared consent and the enrollment consent completed with its hashes
// (and, post-join, its route set): the supervisor's own copies.
struct PreparedEnrollment {
  cspsupervisor::PreparedConsent Prepared;
  cspenroll::EnrollmentConsent Consent;
};

// Registers the companion's primary endpoint at the relay for the encoded
// route set and returns the relay's waiting observation; `ctx` ends at the
// registration time-out.
using RegisterPrimaryEndpoint =
    std::function<base::Result<base::Bytes>(const base::Context& ctx, base::ByteView routeSet)>;

}  // namespace attachsupervisor
