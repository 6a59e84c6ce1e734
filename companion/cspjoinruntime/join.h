// The companion's side of one pairing ("join") with an agent over one carrier
// connection, and of the enrollment that follows it.
//
// Three runs, each under one deadline (a timeout of 0, below 0 or above 300 s
// counts as 300 s) set from the system clock and removed on every return:
//
//   RunCompanionJoin                 the join that leads to an enrollment:
//     in 0x01 intent -> AuthenticateIntent -> [offer commit] -> out 0x02 offer
//     in 0x10 Noise 1 -> [Noise commit] -> out 0x11 Noise 2
//     in/out 0x20 binds; in/out 0x20 finished/ready; in 0x20 ready ack
//     [in 0x20 customer runtime policy] [in 0x20 presentation fragments...]
//     Confirm (SAS review and local approval) -> TakeEnrollmentContext
//   RunCompanionEnrollmentWithClock  the enrollment over the same connection:
//     out consent, in request, out response, in upload, out receipt, in ack
//   RunCompanionReconciliationJoin   the same join without policy and
//     presentation, ending in TakeReconciliationContext (prepared
//     reconciliation, reconciliation.h, runs next)
//
// The join flow Manager keeps the protocol state; a run only drives it. The
// two steps that create protocol state (AcceptIntent and
// ConsumeNoiseMessage1) run as commit steps inside the authority effect of the
// agent binding the caller's intent authenticator returned: the effect decides
// whether and at which time the commit may run, and the commit counts only
// when it ran exactly once (authority_effect.h).
//
// Once the offer exists, a run either hands it over as a context or aborts it
// (AbortOffer) before returning; that includes an effect that reports its own
// error after its commit ran, so a committed offer is never left to expire.
//
// A frame reader's error, and the errors of VerifyAgentReadyAck,
// ConsumeRuntimePolicyFrame, ConsumePresentationFrame, the hand-over and the
// final acknowledgement, are returned unchanged; every other failure is one
// fixed text per step. Callback errors are never passed on; the intent
// authenticator's only through productE2EEnrollmentError, so that the one
// user-facing AuthenticationFailure text, registry time and clock failures
// and cancellation reach the caller and nothing else does.
//
// One run per connection on the caller's task; runs may share a Manager. The
// callbacks run on that task and may block on a person; the deadline keeps
// running. No run closes the connection. A returned context is the caller's,
// who must close its Transport.
//
//   auto ctx = RunCompanionJoin(conn, config);            // the person approved
//   auto flow = cspenrollflow::Companion::New({std::move(*ctx), ...});
//   RunCompanionEnrollmentWithClock(conn, flow->get(), timeout, now, request);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcustomeraccess/pending_policy.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "companion/cspenrollflow/companion.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/csppresentation/package.h"

namespace cspjoinruntime {

// ---- Errors ---------------------------------------------------------------------

inline const base::FixedError ErrJoinConfiguration{"Companion join runtime configuration rejected"};
inline const base::FixedError ErrJoinAgentAuthentication{
    "Companion join Agent authentication failed"};
inline const base::FixedError ErrJoinOfferTransport{"Companion join offer transport failed"};
inline const base::FixedError ErrJoinNoiseTransport{"Companion join Noise transport failed"};
inline const base::FixedError ErrJoinPoPTransport{"Companion join PoP transport failed"};
inline const base::FixedError ErrJoinConfirmationTransport{
    "Companion join confirmation transport failed"};
inline const base::FixedError ErrJoinConsent{
    "Companion security-code review or local consent rejected"};

inline const base::FixedError ErrReconciliationJoinConfiguration{
    "Companion reconciliation Join configuration rejected"};
inline const base::FixedError ErrReconciliationJoinAgentAuthentication{
    "Companion reconciliation Join Agent authentication failed"};
inline const base::FixedError ErrReconciliationJoinOfferTransport{
    "Companion reconciliation Join offer transport failed"};
inline const base::FixedError ErrReconciliationJoinNoiseTransport{
    "Companion reconciliation Join Noise transport failed"};
inline const base::FixedError ErrReconciliationJoinPoPTransport{
    "Companion reconciliation Join PoP transport failed"};
inline const base::FixedError ErrReconciliationJoinConfirmationTransport{
    "Companion reconciliation Join confirmation transport failed"};
inline const base::FixedError ErrReconciliationJoinConsent{
    "Companion reconciliation SAS or local consent rejected"};

inline const base::FixedError ErrPolicyVerifierUnavailable{
    "target customer policy verifier unavailable"};
inline const base::FixedError ErrReservationRejected{"target customer reservation rejected"};
inline const base::FixedError ErrReservationExpiredBeforeConsent{
    "target customer reservation expired before consent"};
inline const base::FixedError ErrReservationExpiredDuringConsent{
    "target customer reservation expired during consent"};
inline const base::FixedError ErrDisplayOnlyComparison{
    "display-only SAS review cannot attest a comparison"};

inline const base::FixedError ErrAuthenticatedBinding{
    "authenticated public identity binding rejected"};
inline const base::FixedError ErrAuthorityEffectUnavailable{"join authority effect unavailable"};
inline const base::FixedError ErrAuthorityEffectRepeated{"join authority effect repeated"};
inline const base::FixedError ErrAuthorityEffectNotOnce{
    "join authority effect not committed exactly once"};

inline const base::FixedError ErrEnrollmentConfiguration{
    "Companion enrollment runtime configuration rejected"};
inline const base::FixedError ErrEnrollmentConsentPreparation{
    "Companion enrollment consent preparation failed"};
inline const base::FixedError ErrEnrollmentConsentTransport{
    "Companion enrollment consent transport failed"};
inline const base::FixedError ErrEnrollmentResponseTransport{
    "Companion enrollment response transport failed"};
inline const base::FixedError ErrEnrollmentReceiptTransport{
    "Companion enrollment receipt transport failed"};

inline constexpr std::chrono::nanoseconds kMaximumTimeout = std::chrono::seconds(300);

// 0, negative or above 300 s gives 300 s.
std::chrono::nanoseconds NormalizedTimeout(std::chrono::nanoseconds t);

// ---- AuthenticationFailure ------------------------------------------------------

// Why the agent's identity could not be established; its text is the one
// message a person sees for a blocked pairing. Found with
// base::As<AuthenticationFailure>.
using AuthenticationFailureKind = std::uint8_t;
inline constexpr AuthenticationFailureKind AuthenticationRequestUnprepared = 1;
inline constexpr AuthenticationFailureKind AuthenticationResponseUnavailable = 2;
inline constexpr AuthenticationFailureKind AuthenticationReceiptWindow = 3;
inline constexpr AuthenticationFailureKind AuthenticationResponseRejected = 4;
inline constexpr AuthenticationFailureKind AuthenticationAuthorityChanged = 5;

class AuthenticationFailure : public base::ErrorDetail {
 public:
  explicit AuthenticationFailure(AuthenticationFailureKind kind) : Kind(kind) {}
  // The kind's sentence; any other kind the generic one.
  std::string Message() const override;
  const AuthenticationFailureKind Kind;
};
// A typed error holding an AuthenticationFailure of `kind`.
base::Error NewAuthenticationFailure(AuthenticationFailureKind kind);
// The text of an absent failure.
std::string AuthenticationFailureText(const AuthenticationFailure* failure);

// ---- AuthenticatedBinding -------------------------------------------------------

// Runs the commit step with a time, exactly once, while the caller's authority
// holds; returns the step's error or its own.
using CommitStep = std::function<base::Error(cspjoinflow::Time)>;
using AuthorityEffect = std::function<base::Error(const CommitStep&)>;

// The agent's public identity as the caller's intent authenticator established
// it, with the effect under which the join's commits may run.
class AuthenticatedBinding {
 public:
  AuthenticatedBinding() = default;  // not valid

  // A copy of the binding (fresh identity key and fingerprint bytes).
  cspidentity::Binding Binding() const { return binding_; }
  // Runs the effect with `step`; ErrAuthorityEffectUnavailable without one.
  base::Error AuthorizeNoiseEffect(const CommitStep& step) const;

 private:
  friend base::Result<AuthenticatedBinding> NewAuthenticatedBinding(AuthorityEffect effect,
                                                                    cspidentity::Binding binding);
  friend bool valid(const AuthenticatedBinding& b);
  friend const AuthorityEffect& effectOf(const AuthenticatedBinding& b);
  cspidentity::Binding binding_;
  AuthorityEffect authorizeNoiseEffect_;
};

// ErrAuthenticatedBinding unless the binding validates and the effect is set.
base::Result<AuthenticatedBinding> NewAuthenticatedBinding(AuthorityEffect effect,
                                                           cspidentity::Binding binding);

// ---- Configuration --------------------------------------------------------------

// (compared SAS, mechanism, accepted, error).
using CompanionConsent = std::function<std::tuple<std::string, std::string, bool, base::Error>(
    const cspjoinflow::OfferSummary&, const std::string& sas,
    const std::array<std::uint8_t, 32>& transcriptHash)>;
using CompanionIntentAuthenticator =
    std::function<base::Result<AuthenticatedBinding>(base::ByteView intent, cspjoinflow::Time)>;
using PresentationReceiver =
    std::function<void(const cspjoinflow::OfferSummary&, const cspidentity::Binding&,
                       const csppresentation::Package&)>;
using RuntimePolicyVerifier = std::function<base::Result<cspcustomeraccess::ReservedPolicy>(
    const cspjoinflow::OfferSummary&, const cspidentity::Binding&, base::ByteView intent,
    const std::string& policy)>;
using PendingRuntimePolicyVerifier = std::function<base::Result<cspcustomeraccess::PendingPolicy>(
    const cspjoinflow::OfferSummary&, const cspidentity::Binding&, base::ByteView intent,
    const std::string& policy)>;

struct CompanionJoinConfig {
  cspjoinflow::Manager* Manager = nullptr;          // required
  base::Bytes EffectiveGrantDigest;                 // 32 bytes, not all zero
  std::chrono::nanoseconds Timeout{0};              // normalised
  CompanionConsent Confirm;                         // required
  CompanionIntentAuthenticator AuthenticateIntent;  // required
  std::function<cspjoinflow::Time()> Now;           // none: the system clock
  PresentationReceiver ReceivePresentation;         // optional
  // With a customer runtime policy in the offer exactly one must be set.
  RuntimePolicyVerifier VerifyRuntimePolicy;
  PendingRuntimePolicyVerifier VerifyPendingRuntimePolicy;
  // The clock the connection deadline is set from (the system's unless a test
  // drives it); never Now.
  base::ContinuousClock* DeadlineClock = nullptr;
};

// ---- Runs -----------------------------------------------------------------------

base::Result<cspjoinflow::CompanionEnrollmentContext> RunCompanionJoin(cspcarrier::Conn* conn,
                                                                       CompanionJoinConfig config);
base::Result<cspjoinflow::CompanionReconciliationContext> RunCompanionReconciliationJoin(
    cspcarrier::Conn* conn, CompanionJoinConfig config);

// The enrollment after RunCompanionJoin over the same connection. `now` may
// be empty (the system clock). Closes `flow` on every return after the
// deadline was set.
base::Error RunCompanionEnrollmentWithClock(cspcarrier::Conn* conn, cspenrollflow::Companion* flow,
                                            std::chrono::nanoseconds timeout,
                                            std::function<base::WallTime()> now,
                                            const cspenrollflow::ConsentRequest& request,
                                            base::ContinuousClock* deadlineClock = nullptr);

}  // namespace cspjoinruntime
