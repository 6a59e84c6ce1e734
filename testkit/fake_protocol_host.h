// A protocol host without a listener of its own: the test opens and ends
// sessions by hand, so that a composing host's retire and close can be
// watched against sessions that are still running.
//
//   auto fake = std::make_shared<testkit::FakeProtocolHost>();
//   fake->BeginSession();   // a session is running
//   host->Retire();         // fake->Retired() now true; Done not yet
//   fake->EndSession();     // Done notified, the host then closes
#pragma once

#include <atomic>
#include <mutex>

#include "base/sync.h"
#include "companion/cspcompanionruntime/protocol_host.h"

namespace testkit {

class FakeProtocolHost final : public cspcompanionruntime::ProtocolHost {
 public:
  cspcompanionruntime::ProtocolHostErrors& Errors() override { return errors_; }
  const base::Signal& Done() const override { return done_; }

  void retireListener() override {
    std::lock_guard lock(mu_);
    retired_ = true;
    settleLocked();
  }

  void closeRuntime() override {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    sessions_ = 0;  // closing ends every session
    settleLocked();
  }

  void BeginSession() {
    std::lock_guard lock(mu_);
    ++sessions_;
  }
  void EndSession() {
    std::lock_guard lock(mu_);
    if (sessions_ > 0) --sessions_;
    settleLocked();
  }

  bool Retired() const {
    std::lock_guard lock(mu_);
    return retired_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  void settleLocked() {
    if ((retired_ || closed_) && sessions_ == 0) {
      done_.Notify();
      errors_.Close();
    }
  }

  mutable std::mutex mu_;
  int sessions_ = 0;
  bool retired_ = false;
  bool closed_ = false;
  int closes_ = 0;
  base::Signal done_;
  cspcompanionruntime::ProtocolHostErrors errors_;
};

}  // namespace testkit
