// Local call preparation: the one step both call fronts (the application
// server and the pinned-curl front) run before a call executes, so that the
// dispatcher may ask the local person first.
//
// A dispatcher may also be a CallPreparer (found by dynamic_cast). Without
// that role nothing is prepared: the caller's own context comes back with a
// release that does nothing. With it, PrepareLocalCall turns every doubtful
// outcome (a refusal, an incomplete answer, a context that ended meanwhile)
// into ErrLocalPreparationRejected, after running whatever release the
// preparer handed back.
//
// The prepared context is a child of the preparer's context that also ends
// with the caller's context and when the release runs. The release does its
// work once, however often and from however many tasks it is called: it
// stops watching the caller's context, ends the prepared context, then runs
// the preparer's own release, in that order.
//
//   auto prepared = cspapplication::PrepareLocalCall(ctx, dispatcher, call);
//   if (!prepared) return deny();              // "ACTION_DENIED"
//   run(prepared->Context);
//   prepared->Release();
//
// PrepareLocalCall runs on the caller's task and waits as long as the
// preparer does; the release may be called from any task.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspapplication/call.h"

namespace cspapplication {

inline const base::FixedError ErrLocalPreparationUnavailable{
    "local action preparation unavailable"};
inline const base::FixedError ErrLocalPreparationRejected{"local action preparation rejected"};

using ReleaseFunc = std::function<void()>;

struct PreparedCall {
  base::Context Context;
  ReleaseFunc Release;
};

// An optional role of a Dispatcher.
class CallPreparer {
 public:
  virtual ~CallPreparer() = default;
  // On success a context that has not ended and a release function. On
  // failure it may still set *releaseOnFailure, which is then run.
  virtual base::Result<PreparedCall> PrepareCall(const base::Context& ctx, const InternalCall& call,
                                                 ReleaseFunc* releaseOnFailure) = 0;
};

// The context a call runs under and the release function to run once when it
// is over. Errors: ErrLocalPreparationUnavailable (ended context, no
// dispatcher; the preparer is not asked), ErrLocalPreparationRejected (the
// preparer refused, returned no release or an ended context, or the caller's
// context ended meanwhile; whatever it returned for release has run). On
// failure nothing is returned to release.
base::Result<PreparedCall> PrepareLocalCall(const base::Context& ctx, Dispatcher* dispatcher,
                                            InternalCall call);

}  // namespace cspapplication
