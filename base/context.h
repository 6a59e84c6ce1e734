// Contexts: cancellation, deadlines and request-scoped values.
//
// A Context is a cheap-to-copy handle (one shared pointer) to a node of a tree.
// A context ends once, for good, with a reason:
//   ErrCanceled          its cancel function was called, or
//   ErrDeadlineExceeded  its deadline on the continuous clock passed,
// and a cause: the error given to the cancel function (the reason itself when
// none was given). A child ends when its parent ends, with the parent's reason
// and cause; ending a child never touches its parent.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 5s, base::SystemContinuousClock());
//   ...
//   cancel();                       // always release what the context holds
//
// Background() never ends (CanEnd() is false). Every blocking operation takes a
// Context and gives up with ctx.Err() once it ends.
//
// Ending is synchronous for the tree: when a cancel function returns, the
// context and all its descendants (and contexts linked to them) report Done().
// Callbacks registered with OnEnd are posted to the shared timer thread and run
// there afterwards, never inside the cancel call, so never under the
// canceller's locks; those registered with OnEndOnWorkers run on the shared
// workers instead (worker_pool.h), for work that may block. Deadline() reports
// the tree's deadlines only, not those of linked contexts.
//
// Thread-safe: any handle may be used and any cancel function called from any
// thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

inline const FixedError ErrCanceled{"context canceled"};
inline const FixedError ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
class CancelFunc;
struct CancelableContext;

namespace context_internal {
struct State;
struct Callback;
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

// For base's own blocking primitives (sync.h): woken on the thread that ends
// the context, right after the end, with no context lock held. Wake() may take
// only a leaf lock of its own and notify; it never calls out.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};
// Registers a waker; 0 when the context has ended or cannot end (nothing is
// registered). RemoveWaker undoes a registration.
std::uint64_t AddWaker(const Context& ctx, std::shared_ptr<Waker> waker);
void RemoveWaker(const Context& ctx, std::uint64_t id);
}  // namespace context_internal

// A key for values carried by contexts. Keys are compared by address: keep each
// one as a global (`inline const base::ContextKey<RequestId> kRequestId{"request id"};`).
template <typename T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// A callback registered with Context::OnEnd.
class ContextCallback {
 public:
  ContextCallback() = default;
  // Stops the callback from running. True when it had not started and now
  // never will; false when it has started or finished (also when called from
  // inside the callback itself) or was detached already. Never blocks.
  bool Detach();

 private:
  friend class Context;
  std::shared_ptr<context_internal::Callback> callback_;
  std::weak_ptr<context_internal::State> state_;
  std::uint64_t id_ = 0;
};

// A link made by CancelFunc::Link.
class ContextLink {
 public:
  ContextLink() = default;
  // Undoes the link: the other context's end no longer ends this one. True when
  // the link was still in place; false when it had fired (or either context had
  // ended) or was undone already.
  bool Undo();

 private:
  friend class CancelFunc;
  std::weak_ptr<context_internal::State> source_;  // the context whose end fires the link
  std::weak_ptr<context_internal::State> target_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends, has no deadline and no values.
  static Context Background() { return Context(); }
  Context() = default;

  // True once the context has ended. Never goes back.
  bool Done() const;

  // No error while live; after the end ErrCanceled or ErrDeadlineExceeded (the
  // fixed values themselves).
  Error Err() const;

  // No error while live; after the end the cause given to the cancel function,
  // or Err() when none was given.
  Error Cause() const;

  // False only for contexts that can never end (Background and value contexts
  // under it).
  bool CanEnd() const;

  // True when both end by one and the same cancellation: one is the other or
  // was derived from it by attaching values only.
  bool SharesEndWith(const Context& other) const;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<ContinuousTime> Deadline() const;

  // Waits until the context ends or `timeout` passes on `clock` (whose timer
  // service measures it). True when the context has ended.
  bool WaitFor(Duration timeout, ContinuousClock& clock = SystemContinuousClock()) const;

  // Arranges for fn to run once, on the shared timer thread, after the context
  // ends; right away (on that thread) when it has ended already; never for a
  // context that cannot end. fn must not block (OnEndOnWorkers is for work
  // that may). Detach the callback, or let it run, to release what it captures.
  ContextCallback OnEnd(std::function<void()> fn) const;

  // OnEnd for work that may block, such as closing a connection (a TLS close
  // may wait for its closing alert) or taking a lock held across I/O: fn runs
  // on one of the shared workers (SharedWorkers()), never on the timer thread,
  // so it holds back no deadline. A detach that comes before a worker starts
  // fn still stops it. Otherwise as OnEnd.
  ContextCallback OnEndOnWorkers(std::function<void()> fn) const;

  // The value stored under `key` by the nearest WithValue ancestor (or this
  // context), or nullptr. The pointer stays valid while any handle to this
  // context exists.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  ContextCallback Register(std::function<void()> fn, bool onWorkers) const;
  context_internal::State* StatePtr() const;

  friend Context context_internal::WithValueErased(const Context& parent, const void* key,
                                                   std::shared_ptr<const void> value);
  friend std::uint64_t context_internal::AddWaker(const Context& ctx,
                                                  std::shared_ptr<context_internal::Waker> waker);
  friend void context_internal::RemoveWaker(const Context& ctx, std::uint64_t id);
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, ContinuousTime deadline,
                                        ContinuousClock& clock, Error cause);
  friend class CancelFunc;

  std::shared_ptr<const Node> node_;
};

// Ends the context it came from. Copyable; calling it again, or after the
// context ended otherwise, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;

  // Ends the context with ErrCanceled and `cause` (ErrCanceled when none). The
  // context and its descendants are Done() when this returns.
  void operator()(Error cause = Error()) const;

  // Makes the context also end when `other` ends, with other's reason and
  // cause. `other` ending after the link is undone, or this context ending
  // first, fires nothing. When `other` has ended already this context ends at
  // once; when `other` cannot end the link is a no-op.
  ContextLink Link(const Context& other) const;

 private:
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, ContinuousTime deadline,
                                        ContinuousClock& clock, Error cause);
  std::shared_ptr<context_internal::State> state_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child of `parent` that also ends when its cancel function is called.
CancelableContext WithCancel(const Context& parent);

// A child that ends with ErrDeadlineExceeded (and `cause`, ErrDeadlineExceeded
// when none) once `clock` reads `deadline`, served by clock.Timers(). A deadline
// already reached ends the child at once. Call the cancel function when done:
// it stops the timer.
CancelableContext WithDeadline(const Context& parent, ContinuousTime deadline,
                               ContinuousClock& clock, Error cause = Error());

// WithDeadline at clock.Now() + timeout.
CancelableContext WithTimeout(const Context& parent, Duration timeout, ContinuousClock& clock,
                              Error cause = Error());

// A child carrying `value` under `key`; it ends exactly when its parent does.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return context_internal::WithValueErased(parent, &key,
                                           std::make_shared<const T>(std::move(value)));
}

}  // namespace base
