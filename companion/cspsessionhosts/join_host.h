// JoinHost: where a controller that pairs with this companion enters the
// companion's own logic. Built over the runtime port (session_host_runtime.h)
// it owns one join flow manager, its own copies of the companion's identity
// key and OPAQUE server setup (wiped on every failing construction path and
// on close), a callback context that ends every pending prompt and resolver
// when the host closes, and the connections it serves (ownedConnections).
//
// The callbacks the join runtime calls inside a run (intent authentication,
// presentation receipt, pending customer policy, local consent) are supplied
// through JoinRunCallbacks over the run's record, JoinRun; the host's own
// (join_run_callbacks.h) unless the caller gives others.
//
//   auto host = NewJoinHost(runtime, std::move(config), callbacks);
//   ...
//   runtime close -> host->closeRuntime(): callbacks cancelled, connections
//   closed and waited for, manager closed, secrets wiped.
//
// Thread-safe: any number of runs at once; closeRuntime once, from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspcarrier/carrier_done.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspcompanionrecords {
class ownedConnections;
class PostJoinOwner;
}  // namespace cspcompanionrecords

namespace cspsessionhosts {

struct joinEnrollmentStep;

inline const base::FixedError ErrJoinHostRuntimeUnavailable{
    "Companion Join Host runtime unavailable"};
inline const base::FixedError ErrJoinHostSetupUnavailable{
    "Companion Join Host OPAQUE setup unavailable"};

// The labels of the user-safe join errors a run gives (productE2EJoinError).
inline constexpr std::string_view kJoinHostUnavailable = "Companion Join Host unavailable";
inline constexpr std::string_view kJoinAuthenticationFailed =
    "Companion Join authentication failed";
inline constexpr std::string_view kCredentialGenerationUnavailable =
    "Companion credential generation unavailable";
inline constexpr std::string_view kReconciliationHostUnavailable =
    "Companion prepared reconciliation Host unavailable";
inline constexpr std::string_view kReconciliationAuthenticationFailed =
    "Companion prepared reconciliation authentication failed";

inline const base::FixedError ErrJoinCanonicalAgentRejected{
    "Companion Join canonical Agent identity rejected"};
inline const base::FixedError ErrCredentialGenerationUnavailable{
    "Companion credential generation unavailable"};
inline const base::FixedError ErrReconciliationTargetRejected{
    "Companion reconciliation consent target rejected"};
inline const base::FixedError ErrReconciliationCanonicalAgentRejected{
    "Companion reconciliation canonical Agent identity rejected"};
// The reconciliation consent's refusal of an offer that is not a prepared
// reconciliation or grants otherwise than the run's request.
inline const base::FixedError ErrReconciliationModeRejected{
    "Companion reconciliation Join mode rejected"};

inline constexpr std::string_view kReasonJoinEnrollmentFailed = "join_enrollment_failed";

// An optional operation of a carrier connection (carrier_done.h): a join on
// such a connection ends with its carrier.
using CarrierDone = cspcarrier::CarrierDone;

// One run's record: what the callbacks leave for the run's later steps. A
// consent that allows publishes Proposal, Consent and Session together; the
// run reads an all-zero Proposal.ControllerIdentity as no approved consent.
struct JoinRun {
  base::Context Context;                         // the join context
  std::shared_ptr<cspcarrier::Conn> Connection;  // the run's connection
  cspsupervisor::ConsentRequest Request;         // the run's own copy (lists copied)
  cspsupervisor::Hash32 GrantDigest{};           // the request's effective grant digest

  std::mutex mu;  // guards the slots below
  std::optional<csplocalaccess::PresentationCard> Card;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> CustomerAdmission;
  base::Error RunError;  // a selection error of the decision: the failed run's cause
  attachsupervisor::AttachmentProposal Proposal;
  cspsupervisor::EffectiveConsent Consent;
  csplocalaccess::Session Session;
  bool Completed = false;  // set by the run once its enrolment committed
};

class JoinHost;

// The join runtime's callbacks of one run.
struct JoinRunHooks {
  cspjoinruntime::CompanionIntentAuthenticator AuthenticateIntent;
  cspjoinruntime::PresentationReceiver ReceivePresentation;
  cspjoinruntime::PendingRuntimePolicyVerifier VerifyPendingRuntimePolicy;
  cspjoinruntime::CompanionConsent Confirm;
};

// The reconciliation join's callbacks.
struct JoinReconciliationHooks {
  cspjoinruntime::CompanionIntentAuthenticator AuthenticateIntent;
  cspjoinruntime::CompanionConsent Confirm;
};

class JoinRunCallbacks {
 public:
  virtual ~JoinRunCallbacks() = default;
  virtual JoinRunHooks forRun(JoinHost& host, const std::shared_ptr<JoinRun>& run,
                              const JoinEnrollmentConfig& config) = 0;
  virtual JoinReconciliationHooks forReconciliation(JoinHost& host,
                                                    const std::shared_ptr<JoinRun>& run,
                                                    const JoinEnrollmentConfig& config) = 0;
};

class JoinHost final : public RuntimeOwned, public std::enable_shared_from_this<JoinHost> {
 public:
  ~JoinHost() override;
  JoinHost(const JoinHost&) = delete;
  JoinHost& operator=(const JoinHost&) = delete;

  // One join on `connection`, in order: the host and connection checks
  // (connection registered until return), the join context (the config's
  // limit, the carrier's end, the host's close), the consent target, the
  // handshake with the callbacks of JoinRunCallbacks::forRun, the proposal,
  // authentication, the controller's canonical identity, the credential
  // generation, the post-join enrolment, the join approval and the
  // enrolment exchange. After the proposal every way out that does not
  // commit forgets the approval, aborts the credential attempt and revokes
  // the attachment ("join_enrollment_failed"); a failure of either clean-up
  // is joined to the run's error. A run whose config carries a maintenance
  // Join admission associates the attachment and its effective consent with
  // it after the controller's identity; its error ends the run. Nothing is
  // written to the peer here; the caller closes the connection after the run.
  base::Result<JoinEnrollmentResult> Run(const std::shared_ptr<cspcarrier::Conn>& connection,
                                         JoinEnrollmentConfig config);

  // The reconciliation join of a prepared enrolment on `connection`, then
  // the prepared reconciliation over the runtime's vault persistence; its
  // context has no limit of its own and ends with the host and the carrier.
  base::Error RunPreparedReconciliation(const std::shared_ptr<cspcarrier::Conn>& connection,
                                        JoinEnrollmentConfig config);

  // Once: cancels the callback context, closes the owned connections (waits
  // for every run), closes the post-join owner, closes the manager, wipes the
  // key copy and the setup's secret bytes. Later calls return at once.
  void closeRuntime() override;

  // What the callbacks and runs read; fixed at construction.
  SessionHostRuntime& runtime() const { return *runtime_; }
  const cspidentity::Binding& companion() const { return companion_; }
  bool requireCustomerRuntime() const { return requireCustomerRuntime_; }
  const cspcompanionrecords::CustomerJoinVerifier& verifyCustomerRuntime() const {
    return verifyCustomerRuntime_;
  }
  const joinPresentationVerifier& verifyPresentation() const { return verifyPresentation_; }
  const JoinIntentAuthenticator& authenticateIntent() const { return authenticateIntent_; }
  const base::Context& callbackContext() const { return callbackContext_.ctx; }
  cspcompanionrecords::ownedConnections& connections() { return *connections_; }

 private:
  friend base::Result<std::shared_ptr<JoinHost>> NewJoinHost(
      std::shared_ptr<SessionHostRuntime> runtime, JoinHostConfig config,
      std::shared_ptr<JoinRunCallbacks> callbacks);
  JoinHost();

  // Run's steps after the controller's canonical identity, up to the commit
  // (join_host_enrollment.cpp): a maintenance continuation's binding to the
  // attachment, the credential generation, the post-join enrolment record,
  // the enrolment flow, the approval the first login spends, the enrolment
  // exchange and the post-join enrolment's completion.
  // Its error is the run's; Run cleans up after it.
  base::Error enrollJoined(joinEnrollmentStep& step);

  bool requireCustomerRuntime_ = false;
  cspcompanionrecords::CustomerJoinVerifier verifyCustomerRuntime_;
  joinPresentationVerifier verifyPresentation_;
  std::shared_ptr<SessionHostRuntime> runtime_;
  std::unique_ptr<cspjoinflow::Manager> manager_;
  cspidentity::Binding companion_;
  base::SecretBytes companionPrivate_;
  cspopaque::ServerSetup serverSetup_;
  std::uint64_t credentialGeneration_ = 0;
  JoinIntentAuthenticator authenticateIntent_;
  JoinAgentResolver resolveAgent_;
  CredentialGenerationResolver resolveCredentialGeneration_;
  base::CancelableContext callbackContext_;
  std::unique_ptr<cspcompanionrecords::ownedConnections> connections_;  // never null
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin_;
  std::shared_ptr<JoinRunCallbacks> callbacks_;
  std::once_flag closeOnce_;
};

// Builds and registers the host; null `callbacks` are NewJoinRunCallbacks().
// Errors: ErrJoinHostRuntimeUnavailable (no
// runtime or supervisor, a missing AuthenticateIntent or ResolveAgent, not
// exactly one of a non-zero CredentialGeneration and
// ResolveCredentialGeneration, an invalid companion binding, a private key
// that is not 64 bytes, an all-zero setup ID or empty setup secret);
// validateJoinServerSetup's; the manager's; ErrJoinHostSetupUnavailable (no
// vault persistence, or persisting the setup failed); the registration's.
// Nothing is left registered and the key copy is wiped on every error.
base::Result<std::shared_ptr<JoinHost>> NewJoinHost(std::shared_ptr<SessionHostRuntime> runtime,
                                                    JoinHostConfig config,
                                                    std::shared_ptr<JoinRunCallbacks> callbacks);

}  // namespace cspsessionhosts
