// A registered post-join endpoint that waits for the paired agent.
//
// After the relay answered WAITING (post_join_open.h) it keeps the route open
// until the agent arrives there; then it sends "OK\n" (or, with product
// admission in force, "OK <release> <signature>\n" bound to the
// registration's completion identity and signed by the registry key) and the
// connection carries the relay stream from the next byte on.
//
//   auto stream = endpoint.AwaitPaired(ctx);   // at most once
//   endpoint.Close();                          // always, also after a failure
//
// AwaitPaired waits at most until the route expires (an earlier context
// deadline ends it sooner), keeps checking that the registry's waiting
// authority is current (every 10 ms, timed on the timer service and checked
// on a worker, and before every byte of the line), and hands the connection over as a Stream
// through the authority's single waiting-to-paired transition.
//
// States:
//   open     → waiting (AwaitPaired claims it) or closed (Close)
//   waiting  → closed: handed to the stream, failed (connection closed), or
//              Close from another task (the pending read fails)
//   closed   final: AwaitPaired refuses, Close does nothing.
//
// Concurrency: Close may come from any task; closing the connection is what
// ends a blocked read. The state lock is held only briefly (and while Close
// closes the connection and the transition creates the stream). Lock order:
// the transition's probe lock, then the registry's authority lock, then the
// state lock. Every failure of AwaitPaired is ErrChannelUnavailable; the
// early refusals (ended context, endpoint claimed or closed) change nothing,
// every later one closes the connection and the endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/timer.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/csprelay/post_join_registry.h"

namespace csprelay {

inline constexpr base::Duration kWaitingAuthorityTick = std::chrono::milliseconds(10);
inline constexpr std::size_t kPlainPairedLine = 3;  // "OK\n"

// The waiting authority as the endpoint uses it.
class PostJoinWaitingTransition {
 public:
  virtual ~PostJoinWaitingTransition() = default;
  // The authority is still current.
  virtual base::Error requireCurrent() = 0;
  // Runs `body` once as the authority's single waiting-to-paired transition.
  virtual base::Error runCurrentTransition(const base::Context& ctx,
                                           const std::function<base::Error()>& body) = 0;
};

// Over the registry's waiting authority, with a probe lock of its own that
// serialises the watcher's checks, the line checks and the transition.
class registryPostJoinWaitingTransition final : public PostJoinWaitingTransition {
 public:
  explicit registryPostJoinWaitingTransition(std::shared_ptr<PostJoinWaitingAuthority> authority)
      : authority_(std::move(authority)) {}
  base::Error requireCurrent() override;
  base::Error runCurrentTransition(const base::Context& ctx,
                                   const std::function<base::Error()>& body) override;

 private:
  std::shared_ptr<PostJoinWaitingAuthority> authority_;
  std::mutex probeMu_;
};

struct waitingEndpointState;

class WaitingEndpoint {
 public:
  WaitingEndpoint() = default;  // missing: AwaitPaired refuses, Close succeeds
  explicit WaitingEndpoint(std::shared_ptr<waitingEndpointState> state)
      : state_(std::move(state)) {}

  // Waits for the relay's acknowledgement and returns the relay stream (a
  // Stream, stream.h) that reads on through the registration's reader, so
  // bytes the relay sent right after the line are delivered. See the header
  // comment for the rules.
  base::Result<std::unique_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context& ctx);

  // Closes the endpoint and its connection; returns the connection's close
  // result, success when there is none (closed before, or handed over).
  base::Error Close();

 private:
  std::shared_ptr<waitingEndpointState> state_;
};

// Signals the watcher to stop and waits until it has (including an on-lost
// action that is running); callable more than once.
using StopAuthorityWatcher = std::function<void()>;

// Every 10 ms (timed on `timers`, called on a worker: it may wait for the
// registry trust store's lock) calls requireCurrent and, when it fails, runs
// `onLost` once and ends; the end of ctx also runs `onLost`. Refuses (with
// ErrChannelUnavailable) a missing transition or action, an ended context
// and an authority that is not current now.
base::Result<StopAuthorityWatcher> watchPostJoinWaitingAuthority(
    const base::Context& ctx, std::shared_ptr<PostJoinWaitingTransition> transition,
    std::function<void()> onLost, base::TimerService& timers = base::SharedTimers());

// The endpoint over `connection` and the handshake's `reader`, until the
// route expires at `routeExpiry` (wall time). `admission` null, or holding no
// local release, means plain acknowledgements. Refuses (closing the
// connection) a missing connection, reader or transition, a zero route
// expiry or one not after `clock`'s time, an authority that is not current,
// and, with product admission in force, an all-zero completion identity or
// registry key.
base::Result<WaitingEndpoint> newWaitingEndpointWithAuthorityAndProduct(
    std::shared_ptr<cspcarrier::Conn> connection,
    std::unique_ptr<cspcarrier::BufferedReader> reader, base::WallTime routeExpiry,
    std::shared_ptr<PostJoinWaitingTransition> transition,
    const cspproductadmission::Admission* admission, const base::crypto::Digest32& completion,
    const std::array<std::uint8_t, 32>& registryKey,
    base::WallClock& clock = base::SystemWallClock());

// The same over the registry's waiting authority (a
// registryPostJoinWaitingTransition with a new probe lock). No authority:
// the connection is closed and the endpoint refused.
base::Result<WaitingEndpoint> newWaitingEndpointWithProductAdmission(
    std::shared_ptr<cspcarrier::Conn> connection,
    std::unique_ptr<cspcarrier::BufferedReader> reader, base::WallTime routeExpiry,
    std::shared_ptr<PostJoinWaitingAuthority> authority,
    const cspproductadmission::Admission* admission, const base::crypto::Digest32& completion,
    const std::array<std::uint8_t, 32>& registryKey,
    base::WallClock& clock = base::SystemWallClock());

}  // namespace csprelay
