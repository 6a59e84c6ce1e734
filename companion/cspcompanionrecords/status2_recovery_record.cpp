#include "companion/cspcompanionrecords/status2_recovery_record.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "base/ct.h"
#include "base/hash.h"

namespace cspcompanionrecords {
namespace {

bool sized(const base::NullableBytes& b, std::size_t min, std::size_t max) {
  return b.size() >= min && b.size() <= max;
}

bool liveStage(std::string_view stage) {
  return stage == kStageReleasePrepared || stage == kStageEndpointWaiting ||
         stage == kStageReconciliationPublished;
}

// Step 3: the byte fields against the rule of one stage word.
base::Error validateStageFields(const status2RecoveryRecord& r, std::string_view stage) {
  if (stage == kStageEndpointWaiting) {
    if (!sized(r.WaitingObservation, 1, kMaxStatus2WaitingObservation) || !r.RetryRelease.empty() ||
        !r.Reconciliation.empty())
      return ErrStatus2EndpointWaitingState;
    return base::Error();
  }
  if (stage == kStageReleasePrepared) {
    if (!r.WaitingObservation.empty() || !r.RetryRelease.empty() || !r.Reconciliation.empty())
      return ErrStatus2ReleasePreparationState;
    return base::Error();
  }
  if (stage == kStageReconciliationPublished) {
    if (!sized(r.WaitingObservation, 1, kMaxStatus2WaitingObservation) ||
        !sized(r.RetryRelease, 1, kMaxStatus2RetryRelease) ||
        !sized(r.Reconciliation, 1, kMaxStatus2Reconciliation))
      return ErrStatus2ReconciliationState;
    return base::Error();
  }
  return ErrStatus2RecoveryStage;
}

void wipeField(base::NullableBytes& b) {
  if (!b.IsNull()) base::Wipe(b.mutable_bytes());
}

}  // namespace

base::Error status2RecoveryRecord::validate() const {
  if (Domain != kStatus2RecoveryDomain || Version != kStatus2RecoveryVersion ||
      AttachmentID.size() != 32 || base::crypto::IsAllZero(AttachmentID) ||
      RouteSetSHA256.size() != 32 || base::crypto::IsAllZero(RouteSetSHA256) ||
      !sized(Core, 1, kMaxStatus2Core) || CreatedAtMS == 0 || UpdatedAtMS < CreatedAtMS)
    return ErrStatus2RecoveryState;
  if (Stage == kStageInterruptedTerminal) {
    if (!liveStage(InterruptedStage)) return ErrStatus2InterruptedTerminalState;
    return validateStageFields(*this, InterruptedStage);
  }
  if (!InterruptedStage.empty()) return ErrStatus2StageHistory;
  return validateStageFields(*this, Stage);
}

void PrintTo(const status2RecoveryRecord& r, std::ostream* os) {
  *os << "status-2 recovery record " << (r.Stage.empty() ? "(no stage)" : r.Stage) << " [redacted]";
}

void wipeStatus2Recovery(status2RecoveryRecord& r) {
  wipeField(r.AttachmentID);
  wipeField(r.RouteSetSHA256);
  wipeField(r.Core);
  wipeField(r.WaitingObservation);
  wipeField(r.RetryRelease);
  wipeField(r.Reconciliation);
  r = status2RecoveryRecord{};
}

cspvault::RecordID status2RecoveryRecordID(const attachsupervisor::AttachmentID& attachment) {
  std::array<std::uint8_t, kStatus2RecoveryDomain.size() + 1 + 32> input{};
  std::copy(kStatus2RecoveryDomain.begin(), kStatus2RecoveryDomain.end(), input.begin());
  std::copy(attachment.bytes().begin(), attachment.bytes().end(),
            input.begin() + kStatus2RecoveryDomain.size() + 1);
  const cspvault::RecordID id = base::crypto::Sha256(base::ByteView(input));
  base::Wipe(base::MutableByteView(input));
  return id;
}

base::Result<base::SecretBytes> encodeStatus2Recovery(const status2RecoveryRecord& r) {
  auto encoded = cspwire::Marshal(r);
  if (!encoded) return base::Fail(encoded.error());
  base::SecretBytes out{base::ByteView(*encoded)};
  base::Wipe(*encoded);
  return out;
}

base::Error decodeStatus2Recovery(base::ByteView body, status2RecoveryRecord& out) {
  base::Error err = cspwire::UnmarshalExact(body, out);
  if (err) wipeStatus2Recovery(out);
  return err;
}

}  // namespace cspcompanionrecords
