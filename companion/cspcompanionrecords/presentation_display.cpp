#include "companion/cspcompanionrecords/presentation_display.h"

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <utility>

#include "base/timer.h"

namespace cspcompanionrecords {

// A watcher's wake-ups: ticks from its ticker and the end of its context.
// The ticker re-arms itself on the timer thread; the callbacks only count and
// notify under this small lock, which nothing holds across I/O or emit.
struct presentationDisplayScope::watch {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t ticks = 0;
  bool ended = false;
  bool stopped = false;
  base::ContinuousTime next;
  base::Timer timer;
  base::ContextCallback onEnd;
};

// Under w->mu.
void presentationDisplayScope::armTick(const std::shared_ptr<watch>& w,
                                       base::TimerService& timers) {
  std::weak_ptr<watch> weak = w;
  w->timer = timers.At(w->next, [weak, &timers] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    if (self->stopped) return;
    ++self->ticks;
    self->next = self->next + kPresentationWatchPeriod;
    armTick(self, timers);
    self->cv.notify_all();
  });
}

presentationDisplayScope::presentationDisplayScope(std::shared_ptr<presentationDisplayHub> hub,
                                                   const base::Context& runCtx,
                                                   presentationBoundsFunc bounds,
                                                   presentationEmit emit,
                                                   base::ContinuousClock& clock)
    : hub_(std::move(hub)), bounds_(std::move(bounds)), emit_(std::move(emit)), clock_(clock) {
  auto [ctx, cancel] = base::WithCancel(runCtx);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

presentationDisplayScope::~presentationDisplayScope() { close(); }

std::optional<csplocalaccess::PresentationCard> presentationDisplayScope::current(
    const std::optional<csplocalaccess::PresentationCard>& card) const {
  if (!card || !bounds_ || card->Validate()) return std::nullopt;
  auto b = bounds_();
  if (!b || b->lower.IsZero() || b->upper.IsZero() || b->upper < b->lower ||
      b->lower < card->IssuedAt)
    return std::nullopt;
  if (!(b->upper < card->ValidUntil)) return std::nullopt;
  return card->Clone();
}

void presentationDisplayScope::observe(const csplocalaccess::PresentationNotice& notice) {
  if (!hub_ || !emit_ || notice.Validate()) return;
  std::lock_guard lock(hub_->mu_);
  if (closed_ || ctx_.Done()) return;
  std::optional<csplocalaccess::PresentationCard> card = current(notice.Card);
  if (!hub_->owners_) hub_->owners_.emplace();
  auto& owners = *hub_->owners_;
  if (auto it = owners.find(notice.ConnectionLabel); it != owners.end()) {
    it->second->cancel();
    owners.erase(it);
  }
  emit_(csplocalaccess::PresentationNotice{1, notice.ConnectionLabel, csplocalaccess::Clone(card)});
  if (!card) return;
  auto [ownerCtx, ownerCancel] = base::WithCancel(ctx_);
  auto owner = std::make_shared<presentationDisplayOwner>(
      presentationDisplayOwner{notice.ConnectionLabel, *std::move(card), ownerCancel});
  owners[owner->label] = owner;
  startWatcherLocked(owner, ownerCtx);
}

void presentationDisplayScope::startWatcherLocked(
    const std::shared_ptr<presentationDisplayOwner>& owner, const base::Context& ownerCtx) {
  auto w = std::make_shared<watch>();
  {
    std::lock_guard lock(w->mu);
    // Armed before the task starts, so no tick is missed while it starts.
    w->next = clock_.Now() + kPresentationWatchPeriod;
    armTick(w, clock_.Timers());
  }
  std::weak_ptr<watch> weak = w;
  w->onEnd = ownerCtx.OnEnd([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu);
      self->ended = true;
      self->cv.notify_all();
    }
  });
  (void)workers_->Add(1);
  std::thread([this, owner, w] { runWatcher(owner, w); }).detach();
}

void presentationDisplayScope::runWatcher(std::shared_ptr<presentationDisplayOwner> owner,
                                          std::shared_ptr<watch> w) {
  {
    std::unique_lock lock(w->mu);
    std::uint64_t seen = 0;
    for (;;) {
      w->cv.wait(lock, [&] { return w->ended || w->ticks != seen; });
      if (w->ended) break;
      seen = w->ticks;
      lock.unlock();
      const bool stillCurrent = current(owner->card).has_value();
      lock.lock();
      if (!stillCurrent) break;
    }
    w->stopped = true;
    w->timer.Stop();
  }
  {
    std::lock_guard lock(hub_->mu_);
    if (hub_->owners_) {
      auto it = hub_->owners_->find(owner->label);
      // A replaced watcher's label belongs to another owner now: no notice.
      if (it != hub_->owners_->end() && it->second == owner) {
        hub_->owners_->erase(it);
        emit_(csplocalaccess::PresentationNotice{1, owner->label, std::nullopt});
      }
    }
  }
  w->onEnd.Detach();
  owner->cancel();
  // Last, through its own handle: once the count drops, close may return and
  // the scope go.
  std::shared_ptr<base::WaitGroup> workers = workers_;
  (void)workers->Done();
}

void presentationDisplayScope::close() {
  if (!hub_) return;
  {
    std::lock_guard lock(hub_->mu_);
    closed_ = true;
    cancel_();
  }
  (void)workers_->Wait(base::Context::Background());
}

}  // namespace cspcompanionrecords
