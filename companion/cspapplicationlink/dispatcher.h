// Dispatcher: the back end of one committed application channel (or of one
// pinned-curl session) behind the server's discovery, catalog and call
// requests. It owns no protocol; around every call it joins four
// authorities:
//   - the agent call service of the session (AgentCallService), which runs
//     calls and finalises results;
//   - the channel's call action policy (CallActionPolicy), when there is one:
//     local approval of consequential actions;
//   - the supervisor's operation admission controller: one lease per call,
//     proof that the attachment is connected in this boot (and, for phone
//     operations, that the phone gate is open);
//   - the supervisor's operation journal: durable, idempotent records of
//     mutating operations keyed by attachment and a key derived from the
//     call's idempotency key, with the encoded result kept as receipt.
//
// A call ends in a JSON result document (also for refusals, which the peer
// sees as failed calls and after which the channel continues) or in an
// error, which ends the channel.
//
// Journal records of generic mutating operations go
//   RESERVED -> QUEUED -> RUNNING -> COMMITTING -> COMMITTED
//                                 \-> FAILED | CANCELLED | OUTCOME_UNKNOWN
// as the recording table of the result's state and effect says. A repeat
// under the same key and request is answered from the record with its own
// request identifier, as "accepted" with the operation reference while the
// first call still runs; the same key with another request is an
// "IDEMPOTENCY_COLLISION" failure. "mobile_companion_start",
// "endpoint_catalog_confirm" and "endpoint_confirmation_ack" are never
// journalled. A result whose document would exceed the inline limit is
// recorded and answered as a "RESPONSE_TOO_LARGE" failure carrying the
// result's effect, so the journal and the peer agree and a retry gets the same
// small document.
//
// Admission leases: released by the dispatcher for every call that is not
// journalled (and when the lease read back is not the one asked for); a
// journalled call's lease belongs to the journal from the reservation on and
// is released when the record settles.
//
// No lock and no mutable state: the server calls it from one task per
// in-flight call. The clock must be safe for concurrent use. The journal and
// the admission controller must outlive the dispatcher.
//
//   auto d = cspapplicationlink::Dispatcher::New(service, &sup->OperationJournal(), sup.get(),
//   now); config.Dispatcher = *d;              // the application server's back end
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplication/local_call.h"
#include "companion/cspapplication/response.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplicationlink/agent_call_service.h"
#include "companion/cspapplicationlink/call_action_policy.h"
#include "companion/linkapi/call.h"

namespace cspapplicationlink {

inline const base::FixedError ErrDispatcherRejected{"Link application API dispatcher rejected"};
inline const base::FixedError ErrActionPolicyClock{"action policy owner clock required"};
inline const base::FixedError ErrActionPolicyBinding{"action policy binding rejected"};
inline const base::FixedError ErrActionPolicyOperation{"action policy operation unavailable"};
inline const base::FixedError ErrCallBinding{
    "authoritative Link application call binding rejected"};
inline const base::FixedError ErrRegistryBinding{
    "canonical operation registry binding unavailable"};
inline const base::FixedError ErrOperationEndpoint{"canonical operation endpoint rejected"};
inline const base::FixedError ErrLeaseSubstitution{
    "operation admission lease substitution rejected"};
inline const base::FixedError ErrReceiptRejected{"durable operation receipt rejected"};
inline const base::FixedError ErrAsyncWithoutOwner{
    "generic asynchronous operation lacks a durable owner"};
inline const base::FixedError ErrResultState{"Link application result state rejected"};
inline const base::FixedError ErrRegistryUnavailable{"Link API registry unavailable"};

// The failure documents the dispatcher makes itself (state "failed",
// retryable false).
inline constexpr std::string_view kActionDeniedCode = "ACTION_DENIED";
inline constexpr std::string_view kActionNotGrantedMessage =
    "Local action approval was not granted; the call was not executed.";
inline constexpr std::string_view kActionExpiredMessage =
    "Local action approval expired or was cancelled; the call was not executed.";
inline constexpr std::string_view kAlreadyAdmittedCode = "ACTION_ALREADY_ADMITTED";
inline constexpr std::string_view kAlreadyAdmittedMessage =
    "This request already has an action owner; it was not executed again.";
inline constexpr std::string_view kCollisionCode = "IDEMPOTENCY_COLLISION";
inline constexpr std::string_view kCollisionMessage =
    "Idempotency key is already bound to a different request.";
inline constexpr std::string_view kAsyncUnavailableCode = "ASYNC_DURABILITY_UNAVAILABLE";
inline constexpr std::string_view kAsyncUnavailableMessage =
    "Asynchronous operation has no durable reconciliation owner.";
inline constexpr std::string_view kResponseTooLargeCode = "RESPONSE_TOO_LARGE";
inline constexpr std::string_view kResponseTooLargeMessage = "Response exceeds the inline limit.";
inline constexpr std::string_view kOperationFailedCode = "OPERATION_FAILED";
inline constexpr std::string_view kOperationFailedMessage = "Operation did not complete.";
inline constexpr std::string_view kOutcomeUnknownCode = "OPERATION_OUTCOME_UNKNOWN";
inline constexpr std::string_view kOutcomeUnknownMessage =
    "Operation outcome requires reconciliation.";
inline constexpr std::string_view kApplicationFailedCode = "APPLICATION_FAILED";

inline constexpr std::string_view kIdempotencyKeyLabel = "QS-CSP-1/IDEMPOTENCY-KEY";
inline constexpr std::string_view kOperationStatusPath = "/v1/operations/";

// The journal key of a call: SHA-256 over the label, one zero byte and the
// idempotency key's bytes exactly as received.
attachsupervisor::Hash32 DeriveIdempotencyKey(std::string_view idempotencyKey);

// "op_" and the operation identifier in unpadded base64url: 25 characters.
std::string OperationReference(const cspsupervisor::OperationID& operation);

// The admission and journal dependency of a catalog endpoint: "common",
// "mobile_only", "companion_only"; nothing for any other endpoint.
std::optional<attachsupervisor::EndpointDependency> EndpointDependencyOf(std::string_view endpoint);

using Clock = std::function<base::WallTime()>;

class Dispatcher final : public cspapplication::Dispatcher,
                         public cspapplication::CallPreparer,
                         public cspapplication::CallFailureProjector,
                         public cspapplication::ResponseDeliveryPreparer,
                         public cspapplication::ChannelLifecycleObserver {
 public:
  // A dispatcher without action policy; `now` defaults to the system wall
  // clock. ErrDispatcherRejected unless the service has a grant version of at
  // least 1 and a non-zero effective grant hash and journal and admission are
  // given.
  static base::Result<std::shared_ptr<Dispatcher>> New(
      std::shared_ptr<AgentCallService> service, attachsupervisor::OperationJournal* journal,
      attachsupervisor::OperationAdmissionController* admission, Clock now = nullptr);

  // The same with the channel's action policy; the clock is required
  // (ErrActionPolicyClock first), then New's checks, then the policy must
  // carry the service's grant version and effective grant hash
  // (ErrActionPolicyBinding).
  static base::Result<std::shared_ptr<Dispatcher>> NewWithActionPolicy(
      std::shared_ptr<AgentCallService> service, attachsupervisor::OperationJournal* journal,
      attachsupervisor::OperationAdmissionController* admission, Clock now,
      std::shared_ptr<CallActionPolicy> policy);

  // The result document of one call, or an error that ends the channel.
  // Errors: ErrCallBinding, ErrRegistryBinding, ErrOperationEndpoint, the
  // admission's, ErrLeaseSubstitution, the journal's (other than a
  // collision), ErrReceiptRejected, the result encoding's, recording errors.
  base::Result<base::Bytes> Call(const base::Context& ctx,
                                 const cspapplication::InternalCall& call) override;
  // The registry's catalog document for the session's endpoint type and
  // grants; the registry's error as is (ErrRegistryUnavailable without one).
  base::Result<base::Bytes> Catalog(const base::Context& ctx, std::string_view catalogID) override;
  base::Result<base::Bytes> Discovery(const base::Context& ctx) override;
  // The operation's effect when the service grants it now; unknown, not
  // granted and an expired session look alike.
  std::optional<cspapplication::OperationPolicy> Operation(std::string_view name) override;
  base::Error ValidateArguments(std::string_view name,
                                std::string_view canonicalArguments) override;

  // Without action policy the caller's context and a release without effect.
  // Otherwise the call's binding (ErrCallBinding), the operation granted now
  // (ErrActionPolicyOperation), its arguments (the service's error), then
  // the policy's preparation (its error as is).
  base::Result<cspapplication::PreparedCall> PrepareCall(
      const base::Context& ctx, const cspapplication::InternalCall& call,
      cspapplication::ReleaseFunc* releaseOnFailure) override;

  // A failed document with the given error, finalised by the service.
  base::Result<std::string> ProjectCallFailure(std::string_view requestID, std::string_view code,
                                               std::string_view message, std::string_view effect,
                                               bool retryable) override;

  base::Result<std::shared_ptr<cspapplication::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const cspapplication::InternalCall& call,
      base::ByteView response) override;

  void ChannelClosed(const cspapplication::BindingSnapshot& binding) override;

 private:
  Dispatcher(std::shared_ptr<AgentCallService> service, attachsupervisor::OperationJournal* journal,
             attachsupervisor::OperationAdmissionController* admission, Clock now,
             std::shared_ptr<CallActionPolicy> policy);

  std::uint64_t grantVersion() const;
  base::Result<linkapi::Call> boundCall(const cspapplication::InternalCall& call) const;
  base::Result<base::Bytes> generic(
      const base::Context& ctx, const cspapplication::InternalCall& call,
      const linkapi::Call& agent, const attachsupervisor::OperationRequest& request,
      std::shared_ptr<attachsupervisor::OperationAdmissionLease> lease);
  base::Error recordResult(const cspsupervisor::OperationRecord& record,
                           const linkapi::Result& result, base::ByteView receipt);
  base::Result<base::Bytes> replay(const cspapplication::InternalCall& call,
                                   const cspsupervisor::OperationRecord& record);
  base::Result<base::Bytes> project(std::string_view operation, linkapi::Result result);
  base::Result<base::Bytes> refuse(const cspapplication::InternalCall& call, std::string_view code,
                                   std::string_view message);

  const std::shared_ptr<AgentCallService> service_;
  attachsupervisor::OperationJournal* const journal_;
  attachsupervisor::OperationAdmissionController* const admission_;
  const Clock now_;
  const std::shared_ptr<CallActionPolicy> policy_;
};

}  // namespace cspapplicationlink
