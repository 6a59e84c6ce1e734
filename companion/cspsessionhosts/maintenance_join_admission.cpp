#include "companion/cspsessionhosts/maintenance_join_admission.h"

#include <algorithm>
#include <chrono>

namespace cspsessionhosts {

maintenanceJoinAdmission::maintenanceJoinAdmission(
    maintenanceContinuationStore& store,
    std::shared_ptr<cspcompanionrecords::activeProductConnection> active,
    std::shared_ptr<maintenanceContinuationConfirmer> notice)
    : store_(store), active_(std::move(active)), notice_(std::move(notice)) {}

base::Error maintenanceJoinAdmission::authenticate(const base::Context& ctx, base::ByteView intent,
                                                   base::WallTime now,
                                                   const cspidentity::Binding& agent) {
  std::lock_guard lock(mu_);
  if (failed_ || receipt_) return ErrMaintenanceContinuationUnavailable;
  auto r = store_.reserve(intent, now, active_, agent);
  if (!r.matched) return r.error;
  if (r.error || !r.continuation) {
    failed_ = true;
    return r.error ? r.error : ErrMaintenanceContinuationUnavailable;
  }
  if (auto err = store_.claim(ctx, r.continuation, "enrollment", "")) {
    store_.abortReservation(r.continuation);
    failed_ = true;
    return err;
  }
  receipt_ = std::move(r.continuation);
  return base::Error();
}

std::pair<bool, base::Error> maintenanceJoinAdmission::constrain(
    base::WallTime now, cspsupervisor::ConsentRequest& request) {
  std::lock_guard lock(mu_);
  if (failed_) return {false, ErrMaintenanceContinuationUnavailable};
  if (!receipt_) return {false, base::Error()};

  base::WallTime cap;
  {
    std::lock_guard storeLock(store_.mu_);
    const auto& c = *receipt_;
    if (store_.closed_ || c.retired || !c.reserved || !c.live(now, false) ||
        !(c.publication.current && c.publication.current()))
      return {true, ErrMaintenanceContinuationUnavailable};
    auto remaining = c.limit->RemainingChecked();
    if (!remaining) return {true, ErrMaintenanceContinuationUnavailable};
    // Wall time carries no monotonic reading; whole milliseconds, rounded down.
    auto untilEnd = std::chrono::floor<std::chrono::milliseconds>(*remaining);
    auto end = now.Add(untilEnd);
    if (!end) return {true, ErrMaintenanceContinuationUnavailable};
    cap = *end;
    if (c.expires < cap) cap = c.expires;
  }
  if (request.AuthorizationExpiry.IsZero()) return {true, ErrMaintenanceContinuationUnavailable};
  if (request.AuthorizationExpiry < cap) cap = request.AuthorizationExpiry;
  if (now.IsZero() || !(cap > now)) return {true, ErrMaintenanceContinuationUnavailable};
  request.AuthorizationExpiry = cap;
  return {true, base::Error()};
}

base::Error maintenanceJoinAdmission::associate(const cspsupervisor::AttachmentID& attachment,
                                                const cspsupervisor::EffectiveConsent& consent) {
  std::lock_guard lock(mu_);
  if (failed_) return ErrMaintenanceContinuationUnavailable;
  if (!receipt_) return base::Error();
  return store_.bindAttachment(receipt_, attachment, consent);
}

void maintenanceJoinAdmission::close() {
  std::lock_guard lock(mu_);
  if (receipt_) store_.abortReservation(receipt_);
}

}  // namespace cspsessionhosts
