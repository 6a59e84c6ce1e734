#include "companion/cspcompanionruntime/mobile_media_handover.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcompanionruntime/runtime.h"

namespace cspcompanionruntime {

namespace {

bool handoverPossible(const mobileDetachGateSnapshot& gate, bool detachPending) {
  return !detachPending && !gate.Committed &&
         gate.State == attachsupervisor::MobileGateState::kOpen;
}

void putGate(mobileCompanionDetachControlResponse& answer, const mobileDetachGateSnapshot& gate) {
  answer.State = std::string(attachsupervisor::String(gate.State));
  answer.Committed = gate.Committed;
  answer.GateGeneration = gate.Generation;
}

// The other active attachments, never below zero.
int otherConnections(Runtime& runtime) {
  const auto active = runtime.CooperativeAdmissionOverview().ActiveAttachments.size();
  return active > 0 ? static_cast<int>(active - 1) : 0;
}

}  // namespace

base::Result<std::string> handoverMediaLocked(
    mobileCompanionDetachControl& control, std::unique_lock<std::mutex>& lock,
    const base::Context& ctx, const mobileCompanionDetachControlRequest& request,
    const cspsessionhosts::maintenanceDigest& digest,
    const cspsessionhosts::LocalHandoverMediaConsent& consent) {
  // 1. Begin the media decision for this request.
  (void)control.beginMediaLocked(request.Sequence, digest);
  // 2. Start the answer as unavailable, with the gate as it is now.
  mobileCompanionDetachControlResponse answer;
  answer.SessionID = control.sessionID();
  answer.ControlEpoch = control.controlEpoch();
  answer.Sequence = request.Sequence;
  answer.Action = request.Action;
  answer.DirectSessionID = request.DirectSessionID;
  const mobileDetachGateSnapshot before = control.snapshot();
  putGate(answer, before);
  answer.Ok = false;
  answer.Code = std::string(kHandoverMediaUnavailable);
  // 3. Note whether a handover is possible now.
  const bool possible = handoverPossible(before, control.detachPendingLocked());
  // 4. Release the lock for the decision.
  lock.unlock();

  // 5. Bound the decision by the request's timeout and the worker's context.
  auto decision = base::WithTimeout(ctx, std::chrono::milliseconds(request.DecisionTimeoutMS),
                                    base::SystemContinuousClock());
  base::ContextLink tie = decision.cancel.Link(control.workerContext());
  std::shared_ptr<cspsessionhosts::localMediaHandover> pending;
  // The closing actions, in their order, on every way out from step 8 on.
  struct closing {
    mobileCompanionDetachControl& control;
    std::unique_lock<std::mutex>& lock;
    std::shared_ptr<cspsessionhosts::localMediaHandover>& pending;
    base::ContextLink& tie;
    base::CancelFunc& cancel;
    bool armed = false;
    ~closing() {
      if (!armed) return;
      control.endMediaLocked();  // forgets the decision and raises its signal
      lock.unlock();
      if (pending) pending->cancel();
      tie.Undo();
      cancel();
    }
  };

  // 6, 7. Prepare the handover, then approve it at once for interactive media or ask consent.
  bool approved = false;
  bool agent = false;
  std::string media;
  const std::shared_ptr<Runtime>& runtime = control.runtime();
  if (possible && runtime) {
    auto prepared = runtime->localAccess().prepareLocalMediaHandover(
        decision.ctx, request.DirectSessionID, request.OwnerStreamID);
    if (prepared) pending = *prepared;
  }
  if (pending) {
    const csplocalaccess::Session& existing = pending->Existing();
    if (existing.Policy.Media == csplocalaccess::kMediaInteractive) {
      approved = true;
      agent = existing.Policy.Agent;
      media = std::string(csplocalaccess::kMediaInteractive);
    } else {
      answer.Code = std::string(kHandoverMediaDenied);
      cspsessionhosts::LocalHandoverMediaPrompt prompt;
      prompt.Card = pending->Card();
      prompt.Existing = existing;
      prompt.AccessExpiry = pending->Target().Snapshot.AuthorizationExpiry;
      prompt.OtherConnections = otherConnections(*runtime);
      if (consent) {
        auto chosen = consent(decision.ctx, prompt);
        if (chosen && std::get<2>(*chosen) && !decision.ctx.Done()) {
          approved = true;
          agent = std::get<0>(*chosen);
          media = std::get<1>(*chosen);
        }
      }
    }
  }

  // 8. Take the lock again; the closing actions run from here on.
  lock.lock();
  closing end{control, lock, pending, tie, decision.cancel, true};
  // 9. Put the gate as it is now in the answer.
  const mobileDetachGateSnapshot after = control.snapshot();
  putGate(answer, after);
  // 10. Approve the handover if it was approved and is still possible.
  if (approved && pending && handoverPossible(after, control.detachPendingLocked())) {
    auto session = pending->approve(decision.ctx, agent, media);
    if (session) {
      answer.Ok = true;
      answer.Code = std::string(kHandoverMediaApproved);
      answer.LocalAccess = std::move(*session);
    }
  }
  // 11. Store the answer for replay.
  std::string bytes = answer.JSON();
  control.storeReplayLocked(request.Sequence, digest, bytes);
  // 12. Return the answer.
  return bytes;
}

}  // namespace cspcompanionruntime
