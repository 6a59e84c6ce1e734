// The detach control's life: its construction and close, the gate as it
// reads it, the detach worker that records its outcome, the invalidation of
// prepared detaches, and the replay and media state the messages share.
#include "companion/cspcompanionruntime/mobile_detach_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionruntime/runtime.h"

namespace cspcompanionruntime {
namespace {

bool liveContext(const base::Context& ctx) { return !ctx.Done(); }

}  // namespace

// ---- The control ------------------------------------------------------------------------

mobileCompanionDetachControl::mobileCompanionDetachControl(
    mobileCompanionDetachControlConfig config)
    : runtime_(std::move(config.runtime)),
      sessionID_(std::move(config.sessionID)),
      controlEpoch_(std::move(config.controlEpoch)),
      workerContext_(std::move(config.workerContext)),
      workerCancel_(std::move(config.workerCancel)),
      continuationTarget_(std::move(config.continuationTarget)),
      continuationPublication_(std::move(config.continuationPublication)),
      handoverMedia_(std::move(config.handoverMedia)),
      random_(config.random ? config.random : &base::SystemRandom()) {}

mobileCompanionDetachControl::~mobileCompanionDetachControl() { closeAndWait(); }

mobileDetachGateSnapshot mobileCompanionDetachControl::snapshot() const {
  mobileDetachGateSnapshot out;
  if (!runtime_ || !runtime_->supervisor()) return out;
  const auto gate = runtime_->supervisor()->MobileGateSnapshot();
  out.State = gate.State;
  out.Generation = gate.Generation;
  out.Committed = gate.State == attachsupervisor::MobileGateState::kCommittedCleanupPending ||
                  gate.State == attachsupervisor::MobileGateState::kDetached;
  return out;
}

void mobileCompanionDetachControl::closeAndWait() {
  workerCancel_();
  std::vector<std::thread> workers;
  {
    // A confirm that took mu before this point has raised the worker count;
    // every later one sees the ended worker context and starts nothing.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  (void)workerUses_.Wait(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

void mobileCompanionDetachControl::runDetach(attachsupervisor::LocalMobileDetachHandle handle) {
  const base::Error err =
      runtime_ ? runtime_->DetachMobile(workerContext_, handle) : ErrMobileDetachControlUnavailable;
  const mobileDetachGateSnapshot gate = snapshot();
  {
    std::lock_guard lock(mu_);
    detachPending_ = false;
    if (!err && gate.State == attachsupervisor::MobileGateState::kDetached)
      lastCode_.clear();
    else if (gate.Committed)
      lastCode_ = std::string(kMobileDetachCleanupPending);
    else if (gate.State == attachsupervisor::MobileGateState::kClosing)
      lastCode_ = std::string(kMobileDetachOutcomeUnknown);
    else if (workerContext_.Done())
      lastCode_ = std::string(kMobileDetachCancelled);
    else
      lastCode_ = std::string(kMobileDetachRejected);
  }
  (void)workerUses_.Done();
}

bool mobileCompanionDetachControl::invalidatePreparedDirectDetach(const base::Context& ctx) {
  if (!liveContext(ctx)) return false;
  for (;;) {
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      const mobileDetachGateSnapshot gate = snapshot();
      if (gate.Committed || gate.State == attachsupervisor::MobileGateState::kDetached)
        return false;
      if (gate.State == attachsupervisor::MobileGateState::kOpen && !detachPending_) {
        if (runtime_) runtime_->continuations().retirePending();
        confirmations_.clear();
        confirmationOrder_.clear();
        replays_.clear();
        replayOrder_.clear();
        return true;
      }
      pending = detachPending_;
    }
    if (!pending) return false;
    if (ctx.WaitFor(kMobileInvalidationPoll)) return false;
  }
}

std::shared_ptr<base::Signal> mobileCompanionDetachControl::beginMediaLocked(
    std::uint64_t sequence, const cspsessionhosts::maintenanceDigest& digest) {
  auto done = std::make_shared<base::Signal>();
  mediaPending_ = mediaPending{sequence, digest, done};
  highest_ = std::max(highest_, sequence);
  return done;
}

void mobileCompanionDetachControl::endMediaLocked() {
  if (!mediaPending_) return;
  auto done = std::move(mediaPending_->done);
  mediaPending_.reset();
  if (done) done->Notify();
}

void mobileCompanionDetachControl::storeReplayLocked(
    std::uint64_t sequence, const cspsessionhosts::maintenanceDigest& digest,
    const std::string& answer) {
  replays_[sequence] = replay{digest, answer};
  replayOrder_.push_back(sequence);
  while (replayOrder_.size() > kMobileControlReplays) forgetOldestReplayLocked();
}

void mobileCompanionDetachControl::forgetOldestReplayLocked() {
  replays_.erase(replayOrder_.front());
  replayOrder_.pop_front();
}

}  // namespace cspcompanionruntime
