// The direct LAN listener as the LAN control sees it, what its owner's start
// function hands back, and a listener kept alive after it was given up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace productlan {

// One opened direct LAN listener (the direct LAN host provides all four).
// Every operation may be called from any task.
class productLANListener {
 public:
  virtual ~productLANListener() = default;
  // The listening host:port; empty when the listener has none.
  virtual std::string Address() const = 0;
  // Closes the listener and its open sessions; Done ends once they have
  // ended.
  virtual void Close() = 0;
  // A context that ends when the listener has ended (it never ends
  // otherwise), so that the control can watch it without a thread.
  virtual base::Context Done() const = 0;
  // Stops admitting new connections; open sessions continue, and the
  // listener ends (Done) when the last of them has ended.
  virtual void Retire() = 0;
};

// What the owner's start function returns. A failure may still carry a
// listener or a clean-up function; the control closes and calls them.
struct productLANOpened {
  std::shared_ptr<productLANListener> listener;
  std::function<void()> cleanup;  // may be empty
  base::Error err;
};

// A listener that was replaced or parked and still serves its open sessions.
class retiredProductLAN {
 public:
  retiredProductLAN(std::shared_ptr<productLANListener> listener, std::function<void()> cleanup)
      : listener_(std::move(listener)), cleanup_(std::move(cleanup)) {}

  const std::shared_ptr<productLANListener>& listener() const { return listener_; }
  // Runs the clean-up function once; later calls do nothing.
  void finish();
  // Closes the listener, then finishes.
  void stop();

 private:
  std::shared_ptr<productLANListener> listener_;
  std::function<void()> cleanup_;
  std::once_flag once_;
};

}  // namespace productlan
