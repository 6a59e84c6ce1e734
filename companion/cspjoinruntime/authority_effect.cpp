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
    // An effect may lend this wrapper to another task by reference: once done
    // is raised the run may return and destroy the wrapper, so the rest of
    // this call uses only its own reference to the gate.
    const std::shared_ptr<Gate> g = gate;
    {
      std::lock_guard lock(g->mu);
      ++g->calls;
      if (!g->open || g->started) return ErrAuthorityEffectRepeated;
      g->started = true;
    }
    base::Error err = g->step(t);
    {
      std::lock_guard lock(g->mu);
      g->stepError = err;
      g->done = true;
    }
    g->doneChanged.notify_all();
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
