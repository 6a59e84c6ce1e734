// The Join host's own run callbacks: what the join runtime calls inside one
// Join or reconciliation run, over the run's record (JoinRun).
//
//   forRun:
//     AuthenticateIntent          the host's JoinIntentAuthenticator on the
//                                 run's context, binding and error unchanged
//     ReceivePresentation         card slot cleared, then the host's
//                                 presentation verifier's card (if any)
//     VerifyPendingRuntimePolicy  the host's customer-runtime verifier; its
//                                 admission stored in the run; the admission's
//                                 pending policy, else
//                                 ErrRuntimeAuthorityUnavailable (the
//                                 verifier's own error is not passed on)
//     Confirm                     the consent and attachment decision: a
//                                 maintenance constraint, the proposal, the
//                                 grant digest check, the effective consent,
//                                 the decision context (offer and
//                                 authorization expiry), the cooperative
//                                 admission, the local access selection, the
//                                 presentation notice, then either the
//                                 maintenance continuation or the local
//                                 prompt (invokeLocalJoinConsent); an
//                                 allowing decision publishes the proposal,
//                                 the effective consent and the session to
//                                 the run together, nothing otherwise.
//   forReconciliation:
//     AuthenticateIntent          as above
//     Confirm                     an offer of mode "RECONCILE_PREPARED" and the
//                                 run's grant digest only (else
//                                 ErrReconciliationModeRejected); the local
//                                 prompt with offer, SAS, transcript and
//                                 Reconciliation on the run's context.
//
// Stateless: one instance serves every host and run.
#pragma once

#include <memory>

#include "base/error.h"
#include "companion/cspsessionhosts/join_host.h"

namespace cspsessionhosts {

inline const base::FixedError ErrJoinGrantSubstitutionRejected{
    "Companion Join effective grant substitution rejected"};
inline const base::FixedError ErrJoinPendingConsentTransportUnavailable{
    "Join pending consent transport unavailable"};

// The real callbacks; NewJoinHost uses them when given none.
std::shared_ptr<JoinRunCallbacks> NewJoinRunCallbacks();

}  // namespace cspsessionhosts
