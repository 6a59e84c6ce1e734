// The product window's run over the renderer's streams, its hooks and its end.
#include "companion/cmd/qs-companion/companiongui/native_window.h"

#include <deque>
#include <thread>

#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_window_tasks.h"
#include "companion/cmd/qs-companion/companiongui/window_state_build.h"

namespace companiongui {
namespace {

constexpr auto kRendererEndWait = std::chrono::seconds(2);

bool stopAction(const companionwindow::Action& a) {
  return a.Kind == "stop" || (a.Kind == "key" && (a.Key == "Q" || a.Key == "CTRL-C"));
}

}  // namespace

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

base::Error companionGUI::runNativeCustomerPipes(
    const base::Context& ctx, nativeRendererStreams streams,
    std::function<base::Error(const base::Context&)> startup) {
  base::CancelableContext window = base::WithCancel(ctx);
  beginCustomerWork(window.ctx);
  std::optional<base::Context> customerCtx;
  std::shared_ptr<base::Signal> startupDone = std::make_shared<base::Signal>();
  base::CancelableContext loop = base::WithCancel(window.ctx);
  {
    std::lock_guard lock(mu_);
    nativeStarted_ = clock().Now();
    customerCtx = customerContext_;
    opening_ = true;
    startupDone_ = startupDone;
    if (nativeShowSequence_ == 0) nativeShowSequence_ = 1;
    stopWake_ = loop.cancel;
  }
  if (stop_.ctx.Done()) loop.cancel();

  std::jthread startupTask([this, startup, startupDone, c = customerCtx.value_or(window.ctx)] {
    runOpeningTask(startup, c, startupDone);
  });

  base::CancelableContext pipes = base::WithCancel(base::Context::Background());
  auto actions = std::make_shared<nativeActionQueue>();
  auto work = std::make_shared<nativeActionQueue>();
  base::Signal workerDone;

  std::jthread refresh([&] { refreshNativeMediaPermissions(loop.ctx); });
  std::jthread worker([&] { runActionWorker(*work, loop.ctx, workerDone); });
  // The reader's and the writer's failures are marked on the action queue,
  // which wakes the loop.
  std::jthread reader(
      [&] { runNativeFrameReader(*streams.output, *actions, *actions, pipes.ctx); });
  std::jthread writer([&] {
    runNativeStateWriter(
        *streams.input, [this] { return nativeCustomerState(); }, clock().Timers(), *actions,
        pipes.ctx);
  });

  base::Error result;
  for (;;) {
    std::optional<companionwindow::Action> action = actions->Take(loop.ctx);
    if (!action) {
      if (actions->Failure()) result = ErrNativeWindow;
      break;
    }
    if (stopAction(*action)) {
      closeStop();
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
  if (base::Error err = close())
    result = result ? base::Join({result, ErrNativeStore}) : ErrNativeStore;
  pipes.cancel();
  // Closing the input also wakes a write the renderer does not take.
  if (streams.closeInput) streams.closeInput();
  if (writer.joinable()) writer.join();

  base::OneSlot<base::Error> exited;
  std::jthread waiter([&exited, wait = streams.wait] { runNativeProcessWaiter(wait, exited); });
  base::CancelableContext bound =
      base::WithDeadline(base::Context::Background(), clock().Now() + kRendererEndWait, clock());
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

}  // namespace companiongui
