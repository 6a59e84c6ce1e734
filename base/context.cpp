#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/timer.h"
#include "base/worker_pool.h"

namespace base {
namespace context_internal {

// A callback's life: armed until it starts or is detached, whichever wins.
enum : int { kArmed = 0, kStarted = 1, kDetached = 2 };

struct Callback {
  std::atomic<int> phase{kArmed};
  std::function<void()> fn;  // owned by whoever moves phase away from kArmed
  bool onWorkers = false;    // fixed before the callback is shared
};

// What a state's end sets off: ending another state (a child or a linked
// context), running a callback, or waking a waiter.
struct Registration {
  std::weak_ptr<State> target;
  std::shared_ptr<Callback> callback;
  std::shared_ptr<Waker> waker;
};

// A registration this state holds in another state (its parent's, or a linked
// context's); removed when this state ends or dies so that long-lived parents
// do not collect entries for children long gone.
struct Held {
  std::weak_ptr<State> where;
  std::uint64_t id = 0;
};

// The cancellation state of one cancellable context. Lock order: a state's
// lock is a leaf; no two are ever held together, and none is held while
// calling out.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;                               // written once, under mu, before done is set
  Error cause;                             // likewise
  std::optional<ContinuousTime> deadline;  // fixed before the state is shared
  std::map<std::uint64_t, Registration> regs;
  std::uint64_t nextId = 1;
  std::vector<Held> held;
  Timer deadlineTimer;

  ~State();
};

namespace {

// Adds a registration; 0 when the state has ended (nothing is added).
std::uint64_t Add(State& state, Registration reg) {
  std::lock_guard lock(state.mu);
  if (state.done.load(std::memory_order_relaxed)) return 0;
  std::uint64_t id = state.nextId++;
  state.regs.emplace(id, std::move(reg));
  return id;
}

// Removes a registration; true when it was still there. What it held is
// released after the lock.
bool Remove(const std::weak_ptr<State>& where, std::uint64_t id) {
  std::shared_ptr<State> state = where.lock();
  if (!state) return false;
  std::map<std::uint64_t, Registration>::node_type node;
  {
    std::lock_guard lock(state->mu);
    node = state->regs.extract(id);
  }
  return !node.empty();
}

// Hands a callback to the thread that runs it. It starts only there, so a
// detach before then still stops it.
void Dispatch(std::shared_ptr<Callback> callback) {
  const bool onWorkers = callback->onWorkers;
  auto run = [callback = std::move(callback)] {
    int expected = kArmed;
    if (!callback->phase.compare_exchange_strong(expected, kStarted)) return;
    std::function<void()> fn = std::move(callback->fn);
    fn();
  };
  if (onWorkers) {
    SharedWorkers().Post(std::move(run));
  } else {
    SharedTimers().Post(std::move(run));
  }
}

// Ends `first` and everything that depends on it. Iterative, so deep trees and
// link cycles neither recurse nor loop; no lock is held across another state's
// lock or a callback.
void End(std::shared_ptr<State> first, const Error& err, const Error& cause) {
  struct Work {
    std::shared_ptr<State> state;
    Error err;
    Error cause;
  };
  std::deque<Work> work;
  work.push_back({std::move(first), err, cause ? cause : err});
  std::vector<std::shared_ptr<Callback>> callbacks;
  std::vector<std::shared_ptr<Waker>> wakers;
  while (!work.empty()) {
    Work w = std::move(work.front());
    work.pop_front();
    std::map<std::uint64_t, Registration> regs;
    std::vector<Held> held;
    Timer timer;
    {
      std::lock_guard lock(w.state->mu);
      if (w.state->done.load(std::memory_order_relaxed)) continue;
      w.state->err = w.err;
      w.state->cause = w.cause;
      w.state->done.store(true, std::memory_order_release);
      regs.swap(w.state->regs);
      held.swap(w.state->held);
      timer = w.state->deadlineTimer;
    }
    w.state->cv.notify_all();
    timer.Stop();
    for (const Held& h : held) Remove(h.where, h.id);
    for (auto& [id, reg] : regs) {
      if (reg.callback)
        callbacks.push_back(std::move(reg.callback));
      else if (reg.waker)
        wakers.push_back(std::move(reg.waker));
      else if (std::shared_ptr<State> target = reg.target.lock())
        work.push_back({std::move(target), w.err, w.cause});
    }
  }
  for (auto& waker : wakers) waker->Wake();
  for (auto& callback : callbacks) Dispatch(std::move(callback));
}

// Makes `target` end when `source` ends. Returns the registration's id in
// source, or 0 when nothing was registered (source had ended, and target has
// been ended with its reason; or target had ended).
std::uint64_t Propagate(const std::shared_ptr<State>& source,
                        const std::shared_ptr<State>& target) {
  std::uint64_t id = Add(*source, Registration{target, nullptr, nullptr});
  if (id == 0) {
    // source is done: its err and cause are fixed.
    End(target, source->err, source->cause);
    return 0;
  }
  bool kept = false;
  {
    std::lock_guard lock(target->mu);
    kept = !target->done.load(std::memory_order_relaxed);
    if (kept) target->held.push_back({source, id});
  }
  if (!kept) Remove(source, id);
  return kept ? id : 0;
}

bool SameState(const std::weak_ptr<State>& a, const std::weak_ptr<State>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

State::~State() {
  for (const Held& h : held) Remove(h.where, h.id);
  deadlineTimer.Stop();
}

}  // namespace context_internal

using context_internal::State;

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<State> state;  // the nearest cancellable ancestor's (or own); null: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

State* Context::StatePtr() const { return node_ ? node_->state.get() : nullptr; }

bool Context::Done() const {
  State* s = StatePtr();
  return s && s->done.load(std::memory_order_acquire);
}

Error Context::Err() const { return Done() ? StatePtr()->err : Error(); }

Error Context::Cause() const { return Done() ? StatePtr()->cause : Error(); }

bool Context::CanEnd() const { return StatePtr() != nullptr; }

bool Context::SharesEndWith(const Context& other) const { return StatePtr() == other.StatePtr(); }

std::optional<ContinuousTime> Context::Deadline() const {
  State* s = StatePtr();
  return s ? s->deadline : std::nullopt;
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

bool Context::WaitFor(Duration timeout, ContinuousClock& clock) const {
  if (Done()) return true;
  CancelableContext bounded = WithTimeout(*this, timeout, clock);
  State* s = bounded.ctx.StatePtr();
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [s] { return s->done.load(std::memory_order_relaxed); });
  }
  bounded.cancel();
  return Done();
}

ContextCallback Context::OnEnd(std::function<void()> fn) const {
  return Register(std::move(fn), false);
}

ContextCallback Context::OnEndOnWorkers(std::function<void()> fn) const {
  return Register(std::move(fn), true);
}

ContextCallback Context::Register(std::function<void()> fn, bool onWorkers) const {
  ContextCallback handle;
  if (!node_ || !node_->state) return handle;
  auto callback = std::make_shared<context_internal::Callback>();
  callback->fn = std::move(fn);
  callback->onWorkers = onWorkers;
  std::uint64_t id = context_internal::Add(*node_->state, {{}, callback, nullptr});
  handle.callback_ = callback;
  handle.state_ = node_->state;
  handle.id_ = id;
  if (id == 0) context_internal::Dispatch(std::move(callback));
  return handle;
}

bool ContextCallback::Detach() {
  if (!callback_) return false;
  int expected = context_internal::kArmed;
  if (!callback_->phase.compare_exchange_strong(expected, context_internal::kDetached))
    return false;
  std::function<void()> fn = std::move(callback_->fn);
  if (id_) context_internal::Remove(state_, id_);
  return true;
}

void CancelFunc::operator()(Error cause) const {
  if (state_) context_internal::End(state_, ErrCanceled, cause);
}

ContextLink CancelFunc::Link(const Context& other) const {
  ContextLink link;
  if (!state_ || !other.node_ || !other.node_->state || other.node_->state == state_) return link;
  std::uint64_t id = context_internal::Propagate(other.node_->state, state_);
  if (id == 0) return link;
  link.source_ = other.node_->state;
  link.target_ = state_;
  link.id_ = id;
  return link;
}

bool ContextLink::Undo() {
  if (id_ == 0) return false;
  bool removed = context_internal::Remove(source_, id_);
  if (std::shared_ptr<State> target = target_.lock()) {
    std::lock_guard lock(target->mu);
    std::erase_if(target->held, [&](const context_internal::Held& h) {
      return h.id == id_ && context_internal::SameState(h.where, source_);
    });
  }
  id_ = 0;
  return removed;
}

CancelableContext WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  std::shared_ptr<State> parentState = parent.node_ ? parent.node_->state : nullptr;
  if (parentState) state->deadline = parentState->deadline;
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->state = state;
  if (parentState) context_internal::Propagate(parentState, state);
  CancelableContext out;
  out.ctx = Context(std::move(node));
  out.cancel.state_ = std::move(state);
  return out;
}

CancelableContext WithDeadline(const Context& parent, ContinuousTime deadline,
                               ContinuousClock& clock, Error cause) {
  auto state = std::make_shared<State>();
  std::shared_ptr<State> parentState = parent.node_ ? parent.node_->state : nullptr;
  state->deadline = deadline;
  if (parentState && parentState->deadline && *parentState->deadline < deadline)
    state->deadline = parentState->deadline;
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->state = state;
  if (parentState) context_internal::Propagate(parentState, state);

  Error why = cause ? cause : ErrDeadlineExceeded;
  if (clock.Now() >= deadline) {
    context_internal::End(state, ErrDeadlineExceeded, why);
  } else {
    std::weak_ptr<State> weak = state;
    Timer timer = clock.Timers().At(deadline, [weak, why] {
      if (std::shared_ptr<State> s = weak.lock())
        context_internal::End(s, ErrDeadlineExceeded, why);
    });
    {
      std::lock_guard lock(state->mu);
      if (!state->done.load(std::memory_order_relaxed)) {
        state->deadlineTimer = timer;
        timer = Timer();
      }
    }
    timer.Stop();  // ended meanwhile: the timer is not needed
  }
  CancelableContext out;
  out.ctx = Context(std::move(node));
  out.cancel.state_ = std::move(state);
  return out;
}

CancelableContext WithTimeout(const Context& parent, Duration timeout, ContinuousClock& clock,
                              Error cause) {
  return WithDeadline(parent, clock.Now() + timeout, clock, std::move(cause));
}

namespace context_internal {

std::uint64_t AddWaker(const Context& ctx, std::shared_ptr<Waker> waker) {
  if (!ctx.node_ || !ctx.node_->state) return 0;
  return Add(*ctx.node_->state, {{}, nullptr, std::move(waker)});
}

void RemoveWaker(const Context& ctx, std::uint64_t id) {
  if (id != 0 && ctx.node_ && ctx.node_->state) Remove(ctx.node_->state, id);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->state = parent.node_ ? parent.node_->state : nullptr;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace context_internal

}  // namespace base
