// Records and writes of the status-2 recovery tests: valid records at every
// stage, the byte fields a stage carries, fixed identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"

namespace cspcompanionrecords::status2_testing {

inline constexpr std::uint64_t kCreatedMS = 1750000000000;

inline base::Bytes Filled(std::size_t n, std::uint8_t b) { return base::Bytes(n, b); }

inline attachsupervisor::AttachmentID Attachment(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  a[31] = 0xA7;
  return attachsupervisor::AttachmentID(a);
}

inline std::array<std::uint8_t, 32> RouteSet(std::uint8_t b) {
  std::array<std::uint8_t, 32> d{};
  d.fill(b);
  d[0] = 0x5E;
  return d;
}

// The byte fields a write of each stage carries; the writes made from it
// view these bytes.
struct StageBytes {
  base::Bytes core = Filled(16, 0xC0);
  base::Bytes observation = Filled(24, 0x0B);
  base::Bytes release = Filled(40, 0x4E);
  base::Bytes reconciliation = Filled(64, 0x9C);

  status2RecoveryWrite Write(std::string_view stage, const attachsupervisor::AttachmentID& a,
                             const std::array<std::uint8_t, 32>& routeSet) const {
    status2RecoveryWrite w;
    w.AttachmentID = a;
    w.RouteSetSHA256 = routeSet;
    w.Stage = stage;
    w.Core = core;
    if (stage == kStageEndpointWaiting || stage == kStageReconciliationPublished)
      w.WaitingObservation = observation;
    if (stage == kStageReconciliationPublished) {
      w.RetryRelease = release;
      w.Reconciliation = reconciliation;
    }
    return w;
  }
};

// A valid record of attachment `a` at `stage`; for "interrupted_terminal"
// `former` names the stage whose fields it keeps.
inline status2RecoveryRecord RecordAt(std::string_view stage, std::uint8_t a = 1,
                                      std::string_view former = kStageReleasePrepared) {
  const std::string_view fields = stage == kStageInterruptedTerminal ? former : stage;
  status2RecoveryRecord r;
  r.Domain = std::string(kStatus2RecoveryDomain);
  r.Version = 1;
  r.AttachmentID = base::NullableBytes(Attachment(a).view());
  r.RouteSetSHA256 = base::NullableBytes(base::ByteView(RouteSet(a)));
  r.Stage = std::string(stage);
  r.Core = Filled(16, 0xC0);
  if (fields == kStageEndpointWaiting || fields == kStageReconciliationPublished)
    r.WaitingObservation = Filled(24, 0x0B);
  if (fields == kStageReconciliationPublished) {
    r.RetryRelease = Filled(40, 0x4E);
    r.Reconciliation = Filled(64, 0x9C);
  }
  r.CreatedAtMS = kCreatedMS;
  r.UpdatedAtMS = kCreatedMS + 1000;
  if (stage == kStageInterruptedTerminal) r.InterruptedStage = std::string(former);
  return r;
}

}  // namespace cspcompanionrecords::status2_testing
