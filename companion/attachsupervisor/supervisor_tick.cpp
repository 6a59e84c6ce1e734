// The periodic step: maintenance and reconnect-window expiry, resource
// expiry and draining channels, then the return to waiting.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

void CompanionSupervisor::Tick(base::WallTime now) { tick(false, now); }

void CompanionSupervisor::TickMaintenance() { tick(true, base::WallTime()); }

void CompanionSupervisor::tick(bool maintenance, base::WallTime now) {
  RuntimeList toClose;
  // Marks left by a pass that had to wait; withdrawn as the next pass starts
  // under the same registry mutex, so no lease slips in between.
  std::shared_ptr<ApplicationHandleRegistry> carriedRegistry;
  std::vector<BindingPtr> carried;
  for (;;) {
    std::shared_lock sup(mu_);
    auto handles = applicationHandles_;
    std::unique_lock reg(handles->mu());
    if (carriedRegistry == handles) {
      handles->unmarkTerminalLocked(carried);
      carried.clear();
      carriedRegistry.reset();
    }
    auto wait = tickPassLocked(maintenance, now, toClose);
    if (!wait) break;
    // A binding to close is still finalizing. Its lease holder may need the
    // write side of the supervisor lock before it can release, so wait with
    // both locks dropped (the marks keep new leases off), then run the pass
    // again from the start.
    carried = std::move(*wait);
    carriedRegistry = handles;
    reg.unlock();
    sup.unlock();
    handles->waitTerminal(carried);
  }
  if (carriedRegistry) {
    std::lock_guard reg(carriedRegistry->mu());
    carriedRegistry->unmarkTerminalLocked(carried);
  }
  for (auto& r : toClose) r->Close();
  afterAttachmentTerminal();
}

std::optional<std::vector<BindingPtr>> CompanionSupervisor::tickPassLocked(bool maintenance,
                                                                           base::WallTime now,
                                                                           RuntimeList& toClose) {
  ApplicationHandleRegistry& handles = *applicationHandles_;
  std::unordered_map<AttachmentID, base::WallTime, IDHash> times;

  for (const auto& a : attachments_->Snapshot()) {
    base::WallTime t = now;
    bool hasClock = true;
    if (maintenance) {
      auto m = a->maintenanceTime();
      hasClock = m.has_value();
      t = m.value_or(base::WallTime());
    }
    times[a->ID] = t;

    const bool maintenanceDue = maintenance && hasClock && a->maintenanceExpired(t);
    const bool detachedDue = !maintenanceDue && !t.IsZero() && a->detachedExpiryDue(t);
    if (maintenanceDue || detachedDue) {
      auto marked = handles.markTerminalLocked(handles.selectAttachmentLocked(a->ID));
      if (handles.finalizingLocked(marked)) return marked;
      auto closing = handles.beginTerminalCloseLocked(marked);
      bool ended = false;
      if (maintenanceDue) {
        ended = !a->terminate(AttachmentState::kExpired,
                              t.IsZero() ? kReasonMaintenanceClockUnavailable
                                         : kReasonMaintenanceAuthorizationExpired);
      } else {
        ended = a->expireDetached(t);
      }
      if (!ended) {
        handles.abortTerminalCloseLocked(closing);
      } else {
        handles.commitTerminalCloseLocked(closing);
        if (maintenanceDue) {
          for (auto& r : applicationRuntimes_->takeAttachment(a->ID))
            toClose.push_back(std::move(r));
          channels_->CloseAttachment(a->ID);
        }
        resources_->RevokeAttachment(a->ID);
      }
    }
    if (Terminal(a->State())) authenticatedCurl_->CloseAttachment(a->ID);
  }

  if (maintenance) {
    resources_->expireMaintenance();
  } else {
    resources_->Expire(now);
  }

  const AttachmentClock clock = [&times](const AttachmentID& id) {
    auto it = times.find(id);
    return it == times.end() ? base::WallTime() : it->second;
  };
  std::unordered_map<ChannelID, std::vector<BindingPtr>, IDHash> kept;
  std::vector<BindingPtr> allMarked;
  for (const ChannelID& id : channels_->drainingExpired(clock)) {
    auto marked = handles.markTerminalLocked(handles.selectChannelLocked(id));
    allMarked.insert(allMarked.end(), marked.begin(), marked.end());
    kept[id] = std::move(marked);
  }
  if (handles.finalizingLocked(allMarked)) return allMarked;
  for (auto& [id, marked] : kept) marked = handles.beginTerminalCloseLocked(marked);
  for (const auto& channel : channels_->expireDraining(clock)) {
    auto it = kept.find(channel->ID);
    if (it != kept.end()) {
      handles.commitTerminalCloseLocked(it->second);
      kept.erase(it);
    }
    if (auto r = applicationRuntimes_->take(channel->ID)) toClose.push_back(std::move(r));
    if (auto a = attachments_->Get(channel->AttachmentID))
      a->channelClosed(clock(a->ID), channel->ID);
  }
  for (auto& [id, closing] : kept) handles.abortTerminalCloseLocked(closing);
  return std::nullopt;
}

}  // namespace attachsupervisor
