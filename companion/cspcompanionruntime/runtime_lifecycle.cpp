// The runtime's lifecycle task and its close.
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/runtime_continuations.h"

namespace cspcompanionruntime {

void Runtime::startLifecycle(std::unique_ptr<LifecycleTicker> ticker) {
  lifecycle_ = std::thread([this, t = std::move(ticker)] {
    lifecycleID_.store(std::this_thread::get_id());
    runLifecycle(*t);
    lifecycleDone_->Notify();
  });
}

void Runtime::runLifecycle(LifecycleTicker& ticker) {
  while (ticker.WaitTick(lifecycleStop_)) {
    // No explicit time: each attachment's maintenance clock and the
    // resource coordinator's own clock judge it.
    supervisor_->TickMaintenance();
    drainClosedExternalAttachments();
    const auto state = supervisor_->State();
    if (state != attachsupervisor::SupervisorState::kStopped &&
        state != attachsupervisor::SupervisorState::kFaulted)
      continue;
    // Close waits for this task, so it runs on a task of its own. A runtime
    // already being destroyed is closing anyway. The closer lets go of the
    // runtime before it tells of the end: an owner that waits for the end and
    // then lets go of its own hold leaves the runtime's destruction to
    // itself, not to this thread.
    std::weak_ptr<Runtime> self = weak_from_this();
    closer_ = std::thread([self] {
      std::shared_ptr<base::Signal> done;
      if (auto r = self.lock()) {
        (void)r->closeSteps(kReasonLifecycleComplete);
        done = r->processDone_;
      }
      if (done) done->Notify();
    });
    return;
  }
}

base::Error Runtime::Close(std::string_view reason) {
  if (!supervisor_) return base::Error();
  base::Error err = closeSteps(reason);
  // 9. Tell of the process's end.
  processDone_->Notify();
  return err;
}

base::Error Runtime::closeSteps(std::string_view reason) {
  std::call_once(closeOnce_, [&] { closeErr_ = closeOnce(reason); });
  return closeErr_;
}

base::Error Runtime::closeOnce(std::string_view reason) {
  // 1. Stop the lifecycle task and wait for it, unless this is that task.
  lifecycleStop_.Notify();
  if (lifecycle_.joinable() && std::this_thread::get_id() != lifecycleID_.load()) {
    (void)lifecycleDone_->Wait(base::Context::Background());
    lifecycle_.join();
  }
  // 2. Mark the runtime closed and take its owned parts.
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned;
  {
    std::lock_guard lock(ownedMu_);
    closed_ = true;
    owned.swap(owned_);
  }
  // 3. Close the join approval table.
  if (joinApprovals_) joinApprovals_->close();
  // 4. Close the continuations.
  continuations_->close();
  // 5. Close the local access table.
  if (localAccess_) localAccess_->close();
  // 6. Emergency-stop the supervisor unless it has stopped.
  base::Error err;
  if (supervisor_->State() != attachsupervisor::SupervisorState::kStopped)
    err = supervisor_->EmergencyStop(reason.empty() ? kReasonLocalRuntimeStop : reason);
  // 7. Close the owned parts, the last one first.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) (*it)->closeRuntime();
  // 8. Close the start endpoint, the start authorizer and the admission authority.
  closeStartServices();
  return err;
}

std::string Runtime::State() const {
  if (!supervisor_) return "STOPPED";
  return std::string(attachsupervisor::String(supervisor_->State()));
}

std::shared_ptr<const base::Signal> RuntimeDone(const Runtime* runtime) {
  if (runtime) return runtime->Done();
  auto done = std::make_shared<base::Signal>();
  done->Notify();
  return done;
}

std::string RuntimeState(const Runtime* runtime) { return runtime ? runtime->State() : "STOPPED"; }

}  // namespace cspcompanionruntime
