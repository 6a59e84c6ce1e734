// The product window's tasks around its renderer and its account panel: the
// renderer pipes' workers (media permissions, frame reader, state writer,
// process waiter; the action worker and the opening task are members of the
// record, companion_gui.h, since they write its status text), and the
// bounded queues they share with the window loop.
//
// Contexts of one renderer run (runNativeCustomerPipes, native_window.cpp):
//   loop     the window loop's; ends first at the window's end. The media
//            permission task and the action worker run under it.
//   window   the record's customer context, derived from the loop's; the
//            opening task and the account commands run under it.
//   pipes    derived from neither and ended only after the record has been
//            closed, so the renderer keeps receiving states while the window
//            shuts down. The frame reader and the state writer run under it.
//
// Every task here reports its end by returning; the caller joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/companionwindow/frames.h"

namespace companiongui {

inline constexpr std::size_t kNativeQueueCapacity = 8;
inline constexpr auto kNativeStateInterval = std::chrono::milliseconds(200);
inline constexpr std::size_t kNativeReaderBuffer = 64 * 1024;

// A queue of at most kNativeQueueCapacity actions whose waits end with a
// context, with a one-place failure mark beside it: a stream task that
// failed leaves its error there, which also wakes the waiting consumer.
class nativeActionQueue {
 public:
  // Waits for room unless ctx ends first (false then).
  bool Put(companionwindow::Action action, const base::Context& ctx);
  // Without waiting; false when the queue is full.
  bool TryPut(companionwindow::Action action);
  // The next action; none once ctx ended or a failure was marked and no
  // action is left before it.
  std::optional<companionwindow::Action> Take(const base::Context& ctx);
  // Keeps the first failure only.
  void Fail(base::Error err);
  // The marked failure, or none.
  base::Error Failure() const;

 private:
  std::shared_ptr<base::sync_internal::Waitable> w_ =
      std::make_shared<base::sync_internal::Waitable>();
  std::deque<companionwindow::Action> items_;
  base::Error failure_;
};

// Media permissions: this product keeps no media permission record, so the
// refresh returns at once.
void refreshNativeMediaPermissions(const base::Context& loop);

// Reads action frames from the renderer's output (through a 64 KiB line
// buffer) and hands each to `actions`, waiting for room unless `pipes` ends
// (then the action is dropped and the task ends). A read error, the end of
// the stream included, is marked on `errors` and ends the task.
void runNativeFrameReader(base::Reader& output, nativeActionQueue& actions,
                          nativeActionQueue& errors, const base::Context& pipes);

// Writes `snapshot()` to the renderer's input at once and then once per
// 200 ms tick of `timers` (whose callback only wakes this task), until
// `pipes` ends. A write error is marked on `errors` and ends the task. The
// ticker is stopped on every way out.
void runNativeStateWriter(base::Writer& input,
                          const std::function<companionwindow::State()>& snapshot,
                          base::TimerService& timers, nativeActionQueue& errors,
                          const base::Context& pipes);

// Waits for the renderer to exit and offers its result (an error for a
// failed or non-zero exit) to `exited`.
void runNativeProcessWaiter(const std::function<base::Error()>& wait,
                            const base::OneSlot<base::Error>& exited);

}  // namespace companiongui
