// Joining a thread that may be the one asking: a task that holds the last
// reference to its owner runs the owner's destructor, or its close, on itself,
// and a thread cannot join itself.
//
//   base::JoinUnlessOwn(acceptor_);   // in a close: the others wait for it
//   base::JoinOrDetach(acceptor_);    // in a destructor: on itself it is let go
#pragma once

#include <thread>

namespace base {

// Joins `t` unless it is not joinable or is the calling thread.
inline void JoinUnlessOwn(std::thread& t) {
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// Joins `t`; detaches it instead when it is the calling thread, whose end is
// then its own.
inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace base
