// A context that ends when the process receives SIGINT or SIGTERM, for the
// commands that serve a parent over their standard streams.
//
// The handlers only write one byte to a pipe; a task waits on that pipe and
// cancels the context (a signal handler can do nothing more). One instance
// at a time; its destructor puts the earlier handlers back and ends the task.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "companion/internal/platform/fd.h"

namespace commandbase {

inline const base::FixedError ErrInterrupted{"interrupted by signal"};

class interruptContext {
 public:
  // Installs the handlers. Fails when another instance is live or the pipe,
  // eventfd or handlers cannot be made.
  static base::Result<std::unique_ptr<interruptContext>> New(const base::Context& parent);
  ~interruptContext();
  interruptContext(const interruptContext&) = delete;
  interruptContext& operator=(const interruptContext&) = delete;

  // Ends with ErrCanceled and the cause ErrInterrupted on a signal, or with
  // the parent.
  const base::Context& ctx() const { return ctx_.ctx; }

 private:
  interruptContext(const base::Context& parent) : ctx_(base::WithCancel(parent)) {}
  base::CancelableContext ctx_;
  platform::Fd readEnd_, writeEnd_, stop_;
  std::jthread waiter_;
};

}  // namespace commandbase
