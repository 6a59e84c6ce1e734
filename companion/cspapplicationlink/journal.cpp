// The journalled path of a generic mutating operation: reservation, the run,
// the recording table, and the replay of an existing record.
#include <string>
#include <utility>

#include "companion/cspapplication/envelope.h"
#include "companion/cspapplicationlink/dispatcher.h"

namespace cspapplicationlink {
namespace {

using cspsupervisor::kStateCancelled;
using cspsupervisor::kStateCommitted;
using cspsupervisor::kStateCommitting;
using cspsupervisor::kStateFailed;
using cspsupervisor::kStateOutcomeUnknown;
using cspsupervisor::kStateQueued;
using cspsupervisor::kStateRejected;
using cspsupervisor::kStateRunning;

linkapi::Result failure(std::string requestID, std::string_view code, std::string_view message,
                        std::string_view effect) {
  linkapi::Result r;
  r.RequestID = std::move(requestID);
  r.State = std::string(linkapi::kStateFailed);
  r.Error =
      linkapi::APIError{std::string(code), std::string(message), false, std::string(effect), {}};
  return r;
}

// The effect the recording table reads: the error's when there is one.
std::string_view effectOf(const linkapi::Result& r) {
  return r.Error ? std::string_view(r.Error->Effect) : std::string_view(r.Effect);
}

// The result states the recording table settles.
bool recordable(std::string_view state) {
  return state == linkapi::kStateCompleted || state == linkapi::kStateFailed ||
         state == linkapi::kStateCancelled;
}

std::string_view failureCodeOf(const linkapi::Result& r) {
  if (r.Error && !r.Error->Code.empty()) return r.Error->Code;
  return kApplicationFailedCode;
}

base::Result<base::Bytes> encode(const linkapi::Result& result) {
  auto json = linkapi::WriteResult(result);
  if (!json) return base::Fail(json.error());
  return base::ToBytes(*json);
}

}  // namespace

base::Result<base::Bytes> Dispatcher::project(std::string_view operation, linkapi::Result result) {
  return encode(service_->FinalizeResult(operation, std::move(result)));
}

base::Result<base::Bytes> Dispatcher::refuse(const cspapplication::InternalCall& call,
                                             std::string_view code, std::string_view message) {
  auto doc =
      ProjectCallFailure(call.Request.RequestID, code, message, linkapi::kEffectNotExecuted, false);
  if (!doc) return base::Fail(doc.error());
  return base::ToBytes(*doc);
}

base::Result<base::Bytes> Dispatcher::replay(const cspapplication::InternalCall& call,
                                             const cspsupervisor::OperationRecord& record) {
  const std::string& requestID = call.Request.RequestID;
  linkapi::Result r;
  if (!record.Receipt.empty()) {
    auto stored = linkapi::ReadResult(base::AsString(record.Receipt));
    if (!stored) return base::Fail(ErrReceiptRejected);
    r = std::move(*stored);
    r.RequestID = requestID;
  } else if (record.State == kStateFailed || record.State == kStateRejected) {
    r = failure(requestID, record.FailureCode.empty() ? kOperationFailedCode : record.FailureCode,
                kOperationFailedMessage, linkapi::kEffectNotExecuted);
  } else if (record.State == kStateCancelled) {
    r.RequestID = requestID;
    r.State = std::string(linkapi::kStateCancelled);
    r.Effect = std::string(linkapi::kEffectNotExecuted);
  } else if (record.State == kStateOutcomeUnknown) {
    r = failure(requestID, kOutcomeUnknownCode, kOutcomeUnknownMessage, linkapi::kEffectUnknown);
  } else {
    // Still reserved, queued, running, accepted or committing: its owner
    // answers for it later under its reference.
    r.RequestID = requestID;
    r.State = std::string(linkapi::kStateAccepted);
    r.Effect = std::string(linkapi::kEffectUnknown);
    r.OperationRef = OperationReference(record.OperationID);
    r.StatusURL = std::string(kOperationStatusPath) + r.OperationRef;
  }
  return project(call.Request.Operation, std::move(r));
}

base::Result<base::Bytes> Dispatcher::generic(
    const base::Context& ctx, const cspapplication::InternalCall& call, const linkapi::Call& agent,
    const attachsupervisor::OperationRequest& request,
    std::shared_ptr<attachsupervisor::OperationAdmissionLease> lease) {
  // From here the journal owns the lease.
  auto reserved = journal_->ReserveWithAdmission(request, now_(), std::move(lease));
  if (!reserved) {
    const base::Error& err = reserved.error();
    if (base::Is(err, attachsupervisor::ErrIdempotencyCollision) ||
        err.Message().find(kCollisionCode) != std::string::npos) {
      return project(call.Request.Operation,
                     failure(call.Request.RequestID, kCollisionCode, kCollisionMessage,
                             linkapi::kEffectNotExecuted));
    }
    return base::Fail(err);
  }
  if (reserved->Duplicate) return replay(call, reserved->Record);

  const cspsupervisor::OperationRecord& record = reserved->Record;
  const attachsupervisor::AttachmentID owner(record.AttachmentID);
  const attachsupervisor::OperationID id(record.OperationID);
  for (std::string_view state : {kStateQueued, kStateRunning}) {
    auto moved = journal_->Transition(owner, id, state, {}, "");
    if (!moved) return base::Fail(moved.error());
  }

  linkapi::Result result = service_->Call(ctx, agent);
  if (result.State == linkapi::kStateAccepted) {
    // Only the start request operation has a durable owner to answer for an
    // asynchronous call later.
    linkapi::Result replaced = failure(call.Request.RequestID, kAsyncUnavailableCode,
                                       kAsyncUnavailableMessage, linkapi::kEffectUnknown);
    replaced.Context = std::move(result.Context);
    result = std::move(replaced);
  }
  auto encoded = encode(result);
  if (encoded && encoded->size() > cspapplication::kMaxPayloadBytes && recordable(result.State)) {
    // Too large to answer inline: journal and peer both get a small failure
    // that keeps what the operation did. A completed operation ran. A state
    // the recording table refuses stays refused whatever its size.
    const std::string effect = result.State == linkapi::kStateCompleted
                                   ? std::string(linkapi::kEffectExecuted)
                                   : std::string(effectOf(result));
    linkapi::Result replaced =
        failure(call.Request.RequestID, kResponseTooLargeCode, kResponseTooLargeMessage, effect);
    replaced.Context = std::move(result.Context);
    result = std::move(replaced);
    base::Wipe(*encoded);
    encoded = encode(result);
  }
  if (!encoded) {
    // The operation ran but its answer is lost: settle the record so its
    // lease is given back and a retry learns the outcome is unknown.
    (void)journal_->Transition(owner, id, kStateOutcomeUnknown, {}, kOutcomeUnknownCode);
    return base::Fail(encoded.error());
  }
  if (base::Error err = recordResult(record, result, *encoded)) {
    base::Wipe(*encoded);
    return base::Fail(err);
  }
  // The peer receives exactly the bytes the journal holds as receipt.
  return encoded;
}

base::Error Dispatcher::recordResult(const cspsupervisor::OperationRecord& record,
                                     const linkapi::Result& result, base::ByteView receipt) {
  const attachsupervisor::AttachmentID owner(record.AttachmentID);
  const attachsupervisor::OperationID id(record.OperationID);
  auto move = [&](std::string_view state, base::ByteView evidence,
                  std::string_view code) -> base::Error {
    auto moved = journal_->Transition(owner, id, state, evidence, code);
    return moved ? base::Error() : moved.error();
  };
  auto commit = [&]() -> base::Error {
    if (base::Error err = move(kStateCommitting, {}, "")) return err;
    return move(kStateCommitted, receipt, "");
  };

  const std::string_view state = result.State;
  const std::string_view effect = effectOf(result);
  const std::string_view code = failureCodeOf(result);
  if (state == linkapi::kStateCompleted) return commit();
  if (state == linkapi::kStateFailed || state == linkapi::kStateCancelled) {
    if (effect == linkapi::kEffectExecuted) return commit();
    // A cancelled record carries no failure code (the stored record refuses
    // one); its receipt holds the code.
    if (state == linkapi::kStateCancelled && effect == linkapi::kEffectNotExecuted)
      return move(kStateCancelled, receipt, "");
    if (effect == linkapi::kEffectUnknown) return move(kStateOutcomeUnknown, receipt, code);
    return move(kStateFailed, receipt, code);
  }
  // The operation ran; a state the table refuses leaves its outcome unknown.
  (void)move(kStateOutcomeUnknown, {}, kOutcomeUnknownCode);
  if (state == linkapi::kStateAccepted) return ErrAsyncWithoutOwner;
  return ErrResultState;
}

}  // namespace cspapplicationlink
