// The product window's run over the renderer's streams, its hooks and its end.
#include "companion/cmd/qs-companion/native_window.h"

#include <deque>
#include <thread>

#include "companion/cmd/qs-companion/companion_gui.h"
#include "companion/cmd/qs-companion/connection_lifecycle.h"
#include "companion/cmd/qs-companion/window_state_build.h"
#include "companion/companionwindow/frame_reader.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspcarrier/buffered_reader.h"

namespace qscompanion {
namespace {

constexpr std::size_t kQueueCapacity = 8;
constexpr auto kStateInterval = std::chrono::milliseconds(200);
constexpr auto kRendererEndWait = std::chrono::seconds(2);
constexpr std::size_t kReaderBuffer = 64 * 1024;

// A bounded queue whose waits end with a context.
template <typename T>
class boundedQueue {
 public:
  // Waits for room unless ctx ends first (false then).
  bool Put(T item, const base::Context& ctx) {
    std::unique_lock lock(w_->mu);
    if (base::sync_internal::WaitLocked(w_, lock, ctx, [&] { return items_.size() < kQueueCapacity; }))
      return false;
    items_.push_back(std::move(item));
    w_->cv.notify_all();
    return true;
  }
  bool TryPut(T item) {
    std::lock_guard lock(w_->mu);
    if (items_.size() >= kQueueCapacity) return false;
    items_.push_back(std::move(item));
    w_->cv.notify_all();
    return true;
  }
  // Waits for an item or a failure mark unless ctx ends first.
  std::optional<T> Take(const base::Context& ctx) {
    std::unique_lock lock(w_->mu);
    if (base::sync_internal::WaitLocked(w_, lock, ctx, [&] { return !items_.empty() || failed_; }))
      return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    w_->cv.notify_all();
    return item;
  }
  // Marks a stream failure for the waiting consumer.
  void Fail() {
    std::lock_guard lock(w_->mu);
    failed_ = true;
    w_->cv.notify_all();
  }
  bool Failed() const {
    std::lock_guard lock(w_->mu);
    return failed_ && items_.empty();
  }

 private:
  std::shared_ptr<base::sync_internal::Waitable> w_ = std::make_shared<base::sync_internal::Waitable>();
  std::deque<T> items_;
  bool failed_ = false;
};

// The writer's 200 ms ticks: the timer callback only sets the flag and wakes.
struct tick {
  std::shared_ptr<base::sync_internal::Waitable> w = std::make_shared<base::sync_internal::Waitable>();
  bool due = false;
  void Arm(base::TimerService& timers, std::shared_ptr<tick> self) {
    timer = timers.After(kStateInterval, [weak = std::weak_ptr<tick>(self)] {
      if (auto t = weak.lock()) {
        std::lock_guard lock(t->w->mu);
        t->due = true;
        t->w->cv.notify_all();
      }
    });
  }
  // Waits for the tick or the end of ctx; false once ctx ended.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(w->mu);
    if (base::sync_internal::WaitLocked(w, lock, ctx, [&] { return due; })) return false;
    due = false;
    return true;
  }
  base::Timer timer;
};

bool stopAction(const companionwindow::Action& a) {
  return a.Kind == "stop" || (a.Kind == "key" && (a.Key == "Q" || a.Key == "CTRL-C"));
}

}  // namespace

void companionGUI::stopWindow() {
  std::call_once(stopOnce_, [this] { stop_.Notify(); });
  std::optional<base::CancelFunc> wake;
  {
    std::lock_guard lock(mu_);
    wake = stopWake_;
  }
  if (wake) (*wake)();
}

void companionGUI::setNativeVersion(std::string version) {
  std::lock_guard lock(mu_);
  nativeVersion_ = std::move(version);
}

std::uint64_t companionGUI::nativeShowSequence() const {
  std::lock_guard lock(mu_);
  return nativeShowSequence_;
}

base::Error companionGUI::showNativeCustomer() {
  std::lock_guard lock(mu_);
  if (customerClosed_) return ErrNativeWindow;
  ++nativeShowSequence_;
  return {};
}

void companionGUI::productSessionEnded() {
  {
    std::lock_guard lock(mu_);
    product_.reset();
    productExitPending_ = true;
  }
  stopWindow();
}

ParkedYieldAnswer companionGUI::customerParkedYield() {
  std::lock_guard lock(mu_);
  if (!product_) return {};
  std::shared_ptr<connectionLifecycle> lifecycle = product_->lifecycle();
  if (!lifecycle || !lifecycle->yieldIfParked()) return {};
  return ParkedYieldAnswer{[this] { stopWindow(); }, true};
}

base::Error companionGUI::runNativeCustomerPipes(const base::Context& ctx, nativeRendererStreams streams,
                                                 std::function<base::Error(const base::Context&)> startup) {
  base::CancelableContext window = base::WithCancel(ctx);
  beginCustomerWork(window.ctx);
  std::optional<base::Context> customerCtx;
  std::shared_ptr<base::Signal> startupDone = std::make_shared<base::Signal>();
  base::CancelableContext loop = base::WithCancel(window.ctx);
  {
    std::lock_guard lock(mu_);
    nativeStarted_ = windowClock().Now();
    customerCtx = customerContext_;
    opening_ = true;
    startupDone_ = startupDone;
    if (nativeShowSequence_ == 0) nativeShowSequence_ = 1;
    stopWake_ = loop.cancel;
  }
  if (stop_.Notified()) loop.cancel();

  std::jthread startupTask([this, startup, startupDone, c = customerCtx.value_or(window.ctx)] {
    if (startup) (void)startup(c);
    {
      std::lock_guard lock(mu_);
      opening_ = false;
    }
    startupDone->Notify();
  });

  base::CancelableContext io = base::WithCancel(base::Context::Background());
  auto actions = std::make_shared<boundedQueue<companionwindow::Action>>();
  auto work = std::make_shared<boundedQueue<companionwindow::Action>>();
  std::atomic<bool> readFailed = false;
  std::atomic<bool> writeFailed = false;
  base::Signal workerDone;

  // Media refresh: this product keeps no media permission record.
  std::jthread refresh([] {});
  std::jthread worker([&] {
    while (auto action = work->Take(window.ctx)) {
      if (nativeCustomerAction(*action)) {
        std::lock_guard lock(mu_);
        startupError_ = kNativeActionFailed;
      }
    }
    workerDone.Notify();
  });
  std::jthread reader([&] {
    cspcarrier::BufferedReader in(*streams.output, kReaderBuffer);
    for (;;) {
      base::Result<companionwindow::Action> action = companionwindow::ReadAction(&in);
      if (!action) {
        readFailed = true;
        actions->Fail();
        return;
      }
      if (!actions->Put(std::move(*action), io.ctx)) return;
    }
  });
  auto ticks = std::make_shared<tick>();
  std::jthread writer([&] {
    for (;;) {
      ticks->Arm(windowClock().Timers(), ticks);
      if (companionwindow::WriteState(*streams.input, nativeCustomerState())) {
        writeFailed = true;
        actions->Fail();
        return;
      }
      if (!ticks->Wait(io.ctx)) return;
    }
  });
  // A write failure wakes the loop through the action queue's failure mark.

  base::Error result;
  for (;;) {
    std::optional<companionwindow::Action> action = actions->Take(loop.ctx);
    if (!action) {
      if (readFailed || writeFailed) result = ErrNativeWindow;
      break;
    }
    if (stopAction(*action)) {
      stopWindow();
      continue;
    }
    if (!work->TryPut(std::move(*action))) {
      std::lock_guard lock(mu_);
      startupError_ = kNativeBusyQueue;
    }
  }

  window.cancel();
  (void)startupDone->Wait(base::Context::Background());
  if (startupTask.joinable()) startupTask.join();
  (void)workerDone.Wait(base::Context::Background());
  if (base::Error err = close()) result = result ? base::Join({result, ErrNativeStore}) : ErrNativeStore;
  io.cancel();
  ticks->timer.Stop();
  // Closing the input also wakes a write the renderer does not take.
  if (streams.closeInput) streams.closeInput();
  if (writer.joinable()) writer.join();

  base::OneSlot<base::Error> exited;
  std::jthread waiter([&exited, wait = streams.wait] { (void)exited.Offer(wait ? wait() : base::Error()); });
  base::CancelableContext bound =
      base::WithDeadline(base::Context::Background(), windowClock().Now() + kRendererEndWait, windowClock());
  base::Result<base::Error> ended = exited.Take(bound.ctx);
  bound.cancel();
  if (!ended) {
    if (streams.kill) streams.kill();
    if (waiter.joinable()) waiter.join();
    result = ErrNativeWindow;
  } else if (*ended) {
    result = ErrNativeWindow;
  }
  if (waiter.joinable()) waiter.join();
  if (streams.closeOutput) streams.closeOutput();
  if (reader.joinable()) reader.join();
  if (worker.joinable()) worker.join();
  if (refresh.joinable()) refresh.join();
  {
    std::lock_guard lock(mu_);
    stopWake_.reset();
  }
  loop.cancel();
  return result;
}

}  // namespace qscompanion
