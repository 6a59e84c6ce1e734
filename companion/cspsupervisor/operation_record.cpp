#include "companion/cspsupervisor/operation_record.h"

#include <algorithm>

#include "base/ct.h"

namespace cspsupervisor {
namespace {

using base::crypto::IsAllZero;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> values) {
  return std::ranges::find(values, v) != values.end();
}

}  // namespace

bool terminalOperationState(std::string_view state) {
  return OneOf(state, {kStateCommitted, kStateCancelled, kStateFailed, kStateRejected,
                       kStateOutcomeUnknown});
}

base::Error validateOperationRecordStructure(const OperationRecord& r) {
  if (IsAllZero(r.OperationID) || IsAllZero(r.AttachmentID) || IsAllZero(r.IdempotencyKey) ||
      IsAllZero(r.CanonicalRequestDigest) || r.GrantVersion == 0 ||
      IsAllZero(r.ConsentRecordHash) || IsAllZero(r.EffectiveGrantHash) || r.DeadlineUnixMS <= 0 ||
      r.Version == 0 || r.Receipt.size() > kMaxOperationReceipt ||
      r.FailureCode.size() > kMaxOperationFailureCode)
    return ErrOperationRecord;
  if (!OneOf(r.DeadlineKind, {"accept_by", "execute_by", "controller_wait_until"}))
    return ErrOperationDeadline;
  if (!OneOf(r.EndpointDependency, {"common", "mobile_only", "companion_only"}) ||
      r.RegistryVersion == 0 || IsAllZero(r.RegistryDigest))
    return ErrOperationEndpointDependency;

  const bool receipt = !r.Receipt.empty();
  const bool failure = !r.FailureCode.empty();
  if (OneOf(r.State, {kStateReserved, kStateQueued, kStateRunning, kStateCommitting}))
    return receipt || failure ? ErrNonterminalEvidence : base::Error();
  if (r.State == kStateAccepted) return !receipt || failure ? ErrAcceptedEvidence : base::Error();
  if (r.State == kStateCommitted) return !receipt || failure ? ErrCommittedEvidence : base::Error();
  if (r.State == kStateCancelled) return failure ? ErrCancelledEvidence : base::Error();
  if (OneOf(r.State, {kStateRejected, kStateFailed, kStateOutcomeUnknown}))
    return failure ? base::Error() : ErrFailedEvidence;
  return ErrOperationState;
}

}  // namespace cspsupervisor
