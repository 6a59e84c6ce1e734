// tcpProtocolHost: the TCP protocol host that NewProtocolHost starts
// (tcp_protocol_host.cpp), in two more files: its accept loop, run slots,
// classification and close in tcp_protocol_host_accept.cpp, the runs of a
// classified connection (join, Login, LAN bootstrap) in
// tcp_protocol_host_runs.cpp (within the package; not part of its interface).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/run_slots.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace cspapplicationruntime {
class HostListener;
}  // namespace cspapplicationruntime
namespace cspsessionhosts {
struct ClassifiedConnection;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

// The codes of the host's reports.
inline constexpr std::string_view kCodeCapacity = "PRELOGIN_CAPACITY_REACHED";
inline constexpr std::string_view kCodeListener = "LISTENER_UNAVAILABLE";
inline constexpr std::string_view kCodeProtocol = "PROTOCOL_REJECTED";
inline constexpr std::string_view kCodePasswordRequired = "PASSWORD_REQUIRED";
inline constexpr std::string_view kCodeLANDisabled = "LAN_DISABLED";
inline constexpr std::string_view kCodePasswordRejected = "PASSWORD_REJECTED";
inline constexpr std::string_view kCodeJoinPolicy = "JOIN_POLICY_UNAVAILABLE";
inline constexpr std::string_view kCodeJoinFailed = "JOIN_FAILED";
inline constexpr std::string_view kCodeReconciliationFailed = "RECONCILIATION_FAILED";
inline constexpr std::string_view kCodeLoginFailed = "LOGIN_FAILED";
inline constexpr std::string_view kCodeApplicationEnded = "APPLICATION_ENDED";

class tcpProtocolHost final : public cspsessionhosts::ProtocolHost,
                              public std::enable_shared_from_this<tcpProtocolHost> {
 public:
  tcpProtocolHost(std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
                  cspsessionhosts::ProtocolHostConfig config, int runLimit,
                  std::chrono::nanoseconds classification);

  // The accept loop may hold the last reference itself.
  ~tcpProtocolHost() override;

  cspcompanionrecords::ProtocolHostErrors& Errors() override { return errors_; }
  const base::Signal& Done() const override { return done_; }
  base::Context DoneContext() const override { return doneCtx_.ctx; }

  base::Error start();

  // Joined by closeRuntime, so nothing of the loop runs past the close.
  void startAccepting();

  void retireListener() override;

  void closeRuntime() override;

 private:
  void report(std::string_view protocol, std::string_view code, base::Error cause = {});

  void acceptLoop();

  // One connection, on its own thread, holding run slot `slot`.
  void serve(const std::shared_ptr<cspcarrier::Conn>& connection, std::uint64_t slot);

  // Classifies under `deadline` and clears it again; reports
  // PROTOCOL_REJECTED (with `protocol` for an outer failure) on any failure.
  std::optional<cspsessionhosts::ClassifiedConnection> classifyWithDeadline(
      const std::shared_ptr<cspcarrier::Conn>& connection, std::string_view reportAs,
      base::ContinuousTime deadline);

  // ---- The runs (tcp_protocol_host_runs.cpp) -------------------------------------------

  base::Result<cspsessionhosts::JoinEnrollmentConfig> loadJoinEnrollmentConfig();

  // A join or prepared reconciliation on `classified`. `bootstrap` is the
  // context of the LAN bootstrap the join came through, if any.
  void runJoin(const std::shared_ptr<cspcarrier::Conn>& classified, const std::string& protocol,
               std::string_view reportAs, const std::optional<base::Context>& bootstrap);

  // The observer also tells the run slots that the Login's peer is known:
  // from then on it no longer counts against its address.
  void runLogin(const std::shared_ptr<cspcarrier::Conn>& classified, std::uint64_t slot);

  // The bootstrap's first message must arrive within the classification
  // timeout of the offer, and is the bootstrap's first complete message for
  // the run slots; a peer that hangs up before the bootstrap is through ends
  // it (and the enrolment it may wait for).
  void runBootstrap(const std::shared_ptr<cspcarrier::Conn>& connection, std::uint64_t slot);

  std::function<base::WallTime()> now() const;

  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime_;
  std::unique_ptr<cspapplicationruntime::HostListener> listener_;
  cspsessionhosts::ProtocolHostConfig config_;
  const std::chrono::nanoseconds classification_;
  cspcompanionrecords::runSlots slots_;
  base::CancelableContext ctx_;
  std::atomic<bool> retiring_{false};
  cspcompanionrecords::ProtocolHostErrors errors_;
  base::Signal done_;
  base::CancelableContext doneCtx_ = base::WithCancel(base::Context::Background());
  cspcompanionrecords::ownedConnections connections_;
  // Held apart from the host: see the connection threads in acceptLoop.
  std::shared_ptr<base::WaitGroup> workers_ = std::make_shared<base::WaitGroup>();
  std::once_flag closeOnce_;
  std::thread acceptor_;
};

}  // namespace cspcompanionruntime
