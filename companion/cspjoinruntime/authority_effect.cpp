#include <condition_variable>
#include <memory>
#include <mutex>

#include "companion/cspjoinruntime/join_internal.h"

namespace cspjoinruntime {

namespace {

// Shared with the wrapper, which the effect may keep and call after the run
// has returned: it must then find the gate closed, never freed state.
struct Gate {
  std::mutex mu;
  std::condition_variable doneChanged;
  bool open = true;
  int calls = 0;
  bool started = false;
  bool done = false;
  base::Error stepError;
  CommitStep step;
};

}  // namespace

base::Error runAuthorityEffect(const AuthorityEffect& effect, const CommitStep& step,
                               bool* committed) {
  if (committed) *committed = false;
  if (!effect || !step) return ErrAuthorityEffectUnavailable;
  auto gate = std::make_shared<Gate>();
  gate->step = step;
  const CommitStep wrapper = [gate](cspjoinflow::Time t) -> base::Error {
    {
      std::lock_guard lock(gate->mu);
      ++gate->calls;
      if (!gate->open || gate->started) return ErrAuthorityEffectRepeated;
      gate->started = true;
    }
    base::Error err = gate->step(t);
    {
      std::lock_guard lock(gate->mu);
      gate->stepError = err;
      gate->done = true;
    }
    gate->doneChanged.notify_all();
    return err;
  };

  const base::Error effectError = effect(wrapper);

  std::unique_lock lock(gate->mu);
  gate->open = false;
  // A step started on another task finishes before the outcome is decided.
  if (gate->started) gate->doneChanged.wait(lock, [&] { return gate->done; });
  const bool once = gate->calls == 1 && gate->started;
  if (committed) *committed = gate->started && gate->stepError.ok();
  gate->step = nullptr;  // it refers to the caller's frame; no later call may reach it
  if (effectError) return effectError;
  if (once) return gate->stepError;
  return ErrAuthorityEffectNotOnce;
}

}  // namespace cspjoinruntime
