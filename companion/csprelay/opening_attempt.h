// The frame every relay protocol 2 opening runs in: its start on both
// clocks, the 10 s attempt context, the aborter that owns the carrier until
// the opening hands it over, the continuous deadline watcher, and the check
// that the connection trust is still fresh inside the window.
//
// Begin (on the caller's task):
//   1. the continuous clock reads a non-negative start; the wall clock reads
//      a set, non-negative time; the trust is fresh at both;
//   2. the attempt context: the caller's with a 10 s time-out; when it ends,
//      the aborter aborts; the watcher aborts once the continuous clock has
//      run 10 s past the start or fails. Both abort on a worker: closing the
//      carrier may wait on its peer.
// The destructor runs, in this order: abort (unless Succeeded() was called),
// the context hook's removal, the watcher's stop (which waits for it), and
// the cancellation of the attempt context.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/csprelay/attempt.h"
#include "companion/csprelay/dial.h"

namespace csprelay {

// Unix milliseconds of a set time not before the epoch.
std::optional<std::int64_t> wallMillis(base::WallTime t);

class OpeningAttempt {
 public:
  // ErrChannelUnavailable for a clock that fails, a trust that is not fresh,
  // an ended context or a watcher that cannot start. `config` needs its
  // continuous clock and wall clock; both must outlive the attempt, and so
  // must `trust`.
  static base::Result<std::unique_ptr<OpeningAttempt>> Begin(
      const base::Context& ctx, const ClientConfig& config,
      const cspconnectioninfo::VerifiedTrust& trust);
  ~OpeningAttempt();
  OpeningAttempt(const OpeningAttempt&) = delete;
  OpeningAttempt& operator=(const OpeningAttempt&) = delete;

  const base::Context& Ctx() const { return ctx_; }
  AttemptAborter& Aborter() { return *aborter_; }
  base::WallTime StartWall() const { return startWall_; }

  // The trust is fresh now: the continuous clock reads between the start and
  // the start + 10 s (both included), the attempt context is live, the wall
  // clock reads a set, non-negative time, and the trust accepts both.
  base::Error TrustFresh() const;

  // One carrier to `endpoint` (dialOnce with the configuration's resolver,
  // dialer, wall clock and secure carrier), bound to the aborter, which
  // closes it unless the opening detaches it. ErrChannelUnavailable.
  base::Result<std::shared_ptr<cspcarrier::Conn>> DialBound(
      const base::Context& ctx, const ValidityCheck& valid,
      const cspconnectioninfo::FixedServiceEndpoint& endpoint);

  // The opening handed its result over: the destructor does not abort.
  void Succeeded() { succeeded_ = true; }

 private:
  OpeningAttempt(const ClientConfig& config, const cspconnectioninfo::VerifiedTrust& trust)
      : config_(config), trust_(trust) {}

  const ClientConfig& config_;
  const cspconnectioninfo::VerifiedTrust& trust_;
  base::ContinuousTime start_;
  base::WallTime startWall_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<AttemptAborter> aborter_;
  base::ContextCallback hook_;
  StopWatcher stopWatcher_;
  bool succeeded_ = false;
};

}  // namespace csprelay
