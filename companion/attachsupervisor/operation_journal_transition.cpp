// The operation journal's transitions of a reserved operation, its status,
// its cancellation and the wait for a state.
#include <functional>
#include <mutex>

#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspwire/cbor.h"

namespace attachsupervisor {
namespace {

using namespace cspsupervisor;
using journal_internal::OneOf;
using journal_internal::Release;

}  // namespace

base::Result<OperationRecord> OperationJournal::Transition(const AttachmentID& attachment,
                                                           const OperationID& operation,
                                                           std::string_view state,
                                                           base::ByteView receipt,
                                                           std::string_view failureCode) {
  std::shared_ptr<OperationAdmissionLease> lease;
  OperationRecord next;
  {
    std::unique_lock lock(mu_);
    OperationRecord* held = findLocked(attachment, operation);
    if (held == nullptr) return base::Fail(ErrOperationOwner);
    if (!validOperationTransition(held->State, state, held->Mutating, !receipt.empty()))
      return base::Fail(ErrOperationTransition);
    if (receipt.size() > kMaxOperationReceipt || failureCode.size() > kMaxOperationFailureCode ||
        (state == kStateCommitted && receipt.empty()) ||
        (OneOf(state, {kStateFailed, kStateRejected, kStateOutcomeUnknown}) && failureCode.empty()))
      return base::Fail(ErrResultEvidence);

    next = *held;
    next.State = std::string(state);
    next.Receipt = cspwire::NullWhenEmpty<base::Bytes>(base::Bytes(receipt.begin(), receipt.end()));
    next.FailureCode = std::string(failureCode);
    ++next.Version;
    // The persistence stores records up to its own size; a larger one would
    // fail deep inside the write.
    auto encoded = cspwire::Marshal(next);
    if (!encoded || encoded->size() > kMaxEncodedOperationRecord)
      return base::Fail(ErrResultEvidence);

    if (base::Error err = persistence_.CompareAndSwap(held->Version, next)) return base::Fail(err);
    *held = next;
    if (terminalOperationState(next.State)) lease = takeAdmissionLocked(next.OperationID);
  }
  Release(lease);
  return next;
}

base::Result<OperationRecord> OperationJournal::Status(const AttachmentID& attachment,
                                                       const OperationID& operation) const {
  std::shared_lock lock(mu_);
  const OperationRecord* held = findLocked(attachment, operation);
  if (held == nullptr) return base::Fail(ErrOperationOwner);
  return *held;
}

OperationJournal::CancelResult OperationJournal::Cancel(const AttachmentID& attachment,
                                                        const OperationID& operation) {
  std::shared_ptr<OperationAdmissionLease> lease;
  OperationRecord next;
  {
    std::unique_lock lock(mu_);
    OperationRecord* held = findLocked(attachment, operation);
    if (held == nullptr) return {{}, ErrOperationOwner};
    if (OneOf(held->State, {kStateCommitted, kStateCommitting, kStateOutcomeUnknown}))
      return {*held, ErrNotRepresentable};
    if (!validOperationTransition(held->State, kStateCancelled, held->Mutating, false))
      return {{}, ErrCancellationRejected};
    next = *held;
    next.State = std::string(kStateCancelled);
    ++next.Version;
    if (base::Error err = persistence_.CompareAndSwap(held->Version, next)) return {{}, err};
    *held = next;
    lease = takeAdmissionLocked(next.OperationID);
  }
  Release(lease);
  return {next, base::Error()};
}

base::Result<OperationRecord> OperationJournal::Wait(
    const base::Context& ctx, const AttachmentID& attachment, const OperationID& operation,
    const std::function<bool(const OperationRecord&)>& predicate) {
  if (!predicate) return base::Fail(ErrWaitPredicate);
  for (;;) {
    auto record = Status(attachment, operation);
    if (!record) return record;
    if (predicate(*record)) return record;
    if (ctx.Done() || ctx.WaitFor(kWaitTick, clock_)) return base::Fail(ctx.Err());
  }
}

}  // namespace attachsupervisor
