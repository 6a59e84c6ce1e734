// The channel steps of one attachment, its channel close and session end,
// detach and revoke, and the direct Companion readiness and finalization.
#include <mutex>
#include <shared_mutex>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/operation_journal.h"

namespace attachsupervisor {

// One terminal close inside guard 1, in two parts run under the supervisor
// lock (shared) and the handle registry's mutex: `select` checks the
// operation's preconditions and names the bindings to close; `apply` runs
// with them marked closing and commits or aborts them itself. When a
// selected binding is still finalizing, both locks are dropped for the wait
// and the whole guard runs again, so a changed precondition is seen.
struct CompanionSupervisor::terminalStep {
  std::function<base::Result<std::vector<BindingPtr>>(AttachmentContext&,
                                                      ApplicationHandleRegistry&)>
      select;
  std::function<base::Error(AttachmentContext&, attachsupervisor::ResourceCoordinator&,
                            ApplicationHandleRegistry&, const std::vector<BindingPtr>& closing)>
      apply;
};

base::Error CompanionSupervisor::withTerminalClose(const AttachmentID& id,
                                                   const terminalStep& step) {
  // Marks of a pass that had to wait; withdrawn as the next pass starts under
  // the same registry mutex, so no lease slips in between.
  std::shared_ptr<ApplicationHandleRegistry> carriedRegistry;
  std::vector<BindingPtr> carried;
  for (;;) {
    std::optional<std::vector<BindingPtr>> wait;
    std::shared_ptr<ApplicationHandleRegistry> handles;
    base::Error err = withAttachmentForCurrentBoot(
        id,
        [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator& resources) -> base::Error {
          handles = applicationHandles_;
          std::unique_lock reg(handles->mu());
          if (carriedRegistry == handles) {
            handles->unmarkTerminalLocked(carried);
            carried.clear();
            carriedRegistry.reset();
          }
          auto selected = step.select(a, *handles);
          if (!selected) return selected.error();
          auto marked = handles->markTerminalLocked(*selected);
          if (handles->finalizingLocked(marked)) {
            wait = std::move(marked);
            return base::Error();
          }
          return step.apply(a, resources, *handles, handles->beginTerminalCloseLocked(marked));
        });
    if (!wait) {
      // A guard that now refuses (boot ended, state changed) still owes the
      // withdrawal of the marks it left on an earlier pass.
      if (carriedRegistry) {
        std::lock_guard reg(carriedRegistry->mu());
        carriedRegistry->unmarkTerminalLocked(carried);
      }
      return err;
    }
    carried = std::move(*wait);
    carriedRegistry = handles;
    handles->waitTerminal(carried);
  }
}

bool CompanionSupervisor::channelAdmittedLocked(const Channel& channel) const {
  return channel.Route != Route::kViaMobile || mobileGateState_ == MobileGateState::kOpen;
}

base::Error CompanionSupervisor::ReserveChannel(const AttachmentID& id,
                                                std::shared_ptr<Channel> channel,
                                                const ChannelSlotID& slot,
                                                std::uint64_t generation) {
  return withAttachmentForCurrentBoot(
      id, [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) -> base::Error {
        // The terminal closes (close, session end, rekey commit, detach,
        // revoke, the tick) move the attachment and then close its channels
        // under the handle registry's lock. A step that files or binds a
        // channel holds it too, so it lands before the move (and its channel
        // is closed with the rest) or after it (and the attachment refuses
        // it), never in between, where it would outlive the close.
        std::unique_lock reg(applicationHandles_->mu());
        if (base::Error err = a.validateChannelCandidate(channel)) return err;
        if (!channelAdmittedLocked(*channel)) return ErrMobileChannelClosed;
        return channels_->Reserve(channel, slot, generation);
      });
}

base::Error CompanionSupervisor::AdvanceChannel(const AttachmentID& id, const ChannelID& channel,
                                                ChannelState to) {
  return withAttachmentForCurrentBoot(
      id, [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) -> base::Error {
        auto c = channels_->Get(channel);
        if (!c || c->AttachmentID != a.ID) return ErrChannelOwner;
        return channels_->Advance(channel, to);
      });
}

base::Error CompanionSupervisor::BindChannel(const AttachmentID& id, const ChannelID& channel) {
  return withAttachmentForCurrentBoot(
      id, [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) -> base::Error {
        // Ordered against the terminal closes (see ReserveChannel): a bind
        // landing between detach's move and its channel close would have
        // the channel just bound closed and the attachment left connected
        // with none.
        std::unique_lock reg(applicationHandles_->mu());
        auto c = channels_->Get(channel);
        if (!c || c->AttachmentID != a.ID || a.validateChannelCandidate(c))
          return ErrChannelSubstitution;
        if (!channelAdmittedLocked(*c)) return ErrMobileChannelClosed;
        if (base::Error err = channels_->Advance(channel, ChannelState::kBound)) return err;
        if (base::Error err = a.bindChannel(c)) {
          channels_->Close(channel);
          return err;
        }
        return base::Error();
      });
}

base::Error CompanionSupervisor::BeginChannelRekey(const AttachmentID& id,
                                                   const ChannelID& predecessor,
                                                   std::shared_ptr<Channel> replacement,
                                                   const ChannelSlotID& slot,
                                                   std::uint64_t generation) {
  return withAttachmentForCurrentBoot(
      id, [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&) -> base::Error {
        // Ordered against the terminal closes (see ReserveChannel).
        std::unique_lock reg(applicationHandles_->mu());
        if (base::Error err = a.validateChannelCandidate(replacement)) return err;
        if (!channelAdmittedLocked(*replacement)) return ErrMobileChannelClosed;
        return channels_->BeginRekey(predecessor, replacement, slot, generation);
      });
}

base::Error CompanionSupervisor::CommitChannelRekey(const AttachmentID& id,
                                                    const ChannelID& replacement,
                                                    base::WallTime now) {
  std::shared_ptr<Channel> next;
  ChannelID predecessor;
  terminalStep step;
  step.select = [&](AttachmentContext& a,
                    ApplicationHandleRegistry& handles) -> base::Result<std::vector<BindingPtr>> {
    next = channels_->Get(replacement);
    if (!next || next->AttachmentID != a.ID || a.validateChannelCandidate(next))
      return base::Fail(ErrRekeyBinding);
    if (!channelAdmittedLocked(*next)) return base::Fail(ErrMobileChannelClosed);
    auto pending = channels_->PendingRekeyPredecessor(replacement);
    if (!pending) return base::Fail(pending.error());
    predecessor = *pending;
    return handles.selectChannelLocked(predecessor);
  };
  step.apply = [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&,
                   ApplicationHandleRegistry& handles,
                   const std::vector<BindingPtr>& closing) -> base::Error {
    auto committed = channels_->CommitRekeyWithPredecessor(replacement, now);
    if (!committed || *committed != predecessor) {
      handles.abortTerminalCloseLocked(closing);
      return committed ? ErrRekeyPredecessorChanged : committed.error();
    }
    handles.commitTerminalCloseLocked(closing);
    auto deadline = now.Add(kChannelDrainWindow);
    applicationRuntimes_->beginDrain(predecessor, deadline ? *deadline : now);
    if (base::Error err = a.bindChannel(next)) {
      channels_->Close(replacement);
      return err;
    }
    return base::Error();
  };
  return withTerminalClose(id, step);
}

namespace {

void closeAuthenticated(const std::shared_ptr<AuthenticatedContextRegistry>& contexts,
                        const AttachmentID& id) {
  if (contexts) contexts->CloseAttachment(id);
}

}  // namespace

base::Error CompanionSupervisor::closeChannel(const AttachmentID& id, const ChannelID& channel,
                                              base::WallTime now, bool endSession) {
  std::shared_ptr<ApplicationChannelRuntime> taken;
  std::shared_ptr<AuthenticatedContextRegistry> contexts;
  bool ended = false;
  terminalStep step;
  step.select = [&](AttachmentContext& a,
                    ApplicationHandleRegistry& handles) -> base::Result<std::vector<BindingPtr>> {
    auto c = channels_->Get(channel);
    if (!c || c->AttachmentID != a.ID || now.IsZero()) return base::Fail(ErrChannelClose);
    return handles.selectChannelLocked(channel);
  };
  step.apply = [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator& resources,
                   ApplicationHandleRegistry& handles,
                   const std::vector<BindingPtr>& closing) -> base::Error {
    taken = applicationRuntimes_->take(channel);
    handles.commitTerminalCloseLocked(closing);
    channels_->Close(channel);
    a.channelClosed(now, channel);
    if (!endSession) return base::Error();
    // Checked and ended in one step of the attachment, so the DETACHED it
    // ends on is the state it checked.
    auto endedNow = a.endDetachedSession(kReasonSessionEnded);
    if (!endedNow) return endedNow.error();
    if (*endedNow) {
      resources.RevokeAttachment(a.ID);
      ended = true;
      contexts = authenticatedCurl_;
    }
    return base::Error();
  };
  base::Error err = withTerminalClose(id, step);
  if (taken) taken->Close();
  if (ended && !err) {
    closeAuthenticated(contexts, id);
    afterAttachmentTerminal();
  }
  return err;
}

base::Error CompanionSupervisor::CloseChannel(const AttachmentID& id, const ChannelID& channel,
                                              base::WallTime now) {
  return closeChannel(id, channel, now, false);
}

base::Error CompanionSupervisor::EndChannelSession(const AttachmentID& id, const ChannelID& channel,
                                                   base::WallTime now) {
  return closeChannel(id, channel, now, true);
}

base::Error CompanionSupervisor::Detach(const AttachmentID& id, base::WallTime now) {
  RuntimeList taken;
  std::shared_ptr<AuthenticatedContextRegistry> contexts;
  terminalStep step;
  step.select = [](AttachmentContext& a,
                   ApplicationHandleRegistry& handles) -> base::Result<std::vector<BindingPtr>> {
    return handles.selectAttachmentLocked(a.ID);
  };
  step.apply = [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator&,
                   ApplicationHandleRegistry& handles,
                   const std::vector<BindingPtr>& closing) -> base::Error {
    if (base::Error err = a.detach(now)) {
      handles.abortTerminalCloseLocked(closing);
      return err;
    }
    handles.commitTerminalCloseLocked(closing);
    taken = applicationRuntimes_->takeAttachment(a.ID);
    channels_->CloseAttachment(a.ID);
    contexts = authenticatedCurl_;
    return base::Error();
  };
  base::Error err = withTerminalClose(id, step);
  for (auto& r : taken) r->Close();
  if (!err) closeAuthenticated(contexts, id);
  return err;
}

base::Error CompanionSupervisor::Revoke(const AttachmentID& id, std::string_view reason) {
  RuntimeList taken;
  std::shared_ptr<AuthenticatedContextRegistry> contexts;
  terminalStep step;
  step.select = [](AttachmentContext& a,
                   ApplicationHandleRegistry& handles) -> base::Result<std::vector<BindingPtr>> {
    return handles.selectAttachmentLocked(a.ID);
  };
  step.apply = [&](AttachmentContext& a, attachsupervisor::ResourceCoordinator& resources,
                   ApplicationHandleRegistry& handles,
                   const std::vector<BindingPtr>& closing) -> base::Error {
    if (base::Error err = a.terminate(AttachmentState::kRevoked, reason)) {
      handles.abortTerminalCloseLocked(closing);
      return err;
    }
    handles.commitTerminalCloseLocked(closing);
    taken = applicationRuntimes_->takeAttachment(a.ID);
    resources.RevokeAttachment(a.ID);
    channels_->CloseAttachment(a.ID);
    contexts = authenticatedCurl_;
    return base::Error();
  };
  base::Error err = withTerminalClose(id, step);
  for (auto& r : taken) r->Close();
  if (!err) {
    closeAuthenticated(contexts, id);
    afterAttachmentTerminal();
  }
  return err;
}

// ---- Direct Companion readiness and finalization -----------------------------------

namespace {

struct directTexts {
  const base::Error& input;
  const base::Error& unavailable;
  const base::Error& attachment;
  const base::Error& generation;
  const base::Error& route;
};

const directTexts kReadinessTexts{ErrDirectReadinessCheck, ErrDirectReadinessUnavailable,
                                  ErrDirectAttachment, ErrDirectGeneration, ErrDirectRoute};
const directTexts kFinalizationTexts{ErrDirectFinalization, ErrDirectFinalizationUnavailable,
                                     ErrDirectFinalizationAttachment,
                                     ErrDirectFinalizationGeneration, ErrDirectFinalizationRoute};

// The channel checks both share, under the supervisor lock.
base::Error directChannelChecks(const directTexts& texts, const AttachmentRegistry& attachments,
                                const ChannelLifecycleRegistry& channels, const AttachmentID& id,
                                const BootGeneration& boot, const ChannelSlotID& slot,
                                std::uint64_t generation) {
  auto a = attachments.Get(id);
  if (!a || a->BootGeneration != boot) return texts.attachment;
  auto occupant = channels.CurrentSlot(id, slot);
  if (!occupant || occupant->Generation != generation ||
      (occupant->State != ChannelState::kBound && occupant->State != ChannelState::kDegraded))
    return texts.generation;
  auto c = channels.Get(occupant->ID);
  if (!c || c->AttachmentID != id || c->BootGeneration != boot ||
      c->Route != Route::kDirectCompanion)
    return texts.route;
  return base::Error();
}

}  // namespace

base::Result<bool> CompanionSupervisor::DirectCompanionReadiness(
    const AttachmentID& id, const attachsupervisor::BootGeneration& boot, const ChannelSlotID& slot,
    std::uint64_t generation) {
  if (id.IsZero() || boot.IsZero() || slot.IsZero() || generation == 0)
    return base::Fail(ErrDirectReadinessCheck);
  {
    std::shared_lock lock(mu_);
    if (state_ != SupervisorState::kServing || boot != boot_ || !journal_)
      return base::Fail(ErrDirectReadinessUnavailable);
    if (base::Error err = directChannelChecks(kReadinessTexts, *attachments_, *channels_, id, boot,
                                              slot, generation))
      return base::Fail(err);
  }
  // The journal takes its own lock and releases admission leases that take
  // the supervisor lock: asked with that lock released.
  return journal_->NoOutcomeUnknown(id);
}

base::Result<std::shared_ptr<ChannelFinalizationLease>>
CompanionSupervisor::AcquireDirectCompanionFinalization(
    const AttachmentID& id, const attachsupervisor::BootGeneration& boot, const ChannelSlotID& slot,
    std::uint64_t generation, base::WallTime now) {
  if (id.IsZero() || boot.IsZero() || slot.IsZero() || generation == 0 || now.IsZero())
    return base::Fail(ErrDirectFinalization);
  std::shared_lock lock(mu_);
  if (state_ != SupervisorState::kServing || boot != boot_ || !journal_ || !applicationHandles_)
    return base::Fail(ErrDirectFinalizationUnavailable);
  if (base::Error err = directChannelChecks(kFinalizationTexts, *attachments_, *channels_, id, boot,
                                            slot, generation))
    return base::Fail(err);
  auto clear = journal_->NoOutcomeUnknown(id);
  if (!clear) return base::Fail(clear.error());
  if (!*clear) return base::Fail(ErrDirectFinalizationJournal);
  return applicationHandles_->acquireChannelFinalizationLocked(id, boot, slot, generation, now);
}

}  // namespace attachsupervisor
