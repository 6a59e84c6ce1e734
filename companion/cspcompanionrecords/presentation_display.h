// Which controller card is shown for which connection, and for how long.
//
// The package has one presentationDisplayHub (LocalPackage's
// presentationDisplays()), shared by every product run's
// presentationDisplayScope: at most one card is displayed per connection
// label across all runs of the package. A label is in one of two states: no
// card, or one owner whose watcher keeps it displayed.
//
// observe (the Join host's observePresentation) takes a notice of version 1
// and a valid label; it withdraws any owner of that label (its watcher ends
// without emitting), emits the notice with the card when the card is current
// (else without one) and, for a current card, starts that card's watcher. A
// watcher is woken every 250 ms by a ticker on the scope's continuous clock
// (the tick only wakes it; the check runs on the watcher's own task) and,
// once the card is no longer current or the scope ends, withdraws it with a
// card-less notice, provided it still owns the label.
//
// A card is current when the whole Registry time window lies inside its
// validity: IssuedAt <= lower and upper < ValidUntil.
//
// Concurrency: the hub's mutex guards the owner map and is held across every
// emit (observe's and a watcher's withdrawal), so a package's notices are
// delivered one at a time. emit must return promptly and must not call back
// into the scope. close sets closed and ends the scope's context under the
// lock, then waits for the scope's watchers with no lock held (they need the
// lock to finish). Invalid notices, notices after close and every failure to
// read Registry time are dropped silently.
//
//   presentationDisplayScope scope(pkg->presentationDisplays(), runCtx,
//       [t = pkg->registryTime()] { return t->presentationBounds(); }, onNotice);
//   joinEnrollment.observePresentation = [&](const auto& n) { scope.observe(n); };
//   ... run ...
//   scope.close();  // no card of this run remains displayed
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspregistryv2/authenticated_time.h"

namespace cspcompanionrecords {

inline constexpr std::chrono::milliseconds kPresentationWatchPeriod{250};

struct presentationDisplayOwner {
  std::string label;
  csplocalaccess::PresentationCard card;  // as admitted
  base::CancelFunc cancel;                // ends the owner's watcher
};

// One per package; scopes share it.
class presentationDisplayHub {
 public:
  presentationDisplayHub() = default;
  presentationDisplayHub(const presentationDisplayHub&) = delete;
  presentationDisplayHub& operator=(const presentationDisplayHub&) = delete;

 private:
  friend class presentationDisplayScope;
  std::mutex mu_;
  std::optional<std::map<std::string, std::shared_ptr<presentationDisplayOwner>>> owners_;
};

using presentationBoundsFunc = std::function<base::Result<cspregistryv2::registryTimeBounds>()>;
using presentationEmit = std::function<void(const csplocalaccess::PresentationNotice&)>;

class presentationDisplayScope {
 public:
  // A scope of `hub` for one run whose context is `runCtx`. `bounds` gives
  // the Registry time window (presentationBounds of the package's Registry
  // time); `emit` may be empty (then nothing is observed). The watchers'
  // tickers run on `clock`'s timer service; `clock` outlives the scope.
  presentationDisplayScope(std::shared_ptr<presentationDisplayHub> hub, const base::Context& runCtx,
                           presentationBoundsFunc bounds, presentationEmit emit,
                           base::ContinuousClock& clock = base::SystemContinuousClock());
  // close().
  ~presentationDisplayScope();
  presentationDisplayScope(const presentationDisplayScope&) = delete;
  presentationDisplayScope& operator=(const presentationDisplayScope&) = delete;

  // A deep copy of `card` when it is present, valid and current in the
  // Registry time window; none otherwise (also without bounds or when they
  // fail, are zero or upper lies before lower).
  std::optional<csplocalaccess::PresentationCard> current(
      const std::optional<csplocalaccess::PresentationCard>& card) const;

  // See the header note. Never blocks beyond the hub's lock and emit.
  void observe(const csplocalaccess::PresentationNotice& notice);

  // Ends the scope; returns once each of its watchers has withdrawn its card
  // and finished. Idempotent. Must not be called from emit.
  void close();

 private:
  struct watch;
  static void armTick(const std::shared_ptr<watch>& w, base::TimerService& timers);
  void startWatcherLocked(const std::shared_ptr<presentationDisplayOwner>& owner,
                          const base::Context& ownerCtx);
  void runWatcher(std::shared_ptr<presentationDisplayOwner> owner, std::shared_ptr<watch> w);

  std::shared_ptr<presentationDisplayHub> hub_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  presentationBoundsFunc bounds_;
  presentationEmit emit_;
  base::ContinuousClock& clock_;
  bool closed_ = false;  // under hub_->mu_
  std::shared_ptr<base::WaitGroup> workers_ = std::make_shared<base::WaitGroup>();
};

}  // namespace cspcompanionrecords
