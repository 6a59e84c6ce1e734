// productConsole: the local person's keyboard and screen for one product run.
//
// On the console product host a reader task reads standard input line by
// line: the keys I, V, M, L, P and Q (case-insensitive, the line trimmed)
// show the lifecycle status, the short and the strong access details, toggle
// direct LAN, park or resume admission and end the run; any other line goes
// to the consent prompt waiting for an answer, or, with none waiting, prints
// the help line. The product window uses the same record without the reader
// (graphicalOnly): its keys call the same display operations and its prompts
// get no line reader.
//
// The reader never holds up the end of the run: it waits with poll on the
// input and an eventfd that Close and the run's end raise, so Q, a signal or
// the end of the run finish it without another key press. The end of input
// cancels the run like Q but leaves quit false.
//
// Local keys of the product window go to the one native caller whose core is
// ready for them (localControl); without one the console answers the few
// keys that make sense alone (coldLocalControl), C among them, which starts
// or stops the packaged calibration through the calibration owner.
//
// Text: the console's own lines are English, the short access details and
// the invitation lines German. Text of the packaged core reaches the output
// only through the console output filter (output()), so no control sequence
// of that outside program acts on the terminal.
//
// Concurrency: the reader is the only task that reads the input. promptMu
// serialises prompts; active and quit are atomic; access changes under
// accessMu's write lock; the native callers are copied under nativeMu's read
// lock and asked outside it; the password files are read with no console
// lock held except accessMu's read lock in shortAccessPassword. No lock is
// held while calling a native caller, the LAN control or the calibration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/nativesession/product_console.h"
#include "companion/cmd/qs-companion/productconsole/local_calibration.h"
#include "companion/cmd/qs-companion/productconsole/product_console_access.h"
#include "companion/cspcompanionrecords/startup_progress.h"
#include "companion/cspwormhole/time.h"
#include "companion/e2ee/process_dispatcher.h"
#include "companion/internal/platform/fd.h"

namespace productconsole {

inline const base::FixedError ErrPromptUnavailable{"local product prompt unavailable"};
using nativesession::ErrLocalCoreUnavailable;

// One line as read: its text (with the line feed, if any) and the read
// error (base::ErrEOF at the end of input).
struct productConsoleLine {
  std::string text;
  base::Error err;
};

// The line reader handed to a prompt.
class productLineReader {
 public:
  virtual ~productLineReader() = default;
  // The next line typed while the prompt waits; the context's error when it
  // ends first; ErrPromptUnavailable for another delimiter than '\n' or
  // outside a prompt.
  virtual productConsoleLine ReadString(char delimiter) = 0;
};

// Time of an access line in the local zone: "2026-03-01 14:05 CET".
std::string formatConsoleTime(cspwormhole::Time t);

// The lifecycle line (and the not-armed line before the first connection).
void writeConnectionLifecycleStatus(
    e2ee::LocalTextWriter& out, const std::shared_ptr<commandbase::connectionLifecycle>& lifecycle);

struct productConsoleConfig {
  base::Context ctx;        // the product run's context
  base::CancelFunc cancel;  // cancels it
  std::shared_ptr<e2ee::LocalTextWriter> output;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  std::shared_ptr<productLANControl> lan;              // null: none
  std::shared_ptr<localCalibrationOwner> calibration;  // null: none
  bool graphicalOnly = false;
};

class productConsole final : public nativesession::productConsole,
                             public std::enable_shared_from_this<productConsole> {
 public:
  static constexpr std::size_t kAnswersCapacity = 4;

  static std::shared_ptr<productConsole> New(productConsoleConfig config);
  ~productConsole() override;  // Close()
  productConsole(const productConsole&) = delete;
  productConsole& operator=(const productConsole&) = delete;

  // Starts the reader task on `fd` (not owned). Not for a graphicalOnly
  // console; a second start does nothing.
  base::Error start(int fd);
  // Stops the reader task (without cancelling the run) and waits for it.
  void Close();
  // Waits until the reader task has ended by itself (Q, end of input, the
  // run's end); ctx's error when ctx ends first.
  base::Error waitReader(const base::Context& ctx) const { return readerEnded_.Wait(ctx); }

  void setAccess(std::shared_ptr<productRelayAccess> access);
  // The run's public route handle: drawn by `draw` the first time and kept
  // for every later attempt; `draw`'s error leaves none kept.
  base::Result<std::string> publicRouteHandle(
      const std::function<base::Result<std::string>()>& draw) {
    std::unique_lock lock(accessMu_);
    if (publicRoute_.empty()) {
      base::Result<std::string> drawn = draw();
      if (!drawn) return drawn;
      publicRoute_ = std::move(*drawn);
    }
    return publicRoute_;
  }
  std::shared_ptr<productRelayAccess> currentAccess();
  // The current direct invitation's code and expiry; "" unless the run has
  // a lifecycle that is not parked and an access with an invitation.
  std::pair<std::string, cspwormhole::Time> directInvitation();

  void showStatus();
  void showAccess();
  void showManualAccess();
  // The short password of `access` for the window, or "".
  std::string shortAccessPassword(const std::shared_ptr<productRelayAccess>& access);

  // Runs one prompt; prompts never overlap. `prompt` gets a line reader bound
  // to `ctx` and this console, or null on a graphicalOnly console. Lines
  // queued before the prompt began are dropped.
  base::Error withPromptContext(const base::Context& ctx,
                                const std::function<base::Error(productLineReader*)>& prompt);
  // A line for the active prompt under the run's own context.
  productConsoleLine ReadString(char delimiter);

  // The run's start-up progress, handed to each product connection; null:
  // none. Set once, before the console is shared.
  void setTracker(std::shared_ptr<cspcompanionrecords::StartupTracker> tracker) {
    tracker_ = std::move(tracker);
  }
  const std::shared_ptr<cspcompanionrecords::StartupTracker>& tracker() const { return tracker_; }

  // True once the local person ended the run with Q.
  bool quit() const { return quit_.load(); }
  // Takes the P key's signal: true when one was queued (capacity 1).
  bool takeResumed();
  // Waits for the P key's signal; ctx's error when it ends first.
  base::Error waitResumed(const base::Context& ctx);
  // `wake` runs after each P key, with no console lock held; it must not
  // block. Set once, before the reader starts.
  void setResumedWake(std::function<void()> wake) { resumedWake_ = std::move(wake); }

  // Local keys: forwarded to the one ready native caller, else answered here.
  base::Error localControl(const base::Context& ctx, std::string_view key);
  base::Error coldLocalControl(const base::Context& ctx, std::string_view key);
  // The calibration owner's beginCore / endCore, when there is one.
  base::Error beginLocalCore(const void* core);
  void endLocalCore(const void* core);

  // The native caller's view.
  void registerNativeControl(
      std::weak_ptr<nativesession::productNativeControlTarget> target) override;
  void unregisterNativeControl(const nativesession::productNativeControlTarget* target) override;
  // A filtered writer over the console output (one filter per core start).
  std::shared_ptr<e2ee::LocalTextWriter> output() override;
  nativesession::localCalibrationOwner* calibration() override;

  // The console's own output (unfiltered).
  e2ee::LocalTextWriter& lines() { return *config_.output; }

 private:
  class contextLineReader;
  explicit productConsole(productConsoleConfig config);
  void readLoop();
  // One line from the input; false when the reader must stop (Close).
  bool readLine(productConsoleLine& line);
  bool handleKey(const std::string& key);
  // Queues a line for the prompt; false when the run ended or Close came first.
  bool offerAnswer(productConsoleLine line);
  productConsoleLine readAnswer(const base::Context& ctx);
  void print(std::string_view text) { config_.output->WriteText(text); }

  const productConsoleConfig config_;

  // The reader.
  std::mutex readerMu_;
  std::thread reader_;
  int inputFd_ = -1;
  std::shared_ptr<platform::Fd> wake_;  // eventfd: Close or the run's end
  base::ContextCallback runEnd_;
  std::atomic<bool> stopping_{false};
  std::string pendingInput_;
  base::Signal readerEnded_;

  // Answers for a waiting prompt.
  struct answerQueue;
  std::shared_ptr<answerQueue> answers_;
  std::mutex promptMu_;
  std::atomic<bool> active_{false};
  std::atomic<bool> quit_{false};

  // The P key's signal.
  struct resumedSignal;
  std::shared_ptr<resumedSignal> resumed_;
  std::function<void()> resumedWake_;
  std::shared_ptr<cspcompanionrecords::StartupTracker> tracker_;

  std::shared_mutex accessMu_;
  std::shared_ptr<productRelayAccess> access_;
  std::string publicRoute_;  // under accessMu_

  std::shared_mutex nativeMu_;
  std::vector<std::weak_ptr<nativesession::productNativeControlTarget>> nativeControls_;
};

}  // namespace productconsole
