// The post-join owner's status-2 retry road (companion_post_join_owner.h,
// implemented in post_join_status2.cpp): after a post-join login ends with
// reconciliation status 2, the owner opens the retry endpoint (route
// "status2_normal_retry"), has its route-set authority sign the retry
// release, and lets the login publish the reconciliation; the Login host then
// takes the retry endpoint once.
//
// Every step is written ahead into the attachment's status-2 recovery record
// (status2_recovery_store.h), so that an interruption is retired at the next
// start of the package:
//
//   PrepareStatus2   "release_prepared" (no record may exist), under mu_
//                    challenge, identity, retry ticket, admission, opening
//                    "endpoint_waiting"                        without mu_
//                    release signed, registration re-checked, 5 -> 6
//   PublishStatus2   "reconciliation_published", all of it under mu_, 6 -> 7
//
// Lock order: the owner's mu_ before the vault's commit lock, never the
// reverse. Registry exchanges, the relay opening, the second write and the
// signing run without mu_.
//
// A preparation that fails after its first write removes the registration
// (closing a retry endpoint it holds under mu_) and retires the record; when
// the time or the retirement fails the owner closes itself. A registration
// that is gone meanwhile (Close, abort) is left alone and its record waits
// for the next start.
#pragma once

#include <string_view>

#include "base/error.h"

namespace csplocalpackage {

inline const base::FixedError ErrStatus2PreparationUnavailable{
    "portable Companion status-2 preparation unavailable"};
inline const base::FixedError ErrStatus2PreparationRejected{
    "portable Companion status-2 preparation rejected"};
inline const base::FixedError ErrStatus2PreparationPersistenceRejected{
    "portable Companion status-2 preparation persistence rejected"};
inline const base::FixedError ErrStatus2ChallengeUnavailable{
    "portable Companion status-2 challenge unavailable"};
inline const base::FixedError ErrStatus2IdentityUnavailable{
    "portable Companion status-2 identity unavailable"};
inline const base::FixedError ErrStatus2EndpointTicketUnavailable{
    "portable Companion status-2 endpoint ticket unavailable"};
// Labels of product join errors (product_failure.h) around their cause.
inline constexpr std::string_view kStatus2EndpointAuthorizationUnavailable =
    "portable Companion status-2 endpoint authorization unavailable";
inline constexpr std::string_view kStatus2RetryEndpointUnavailable =
    "portable Companion status-2 retry endpoint unavailable";
inline const base::FixedError ErrStatus2RetryRelayAdmissionUnavailable{
    "portable Companion retry Relay product admission unavailable"};
inline const base::FixedError ErrStatus2WaitingPersistenceRejected{
    "portable Companion status-2 waiting persistence rejected"};
inline const base::FixedError ErrStatus2ReleaseUnavailable{
    "portable Companion status-2 release unavailable"};
inline const base::FixedError ErrStatus2RetryPublicationRejected{
    "portable Companion status-2 retry publication rejected"};
inline const base::FixedError ErrStatus2CleanupTimeUnavailable{
    "portable Companion status-2 cleanup time unavailable"};
inline const base::FixedError ErrStatus2CleanupFailed{"portable Companion status-2 cleanup failed"};
inline const base::FixedError ErrStatus2PublicationUnavailable{
    "portable Companion status-2 publication unavailable"};
inline const base::FixedError ErrStatus2PublicationRejected{
    "portable Companion status-2 publication rejected"};
inline const base::FixedError ErrStatus2PublicationGraphRejected{
    "portable Companion status-2 publication graph rejected"};
inline const base::FixedError ErrStatus2PublicationPersistenceRejected{
    "portable Companion status-2 publication persistence rejected"};
inline const base::FixedError ErrMobilePrimaryUnavailable{
    "portable Companion Mobile primary unavailable"};
inline const base::FixedError ErrMobilePrimaryRejected{
    "portable Companion Mobile primary rejected"};
inline const base::FixedError ErrMobilePrimaryRetirementFailed{
    "portable Companion Mobile primary retirement failed"};

}  // namespace csplocalpackage
