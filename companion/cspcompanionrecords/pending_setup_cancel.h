// The cancel latch of a pending registry setup.
#pragma once

#include <functional>
#include <mutex>

namespace cspcompanionrecords {

// Cancels pending work whichever comes first, the stop or the work installing
// its cancel function: a stop before install makes install cancel at once and
// report false. The lock guards only the two fields; cancel functions are
// always called outside it. Safe for concurrent use.
class pendingSetupCancel {
 public:
  // Installs `cancel` (replacing an earlier one) unless stopped; when already
  // stopped, calls `cancel` at once. True when the latch was not stopped.
  bool install(std::function<void()> cancel);
  // Marks the latch stopped and calls the installed function, if any, once.
  void stop();
  bool isStopped() const;

 private:
  mutable std::mutex mu;
  bool stopped = false;
  std::function<void()> cancel;
};

}  // namespace cspcompanionrecords
