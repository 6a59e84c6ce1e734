// joinRunDecision: the Confirm of a Join run's own callbacks
// (join_run_callbacks.h), the consent and attachment decision: a maintenance
// constraint, the proposal, the grant digest check, the effective consent,
// the decision context (offer and authorization expiry), the cooperative
// admission, the local access selection, the presentation notice, then
// either the maintenance continuation or the local prompt
// (invokeLocalJoinConsent). An allowing decision publishes the proposal, the
// effective consent and the session to the run together, nothing otherwise.
#pragma once

#include <memory>

#include "companion/cspjoinruntime/join.h"

namespace cspsessionhosts {

class JoinHost;
struct JoinRun;
struct JoinEnrollmentConfig;

// The decision for one run of `host`; each call of the result decides anew.
cspjoinruntime::CompanionConsent joinRunDecision(JoinHost& host,
                                                 const std::shared_ptr<JoinRun>& run,
                                                 const JoinEnrollmentConfig& config);

}  // namespace cspsessionhosts
