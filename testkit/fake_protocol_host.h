// FakeProtocolHost: the protocol host of a direct LAN host for tests (tests
// only), in one of two modes.
//
// Hand-run (default constructor): no listener of its own; the test opens and
// ends sessions by hand, so that a composing host's retire and close can be
// watched against sessions that are still running.
//
//   auto fake = std::make_shared<testkit::FakeProtocolHost>();
//   fake->BeginSession();   // a session is running
//   host->Retire();         // fake->Retired() now true; Done not yet
//   fake->EndSession();     // Done notified, the host then closes
//
// Routing (constructed over a ProtocolHostConfig, then Start): accepts on the
// config's listener and classifies each connection by its first byte only:
// 0x31 is replayed to the Login host; 0xF0 goes to DirectBootstrap, whose
// inner connection must begin with 0x01, which is replayed to the Join host;
// a direct 0x01 is refused with "PASSWORD_REQUIRED", a failed bootstrap with
// "PASSWORD_REJECTED" (a completed registry setup is no failure), any other byte with
// "PROTOCOL_REJECTED"; a failed join or login is reported as "JOIN_FAILED" or "LOGIN_FAILED", a
// served channel that ended with an error as "APPLICATION_ENDED". There is no run limit and no
// classification timeout. One task per connection; close cancels them, closes every connection and
// waits for them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cspcompanionrecords/protocol_host_error.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace testkit {

class FakeProtocolHost final : public cspsessionhosts::ProtocolHost,
                               public std::enable_shared_from_this<FakeProtocolHost> {
 public:
  FakeProtocolHost();
  explicit FakeProtocolHost(cspsessionhosts::ProtocolHostConfig config);
  ~FakeProtocolHost() override;

  // Starts the accept loop (routing mode).
  void Start();

  cspcompanionrecords::ProtocolHostErrors& Errors() override;
  const base::Signal& Done() const override;
  base::Context DoneContext() const override;

  void retireListener() override;
  void closeRuntime() override;

  void BeginSession();
  void EndSession();

  bool Retired() const;
  int Closes() const;
  // Notified when a closeRuntime has finished.
  const base::Signal& Closed() const;
  // Connections accepted so far (routing mode).
  int Accepted() const;

 private:
  void settleLocked();
  void report(std::string_view protocol, std::string_view code, base::Error cause);
  void acceptLoop();
  // Joins the tasks that have ended, so that finished connections hold no
  // thread until close.
  void reapFinished();
  static base::Result<std::uint8_t> firstByte(cspcarrier::Conn& conn);
  void serve(const std::shared_ptr<cspcarrier::Conn>& conn);
  void login(const std::shared_ptr<cspcarrier::Conn>& conn);

  cspsessionhosts::ProtocolHostConfig config_;
  base::CancelableContext ctx_;
  const bool routing_ = false;
  mutable std::mutex mu_;
  std::jthread accept_;
  std::list<std::jthread> tasks_;
  std::vector<std::thread::id> finished_;  // tasks that ended, not yet joined
  std::list<std::shared_ptr<cspcarrier::Conn>> conns_;
  std::atomic<int> accepted_{0};
  int sessions_ = 0;
  bool retired_ = false;
  bool closed_ = false;
  int closes_ = 0;
  base::Signal done_;
  base::CancelableContext doneCtx_ = base::WithCancel(base::Context::Background());
  base::Signal closedSignal_;
  cspcompanionrecords::ProtocolHostErrors errors_;
};

}  // namespace testkit
